// Pieces of the X11 platform shared by its source files: the connection (the
// capture layer's), icon scaling, the drawn host sign and the marks panel.
#pragma once

#include <brindlet_capture_mac/x11/connection.hpp>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brindlet_app_host/platform/main_loop.hpp"
#include "brindlet_app_host/platform/marks_overlay.hpp"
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

/// The marks panel as X windows: an override-redirect window that never takes
/// the focus shows the picture, and an input-only window of the same frame,
/// mapped only while the host user draws, catches the pointer (so clicks pass
/// through everywhere while they do not). With a compositing manager the picture
/// window is 32-bit ARGB; without one (Xvfb) it is a window of the screen's depth
/// whose bounding shape is the set of pixels with alpha >= 128, drawn
/// un-premultiplied, so the screen shows through wherever nothing is painted.
/// Pixels are one per point (scale 1.0); a picture of another size is stretched
/// over the panel. The picture is kept in a pixmap of the panel's size (filled
/// through MIT-SHM when the server offers it) and copied onto the window, also
/// when part of it is exposed again. X window positions are 16-bit, so a test
/// panel only gets the test title and is not moved off screen.
///
/// The panel is never entered in the capture exclusions: a capture here blacks
/// what it leaves out, and the panel covers the shared area.
///
/// Must not outlive the connection; `handle_event` runs on the main thread.
class X11MarksOverlay final : public MarksOverlay {
 public:
  using Geometry = MarksOverlayRecorder::Geometry;
  /// Grabs the Draw keys on the root window for `callable` (the platform's own
  /// grab); called on the main thread.
  using GrabKeys = std::function<std::expected<std::uint32_t, std::string>(HotKey callable)>;

  X11MarksOverlay(Connection& conn, MainLoop& loop, ExcludedWindows& excluded, bool test, Geometry geometry,
                  GrabKeys grab_keys);
  ~X11MarksOverlay() override;

  /// Besides the common errors, a place that is not finite or does not fit an X
  /// window (16-bit positions, sizes 1 to 32767) is refused before any X call.
  std::expected<void, std::string> show(const OverlayPlace& place, std::span<const std::uint8_t> picture,
                                        std::uint32_t width, std::uint32_t height, bool drawing) override;
  void hide() override;
  void set_input(Input input) override;
  std::expected<void, std::string> register_hot_key(HotKey callable) override;
  std::optional<overlay::OverlayArea> source_area(const std::optional<SourceInfo>& source) override;
  bool excluded_ok() override;

  /// Handles an event of the panel's windows (called on the main thread); false
  /// when the event is not the panel's.
  bool handle_event(const xcb_generic_event_t* ev);

  struct Panel;

 private:
  void update(Panel& panel, std::span<const std::uint8_t> picture, std::uint32_t width, std::uint32_t height);
  /// The shaped panel: its bounding shape and shown pixels from `src` (the
  /// panel's size, premultiplied RGBA).
  void shape_rows(Panel& panel, const std::uint8_t* src);
  /// Sends the w × h pixels at (x, y) to the panel's pixmap: from the shared
  /// segment (the frame's layout), else packed in `pixels_`.
  void put_rows(Panel& panel, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h);
  void destroy(Panel& panel);

  Connection& conn_;
  MainLoop& loop_;
  bool test_;
  Geometry geometry_;
  GrabKeys grab_keys_;
  std::mutex show_mutex_;  ///< serialises show and hide; never taken on the main thread
  std::unique_ptr<Panel> panel_;  ///< under show_mutex_, touched on the main thread
  std::atomic<xcb_window_t> catcher_{0};  ///< where pointer events come from
  bool pen_down_ = false;                 ///< main thread only
  std::vector<std::uint8_t> pixels_;      ///< converted pixels on their way to the server
  std::vector<std::uint8_t> fitted_;      ///< a picture of another size fitted to the panel
  std::vector<xcb_rectangle_t> shape_;    ///< the painted pixels as rectangles
  OverlayInputSlot input_;
  OverlayCaptureWatch capture_;
};

}  // namespace brindlet_app_host::platform::x11
