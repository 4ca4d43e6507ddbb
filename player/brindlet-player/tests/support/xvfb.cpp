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
  return server;
}

}  // namespace brindlet_player::testing
