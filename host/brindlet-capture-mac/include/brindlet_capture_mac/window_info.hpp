#pragma once
// WindowInfo: one window as the window system lists it.

#include <cstdint>
#include <string>

namespace brindlet_capture_mac {

/// One window as the window system reports it. On X11 it is read from the
/// window's EWMH and ICCCM properties and its geometry; fields the window does not
/// say stay at their defaults.
struct WindowInfo {
  std::string title;       ///< _NET_WM_NAME (UTF-8), else WM_NAME; empty without either
  std::string owner_name;  ///< the class part of WM_CLASS
  std::string bundle_id;   ///< always empty from this layer
  std::string exe_name;    ///< last "/" part of the owner's executable path
  double alpha = 1.0;      ///< _NET_WM_WINDOW_OPACITY as 0..1
  double x = 0, y = 0, width = 0, height = 0;  ///< pixels, root (desktop) coordinates
  std::uint32_t number = 0;   ///< the X window number
  std::int32_t layer = 0;     ///< 0 for normal, dialog and utility windows, else 1
  std::int32_t owner_pid = 0; ///< _NET_WM_PID; -1 when the window does not say
  bool on_screen = false;     ///< mapped and not _NET_WM_STATE_HIDDEN
  bool protected_ = false;    ///< the app keeps it out of captures (never set on X11)
};

}  // namespace brindlet_capture_mac
