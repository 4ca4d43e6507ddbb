// Reading the JSON bodies of the control frames a client sends after the
// `Welcome`: `Subscribe` (kind 3), `Unsubscribe` (kind 5) and `TrackControl`
// (kind 9). The bodies follow the strict rules of every control message
// (brindlet_msp/json_record.hpp): object or positional array form, unknown keys
// skipped, a key given twice refused, integers within their field's width, word
// sets as a string or {"word":null}, only blanks after the value.
//
// These are the same readers as the `Subscribe` entries of a `Hello`, so a
// frame and a `Hello` agree: `at_us` is a signed 64-bit number, a negative
// moment reads as 0 and values above 9,223,372,036,854,775,807 are refused.
//
// A refused body is a protocol error for the session; its text is logged, never
// sent to the client, and never quotes a field's value.
#pragma once

#include <string_view>

#include "brindlet_msp/subscribe.hpp"

namespace brindlet_msp_quic::session {

/// A kind-3 body.
brindlet_msp::JsonResult<brindlet_msp::Subscribe> read_subscribe(std::string_view body);
/// A kind-5 body.
brindlet_msp::JsonResult<brindlet_msp::Unsubscribe> read_unsubscribe(std::string_view body);
/// A kind-9 body; an absent or `null` track means the whole session.
brindlet_msp::JsonResult<brindlet_msp::TrackControl> read_track_control(std::string_view body);

}  // namespace brindlet_msp_quic::session
