/*
 * Turns the client's track requests (subscribe, unsubscribe and control) into JSON text and back.
 * On the way in, deserialize passes the text to read_message, and each record's read_json gives
 * read_record a table of key names and a callback that stores the value for key number i. On the
 * way out, serialize calls to_json, and the write_json overloads spell the same key names through
 * an ObjectWriter. Tables, callback indexes and the writers' literals must therefore change
 * together.
 */
#include "brindlet_msp/subscribe.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "brindlet_msp/json_record.hpp"
#include "brindlet_msp/json_writer.hpp"

namespace brindlet_msp {

namespace {

// Position carries meaning: write_json uses the enumerator's number as the index, so the words
// must stand in the order of TrackAction's values.
constexpr std::string_view action_words[] = {"pause", "resume", "keyframe"};

constexpr std::string_view video_fields[] = {"width",        "height",          "fps",
                                             "codec",        "bitrate_kbps",    "temporal_layers",
                                             "view",         "region",          "data_saver",
                                             "hdr"};
// The last number is a bit mask of required keys, bit i for the i-th name. It is 0 here, so an
// empty object passes the check.
constexpr RecordShape video_shape{"VideoParams", video_fields, 0};

constexpr std::string_view audio_fields[] = {"channels"};
constexpr RecordShape audio_shape{"AudioParams", audio_fields, 0};

constexpr std::string_view records_fields[] = {"max_record"};
constexpr RecordShape records_shape{"RecordsParams", records_fields, 0};

constexpr std::string_view subscribe_fields[] = {"track", "video", "audio", "records", "at_us"};
constexpr RecordShape subscribe_shape{"Subscribe", subscribe_fields, 0b1};

constexpr std::string_view unsubscribe_fields[] = {"track"};
constexpr RecordShape unsubscribe_shape{"Unsubscribe", unsubscribe_fields, 0b1};

constexpr std::string_view control_fields[] = {"track", "action"};
// 0b10 requires only the second name, action; track may be left out, and the writer treats it as
// optional too.
constexpr RecordShape control_shape{"TrackControl", control_fields, 0b10};

// `at_us` is a signed 64-bit number on the wire, so a client may name a moment
// before the host clock's start; it stands for the start, 0. Values above the
// signed range are refused.
JsonResult<void> read_at_us(JsonReader& r, std::optional<std::uint64_t>& out) {
  // Null must be tried first, since read_i64 accepts nothing but a number.
  if (r.take_null()) {
    out.reset();
    return {};
  }
  auto v = read_i64(r);
  if (!v) return std::unexpected(std::move(v.error()));
  // The sign is tested before the cast: -1 cast directly would become 18446744073709551615, a
  // moment far in the future.
  out = *v < 0 ? 0 : static_cast<std::uint64_t>(*v);
  return {};
}

}  // namespace

// Takes the raw number token and converts it with from_chars, so the full 64-bit range stays
// exact, with no detour through double.
JsonResult<std::int64_t> read_i64(JsonReader& r) {
  if (r.peek() != JsonReader::Next::Number) return std::unexpected(r.wrong_type("i64"));
  JsonError type_error = r.wrong_type("i64");  // positioned here, used for a fraction
  auto token = r.skip_value();
  if (!token) return std::unexpected(std::move(token.error()));
  const std::string_view text = *token;
  // A point or an exponent makes it a type error even when the value is whole: 5.0 and 1e3 are
  // both refused.
  if (text.find_first_of(".eE") != std::string_view::npos) return std::unexpected(std::move(type_error));
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 9223372036854775808 is one above the largest i64, so from_chars sets ec and the number is
  // refused, not wrapped. The end check refuses a token converted only in part.
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::unexpected(
        JsonError{JsonError::Kind::OutOfRange, {}, "invalid value: integer out of range, expected i64"});
  }
  return value;
}

JsonResult<void> read_json(JsonReader& r, TrackAction& out) {
  return read_enum(r, "TrackAction", action_words, out);
}

JsonResult<void> read_json(JsonReader& r, VideoParams& out) {
  return read_record(r, video_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    // Case numbers are positions in video_fields. The last name falls to default, so a name
    // appended to the table without its own case would overwrite hdr.
    switch (i) {
      case 0: return read_json(r, out.width);
      case 1: return read_json(r, out.height);
      case 2: return read_json(r, out.fps);
      case 3: return read_json(r, out.codec);
      case 4: return read_json(r, out.bitrate_kbps);
      case 5: return read_json(r, out.temporal_layers);
      case 6: return read_json(r, out.view);
      case 7: return read_json(r, out.region);
      case 8: return read_json(r, out.data_saver);
      default: return read_json(r, out.hdr);
    }
  });
}

// The index is ignored because audio_fields has one name; the value of a second one would land in
// channels too.
JsonResult<void> read_json(JsonReader& r, AudioParams& out) {
  return read_record(r, audio_shape,
                     [&](JsonReader& r, std::size_t) { return read_json(r, out.channels); });
}

JsonResult<void> read_json(JsonReader& r, RecordsParams& out) {
  return read_record(r, records_shape,
                     [&](JsonReader& r, std::size_t) { return read_json(r, out.max_record); });
}

JsonResult<void> read_json(JsonReader& r, Subscribe& out) {
  return read_record(r, subscribe_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    // Values go straight into out as their keys are read, so after an error out can be partly
    // filled.
    switch (i) {
      case 0: return read_json(r, out.track);
      case 1: return read_json(r, out.video);
      case 2: return read_json(r, out.audio);
      case 3: return read_json(r, out.records);
      default: return read_at_us(r, out.at_us);
    }
  });
}

JsonResult<void> read_json(JsonReader& r, Unsubscribe& out) {
  return read_record(r, unsubscribe_shape,
                     [&](JsonReader& r, std::size_t) { return read_json(r, out.track); });
}

JsonResult<void> read_json(JsonReader& r, TrackControl& out) {
  return read_record(r, control_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    return i == 0 ? read_json(r, out.track) : read_json(r, out.action);
  });
}

JsonResult<Subscribe> Subscribe::deserialize(std::string_view text) {
  return read_message<Subscribe>(text);
}
JsonResult<Unsubscribe> Unsubscribe::deserialize(std::string_view text) {
  return read_message<Unsubscribe>(text);
}
JsonResult<TrackControl> TrackControl::deserialize(std::string_view text) {
  return read_message<TrackControl>(text);
}
std::string Subscribe::serialize() const { return to_json(*this); }

// Base of the other two factories: sets the name and leaves the other members at their defaults.
// The name is not checked here.
Subscribe Subscribe::track_named(std::string name) {
  Subscribe s;
  s.track = std::move(name);
  return s;
}
Subscribe Subscribe::track_at(std::string name, std::uint64_t at_us) {
  Subscribe s = track_named(std::move(name));
  // Passing 0 still sets the optional, which is not the same as having no at_us.
  s.at_us = at_us;
  return s;
}
Subscribe Subscribe::video_main(VideoParams params) {
  Subscribe s = track_named("video.main");
  s.video = std::move(params);
  return s;
}
std::string Unsubscribe::serialize() const { return to_json(*this); }
std::string TrackControl::serialize() const { return to_json(*this); }

// The index is capped at 2, the last word, so a value outside the enum, say 7, writes "keyframe"
// instead of reading past the table.
void write_json(std::string& out, TrackAction v) {
  write_json_string(out, action_words[std::min<std::size_t>(static_cast<std::size_t>(v), 2)]);
}

void write_json(std::string& out, const VideoParams& v) {
  ObjectWriter o(out);
  o.optional_field("width", v.width);
  o.optional_field("height", v.height);
  o.optional_field("fps", v.fps);
  o.optional_field("codec", v.codec);
  o.optional_field("bitrate_kbps", v.bitrate_kbps);
  o.optional_field("temporal_layers", v.temporal_layers);
  o.optional_field("view", v.view);
  o.optional_field("region", v.region);
  o.field("data_saver", v.data_saver);
  o.field("hdr", v.hdr);
  o.close();
}

void write_json(std::string& out, const AudioParams& v) {
  ObjectWriter o(out);
  o.optional_field("channels", v.channels);
  o.close();
}

void write_json(std::string& out, const RecordsParams& v) {
  ObjectWriter o(out);
  o.optional_field("max_record", v.max_record);
  o.close();
}

void write_json(std::string& out, const Subscribe& v) {
  ObjectWriter o(out);
  o.field("track", v.track);
  o.optional_field("video", v.video);
  o.optional_field("audio", v.audio);
  o.optional_field("records", v.records);
  o.optional_field("at_us", v.at_us);
  o.close();
}

void write_json(std::string& out, const Unsubscribe& v) {
  ObjectWriter o(out);
  o.field("track", v.track);
  o.close();
}

void write_json(std::string& out, const TrackControl& v) {
  ObjectWriter o(out);
  o.optional_field("track", v.track);
  o.field("action", v.action);
  o.close();
}

}  // namespace brindlet_msp
