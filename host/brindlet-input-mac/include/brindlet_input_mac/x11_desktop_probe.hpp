// The input policy's questions about the desktop, answered from an X display:
// where the pointer is, which window has the focus, which window is on top at
// a point, window frames, and whether a point lies on one of the host's own
// windows.
#pragma once

#include <memory>

#include "brindlet_input/desktop.hpp"

namespace brindlet_capture_mac {
class ExcludedWindows;
namespace x11 {
class Connection;
}
}  // namespace brindlet_capture_mac

namespace brindlet_input_mac {

/// A `DesktopProbe` on an XCB connection of its own. Window numbers are X
/// window ids. Every answer is one or a few round trips to the X server,
/// asked under the input core's lock; a failed request answers as "nothing
/// known" for that question.
///
/// - Guest input can always be confined; nothing narrows the pointer area.
/// - The pointer is where the server's pointer query says.
/// - The window in front is the root window's `_NET_ACTIVE_WINDOW`.
/// - A point lies on a window when, of the client windows that are mapped,
///   the topmost one holding the point is that window.
/// - The owner is never busy: X tells nothing of the owner's own input.
/// - The host's own windows are those of the `ExcludedWindows` registry that
///   are mapped.
class X11DesktopProbe final : public brindlet_input::DesktopProbe {
 public:
  /// Connects to `display` (none: the `DISPLAY` environment variable); null
  /// when it cannot be reached. `own` is the registry of the host's windows
  /// (the process's when none).
  static std::unique_ptr<X11DesktopProbe> open(const char* display = nullptr,
                                               brindlet_capture_mac::ExcludedWindows* own = nullptr);
  ~X11DesktopProbe() override;

  bool can_confine() override { return true; }
  std::optional<brindlet_input::DesktopPoint> pointer_location() override;
  bool window_in_front(std::uint64_t window) override;
  bool point_on_window(std::uint64_t window, double x, double y) override;
  brindlet_input::WindowFrame window_frame(std::uint64_t window) override;
  std::optional<brindlet_input::Rect> pointer_area() override { return std::nullopt; }
  brindlet_input::FrontWindow front_window_frame() override;
  bool owner_busy() override { return false; }
  bool point_on_own_window(double x, double y) override;

 private:
  X11DesktopProbe() = default;
  std::optional<std::uint32_t> active_window();
  bool viewable(std::uint32_t window);
  bool holds(std::uint32_t window, double x, double y);

  std::unique_ptr<brindlet_capture_mac::x11::Connection> conn_;
  brindlet_capture_mac::ExcludedWindows* own_ = nullptr;
};

}  // namespace brindlet_input_mac
