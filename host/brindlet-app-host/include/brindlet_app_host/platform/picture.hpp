// Still pictures and app icons for the source list: fitting a source into the
// picture size, the darkness check, and the two encoders (JPEG for pictures,
// PNG for icons).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "brindlet_app_host/platform/records.hpp"

namespace brindlet_app_host::platform {

/// Pictures are made at most this large; icons exactly `icon_size` square.
inline constexpr std::uint32_t picture_max_width = 320;
inline constexpr std::uint32_t picture_max_height = 180;
inline constexpr std::uint32_t icon_size = 64;
inline constexpr int picture_jpeg_quality = 70;

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

/// The size a source of width × height (negative counts as 0) gets inside the
/// maximum: scaled by min(max_w / w, max_h / h, 1), each side rounded (halves away
/// from zero) and at least 1; 0 × 0 when either side is 0. Never larger than the
/// source.
PictureSize fit_picture(std::int64_t width, std::int64_t height, std::uint32_t max_width,
                        std::uint32_t max_height);

/// True when every pixel (4 bytes, blue, green, red, alpha) has blue, green and
/// red at most 8, whatever the alpha; also for no pixels. Stops at the first
/// pixel that is not dark.
bool is_dark(std::span<const std::uint8_t> bgra) noexcept;

/// Whether a picture is usable: each side 1…65535 and exactly width × height × 4
/// bytes.
bool picture_usable(const Picture& p) noexcept;

/// A JFIF JPEG of the picture at quality 70 with 2 × 2 chroma subsampling
/// (alpha ignored); nothing for an unusable picture or an encoder failure. Safe
/// from any thread (each thread keeps its own encoder).
std::optional<std::vector<std::uint8_t>> encode_picture_jpeg(const Picture& picture);

/// An icon's pixels (blue, green, red, alpha, premultiplied) as straight-alpha
/// red, green, blue, alpha: each colour first limited to the alpha, then
/// colour × 255 / alpha rounded half up (0 when alpha is 0; alpha 255 unchanged).
std::vector<std::uint8_t> unpremultiply_to_rgba(std::span<const std::uint8_t> bgra);

/// An 8-bit RGBA PNG with straight alpha of an icon picture; nothing for an
/// unusable picture (sides at least 1, exact byte count) or an encoder failure.
std::optional<std::vector<std::uint8_t>> encode_icon_png(const Picture& icon);

}  // namespace brindlet_app_host::platform
