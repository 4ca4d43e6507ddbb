// An Xvfb screen of 1920 × 1080 for one test, with SDL pointed at it (X11
// video, the dummy sound driver).
#pragma once

#include <optional>

#include "support/child.hpp"

namespace brindlet_player::testing {

/// Starts the server and sets DISPLAY, SDL_VIDEODRIVER, SDL_AUDIODRIVER and
/// (unless one is set) a session bus address that fails at once;
/// nothing when it cannot be started or names no display within 20 s.
std::optional<Child> start_xvfb();

}  // namespace brindlet_player::testing
