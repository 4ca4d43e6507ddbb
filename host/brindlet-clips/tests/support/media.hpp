// Media for the clip tests: H.264 from ffmpeg's libx264, Opus packets from
// libopus, and a few helpers to run ffmpeg and ffprobe and to look into files.
#pragma once

#include <brindlet_clips/clip_media.hpp>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brindlet_clips::test {

/// Whether ffmpeg and ffprobe can be run; tests that need them fail with `kNeedFfmpeg`.
bool have_ffmpeg();
inline constexpr const char* kNeedFfmpeg = "these tests need ffmpeg and ffprobe (Debian package ffmpeg)";

/// Runs a shell command; its standard output, and its exit status in `status`.
std::string run(const std::string& command, int* status = nullptr);

/// A fresh folder under /tmp, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// An H.264 stream cut into access units as the clip maker keeps them.
struct H264Units {
  std::vector<std::uint8_t> sps;
  std::vector<std::vector<std::uint8_t>> pps;
  std::vector<ClipSample> units;  ///< data and key; times left at 0
};

/// `frames` frames of ffmpeg's test picture encoded by libx264 (High profile, no
/// B-frames, a keyframe every `gop` frames), as length-prefixed access units
/// without SPS, PPS and AUD units. Empty units when ffmpeg fails.
H264Units encode_h264(const std::filesystem::path& dir, int width, int height, int fps, int frames, int gop);

/// `frames` frames of ffmpeg's test picture encoded by libx264 as `encode_h264`
/// does, but as the encoder hands them on: one Annex B access unit each, starting
/// with its delimiter, every keyframe carrying its SPS and PPS. Empty when ffmpeg
/// fails.
std::vector<std::vector<std::uint8_t>> encode_annexb(const std::filesystem::path& dir, int width, int height, int fps,
                                                     int frames, int gop);

/// `encode_h264` once per test process for each set of arguments, in a folder of
/// its own that lives as long as the process.
const H264Units& shared_h264(int width, int height, int fps, int frames, int gop);

/// `count` 20 ms Opus packets of a tone per channel: one stream for 1 or 2
/// channels, else one multistream of channels − channels/2 streams (channels/2
/// coupled, mapping 0..channels−1), as the clip's `dOps` describes it.
std::vector<std::vector<std::uint8_t>> encode_opus(int channels, int count);

/// A clip on a host clock: frames every 1/`fps` s from `first_us`, sound packets
/// every 20 ms from `sound_from_us`, `end_us` one frame after the last.
ClipMedia make_clip(const H264Units& video, int fps, std::uint64_t first_us, std::uint32_t width,
                    std::uint32_t height, const std::vector<std::vector<std::uint8_t>>& opus, int channels,
                    std::uint64_t sound_from_us);

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

/// The payloads of every box of `type` on one level of `range`.
std::vector<std::span<const std::uint8_t>> children(std::span<const std::uint8_t> range, std::string_view type);
/// The payload found by following `path` (first box of each type), if any.
std::optional<std::span<const std::uint8_t>> descend(std::span<const std::uint8_t> range,
                                                     std::initializer_list<std::string_view> path);
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at);
std::uint64_t be64(std::span<const std::uint8_t> b, std::size_t at);

/// Positions of the four-character `type` in `bytes` (as a box type: the 4 bytes
/// after a size field).
std::vector<std::size_t> find_type(std::span<const std::uint8_t> bytes, std::string_view type);

}  // namespace brindlet_clips::test
