// The session's control reader: everything a client says on its control stream
// after the `Welcome`. It keeps the last-heard time current, releases held-back
// recoveries, and acts on `Subscribe` (kind 3, under the subscribe budget),
// `Unsubscribe` (5), recovery requests (7, through the recovery throttle),
// `TrackControl` (9, with the pause guard) and the client's close (0x7F).
// Everything else becomes `SessionEvent`s for the program. A malformed message
// or an unknown kind without flag bit 7 queues the close frame with code 4 and
// ends the reading; a frame kind with bit 7 of its flags set is skipped.
//
// `RecoveryRequest`, the body of a kind-7 frame (little-endian): track number
// (2 bytes), request kind (1 byte: 1 key frame, 2 range), and for a range the
// first and last unit sequence (4 bytes each, first <= last); bytes beyond are
// ignored.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "brindlet_msp_quic/control.hpp"
#include "brindlet_msp_quic/session.hpp"

namespace brindlet_msp_quic::session {

/// The close frame with code 4: length 3, kind 0x7F, flags 0, code.
inline constexpr std::uint8_t protocol_close_frame[] = {0x03, 0x00, 0x7F, 0x00, 0x04};

/// Acts on one frame the client sent (see the file comment); false when the
/// reading must end.
bool on_control_frame(SessionShared& shared, const brindlet_reach::wire::ControlFrame& frame,
                      Clock::time_point now = Clock::now());

/// The task body: reads frames with `reader` until the stream ends, a read
/// fails, the client breaks the protocol or says goodbye.
boost::asio::awaitable<void> control_reader(std::shared_ptr<SessionShared> shared, ControlReader reader);

}  // namespace brindlet_msp_quic::session
