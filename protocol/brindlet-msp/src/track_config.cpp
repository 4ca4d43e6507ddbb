/*
 * Converts track offers, configs, closing and refusal messages, permissions and visit tokens
 * between C++ and JSON. Reading goes from deserialize through read_message to read_json, which
 * pairs a constexpr RecordShape with a callback that picks the member by key index; nested records
 * and enums have read_json overloads of their own. Writing goes through to_json and write_json.
 * Both directions of an enum share one word table, but record keys are spelled twice, in a table
 * and in a writer, and the two must agree.
 */
#include "brindlet_msp/track_config.hpp"

#include <algorithm>

#include "brindlet_msp/json_record.hpp"
#include "brindlet_msp/json_writer.hpp"

namespace brindlet_msp {

namespace {

// In these four word tables a word's position is the enumerator's number. Reordering the words
// would change what the existing enum values are written as.
constexpr std::string_view class_words[] = {"video", "audio", "records"};
constexpr std::string_view direction_words[] = {"host_to_client", "client_to_host", "both"};
constexpr std::string_view reliability_words[] = {"lossy_latest", "lossy_fec", "reliable_ordered"};
constexpr std::string_view transport_words[] = {"quic", "tcp"};

constexpr std::string_view offer_fields[] = {"name",     "class",    "direction",
                                             "reliability", "priority", "schema_version"};
// Bits count from the right, the lowest for the first name. 0b011111 requires name to priority and
// leaves schema_version, bit 5, optional.
constexpr RecordShape offer_shape{"TrackOffer", offer_fields, 0b011111};

constexpr std::string_view audio_fields[] = {"sample_rate", "channels", "block_ms",
                                             "redundancy",  "bitrate_bps", "streams",
                                             "coupled_streams", "mapping"};
// The lower five bits require sample_rate to bitrate_bps. The keys streams, coupled_streams and
// mapping may be absent, and their members then keep what they held before the read.
constexpr RecordShape audio_shape{"AudioConfig", audio_fields, 0b00011111};

constexpr std::string_view records_fields[] = {"max_record", "budget_kbps"};
// Only max_record is required; an object without budget_kbps is accepted.
constexpr RecordShape records_shape{"RecordsConfig", records_fields, 0b01};

constexpr std::string_view seal_fields[] = {"alg", "key_id"};
constexpr RecordShape seal_shape{"SealConfig", seal_fields, 0b11};

constexpr std::string_view config_fields[] = {"track",    "id",       "class",    "direction",
                                              "reliability", "priority", "schema_version", "video",
                                              "audio",    "records",  "seal"};
// Bits 0 to 5 require track to priority. The shape does not relate class to the video, audio and
// records sections, so a user of the config has to check that the section it needs is there.
constexpr RecordShape config_shape{"TrackConfig", config_fields, 0b00000111111};

constexpr std::string_view closed_fields[] = {"track", "id", "reason"};
constexpr RecordShape closed_shape{"TrackClosed", closed_fields, 0b111};

constexpr std::string_view refused_fields[] = {"track", "status", "error", "message"};
// All four keys are required: a refusal that leaves out message is itself a read error.
constexpr RecordShape refused_shape{"TrackRefused", refused_fields, 0b1111};

constexpr std::string_view permissions_fields[] = {"gamepad", "keyboard", "mouse",
                                                   "keyboard_as_controller"};
// keyboard_as_controller is the one key that may be missing; the first three must be stated.
constexpr RecordShape permissions_shape{"PermissionsJson", permissions_fields, 0b0111};

constexpr std::string_view visit_fields[] = {"id", "secret"};
constexpr RecordShape visit_shape{"VisitToken", visit_fields, 0b11};

template <std::size_t N>
std::string_view word_of(const std::string_view (&words)[N], std::uint8_t index) {
  // min is given size_t explicitly because the uint8_t index and the size_t N - 1 would not deduce
  // to one type. A number past the table takes the last word: index 5 into transport_words gives
  // "tcp". The lookup stays in bounds, but an invalid value leaves no trace in the output.
  return words[std::min<std::size_t>(index, N - 1)];
}

}  // namespace

// The view returned by these four functions points into a constexpr table with static storage, so
// it may be kept for the whole run.
std::string_view track_class_word(TrackClass v) { return word_of(class_words, static_cast<std::uint8_t>(v)); }
std::string_view direction_word(Direction v) { return word_of(direction_words, static_cast<std::uint8_t>(v)); }
std::string_view reliability_word(Reliability v) {
  return word_of(reliability_words, static_cast<std::uint8_t>(v));
}
std::string_view relay_transport_word(RelayTransport v) {
  return word_of(transport_words, static_cast<std::uint8_t>(v));
}

JsonResult<void> read_json(JsonReader& r, TrackClass& out) {
  return read_enum(r, "TrackClass", class_words, out);
}
JsonResult<void> read_json(JsonReader& r, Direction& out) {
  return read_enum(r, "Direction", direction_words, out);
}
JsonResult<void> read_json(JsonReader& r, Reliability& out) {
  return read_enum(r, "Reliability", reliability_words, out);
}
JsonResult<void> read_json(JsonReader& r, RelayTransport& out) {
  return read_enum(r, "RelayTransport", transport_words, out);
}

JsonResult<void> read_json(JsonReader& r, TrackOffer& out) {
  return read_record(r, offer_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    // These numbers are positions in offer_fields, so inserting a name in the middle shifts the
    // later cases. The JSON key class is stored in track_class, as class is a C++ keyword.
    switch (i) {
      case 0: return read_json(r, out.name);
      case 1: return read_json(r, out.track_class);
      case 2: return read_json(r, out.direction);
      case 3: return read_json(r, out.reliability);
      case 4: return read_json(r, out.priority);
      default: return read_json(r, out.schema_version);
    }
  });
}

JsonResult<void> read_json(JsonReader& r, AudioConfig& out) {
  return read_record(r, audio_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    // Each value is read on its own; relations between keys, such as coupled_streams against
    // streams or the length of mapping, are not examined here.
    switch (i) {
      case 0: return read_json(r, out.sample_rate);
      case 1: return read_json(r, out.channels);
      case 2: return read_json(r, out.block_ms);
      case 3: return read_json(r, out.redundancy);
      case 4: return read_json(r, out.bitrate_bps);
      case 5: return read_json(r, out.streams);
      case 6: return read_json(r, out.coupled_streams);
      default: return read_json(r, out.mapping);
    }
  });
}

JsonResult<void> read_json(JsonReader& r, RecordsConfig& out) {
  return read_record(r, records_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    return i == 0 ? read_json(r, out.max_record) : read_json(r, out.budget_kbps);
  });
}

JsonResult<void> read_json(JsonReader& r, SealConfig& out) {
  return read_record(r, seal_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    return i == 0 ? read_json(r, out.alg) : read_json(r, out.key_id);
  });
}

JsonResult<void> read_json(JsonReader& r, TrackConfig& out) {
  return read_record(r, config_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    // Cases 0 to 9 and default cover the eleven names. A twelfth name without a case of its own
    // would be read into seal.
    switch (i) {
      case 0: return read_json(r, out.track);
      case 1: return read_json(r, out.id);
      case 2: return read_json(r, out.track_class);
      case 3: return read_json(r, out.direction);
      case 4: return read_json(r, out.reliability);
      case 5: return read_json(r, out.priority);
      case 6: return read_json(r, out.schema_version);
      // The sections are read by their own overloads with their own required keys, so a seal
      // object without key_id makes the whole TrackConfig fail, though the seal key itself may be
      // absent.
      case 7: return read_json(r, out.video);
      case 8: return read_json(r, out.audio);
      case 9: return read_json(r, out.records);
      default: return read_json(r, out.seal);
    }
  });
}

JsonResult<void> read_json(JsonReader& r, TrackClosed& out) {
  return read_record(r, closed_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_json(r, out.track);
      case 1: return read_json(r, out.id);
      default: return read_json(r, out.reason);
    }
  });
}

JsonResult<void> read_json(JsonReader& r, TrackRefused& out) {
  return read_record(r, refused_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_json(r, out.track);
      case 1: return read_json(r, out.status);
      case 2: return read_json(r, out.error);
      default: return read_json(r, out.message);
    }
  });
}

JsonResult<void> read_json(JsonReader& r, PermissionsJson& out) {
  return read_record(r, permissions_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_json(r, out.gamepad);
      case 1: return read_json(r, out.keyboard);
      case 2: return read_json(r, out.mouse);
      default: return read_json(r, out.keyboard_as_controller);
    }
  });
}

JsonResult<void> read_json(JsonReader& r, VisitToken& out) {
  return read_record(r, visit_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    return i == 0 ? read_json(r, out.id) : read_json(r, out.secret);
  });
}

// The result holds either a TrackConfig or a JsonError, so it must be tested before the value is
// used.
JsonResult<TrackConfig> TrackConfig::deserialize(std::string_view text) {
  return read_message<TrackConfig>(text);
}
JsonResult<TrackClosed> TrackClosed::deserialize(std::string_view text) {
  return read_message<TrackClosed>(text);
}
JsonResult<TrackRefused> TrackRefused::deserialize(std::string_view text) {
  return read_message<TrackRefused>(text);
}
std::string TrackConfig::serialize() const { return to_json(*this); }
std::string TrackClosed::serialize() const { return to_json(*this); }
std::string TrackRefused::serialize() const { return to_json(*this); }

void write_json(std::string& out, TrackClass v) { write_json_string(out, track_class_word(v)); }
void write_json(std::string& out, Direction v) { write_json_string(out, direction_word(v)); }
void write_json(std::string& out, Reliability v) { write_json_string(out, reliability_word(v)); }
void write_json(std::string& out, RelayTransport v) {
  write_json_string(out, relay_transport_word(v));
}

void write_json(std::string& out, const TrackOffer& v) {
  ObjectWriter o(out);
  o.field("name", v.name);
  o.field("class", v.track_class);
  o.field("direction", v.direction);
  o.field("reliability", v.reliability);
  o.field("priority", v.priority);
  o.field("schema_version", v.schema_version);
  o.close();
}

void write_json(std::string& out, const AudioConfig& v) {
  ObjectWriter o(out);
  o.field("sample_rate", v.sample_rate);
  o.field("channels", v.channels);
  o.field("block_ms", v.block_ms);
  o.field("redundancy", v.redundancy);
  o.field("bitrate_bps", v.bitrate_bps);
  o.field("streams", v.streams);
  o.field("coupled_streams", v.coupled_streams);
  // An empty mapping is left out instead of being written as an empty value. The reader accepts
  // this since bit 7 of audio_shape is clear.
  if (!v.mapping.empty()) o.field("mapping", v.mapping);
  o.close();
}

void write_json(std::string& out, const RecordsConfig& v) {
  ObjectWriter o(out);
  o.field("max_record", v.max_record);
  o.field("budget_kbps", v.budget_kbps);
  o.close();
}

void write_json(std::string& out, const SealConfig& v) {
  ObjectWriter o(out);
  o.field("alg", v.alg);
  o.field("key_id", v.key_id);
  o.close();
}

void write_json(std::string& out, const TrackConfig& v) {
  ObjectWriter o(out);
  o.field("track", v.track);
  o.field("id", v.id);
  o.field("class", v.track_class);
  o.field("direction", v.direction);
  o.field("reliability", v.reliability);
  o.field("priority", v.priority);
  o.field("schema_version", v.schema_version);
  // The four sections go through optional_field. The keys above are written unconditionally and
  // include each one that config_shape requires.
  o.optional_field("video", v.video);
  o.optional_field("audio", v.audio);
  o.optional_field("records", v.records);
  o.optional_field("seal", v.seal);
  o.close();
}

void write_json(std::string& out, const TrackClosed& v) {
  ObjectWriter o(out);
  o.field("track", v.track);
  o.field("id", v.id);
  o.field("reason", v.reason);
  o.close();
}

void write_json(std::string& out, const TrackRefused& v) {
  ObjectWriter o(out);
  o.field("track", v.track);
  o.field("status", v.status);
  o.field("error", v.error);
  o.field("message", v.message);
  o.close();
}

void write_json(std::string& out, const PermissionsJson& v) {
  ObjectWriter o(out);
  o.field("gamepad", v.gamepad);
  o.field("keyboard", v.keyboard);
  o.field("mouse", v.mouse);
  o.field("keyboard_as_controller", v.keyboard_as_controller);
  o.close();
}

// The secret is put into the text as it stands, so the text needs the same care as the token
// itself.
void write_json(std::string& out, const VisitToken& v) {
  ObjectWriter o(out);
  o.field("id", v.id);
  o.field("secret", v.secret);
  o.close();
}

}  // namespace brindlet_msp
