#include "support/xvfb.hpp"

#include <cstdlib>
#include <string>

namespace brindlet_player::testing {

std::optional<Child> start_xvfb() {
  auto server = Child::start({"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
  if (!server) return std::nullopt;
  const auto number = server->read_line(std::chrono::seconds(20));
  if (!number) return std::nullopt;
  ::setenv("DISPLAY", (":" + *number).c_str(), 1);
  ::setenv("SDL_VIDEODRIVER", "x11", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  // Without a session bus, SDL's video start-up would have libdbus launch one
  // for the display: a fork of this (threaded, sanitized) process that can
  // hang on a lock another thread held, before it ever runs dbus-launch. A
  // bus address that fails at once keeps SDL from trying.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brindlet-no-session-bus", 0);
  return server;
}

}  // namespace brindlet_player::testing
