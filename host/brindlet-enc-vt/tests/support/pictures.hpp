#pragma once
// Test helpers: pooled NV12 pictures drawn with the test pattern, and ffprobe.

#include <brindlet_enc_vt/encoder.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brindlet_enc_vt::testing {

/// A pool of `slots` NV12 pictures of width x height.
std::shared_ptr<brindlet_media::Pool<Picture>> picture_pool(std::uint32_t width, std::uint32_t height,
                                                            std::size_t slots = 4);

/// A lease on a free picture of `pool` with pattern picture number `c` drawn into
/// it (with drag noise when `drag`).
PictureLease draw(const std::shared_ptr<brindlet_media::Pool<Picture>>& pool, std::uint32_t c, bool drag = false);

/// A configuration for `codec` at width x height, 60/1, `kbps`.
EncoderConfig config_for(VideoCodec codec, std::uint32_t width, std::uint32_t height, std::uint32_t kbps);

/// The standard output of a shell command.
std::string run(const std::string& command);

/// ffprobe's key flag of every frame of an Annex B file, in order.
std::vector<bool> probe_keys(const std::filesystem::path& file, VideoCodec codec);

/// True when the ffmpeg tools are installed.
bool have_ffmpeg();

/// NAL unit types of an Annex B access unit, in order (H.264: byte & 0x1f; HEVC: (byte >> 1) & 0x3f).
std::vector<int> nal_types(std::span<const std::uint8_t> unit, VideoCodec codec);

}  // namespace brindlet_enc_vt::testing
