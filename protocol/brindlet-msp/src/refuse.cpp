/*
 * Builds, writes and reads the JSON message that refuses a session: a numeric status, a short
 * error word and a sentence. Fixed factory functions supply the usual refusals, and one writer
 * produces the JSON both for a stored refusal and for loose values that go straight into a control
 * frame.
 */
#include "brindlet_msp/refuse.hpp"

#include "brindlet_msp/json_record.hpp"
#include "brindlet_msp/json_writer.hpp"

namespace brindlet_msp {

namespace {

// The switch in read_json relies on this order: index 0 is the status, 1 the error, and the rest
// fall to the message. Reordering one without the other would fill the wrong members.
constexpr std::string_view refuse_fields[] = {"status", "error", "message"};
constexpr RecordShape refuse_shape{"Refuse", refuse_fields, 0b111};

constexpr std::string_view versions_sentence = "the versions do not meet";

// Takes loose values so that serialize can write a body without first building a Refuse.
void write_refuse(std::string& out, std::uint16_t status, std::string_view error,
                  std::string_view message) {
  ObjectWriter o(out);
  o.field("status", status);
  o.key("error");
  write_json_string(out, error);
  o.key("message");
  write_json_string(out, message);
  o.close();
}

Refuse make(std::uint16_t status, std::string_view error, std::string_view message) {
  return Refuse{status, std::string(error), std::string(message)};
}

}  // namespace

JsonResult<void> read_json(JsonReader& r, Refuse& out) {
  return read_record(r, refuse_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_json(r, out.status);
      case 1: return read_json(r, out.error);
      default: return read_json(r, out.message);
    }
  });
}

void write_json(std::string& out, const Refuse& v) { write_refuse(out, v.status, v.error, v.message); }

std::expected<ControlFrameBytes, WireError> Refuse::serialize(std::uint16_t status,
                                                              std::string_view error,
                                                              std::string_view message,
                                                              std::size_t max_body) {
  std::string body;
  // Only a starting capacity; a longer message grows the string, and max_body is left to
  // frame_control.
  body.reserve(128);
  write_refuse(body, status, error, message);
  return frame_control(ControlKind::refuse, body, max_body);
}

std::expected<ControlFrameBytes, WireError> Refuse::to_frame(std::size_t max_body) const {
  return serialize(status, error, message, max_body);
}

std::string Refuse::to_json_text() const { return to_json(*this); }

JsonResult<Refuse> Refuse::deserialize(std::string_view text) { return read_message<Refuse>(text); }

Refuse Refuse::bad_identity() { return make(401, "bad_identity", "the identity proof does not verify"); }
Refuse Refuse::no_usable_media_mode() {
  return make(403, "incompatible", "client has no usable media mode");
}
Refuse Refuse::nothing_in_common() {
  return make(403, "incompatible", "no common codec, media mode or audio");
}
Refuse Refuse::admission_timeout() { return make(423, "timeout", "the host did not answer"); }
// This refusal and the next share status and sentence, so only the error word tells the peer which
// side is behind.
Refuse Refuse::too_old() { return make(426, "too_old", versions_sentence); }
Refuse Refuse::host_too_old() { return make(426, "host_too_old", versions_sentence); }
Refuse Refuse::sealed_path() {
  return make(426, "sealed_path", "a relay leg must start with a key offer");
}
Refuse Refuse::server_full() {
  return make(503, "server_full", "This computer is serving the most browsers it can.");
}
Refuse Refuse::starting() { return make(503, "starting", ""); }

// Kinds other than TooOld are reported as the host being too old.
Refuse Refuse::version_mismatch(const VersionMismatch& mismatch) {
  return mismatch.kind == VersionMismatch::Kind::TooOld ? too_old() : host_too_old();
}

// Only the exact word "not_admitted" gives 401; another word, such as "denied", gives 403. The
// word and sentence are passed on unchanged.
Refuse Refuse::admission(std::string_view word, std::string_view sentence) {
  return make(word == "not_admitted" ? 401 : 403, word, sentence);
}

}  // namespace brindlet_msp
