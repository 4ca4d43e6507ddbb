/*
 * Maps a session's end reason to a name, a name back to a reason, and a reason to a numeric close
 * code. Both name lookups share one table indexed by the enumerator's value, while the codes come
 * from a switch of their own, so a new reason touches both.
 */
#include "brindlet_msp_quic/end_reason.hpp"

#include <array>

namespace brindlet_msp_quic::session {

namespace {

// The order must follow the enum's numeric values, since a position here is cast to and from
// EndReason.
constexpr std::array<std::string_view, 10> names = {"ClientQuit",    "HostStopped",  "Kicked",  "TransportLost",
                                                    "Timeout",       "ProtocolError", "MediaFailure", "Refused",
                                                    "NotHosting",    "Idle"};

}  // namespace

std::string_view text(EndReason reason) {
  const auto i = static_cast<std::size_t>(reason);
  return i < names.size() ? names[i] : "unknown";
}

std::optional<EndReason> end_reason_from_text(std::string_view text) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<EndReason>(i);
  }
  return std::nullopt;
}

std::uint8_t close_code(EndReason reason) {
  switch (reason) {
    case EndReason::ClientQuit: return 1;
    case EndReason::HostStopped:
    case EndReason::TransportLost:
    case EndReason::MediaFailure:
    case EndReason::NotHosting: return 2;
    case EndReason::Kicked:
    case EndReason::Refused: return 3;
    case EndReason::ProtocolError: return 4;
    case EndReason::Timeout:
    case EndReason::Idle: return 5;
  }
  // Reached by a value that no case names; it shares code 2 with HostStopped.
  return 2;
}

std::ostream& operator<<(std::ostream& os, EndReason reason) { return os << text(reason); }

}  // namespace brindlet_msp_quic::session
