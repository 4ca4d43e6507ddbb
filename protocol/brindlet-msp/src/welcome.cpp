/*
 * Turns a Welcome message into JSON and back, and into a framed control message. Reading goes from
 * deserialize() through read_json(), where read_record hands over a field index and the switch
 * picks the member. Writing goes from serialize() through to_json_text() to write_json(), and
 * frame_control then applies the body limit.
 */
#include "brindlet_msp/welcome.hpp"

#include "brindlet_msp/json_record.hpp"
#include "brindlet_msp/json_writer.hpp"

namespace brindlet_msp {

namespace {

// The position of a name here is the index the switch in read_json() receives, so a field added or
// moved in one must be added or moved in the other.
constexpr std::string_view welcome_fields[] = {
    "v",    "session_id", "host_name",    "host_version", "role",   "permissions",
    "caps", "media",      "max_datagram", "host_us",      "tracks", "visit"};
// Bits 0 to 10 are set and bit 11 is clear: it belongs to `visit`, the one field the writer treats
// as optional.
constexpr RecordShape welcome_shape{"Welcome", welcome_fields, 0b011111111111};

}  // namespace

JsonResult<void> read_json(JsonReader& r, Welcome& out) {
  return read_record(r, welcome_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_json(r, out.v);
      case 1: return read_json(r, out.session_id);
      case 2: return read_json(r, out.host_name);
      case 3: return read_json(r, out.host_version);
      case 4: return read_json(r, out.role);
      case 5: return read_json(r, out.permissions);
      case 6: return read_json(r, out.caps);
      case 7: return read_json(r, out.media);
      case 8: return read_json(r, out.max_datagram);
      case 9: return read_json(r, out.host_us);
      case 10: return read_json(r, out.tracks);
      default: return read_json(r, out.visit);
    }
  });
}

void write_json(std::string& out, const Welcome& v) {
  ObjectWriter o(out);
  o.field("v", v.v);
  o.field("session_id", v.session_id);
  o.field("host_name", v.host_name);
  o.field("host_version", v.host_version);
  o.field("role", v.role);
  o.field("permissions", v.permissions);
  o.field("caps", v.caps);
  o.field("media", v.media);
  o.field("max_datagram", v.max_datagram);
  o.field("host_us", v.host_us);
  o.field("tracks", v.tracks);
  o.optional_field("visit", v.visit);
  o.close();
}

std::string Welcome::to_json_text() const {
  std::string out;
  // This only saves regrowth while appending; a longer message still fits, as the string grows.
  out.reserve(1024);
  write_json(out, *this);
  return out;
}

std::expected<ControlFrameBytes, WireError> Welcome::serialize(std::size_t max_body) const {
  // The whole text is built before max_body comes into play, so an oversized message costs a full
  // write first.
  return frame_control(ControlKind::welcome, to_json_text(), max_body);
}

JsonResult<Welcome> Welcome::deserialize(std::string_view text) {
  return read_message<Welcome>(text);
}

}  // namespace brindlet_msp
