// `VideoConfig`: the `video` object of a video track's `TrackConfig`, everything a
// receiver needs to set up decoding and presentation of the track's picture, and
// the small records it carries (`Region`, `Color`, HDR metadata). `View` and
// `Region` are also what a `Subscribe`'s video parameters carry.
//
// JSON form: one object with the stream keys
//   width, height, fps, codec, bitrate_kbps, hdr, temporal_layers, slices,
//   fec_percent, view, region?, codec_config_hex?, shared
// and the colour keys
//   profile?, chroma, bit_depth, color, hdr_metadata?
// in that order when written (the keys marked ? are left out when absent, never
// written as null; `shared`, `chroma`, `bit_depth` and `color` are always
// written). A reader finds the colour keys wherever they stand. A `VideoConfig`
// is accepted only as an object; its nested records also in positional form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "brindlet_msp/json_reader.hpp"

namespace brindlet_msp {

// How the picture is fitted into the viewer's window.
enum class View : std::uint8_t {
  fit = 0,   // "fit": the whole picture is visible
  fill = 1,  // "fill": the picture covers the whole window
};

// Chroma sampling of the encoded picture.
enum class VideoChroma : std::uint8_t {
  yuv420 = 0,  // "420"
  yuv444 = 1,  // "444"
};

// Sample range.
enum class ColorRange : std::uint8_t {
  limited = 0,  // "limited"
  full = 1,     // "full"
};

// A rectangle of the shared source: `x`, `y`, `width`, `height` (all required).
struct Region {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Region&) const = default;
};

// The colour description; ITU-T H.273 code points (1 is BT.709). When given on
// the wire, all four keys are required.
struct Color {
  std::uint8_t primaries = 1;
  std::uint8_t transfer = 1;
  std::uint8_t matrix = 1;
  ColorRange range = ColorRange::limited;
  bool operator==(const Color&) const = default;
};

// The mastering display colour volume (HDR10 static metadata): chromaticities as
// [x, y] pairs of u16 and the display's luminance range.
struct Mastering {
  std::array<std::uint16_t, 2> red{};
  std::array<std::uint16_t, 2> green{};
  std::array<std::uint16_t, 2> blue{};
  std::array<std::uint16_t, 2> white{};
  std::uint32_t max_luminance = 0;
  std::uint32_t min_luminance = 0;
  bool operator==(const Mastering&) const = default;
};

// Content light levels (HDR10 static metadata).
struct LightLevel {
  std::uint16_t max_cll = 0;
  std::uint16_t max_fall = 0;
  bool operator==(const LightLevel&) const = default;
};

// HDR static metadata: each part written only when present (so metadata with
// neither part is written as `{}`).
struct HdrMetadataJson {
  std::optional<Mastering> mastering;
  std::optional<LightLevel> content_light;
  bool operator==(const HdrMetadataJson&) const = default;
};

struct VideoConfig {
  // Stream fields.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::string codec;  // "h264", "hevc" or "av1"
  std::uint32_t bitrate_kbps = 0;
  bool hdr = false;
  std::uint8_t temporal_layers = 0;
  std::uint8_t slices = 0;
  std::uint8_t fec_percent = 0;
  View view = View::fit;
  std::optional<Region> region;
  std::optional<std::string> codec_config_hex;
  bool shared = false;
  // Colour fields.
  std::optional<std::string> profile;
  VideoChroma chroma = VideoChroma::yuv420;
  std::uint8_t bit_depth = 8;
  Color color;
  std::optional<HdrMetadataJson> hdr_metadata;

  bool operator==(const VideoConfig&) const = default;
};

JsonResult<void> read_json(JsonReader& r, View& out);
JsonResult<void> read_json(JsonReader& r, VideoChroma& out);
JsonResult<void> read_json(JsonReader& r, ColorRange& out);
JsonResult<void> read_json(JsonReader& r, Region& out);
JsonResult<void> read_json(JsonReader& r, Color& out);
JsonResult<void> read_json(JsonReader& r, Mastering& out);
JsonResult<void> read_json(JsonReader& r, LightLevel& out);
JsonResult<void> read_json(JsonReader& r, HdrMetadataJson& out);
// Object form only; `null` where a `VideoConfig` is nullable is handled by the
// enclosing `std::optional`.
JsonResult<void> read_json(JsonReader& r, VideoConfig& out);

void write_json(std::string& out, View v);
void write_json(std::string& out, VideoChroma v);
void write_json(std::string& out, ColorRange v);
void write_json(std::string& out, const Region& v);
void write_json(std::string& out, const Color& v);
void write_json(std::string& out, const Mastering& v);
void write_json(std::string& out, const LightLevel& v);
void write_json(std::string& out, const HdrMetadataJson& v);
void write_json(std::string& out, const VideoConfig& v);

}  // namespace brindlet_msp
