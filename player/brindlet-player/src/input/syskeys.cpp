// The desktop's own keys on X11: SDL's keyboard grab of the Player's window
// while they are wanted, and, while the Player is hidden, a passive grab of
// the let-go key alone on the root window, on a connection of its own, whose
// presses come back to the window as SDL key events.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "brindlet_player/input/capture.hpp"

namespace brindlet_player {
namespace {

/// The keysym and the evdev keycode of each key that may let go.
struct LetGoKeyCode {
  std::uint32_t scancode;
  xcb_keysym_t keysym;
  xcb_keycode_t evdev;
};
constexpr std::array<LetGoKeyCode, 3> let_go_keys{{
    {231, 0xffec, 134},  // right Super
    {228, 0xffe4, 105},  // right Control
    {230, 0xffea, 108},  // right Alt
}};

/// The X keycode of `scancode` in the server's keymap: the code carrying the
/// key's keysym, else the evdev code X servers use by default; 0 when unknown.
xcb_keycode_t x_keycode(xcb_connection_t* conn, std::uint32_t scancode) {
  const auto* known = std::ranges::find(let_go_keys, scancode, &LetGoKeyCode::scancode);
  if (known == let_go_keys.end()) return 0;
  const xcb_setup_t* setup = xcb_get_setup(conn);
  const xcb_keycode_t first = setup->min_keycode;
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto cookie = xcb_get_keyboard_mapping(conn, first, count);
  xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(conn, cookie, nullptr);
  xcb_keycode_t found = 0;
  if (reply != nullptr) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int per = reply->keysyms_per_keycode;
    const int total = xcb_get_keyboard_mapping_keysyms_length(reply);
    for (int i = 0; i < total && found == 0; ++i) {
      if (syms[i] == known->keysym && per > 0) found = static_cast<xcb_keycode_t>(first + i / per);
    }
    std::free(reply);
  }
  return found != 0 ? found : known->evdev;
}

class X11SystemKeys final : public SystemKeys {
 public:
  ~X11SystemKeys() override { stop_watch(); }

  void take_keys(SDL_Window* window, bool on) override {
    if (window == nullptr) return;
    if (on == taken_ && window == grab_window_) return;
    SDL_SetWindowKeyboardGrab(window, on ? SDL_TRUE : SDL_FALSE);
    taken_ = on;
    grab_window_ = window;
  }

  void watch_toggle(SDL_Window* window, std::optional<std::uint32_t> scancode) override {
    if (window == nullptr) scancode.reset();
    if (scancode == watched_) return;
    stop_watch();
    if (scancode) start_watch(window, *scancode);
  }

 private:
  void start_watch(SDL_Window* window, std::uint32_t scancode) {
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn) != 0) {
      xcb_disconnect(conn);
      return;
    }
    const xcb_keycode_t keycode = x_keycode(conn, scancode);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    const int stop = eventfd(0, EFD_CLOEXEC);
    if (keycode == 0 || screen == nullptr || stop < 0) {
      if (stop >= 0) ::close(stop);
      xcb_disconnect(conn);
      return;
    }
    const xcb_window_t root = screen->root;
    xcb_generic_error_t* error = xcb_request_check(
        conn, xcb_grab_key_checked(conn, 1, root, XCB_MOD_MASK_ANY, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    if (error != nullptr) {  // another client holds the key: nothing is watched
      std::free(error);
      ::close(stop);
      xcb_disconnect(conn);
      return;
    }
    conn_ = conn;
    stop_ = stop;
    root_ = root;
    keycode_ = keycode;
    watched_ = scancode;
    const Uint32 window_id = SDL_GetWindowID(window);
    watcher_ = std::thread([conn, stop, keycode, scancode, window_id] { watch(conn, stop, keycode, scancode, window_id); });
  }

  static void watch(xcb_connection_t* conn, int stop, xcb_keycode_t keycode, std::uint32_t scancode, Uint32 window_id) {
    std::array<pollfd, 2> fds{{{xcb_get_file_descriptor(conn), POLLIN, 0}, {stop, POLLIN, 0}}};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if ((fds[1].revents & POLLIN) != 0) return;
      while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
        const std::uint8_t type = event->response_type & 0x7F;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
          const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
          if (key->detail == keycode) {
            SDL_Event out{};
            out.type = type == XCB_KEY_PRESS ? SDL_KEYDOWN : SDL_KEYUP;
            out.key.windowID = window_id;
            out.key.state = type == XCB_KEY_PRESS ? SDL_PRESSED : SDL_RELEASED;
            out.key.keysym.scancode = static_cast<SDL_Scancode>(scancode);
            out.key.keysym.sym = SDL_GetKeyFromScancode(out.key.keysym.scancode);
            out.key.timestamp = SDL_GetTicks();
            (void)SDL_PushEvent(&out);
          }
        }
        std::free(event);
      }
      if (xcb_connection_has_error(conn) != 0) return;
    }
  }

  void stop_watch() {
    if (conn_ == nullptr) return;
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    if (watcher_.joinable()) watcher_.join();
    xcb_ungrab_key(conn_, keycode_, root_, XCB_MOD_MASK_ANY);
    xcb_flush(conn_);
    xcb_disconnect(conn_);
    ::close(stop_);
    conn_ = nullptr;
    stop_ = -1;
    watched_.reset();
  }

  bool taken_ = false;
  SDL_Window* grab_window_ = nullptr;
  std::optional<std::uint32_t> watched_;
  xcb_connection_t* conn_ = nullptr;
  int stop_ = -1;
  xcb_window_t root_ = 0;
  xcb_keycode_t keycode_ = 0;
  std::thread watcher_;
};

}  // namespace

std::unique_ptr<SystemKeys> make_system_keys() { return std::make_unique<X11SystemKeys>(); }

}  // namespace brindlet_player
