#pragma once
// Video tier sizing: turning a tier name ("main_hevc_hdr_1080", "guests",
// "picture") into the settings a video chain runs with, and walking the tiers
// below a tier. Pure functions of one `VideoTiers` snapshot; nothing is kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlet_pipeline {

/// A video codec as tiers name it: 1 "h264", 2 "hevc", 3 "av1".
enum class TierCodec : std::uint8_t { h264 = 1, hevc = 2, av1 = 3 };

/// "h264", "hevc" or "av1".
std::string_view codec_text(TierCodec codec);

/// Encoder backend kinds: nvenc 0, amdvce 1, quicksync 2, software 3, libavcodec 4.
inline constexpr std::uint8_t kBackendSoftware = 3;
/// The backend of a codec the encoder has no entry for.
inline constexpr std::uint8_t kNoBackend = 255;

/// The six standard tier heights, smallest first; a height applies to the smaller
/// side of the picture.
inline constexpr std::uint32_t kStandardHeights[6] = {360, 540, 720, 1080, 1440, 2160};

/// A colour mode: plain (false, false), HDR (true, false) or 4:4:4 (false, true).
struct ColourMode {
  bool ten_bit = false;
  bool yuv444 = false;
  bool operator==(const ColourMode&) const = default;
};
inline constexpr ColourMode kPlain{false, false};
inline constexpr ColourMode kHdr{true, false};
inline constexpr ColourMode kYuv444{false, true};

/// The largest picture a codec's encoder takes.
struct CodecLimit {
  TierCodec codec = TierCodec::h264;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
};

/// A measured encode time: the 95th percentile for a codec at a size.
struct EncodeTiming {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t p95_us = 0;
  TierCodec codec = TierCodec::h264;
};

/// The backends that can encode a codec, the chosen one first.
struct EncoderEntry {
  TierCodec codec = TierCodec::h264;
  std::vector<std::uint8_t> backends;
};

/// The colour modes besides plain a codec's encoder supports.
struct CodecColourModes {
  TierCodec codec = TierCodec::h264;
  std::vector<ColourMode> modes;
};

/// The host's base video settings, carried unchanged into every tier. Only the
/// still-picture rate is read here; tiers compare whole records.
struct VideoSettings {
  /// Thousandths of a picture per second for still pictures, 0 = none.
  std::uint32_t still_mfps = 0;
  bool operator==(const VideoSettings&) const = default;
};

/// The settings of one tier (owned by value, copied freely).
struct VideoTierConfig {
  std::vector<std::uint8_t> alternates;  ///< the codec's backends after the chosen one
  std::uint8_t backend = kNoBackend;     ///< the chosen backend, kNoBackend without an entry
  VideoSettings settings;
  std::string source;                    ///< the capture source, in its text form
  std::uint32_t width = 2;               ///< even, at least 2
  std::uint32_t height = 2;              ///< even, at least 2
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  bool hdr = false;                      ///< 10-bit, BT.2020, PQ
  bool yuv444 = false;                   ///< 4:4:4 chroma
  bool hdr_possible = false;             ///< HDR wanted by the settings and possible on this computer
  TierCodec codec = TierCodec::h264;
  bool operator==(const VideoTierConfig&) const = default;
};

/// A tier name taken apart.
struct ParsedTierName {
  std::optional<std::uint32_t> height;
  std::string base;  ///< "main", "guests" or "picture"
  bool hdr = false;
  bool yuv444 = false;
  TierCodec codec = TierCodec::h264;
  bool operator==(const ParsedTierName&) const = default;
};

/// Everything that sizes the host's video tiers: a snapshot copied from the
/// host's shared record for each question. The operations below read nothing else.
struct VideoTiers {
  std::vector<TierCodec> codecs;       ///< codecs the host can encode
  std::vector<TierCodec> codec_order;  ///< preferred order; may be empty
  std::vector<CodecLimit> codec_limits;
  std::vector<EncodeTiming> timings;
  VideoSettings settings;
  std::vector<EncoderEntry> encoder_entries;
  std::vector<CodecColourModes> colour_modes;
  std::string source;  ///< the capture source, in its text form
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> guest_max_size;
  std::optional<std::uint32_t> guest_max_fps;
  std::optional<std::uint32_t> guest_max_kbps;
  std::uint32_t fps = 60;
  std::uint32_t ref_width = 0;
  std::uint32_t ref_height = 0;
  std::uint32_t base_kbps = 0;
  bool hdr_wanted = false;
  bool yuv444_wanted = false;
  bool hdr_capable = false;
  TierCodec default_codec = TierCodec::h264;

  /// Sets `fps`, `ref_width`, `ref_height` and `base_kbps` from the asked picture
  /// rate and the display's limit (each 0 meaning 60, raised by one when one more
  /// is a multiple of 30, at most 120). Rates above 60 are kept only when the
  /// default codec's backend is not software, `high_rate_barred` is false and the
  /// size at that rate equals the size at 60. `base_kbps` grows with the rate to
  /// the power log2(1.5) and with the area (20000 at 1920x1080, 60 fps), within
  /// 2000..120000.
  void apply_rate(std::uint32_t asked_fps, std::uint32_t display_fps, bool high_rate_barred);

  /// (stem, height): the part after the last underscore when it is all ASCII
  /// digits and a standard height; else (name, none).
  static std::pair<std::string, std::optional<std::uint32_t>> parse_height(std::string_view name);
  /// The name taken apart, or none when it is not a tier name of this host.
  std::optional<ParsedTierName> parse_name(std::string_view name) const;
  /// `codec_order`, or the default codec followed by `codecs` when it is empty.
  std::vector<TierCodec> order() const;
  /// Plain, then HDR and 4:4:4 when the settings want them and the encoder has them.
  std::vector<ColourMode> modes_of(TierCodec codec) const;
  /// The picture size for a codec at a rate: the source within the codec's limit,
  /// lowered to a standard height when the measured encode time does not fit 60 %
  /// of a picture interval.
  std::pair<std::uint32_t, std::uint32_t> tier_size(TierCodec codec, std::uint32_t fps) const;
  /// A codec's plain settings at the full tier size.
  VideoTierConfig codec_settings(TierCodec codec) const;
  /// The settings of a tier name without a height, or none when this host cannot serve it.
  std::optional<VideoTierConfig> base_settings(std::string_view name) const;
  /// The settings of any tier name, scaled to its height; none when it cannot be served.
  std::optional<VideoTierConfig> fit(std::string_view name) const;
  /// The name with each standard height below its size appended, largest first.
  std::vector<std::string> lower_tiers(std::string_view name) const;
  /// The next smaller tier, or none.
  std::optional<std::string> tier_down(std::string_view name) const;
  /// The name (no height) when it fits the limit, else its largest lower tier that
  /// fits, else its smallest lower tier; none when it cannot be served.
  std::optional<std::string> fit_limit(std::string_view name,
                                       std::optional<std::pair<std::uint32_t, std::uint32_t>> limit) const;
  /// The main tiers offered for a codec: its main name, then _2160 .. _720 below it.
  std::vector<std::pair<std::string, VideoTierConfig>> main_tiers(TierCodec codec) const;
  /// The h264 tier of `base` whose fitted size is exactly width x height, or none.
  std::optional<std::string> h264_tier_for_size(std::string_view base, std::uint32_t width,
                                                std::uint32_t height) const;
  /// base [_codec unless default] [_hdr | _444].
  std::string tier_name(std::string_view base, TierCodec codec, bool hdr, bool yuv444) const;
  /// The same tier (base, colour mode and height) in another codec: none when `name`
  /// is not a tier name, is the still picture, is already in `codec`, or the
  /// renamed tier cannot be served.
  std::optional<std::string> in_codec(std::string_view name, TierCodec codec) const;
};

}  // namespace brindlet_pipeline
