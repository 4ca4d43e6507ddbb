#pragma once
// The test's own X client: it draws the windows a capture is to see, moves the
// pointer and sets cursors.
#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace capture_test {

struct Client {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  std::vector<xcb_window_t> made;

  explicit Client(const std::string& display);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Waits until the server has handled every request so far.
  void sync();
  xcb_atom_t atom(const char* name);
  /// A mapped top-level window filled with `colour` (0xRRGGBB), with a title and
  /// _NET_WM_PID `pid` when given.
  xcb_window_t window(int x, int y, int w, int h, std::uint32_t colour, std::string_view title = "test",
                      std::int32_t pid = 0);
  /// Lists the windows made so far in _NET_CLIENT_LIST, as a window manager would.
  void publish_client_list();
  void resize(xcb_window_t w, int width, int height);
  void destroy(xcb_window_t w);
  void warp(int x, int y);
  /// An ARGB cursor of w × h premultiplied pixels with hot spot (hx, hy), shown
  /// over `window`.
  void set_cursor(xcb_window_t window, const std::vector<std::uint32_t>& argb, int w, int h, int hx, int hy);
};


}  // namespace capture_test
