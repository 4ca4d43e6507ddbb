// Evidence pictures: the pieces of `Renderer::draw_offscreen` that do not need
// the GPU. The row padding of the read-back, the capture's file name, the PNG
// encoding of the read-back pixels and the writing of the file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace brindlet_player_present::evidence {

/// The bytes one read-back row takes: width × 4 rounded up to a multiple of
/// 256 (width × 4 itself when the width is a multiple of 64).
std::uint64_t padded_row(std::uint32_t width);

/// "frame-{count:05}-ui{generation}.png".
std::string file_name(std::uint32_t count, std::uint64_t generation);

/// An 8-bit RGBA PNG of premultiplied RGBA pixels (tight rows, top first),
/// encoded by the 2-D rasteriser, which turns them back into straight alpha.
/// Evidence is read by tests and people, not shipped: the encoding favours
/// speed over size (no row filters, light compression).
/// A width or height of 0, a width of 2^29 or more, a byte count other than
/// width × height × 4 or an encoder failure gives the line
/// "brindlet-player: evidence: could not encode {width}×{height}".
std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                                                 std::span<const std::uint8_t> premultiplied);

/// The same from rows `stride` bytes apart (at least width × 4), the bottom
/// row first when `bottom_up` (as GL reads them back), so a read-back is
/// encoded where it lies. Opaque pixels are encoded in place; a
/// picture with any transparency is first copied into straight alpha. A stride
/// that does not fit or fewer bytes than the rows need is refused like a wrong
/// byte count above.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                                                 std::span<const std::uint8_t> premultiplied,
                                                                 std::uint64_t stride, bool bottom_up);

/// Writes `bytes` to `path` as a new file: a leftover of that name (a symbolic
/// link too, which is never followed) is removed first, then the file is
/// created exclusively. A failure gives the line
/// "brindlet-player: evidence {path}: {the system's error text}".
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace brindlet_player_present::evidence
