#include "brindlet_player/window_title.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

namespace brindlet_player {

namespace {

xcb_atom_t intern(xcb_connection_t* conn, const char* name) {
  const auto cookie = xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(conn, cookie, nullptr);
  if (reply == nullptr) return XCB_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// The properties are the server's: a connection of our own sets them on the
// window SDL made, once per title.
void set_x11_title(xcb_window_t window, const std::string& title) {
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn) == 0) {
    const xcb_atom_t utf8 = intern(conn, "UTF8_STRING");
    const xcb_atom_t net_name = intern(conn, "_NET_WM_NAME");
    if (utf8 != XCB_NONE && net_name != XCB_NONE) {
      for (const xcb_atom_t property : std::array{net_name, static_cast<xcb_atom_t>(XCB_ATOM_WM_NAME)})
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, property, utf8, 8,
                            static_cast<std::uint32_t>(title.size()), title.data());
      // The properties are set once the server has read the requests.
      xcb_get_input_focus_reply_t* sync = xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr);
      std::free(sync);
    }
  }
  xcb_disconnect(conn);
}

}  // namespace

void set_window_title(SDL_Window* window, std::string_view title) {
  if (window == nullptr || title.find('\0') != std::string_view::npos) return;
  const std::string text(title);
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11) {
    // Not through SDL as well: its Latin-1 WM_NAME waits in its own buffered
    // connection and would land after ours.
    set_x11_title(static_cast<xcb_window_t>(info.info.x11.window), text);
    return;
  }
  SDL_SetWindowTitle(window, text.c_str());
}

}  // namespace brindlet_player
