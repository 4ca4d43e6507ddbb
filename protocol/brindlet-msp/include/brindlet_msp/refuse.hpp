// `Refuse`: the host's answer to a join it does not admit (control frame kind
// 0x7e): a status number, a snake_case reason word for programs and a sentence
// for people, written in that order as `status`, `error`, `message`. The host
// also reads refusals (on its link to the server's model, in the relay's attach
// exchange), so there is a reader too.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "brindlet_msp/caps.hpp"
#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp/json_reader.hpp"
#include "brindlet_msp/wire.hpp"

namespace brindlet_msp {

struct Refuse {
  std::uint16_t status = 0;
  std::string error;    // reason word
  std::string message;  // sentence

  // The framed refusal; a body longer than `max_body` is not framed
  // ("message too large: {} bytes").
  static std::expected<ControlFrameBytes, WireError> serialize(
      std::uint16_t status, std::string_view error, std::string_view message,
      std::size_t max_body = max_control_body);
  std::expected<ControlFrameBytes, WireError> to_frame(std::size_t max_body = max_control_body) const;
  std::string to_json_text() const;

  // All three keys are required; `status` is 0 to 65535.
  static JsonResult<Refuse> deserialize(std::string_view text);

  // The refusals the host's join sends itself.
  static Refuse bad_identity();          // 401 the identity proof does not verify
  static Refuse no_usable_media_mode();  // 403 no media mode of the client can be used
  static Refuse nothing_in_common();     // 403 no common codec, media mode or audio
  static Refuse admission_timeout();     // 423 admission gave no answer in time
  static Refuse too_old();               // 426 the client is too old for a family
  static Refuse host_too_old();          // 426 the host is too old for a family
  static Refuse sealed_path();           // 426 a relay leg began without a key offer
  static Refuse server_full();           // 503 the WebTransport door is full
  static Refuse starting();              // 503 the host is still starting
  // 426 "too_old" or "host_too_old" for a track-family mismatch.
  static Refuse version_mismatch(const VersionMismatch& mismatch);
  // A refusal decided by admission: 401 for the word "not_admitted", 403 for
  // every other word, with admission's sentence (empty when it gave none).
  static Refuse admission(std::string_view word, std::string_view sentence);

  bool operator==(const Refuse&) const = default;
};

JsonResult<void> read_json(JsonReader& r, Refuse& out);
void write_json(std::string& out, const Refuse& v);

}  // namespace brindlet_msp
