#include "brindlet_player/x11_display.hpp"

#include <unistd.h>

#include <SDL.h>
#include <X11/Xlib.h>

#include <string_view>

namespace brindlet_player {

namespace {

// Xlib calls this on the thread that found the connection gone and exits when
// it returns: it never returns. The process's threads are still running, so
// nothing of the process is torn down: the line is written and the process
// ends where it stands (event lines are written unbuffered, none is lost).
int x_server_gone(Display*) {
  constexpr std::string_view line = "brindlet-player: the X server of the window went away; ending\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(1);
}

}  // namespace

void end_with_the_x_server() {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver == nullptr || std::string_view(driver) != "x11") return;
  XSetIOErrorHandler(x_server_gone);
}

}  // namespace brindlet_player
