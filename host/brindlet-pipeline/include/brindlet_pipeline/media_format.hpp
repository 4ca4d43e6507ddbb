// Plain value records that describe media: what an opened track carries
// (`TrackMedia`), the picture format with its colour and high-dynamic-range parts,
// the sound format, sizes and rates, and the pixel layouts of captured frames. They
// are copied, compared field by field (a changed value means the track's media
// changed) and printed in a diagnostic form for logs:
// `Name { field: value, ... }`, enumerations by variant name, optionals as `None`
// or `Some(value)`, byte strings as a list of numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brindlet_pipeline {

/// Video codec: 1 H264 ("h264"), 2 Hevc ("hevc"), 3 Av1 ("av1"). 0 is no codec and is
/// never produced.
enum class Codec : std::uint8_t { H264 = 1, Hevc = 2, Av1 = 3 };
/// The text form of a codec; empty for a value that is no codec.
[[nodiscard]] std::string_view codec_word(Codec codec) noexcept;

/// Chroma subsampling: 0 Yuv420, 1 Yuv444.
enum class Chroma : std::uint8_t { Yuv420 = 0, Yuv444 = 1 };
/// Bits per sample: 0 Eight, 1 Ten, 2 Sixteen.
enum class BitDepth : std::uint8_t { Eight = 0, Ten = 1, Sixteen = 2 };
/// Sample range: 0 Limited, 1 Full.
enum class Range : std::uint8_t { Limited = 0, Full = 1 };

/// Colour description, ITU-T H.273 code points, stored in this byte order: range,
/// primaries, transfer, matrix. Standard pictures use (1, 1, 1) (BT.709), high dynamic
/// range (9, 16, 9) (BT.2020, ST 2084, BT.2020 non-constant luminance); both limited.
struct ColorDescription {
  Range range = Range::Limited;
  std::uint8_t primaries = 1;
  std::uint8_t transfer = 1;
  std::uint8_t matrix = 1;

  /// Fields printed in the order primaries, transfer, matrix, range.
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const ColorDescription&, const ColorDescription&) = default;
};

/// A CIE 1931 chromaticity coordinate, carried unchanged to the track configuration.
struct Chromaticity {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const Chromaticity&, const Chromaticity&) = default;
};

/// The mastering display of a high-dynamic-range picture; units are not interpreted.
struct MasteringDisplay {
  Chromaticity red, green, blue, white;
  std::uint32_t max_luminance = 0;
  std::uint32_t min_luminance = 0;
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const MasteringDisplay&, const MasteringDisplay&) = default;
};

/// Content light levels of a high-dynamic-range picture.
struct ContentLight {
  std::uint16_t max_cll = 0;
  std::uint16_t max_fall = 0;
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const ContentLight&, const ContentLight&) = default;
};

/// High-dynamic-range metadata; either part may be absent.
struct HdrMetadata {
  std::optional<MasteringDisplay> mastering;
  std::optional<ContentLight> content_light;
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const HdrMetadata&, const HdrMetadata&) = default;
};

/// A picture format. `hdr` present marks a high-dynamic-range picture, even with both
/// of its parts absent.
struct VideoFormat {
  Codec codec = Codec::H264;
  Chroma chroma = Chroma::Yuv420;
  BitDepth bit_depth = BitDepth::Eight;
  ColorDescription color;
  std::optional<HdrMetadata> hdr;
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const VideoFormat&, const VideoFormat&) = default;
};

/// A picture size in pixels.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// "Size { width: W, height: H }".
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const Size&, const Size&) = default;
};
/// A list of sizes: "[" + the sizes separated by ", " + "]".
[[nodiscard]] std::string debug_text(std::span<const Size> sizes);

/// A rate of num ÷ den per second (the host's video tiers use fps ÷ 1).
struct Rational {
  std::uint32_t num = 0;
  std::uint32_t den = 1;
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const Rational&, const Rational&) = default;
};

/// A sound format. The host's sound track is 48000 Hz, 2 channels, 480-frame blocks.
struct AudioFormat {
  std::uint32_t sample_rate = 48000;
  std::uint8_t channels = 2;
  std::uint32_t block_frames = 480;
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

/// The layout of the pixels of a frame-pool slot. A capture source's format packs this
/// code in its low byte and the four `ColorDescription` bytes above it.
enum class PixelLayout : std::uint8_t {
  Bgra8 = 0,
  Rgba8 = 1,
  Rgb10A2 = 2,
  Rgba16F = 3,
  Nv12 = 4,  ///< 8-bit 4:2:0: a luma plane and an interleaved chroma plane
  P010 = 5,  ///< 10-bit samples in 16-bit containers, the same two planes
  Ayuv = 6,
};
[[nodiscard]] std::string_view layout_name(PixelLayout layout) noexcept;

/// What an opened video track carries. `codec_config` (the codec's parameter sets) is
/// absent until the encoder supplies it.
struct VideoMedia {
  VideoFormat format;
  Size size;
  Rational fps;
  std::uint32_t bitrate_kbps = 0;
  std::optional<std::vector<std::uint8_t>> codec_config;
  friend bool operator==(const VideoMedia&, const VideoMedia&) = default;
};

/// What an opened audio track carries.
struct AudioMedia {
  AudioFormat format;
  std::uint32_t bitrate_bps = 0;
  friend bool operator==(const AudioMedia&, const AudioMedia&) = default;
};

/// What an opened records track carries: the version of the family's record layout.
struct RecordsMedia {
  std::uint8_t schema = 0;
  friend bool operator==(const RecordsMedia&, const RecordsMedia&) = default;
};

/// What an opened track carries, answered by a family's open. The track table copies
/// it into its events and hands it to the session, and never looks inside. Values of
/// different kinds are never equal.
struct TrackMedia {
  std::variant<VideoMedia, AudioMedia, RecordsMedia> value;

  /// "Video { format: ..., size: ..., fps: ..., bitrate_kbps: ..., codec_config: ... }",
  /// "Audio { format: ..., bitrate_bps: ... }" or "Records { schema: 1 }".
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const TrackMedia&, const TrackMedia&) = default;
};

}  // namespace brindlet_pipeline
