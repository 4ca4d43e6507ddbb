// `Welcome`: the host's answer to a join it admits (control frame kind 2). Twelve
// keys, always written in this order:
//   v, session_id, host_name, host_version, role, permissions, caps, media,
//   max_datagram, host_us, tracks, visit
// `visit` is left out entirely when the host has no visit token for the client;
// `tracks` is written as `[]` when nothing is on offer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "brindlet_msp/auth.hpp"
#include "brindlet_msp/caps.hpp"
#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp/json_reader.hpp"
#include "brindlet_msp/track_config.hpp"
#include "brindlet_msp/wire.hpp"

namespace brindlet_msp {

struct Welcome {
  std::uint8_t v = 2;             // the protocol generation
  std::string session_id;         // 16 lowercase hex digits
  std::string host_name;          // the host computer's display name
  std::string host_version;       // the host program's version text
  Role role = Role::viewer;
  PermissionsJson permissions;    // what the client may drive
  Caps caps;                      // the host's side of the capabilities
  MediaMode media = MediaMode::datagram;  // the media mode chosen for the session
  std::uint16_t max_datagram = 0; // the datagram size the session uses
  std::uint64_t host_us = 0;      // the host's clock when the answer was made
  std::vector<TrackOffer> tracks; // the track families on offer
  std::optional<VisitToken> visit;  // the visit the client may use to return

  // The framed message; a body longer than `max_body` is not framed
  // ("message too large: {} bytes").
  std::expected<ControlFrameBytes, WireError> serialize(std::size_t max_body = max_control_body) const;
  // The JSON text alone.
  std::string to_json_text() const;
  // Every key but `visit` is required; the first missing one in table order is
  // named. The values are not judged (a `v` other than 2 reads).
  static JsonResult<Welcome> deserialize(std::string_view text);

  bool operator==(const Welcome&) const = default;
};

JsonResult<void> read_json(JsonReader& r, Welcome& out);
void write_json(std::string& out, const Welcome& v);

}  // namespace brindlet_msp
