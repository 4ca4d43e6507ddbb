// Why a session ended, as the program learns it, and the close code that goes
// with each reason (the code byte of a close control frame and, on QUIC, the
// application close code).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace brindlet_msp_quic::session {

/// Why a session ended. The text form of each case is its name.
enum class EndReason : std::uint8_t {
  ClientQuit,     ///< the peer said bye (close code 1)
  HostStopped,    ///< the host is stopping (2)
  Kicked,         ///< the host's user sent the peer away (3)
  TransportLost,  ///< the connection went (2)
  Timeout,        ///< nothing heard from the peer for too long (5)
  ProtocolError,  ///< the peer broke the protocol (4)
  MediaFailure,   ///< the media pipeline failed (2)
  Refused,        ///< refused at the join (3; a join refusal closes with its status instead)
  NotHosting,     ///< the host stopped hosting (2)
  Idle,           ///< the session was idle (5)
};

/// "ClientQuit", "HostStopped", ...
std::string_view text(EndReason reason);
/// The reason named `text`, if any.
std::optional<EndReason> end_reason_from_text(std::string_view text);
/// The close code for `reason`: 1 the client quit; 2 host stopped, transport
/// lost, media failure or not hosting; 3 kicked or refused; 4 protocol error;
/// 5 timeout or idle.
std::uint8_t close_code(EndReason reason);

std::ostream& operator<<(std::ostream& os, EndReason reason);

}  // namespace brindlet_msp_quic::session
