/*
 * Converts capability records between JSON and their structs, and compares the track versions of
 * two sides. Each record is read through a shape made of its name, its field names and a mask of
 * required fields; the reading callback gets a field's index and fills the matching member in
 * place. The field tables and the switches must therefore keep the same order. The writers use the
 * names directly, so a renamed field has to change in the table and in the writer.
 */
#include "brindlet_msp/caps.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "brindlet_msp/json_record.hpp"
#include "brindlet_msp/json_writer.hpp"

namespace brindlet_msp {

namespace {

// A word's position is the numeric value of its `MediaMode`: `media_mode_from_value` casts the
// position to the enum, and the writer indexes the table with the enum.
constexpr std::string_view media_words[] = {"datagram", "stream", "tcp"};

constexpr std::string_view codec_fields[] = {"codec", "profiles", "max_width", "max_height",
                                             "max_fps"};
// Bit i of the mask makes `codec_fields[i]` required. In 0b11101 only bit 1 is clear, so
// `profiles` alone may be missing.
constexpr RecordShape codec_shape{"CodecCap", codec_fields, 0b11101};

constexpr std::string_view audio_fields[] = {"channels", "redundancy"};
// Only bit 0 is set: `channels` is required, `redundancy` is not.
constexpr RecordShape audio_shape{"AudioCaps", audio_fields, 0b01};

constexpr std::string_view input_fields[] = {"gamepad_slots", "gamepad_features", "touch", "pen"};
// The mask is 0, so no input field is required.
constexpr RecordShape input_shape{"InputCaps", input_fields, 0};

constexpr std::string_view track_fields[] = {"family", "version", "oldest"};
// Only `family` is required; `version` and `oldest` may be left out.
constexpr RecordShape track_shape{"TrackCap", track_fields, 0b001};

// A name's position is both its case number in the `Caps` reader and its bit in the mask below;
// `audio` is case 6 and bit 6. A name inserted in the middle shifts both, while one added at the
// end leaves the existing numbers alone.
constexpr std::string_view caps_fields[] = {
    "codecs",       "media",      "max_datagram", "fec",    "subframe",
    "temporal_layers", "audio",   "mic",          "input",  "frame_timing",
    "frame_acks",   "hdr",        "tracks",       "ext"};
// codecs, media and audio are required.
constexpr RecordShape caps_shape{"Caps", caps_fields, 0b1000011};

}  // namespace

// Goes through the host's tracks in order and reports the first family that both sides list and
// where one side is older than the other accepts. With host version 5 and oldest 3, a client at
// version 2 gives `TooOld`. The two checks cannot both hold for one pair, since each needs its
// side's version to be the lower one.
std::optional<VersionMismatch> TrackCap::first_too_old(std::span<const TrackCap> host,
                                                       std::span<const TrackCap> client) {
  for (const TrackCap& h : host) {
    auto c = std::find_if(client.begin(), client.end(),
                          [&](const TrackCap& t) { return t.family == h.family; });
    // A family that only the host lists is no mismatch.
    if (c == client.end()) continue;
    // A side without `oldest` sets no lower bound. The `min` keeps a side from refusing its own
    // version: with version 5 and oldest 7 the bound is 5.
    if (h.oldest && c->version < std::min(h.version, *h.oldest)) {
      return VersionMismatch{VersionMismatch::Kind::TooOld, h.family};
    }
    if (c->oldest && h.version < std::min(c->version, *c->oldest)) {
      return VersionMismatch{VersionMismatch::Kind::HostTooOld, h.family};
    }
  }
  return std::nullopt;
}

JsonResult<void> read_json(JsonReader& r, MediaMode& out) {
  return read_enum(r, "MediaMode", media_words, out);
}

// The members are filled one by one, so after a failure `out` may hold a mix of new and previous
// values. The same goes for the other record readers here.
JsonResult<void> read_json(JsonReader& r, CodecCap& out) {
  return read_record(r, codec_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_json(r, out.codec);
      case 1: return read_json(r, out.profiles);
      case 2: return read_json(r, out.max_width);
      case 3: return read_json(r, out.max_height);
      default: return read_json(r, out.max_fps);
    }
  });
}

JsonResult<void> read_json(JsonReader& r, AudioCaps& out) {
  return read_record(r, audio_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    return i == 0 ? read_json(r, out.channels) : read_json(r, out.redundancy);
  });
}

JsonResult<void> read_json(JsonReader& r, InputCaps& out) {
  return read_record(r, input_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_json(r, out.gamepad_slots);
      case 1: return read_json(r, out.gamepad_features);
      case 2: return read_json(r, out.touch);
      default: return read_json(r, out.pen);
    }
  });
}

JsonResult<void> read_json(JsonReader& r, TrackCap& out) {
  return read_record(r, track_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_json(r, out.family);
      case 1: return read_json(r, out.version);
      default: return read_json(r, out.oldest);
    }
  });
}

// The default case stands for index 13, `ext`. A field appended to `caps_fields` needs a case of
// its own, or its value would be read into `ext`.
JsonResult<void> read_json(JsonReader& r, Caps& out) {
  return read_record(r, caps_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_json(r, out.codecs);
      case 1: return read_json(r, out.media);
      case 2: return read_json(r, out.max_datagram);
      case 3: return read_json(r, out.fec);
      case 4: return read_json(r, out.subframe);
      case 5: return read_json(r, out.temporal_layers);
      case 6: return read_json(r, out.audio);
      case 7: return read_json(r, out.mic);
      case 8: return read_json(r, out.input);
      case 9: return read_json(r, out.frame_timing);
      case 10: return read_json(r, out.frame_acks);
      case 11: return read_json(r, out.hdr);
      case 12: return read_json(r, out.tracks);
      default: return read_json(r, out.ext);
    }
  });
}

JsonResult<Caps> Caps::deserialize(std::string_view text) { return read_message<Caps>(text); }

std::string Caps::serialize() const { return to_json(*this); }

// Accepts a mode as a plain string or as an object with one key and a null value: "tcp" and
// `{"tcp":null}` both give index 2. A string or key outside the table is an unknown word; every
// other shape is a wrong type.
JsonResult<MediaMode> media_mode_from_value(const nlohmann::json& value) {
  auto match = [](const std::string& word) -> JsonResult<MediaMode> {
    for (std::size_t i = 0; i < std::size(media_words); ++i) {
      if (media_words[i] == word) return static_cast<MediaMode>(i);
    }
    return std::unexpected(unknown_word(word, media_words));
  };
  if (value.is_string()) return match(value.get_ref<const std::string&>());
  // The size is tested first because `begin()` of an empty object must not be dereferenced.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return match(value.begin().key());
  }
  return std::unexpected(
      JsonError{JsonError::Kind::WrongType, {}, "invalid type, expected enum MediaMode"});
}

// A value beyond the table is clamped to index 2 and written as "tcp".
void write_json(std::string& out, MediaMode v) {
  write_json_string(out, media_words[std::min<std::size_t>(static_cast<std::size_t>(v), 2)]);
}

// `profiles` is passed on even when the list is empty, although the reader would accept a record
// without it.
void write_json(std::string& out, const CodecCap& v) {
  ObjectWriter o(out);
  o.field("codec", v.codec);
  o.field("profiles", v.profiles);
  o.field("max_width", v.max_width);
  o.field("max_height", v.max_height);
  o.field("max_fps", v.max_fps);
  o.close();
}

void write_json(std::string& out, const AudioCaps& v) {
  ObjectWriter o(out);
  o.field("channels", v.channels);
  o.field("redundancy", v.redundancy);
  o.close();
}

void write_json(std::string& out, const InputCaps& v) {
  ObjectWriter o(out);
  o.field("gamepad_slots", v.gamepad_slots);
  o.field("gamepad_features", v.gamepad_features);
  o.field("touch", v.touch);
  o.field("pen", v.pen);
  o.close();
}

// `oldest` is the one optional member and goes through `optional_field`; its absence matters,
// because `first_too_old` then applies no lower bound for this side.
void write_json(std::string& out, const TrackCap& v) {
  ObjectWriter o(out);
  o.field("family", v.family);
  o.field("version", v.version);
  o.optional_field("oldest", v.oldest);
  o.close();
}

// The names must equal the entries of `caps_fields`, since those are what the reader knows the
// fields by.
void write_json(std::string& out, const Caps& v) {
  ObjectWriter o(out);
  o.field("codecs", v.codecs);
  o.field("media", v.media);
  o.field("max_datagram", v.max_datagram);
  o.field("fec", v.fec);
  o.field("subframe", v.subframe);
  o.field("temporal_layers", v.temporal_layers);
  o.field("audio", v.audio);
  o.field("mic", v.mic);
  o.field("input", v.input);
  o.field("frame_timing", v.frame_timing);
  o.field("frame_acks", v.frame_acks);
  o.field("hdr", v.hdr);
  o.field("tracks", v.tracks);
  o.field("ext", v.ext);
  o.close();
}

}  // namespace brindlet_msp
