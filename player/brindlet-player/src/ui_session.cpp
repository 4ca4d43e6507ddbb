/*
 * Builds a session from its computer, owner and start time, then guards changes to its own phase.
 */
#include "brindlet_player/ui_session.hpp"

#include <utility>

namespace brindlet_player {

UiSession UiSession::started(std::string computer, std::optional<std::string> owner, Clock::time_point start) {
  UiSession session;
  session.computer = std::move(computer);
  session.owner = std::move(owner);
  session.replica.start = start;
  return session;
}

void UiSession::set_own_phase(SessionPhase phase) {
  // The first final phase sticks: later ones, final or not, are dropped here.
  if (own_phase.is_final()) return;
  own_phase = std::move(phase);
}

}  // namespace brindlet_player
