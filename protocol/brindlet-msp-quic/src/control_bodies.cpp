/*
 * Decodes the subscribe, unsubscribe and track-control bodies by handing each text to its message
 * type's own deserializer, whose result, value or error, goes back to the caller unaltered.
 */
#include "brindlet_msp_quic/control_bodies.hpp"

namespace brindlet_msp_quic::session {

using brindlet_msp::JsonResult;

JsonResult<brindlet_msp::Subscribe> read_subscribe(std::string_view body) {
  return brindlet_msp::Subscribe::deserialize(body);
}

JsonResult<brindlet_msp::Unsubscribe> read_unsubscribe(std::string_view body) {
  return brindlet_msp::Unsubscribe::deserialize(body);
}

JsonResult<brindlet_msp::TrackControl> read_track_control(std::string_view body) {
  return brindlet_msp::TrackControl::deserialize(body);
}

}  // namespace brindlet_msp_quic::session
