/*
 * Finds the size and refresh rate of the monitor at a given point by asking the X server, and ends
 * the process when that server goes away. Both apply only while SDL's video driver is x11, so
 * SDL's video must be started first. X11DisplayModes queries over an xcb connection of its own,
 * while change events are read from SDL's system events. open() stores the RandR event base that
 * is_change compares with; after a change, mode_at reads the current state afresh.
 */
#include "brindlet_player/x11_display.hpp"

#include <unistd.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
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

bool on_x11() {
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver != nullptr && std::string_view(driver) == "x11";
}

// Owns a reply that xcb allocated with malloc, so every early return and continue below frees it.
// A failed request leaves it null, which must be tested before using the arrow.
template <class T>
struct Freed {
  T* reply;
  ~Freed() { std::free(reply); }
  T* operator->() const { return reply; }
  explicit operator bool() const { return reply != nullptr; }
};

}  // namespace

void end_with_the_x_server() {
  if (on_x11()) XSetIOErrorHandler(x_server_gone);
}

// Pixels per second divided by pixels per frame, times 1000. A clock of 148500000 with totals 2200
// and 1125 gives 60000, which is 60 Hz. Double scan halves that result and interlace doubles it. A
// zero input gives 0 instead of a division by zero.
std::uint32_t mode_millihertz(std::uint32_t dot_clock, std::uint16_t htotal, std::uint16_t vtotal,
                              std::uint32_t mode_flags) {
  if (dot_clock == 0 || htotal == 0 || vtotal == 0) return 0;
  double lines = vtotal;
  if ((mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) != 0) lines *= 2;
  if ((mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0) lines /= 2;
  return static_cast<std::uint32_t>(std::llround(static_cast<double>(dot_clock) * 1000.0 / (htotal * lines)));
}

struct X11DisplayModes::Connection {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  std::uint8_t first_event = 0;
  // xcb_connect returns an object even when connecting failed, and that object must be
  // disconnected too. The destructor covers each early return of open().
  ~Connection() {
    if (conn != nullptr) xcb_disconnect(conn);
  }
};

X11DisplayModes::X11DisplayModes(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
X11DisplayModes::~X11DisplayModes() = default;

std::shared_ptr<X11DisplayModes> X11DisplayModes::open() {
  if (!on_x11()) return nullptr;
  auto c = std::make_unique<Connection>();
  int screen = 0;
  c->conn = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(c->conn) != 0) return nullptr;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c->conn, &xcb_randr_id);
  if (randr == nullptr || randr->present == 0) return nullptr;
  c->first_event = randr->first_event;
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(c->conn));
  // The display name selects a screen number; the roots are stepped through to that one, and
  // running out of them means there is no such screen.
  for (int i = 0; i < screen && roots.rem > 0; ++i) xcb_screen_next(&roots);
  if (roots.rem == 0) return nullptr;
  c->root = roots.data->root;
  // RandR's event numbers are the server's, the same on SDL's connection.
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  return std::shared_ptr<X11DisplayModes>(new X11DisplayModes(std::move(c)));
}

bool X11DisplayModes::is_change(const SDL_Event& event) const {
  if (event.type != SDL_SYSWMEVENT || event.syswm.msg == nullptr || event.syswm.msg->subsystem != SDL_SYSWM_X11)
    return false;
  // RandR's events have no fixed numbers: the server assigns the extension a base, and each kind
  // is an offset from it.
  const int type = event.syswm.msg->msg.x11.event.type;
  return type == connection_->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
         type == connection_->first_event + XCB_RANDR_NOTIFY;
}

std::optional<X11Mode> X11DisplayModes::mode_at(int x, int y) const {
  xcb_connection_t* conn = connection_->conn;
  const Freed<xcb_randr_get_screen_resources_current_reply_t> resources{xcb_randr_get_screen_resources_current_reply(
      conn, xcb_randr_get_screen_resources_current(conn, connection_->root), nullptr)};
  if (!resources) return std::nullopt;
  // These arrays lie inside the reply, so they are valid only as long as resources lives.
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.reply);
  const int crtc_count = xcb_randr_get_screen_resources_current_crtcs_length(resources.reply);
  std::optional<X11Mode> first;
  for (int i = 0; i < crtc_count; ++i) {
    const Freed<xcb_randr_get_crtc_info_reply_t> crtc{xcb_randr_get_crtc_info_reply(
        conn, xcb_randr_get_crtc_info(conn, crtcs[i], resources->config_timestamp), nullptr)};
    // A CRTC without a mode is showing nothing.
    if (!crtc || crtc->mode == XCB_NONE) continue;
    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(resources.reply);
    const int mode_count = xcb_randr_get_screen_resources_current_modes_length(resources.reply);
    std::optional<X11Mode> mode;
    for (int m = 0; m < mode_count; ++m) {
      if (modes[m].id != crtc->mode) continue;
      mode = X11Mode{crtc->width, crtc->height,
                     mode_millihertz(modes[m].dot_clock, modes[m].htotal, modes[m].vtotal, modes[m].mode_flags)};
      break;
    }
    if (!mode) continue;
    // The first active CRTC is the answer when the point lies on none of them, such as a window
    // dragged partly off the desktop.
    if (!first) first = mode;
    // The right and bottom edges are exclusive, so neighbours do not overlap: a monitor at x 1920
    // with width 1920 covers 1920 to 3839.
    if (x >= crtc->x && y >= crtc->y && x < crtc->x + crtc->width && y < crtc->y + crtc->height) return mode;
  }
  return first;
}

}  // namespace brindlet_player
