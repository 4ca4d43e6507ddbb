// The clip reader and trimmer: MP4 bytes back into a `ClipMedia`, and a shorter
// clip cut out of one at the keyframe at or before its new start.
//
// The reader takes what `Mp4Writer` writes and, more widely, any MP4 whose video
// track is H.264 (`avc1` or `avc3` with `avcC`) and whose sound track, if any, is
// Opus (`Opus` with `dOps`). It does not look at `ftyp`, `mvhd` or `tkhd`. It never
// changes its input and logs nothing: every fault is a `ClipError`.
#pragma once

#include <brindlet_clips/clip_media.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brindlet_clips {

/// Why a clip could not be read or cut; the text is shown to users.
class ClipError {
 public:
  enum class Kind { NoKeyframe, Malformed, NotH264Opus, TooShort };

  /// "no keyframe in the range"
  static ClipError no_keyframe() { return ClipError(Kind::NoKeyframe, {}, 0, 0); }
  /// "malformed {what}"; `what` is "moov", "trak", "avcC" or "sample offset".
  static ClipError malformed(std::string what) { return ClipError(Kind::Malformed, std::move(what), 0, 0); }
  /// "not an H.264 + Opus clip: {why}"; `why` is a sample entry type or "no video track".
  static ClipError not_h264_opus(std::string why) { return ClipError(Kind::NotH264Opus, std::move(why), 0, 0); }
  /// "too short: {have_ms} ms, at least {min_ms} ms"
  static ClipError too_short(std::uint64_t have_ms, std::uint64_t min_ms) {
    return ClipError(Kind::TooShort, {}, have_ms, min_ms);
  }

  Kind kind() const { return kind_; }
  /// `Malformed`'s what, `NotH264Opus`'s why; empty otherwise.
  const std::string& detail() const { return detail_; }
  std::uint64_t have_ms() const { return have_ms_; }
  std::uint64_t min_ms() const { return min_ms_; }

  /// The text shown to users.
  std::string fmt() const;

  friend bool operator==(const ClipError&, const ClipError&) = default;

 private:
  ClipError(Kind kind, std::string detail, std::uint64_t have_ms, std::uint64_t min_ms)
      : kind_(kind), detail_(std::move(detail)), have_ms_(have_ms), min_ms_(min_ms) {}
  Kind kind_;
  std::string detail_;
  std::uint64_t have_ms_;
  std::uint64_t min_ms_;
};

/// The shortest clip a cut may leave.
inline constexpr std::uint64_t kMinClipUs = 5'000'000;

/// One box found by the box walker.
struct BoxRef {
  std::uint32_t kind = 0;                 ///< the 4-byte type, big-endian, as a u32
  std::span<const std::uint8_t> payload;  ///< the bytes after the box header (a view into the input)
};

struct ClipReader {
  /// The boxes of one level of `range`, in order. A box whose size is smaller than
  /// its header or runs past the range ends the walk: it and all after it are left out.
  static std::vector<BoxRef> boxes(std::span<const std::uint8_t> range);

  /// The payload of the first box of `type` in `range`.
  static std::optional<std::span<const std::uint8_t>> child(std::span<const std::uint8_t> range, std::uint32_t type);

  /// The payload of the first box of `inner` inside the first box of `outer` in `range`.
  static std::optional<std::span<const std::uint8_t>> child_path(std::span<const std::uint8_t> range,
                                                                 std::uint32_t outer, std::uint32_t inner);

  struct AvcConfig {
    std::vector<std::uint8_t> sps;               ///< the first SPS; later ones are dropped
    std::vector<std::vector<std::uint8_t>> pps;  ///< all PPS in order
  };
  /// The parameter sets of an `avcC` payload, or "malformed avcC".
  static std::expected<AvcConfig, ClipError> read_avcc(std::span<const std::uint8_t> payload);

  /// The clip in the bytes of an MP4 file. Sample times are the file's own (its
  /// first frame at 0 for a file `Mp4Writer` wrote).
  static std::expected<ClipMedia, ClipError> read(std::span<const std::uint8_t> file);

  /// A new clip from the keyframe at or before `from_ms` (after the first frame)
  /// to `to_ms` (saturating; past the end means the end). Negative values count as
  /// 0; fewer than 5 000 ms left is `TooShort`. The source clip is not changed.
  static std::expected<ClipMedia, ClipError> cut(const ClipMedia& clip, std::int64_t from_ms, std::int64_t to_ms);
};

}  // namespace brindlet_clips

template <>
struct fmt::formatter<brindlet_clips::ClipError> : fmt::formatter<std::string> {
  auto format(const brindlet_clips::ClipError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.fmt(), ctx);
  }
};
