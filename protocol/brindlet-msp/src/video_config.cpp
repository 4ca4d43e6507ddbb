/*
 * Converts a video stream's configuration, with its region, colour and HDR parts, to and from
 * JSON. VideoConfig is the root: its read_json has read_record match keys against video_fields and
 * hands each value to the overload for the member's type, down to the chromaticity pairs, which
 * read_primary and write_primary handle as bare arrays. The record writers emit keys in the order
 * of the tables. Enums are written by index into two-word tables that the readers share.
 */
#include "brindlet_msp/video_config.hpp"

#include <fmt/format.h>

#include "brindlet_msp/json_record.hpp"
#include "brindlet_msp/json_writer.hpp"

namespace brindlet_msp {

namespace {

constexpr std::string_view view_words[] = {"fit", "fill"};
// These are JSON strings, "420" and "444", not numbers, and their order must follow VideoChroma's
// values.
constexpr std::string_view chroma_words[] = {"420", "444"};
constexpr std::string_view range_words[] = {"limited", "full"};

constexpr std::string_view region_fields[] = {"x", "y", "width", "height"};
// All four bits are set: once a region object is given, each of its keys must be there.
constexpr RecordShape region_shape{"Region", region_fields, 0b1111};

constexpr std::string_view color_fields[] = {"primaries", "transfer", "matrix", "range"};
constexpr RecordShape color_shape{"Color", color_fields, 0b1111};

constexpr std::string_view mastering_fields[] = {"red",   "green",         "blue",
                                                 "white", "max_luminance", "min_luminance"};
constexpr RecordShape mastering_shape{"Mastering", mastering_fields, 0b111111};

constexpr std::string_view light_fields[] = {"max_cll", "max_fall"};
constexpr RecordShape light_shape{"LightLevel", light_fields, 0b11};

constexpr std::string_view hdr_fields[] = {"mastering", "content_light"};
// No key is required, so an empty object is accepted and a user must check each part before using
// it.
constexpr RecordShape hdr_shape{"HdrMetadataJson", hdr_fields, 0};

// The stream keys first (indexes 0 to 12), then the colour keys (13 to 17).
constexpr std::string_view video_fields[] = {
    "width",   "height",   "fps",         "codec",   "bitrate_kbps", "hdr",
    "temporal_layers", "slices", "fec_percent", "view", "region", "codec_config_hex",
    "shared",  "profile",  "chroma",      "bit_depth", "color",      "hdr_metadata"};
// The ten stream keys a VideoConfig cannot do without.
constexpr RecordShape video_shape{"VideoConfig", video_fields, 0x3ff, /*positional=*/false};

// A chromaticity: an array of exactly two u16, [x, y].
JsonResult<void> read_primary(JsonReader& r, std::array<std::uint16_t, 2>& out) {
  if (auto res = r.begin_array(); !res) return res;
  // Counts the elements stored so far and is also the next index to fill.
  std::size_t count = 0;
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // Tested once a further element is known and before it is read, which keeps out[2] from being
    // written. Reading stops at the third element, so [1,2,3,4] also reports length 3.
    if (count == 2) {
      return std::unexpected(JsonError{JsonError::Kind::InvalidLength, {},
                                       "invalid length 3, expected an array of 2 elements"});
    }
    // In [7,"a"] the first value is stored, the second fails with index 1 added to the error, and
    // out keeps the 7.
    if (auto res = read_json(r, out[count]); !res) {
      return std::unexpected(std::move(res.error()).within_index(count));
    }
    ++count;
  }
  // The loop only catches a surplus. [] arrives here with count 0 and [5] with count 1, and the
  // message gives that number.
  if (count != 2) {
    return std::unexpected(JsonError{JsonError::Kind::InvalidLength, {},
                                     fmt::format("invalid length {}, expected an array of 2 elements", count)});
  }
  return {};
}

}  // namespace

JsonResult<void> read_json(JsonReader& r, View& out) { return read_enum(r, "View", view_words, out); }
JsonResult<void> read_json(JsonReader& r, VideoChroma& out) {
  return read_enum(r, "VideoChroma", chroma_words, out);
}
JsonResult<void> read_json(JsonReader& r, ColorRange& out) {
  return read_enum(r, "ColorRange", range_words, out);
}

JsonResult<void> read_json(JsonReader& r, Region& out) {
  return read_record(r, region_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_json(r, out.x);
      case 1: return read_json(r, out.y);
      case 2: return read_json(r, out.width);
      default: return read_json(r, out.height);
    }
  });
}

JsonResult<void> read_json(JsonReader& r, Color& out) {
  return read_record(r, color_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_json(r, out.primaries);
      case 1: return read_json(r, out.transfer);
      case 2: return read_json(r, out.matrix);
      default: return read_json(r, out.range);
    }
  });
}

JsonResult<void> read_json(JsonReader& r, Mastering& out) {
  return read_record(r, mastering_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      // Chromaticities use read_primary, so the two-element rule applies to them; the luminances
      // are plain values. The order of max_luminance and min_luminance is not compared here.
      case 0: return read_primary(r, out.red);
      case 1: return read_primary(r, out.green);
      case 2: return read_primary(r, out.blue);
      case 3: return read_primary(r, out.white);
      case 4: return read_json(r, out.max_luminance);
      default: return read_json(r, out.min_luminance);
    }
  });
}

JsonResult<void> read_json(JsonReader& r, LightLevel& out) {
  return read_record(r, light_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    return i == 0 ? read_json(r, out.max_cll) : read_json(r, out.max_fall);
  });
}

JsonResult<void> read_json(JsonReader& r, HdrMetadataJson& out) {
  return read_record(r, hdr_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    return i == 0 ? read_json(r, out.mastering) : read_json(r, out.content_light);
  });
}

// The mask 0x3ff sets bits 0 to 9, so width to view are required. From region on, a key may be
// missing, and its member then keeps the value it had before.
JsonResult<void> read_json(JsonReader& r, VideoConfig& out) {
  // Colour keys are read as they come, wherever they stand among the stream
  // keys; every key, stream or colour, may appear once.
  return read_record(r, video_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    // Case numbers follow video_fields, so a key inserted among the stream keys moves the colour
    // indexes, and the mask may have to move with them.
    switch (i) {
      case 0: return read_json(r, out.width);
      case 1: return read_json(r, out.height);
      case 2: return read_json(r, out.fps);
      case 3: return read_json(r, out.codec);
      case 4: return read_json(r, out.bitrate_kbps);
      case 5: return read_json(r, out.hdr);
      case 6: return read_json(r, out.temporal_layers);
      case 7: return read_json(r, out.slices);
      case 8: return read_json(r, out.fec_percent);
      case 9: return read_json(r, out.view);
      case 10: return read_json(r, out.region);
      case 11: return read_json(r, out.codec_config_hex);
      case 12: return read_json(r, out.shared);
      case 13: return read_json(r, out.profile);
      case 14: return read_json(r, out.chroma);
      case 15: return read_json(r, out.bit_depth);
      case 16: return read_json(r, out.color);
      default: return read_json(r, out.hdr_metadata);
    }
  });
}

void write_json(std::string& out, View v) {
  // The & 1 keeps the index inside the two words by dropping the higher bits: 2 would be written
  // as "fit" and 3 as "fill". A third word needs a wider bound as well as a table entry, here and
  // in the two functions below.
  write_json_string(out, view_words[static_cast<std::size_t>(v) & 1]);
}
void write_json(std::string& out, VideoChroma v) {
  write_json_string(out, chroma_words[static_cast<std::size_t>(v) & 1]);
}
void write_json(std::string& out, ColorRange v) {
  write_json_string(out, range_words[static_cast<std::size_t>(v) & 1]);
}

void write_json(std::string& out, const Region& v) {
  ObjectWriter o(out);
  o.field("x", v.x);
  o.field("y", v.y);
  o.field("width", v.width);
  o.field("height", v.height);
  o.close();
}

void write_json(std::string& out, const Color& v) {
  ObjectWriter o(out);
  o.field("primaries", v.primaries);
  o.field("transfer", v.transfer);
  o.field("matrix", v.matrix);
  o.field("range", v.range);
  o.close();
}

namespace {
// Writes one chromaticity as a member of the object that o is building, for example [34000,16000]
// under "red". The key has to go in first, because the brackets, numbers and comma are then
// appended by hand to the writer's own string.
void write_primary(ObjectWriter& o, std::string_view key, const std::array<std::uint16_t, 2>& p) {
  o.key(key);
  std::string& out = o.out();
  out.push_back('[');
  write_json(out, p[0]);
  out.push_back(',');
  write_json(out, p[1]);
  out.push_back(']');
}
}  // namespace

void write_json(std::string& out, const Mastering& v) {
  ObjectWriter o(out);
  write_primary(o, "red", v.red);
  write_primary(o, "green", v.green);
  write_primary(o, "blue", v.blue);
  write_primary(o, "white", v.white);
  o.field("max_luminance", v.max_luminance);
  o.field("min_luminance", v.min_luminance);
  o.close();
}

void write_json(std::string& out, const LightLevel& v) {
  ObjectWriter o(out);
  o.field("max_cll", v.max_cll);
  o.field("max_fall", v.max_fall);
  o.close();
}

void write_json(std::string& out, const HdrMetadataJson& v) {
  ObjectWriter o(out);
  o.optional_field("mastering", v.mastering);
  o.optional_field("content_light", v.content_light);
  o.close();
}

void write_json(std::string& out, const VideoConfig& v) {
  ObjectWriter o(out);
  o.field("width", v.width);
  o.field("height", v.height);
  o.field("fps", v.fps);
  o.field("codec", v.codec);
  o.field("bitrate_kbps", v.bitrate_kbps);
  o.field("hdr", v.hdr);
  o.field("temporal_layers", v.temporal_layers);
  o.field("slices", v.slices);
  o.field("fec_percent", v.fec_percent);
  o.field("view", v.view);
  // Members that can be unset go through optional_field. The ten required keys are written through
  // field, so the output meets the reader's required mask.
  o.optional_field("region", v.region);
  o.optional_field("codec_config_hex", v.codec_config_hex);
  o.field("shared", v.shared);
  o.optional_field("profile", v.profile);
  o.field("chroma", v.chroma);
  o.field("bit_depth", v.bit_depth);
  // Written each time, though the reader accepts a config without color.
  o.field("color", v.color);
  o.optional_field("hdr_metadata", v.hdr_metadata);
  o.close();
}

}  // namespace brindlet_msp
