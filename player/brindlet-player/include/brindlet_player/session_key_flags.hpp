// The process-wide flags the session-key listener shares with the main loop:
// a new launch for this run's session key asks the window to come forward
// (`raise`), or takes over a session that is over (`taken_over`); the main loop
// tells the listener that the session is over (`session_over`), after which a
// new launch takes it over.
#pragma once

#include <atomic>

namespace brindlet_player::session_key {

std::atomic<bool>& raise_flag();
std::atomic<bool>& taken_over_flag();
std::atomic<bool>& session_over_flag();

}  // namespace brindlet_player::session_key
