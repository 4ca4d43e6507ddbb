// Pieces of the X11 platform shared by its source files: the connection (the
// capture layer's), icon scaling, and the drawn host sign.
#pragma once

#include <brindlet_capture_mac/x11/connection.hpp>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brindlet_app_host/platform/main_loop.hpp"
#include "brindlet_app_host/platform/records.hpp"
#include "brindlet_app_host/platform/sign.hpp"
#include "brindlet_app_host/platform/sources.hpp"

namespace brindlet_app_host::platform::x11 {

using brindlet_capture_mac::x11::Connection;
using brindlet_capture_mac::x11::FreeDeleter;
using brindlet_capture_mac::x11::Lookup;
using brindlet_capture_mac::x11::Monitor;
using brindlet_capture_mac::x11::Rect;
using brindlet_capture_mac::x11::Reply;
using brindlet_capture_mac::x11::WindowApp;

/// Scales non-premultiplied ARGB (one 32-bit value a pixel, as _NET_WM_ICON holds)
/// of w × h to a premultiplied picture of size × size.
Picture scale_icon(const std::uint32_t* argb, int w, int h, std::uint32_t size);

/// The host sign drawn as an X window with Cairo.
class X11Sign final : public HostSign {
 public:
  X11Sign(Connection& conn, MainLoop& loop, bool test_sign) : conn_(conn), loop_(loop), test_sign_(test_sign) {}
  ~X11Sign() override;

  std::expected<SignShown, std::string> show(const SignContent& content, StopHandler on_stop) override;
  void hide() override;

  /// Handles an event of the sign's window (called on the main thread); false
  /// when the event is not the sign's.
  bool handle_event(const xcb_generic_event_t* ev);
  /// The sign's window and sharing type while it is up.
  std::optional<std::pair<xcb_window_t, std::uint8_t>> current() const;

 private:
  void draw();
  std::optional<SignRect> work_area_bottom_left();

  Connection& conn_;
  MainLoop& loop_;
  bool test_sign_;
  std::mutex mutex_;  ///< serialises show and hide; never taken on the main thread
  mutable std::mutex panel_mutex_;
  xcb_window_t window_ = 0;
  std::string text_;
  std::uint8_t sharing_ = 0;
  std::mutex stop_mutex_;
  StopHandler handler_;
};

}  // namespace brindlet_app_host::platform::x11
