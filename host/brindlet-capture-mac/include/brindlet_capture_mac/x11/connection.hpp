#pragma once
// The XCB connection the X11 capture and the host platform share: the atoms and
// property readers they need, monitors from RandR, client windows from EWMH, and
// grabs of screen pixels (MIT-SHM when the server offers it).
//
// Property values come from other clients and are read defensively: a value of
// the wrong type or size is treated as absent.

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlet_capture_mac/window_info.hpp"

namespace brindlet_capture_mac::x11 {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool contains(double px, double py) const {
    return px >= x && py >= y && px < double(x) + width && py < double(y) + height;
  }
};

struct Monitor {
  std::uint32_t id = 0;
  std::string name;
  Rect rect;
  bool primary = false;
  std::uint32_t refresh_hz = 0;
};

/// What a client window says about its app.
struct WindowApp {
  std::string wm_class;  ///< the class part of WM_CLASS (the instance part when it has none)
  std::string app_id;    ///< _GTK_APPLICATION_ID, a reverse-domain id like a bundle identifier
};

/// Result of looking a window up: gone (the server does not know it), failed
/// (any other problem), or found.
enum class Lookup { found, gone, failed };

class Connection {
 public:
  /// Nothing when the display cannot be reached.
  static std::unique_ptr<Connection> open(const char* name);
  ~Connection();

  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_window_t root = 0;
  bool has_randr = false;
  bool has_shm = false;
  bool has_xtest = false;
  std::uint8_t randr_first_event = 0;

  struct Atoms {
    xcb_atom_t net_client_list, net_client_list_stacking, net_active_window, net_wm_name, utf8_string,
        net_wm_pid, net_wm_icon, net_wm_window_opacity, net_wm_window_type, type_normal, type_dialog,
        type_utility, wm_state, net_workarea, net_current_desktop, net_wm_state, net_wm_state_above,
        net_wm_state_hidden, gtk_application_id;
  } atoms{};

  xcb_atom_t intern(const char* name);
  std::string atom_name(xcb_atom_t atom);

  /// The raw value of a property (any type when `type` is XCB_GET_PROPERTY_TYPE_ANY);
  /// nothing when it is absent or the window is gone.
  std::optional<std::string> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type,
                                      std::uint32_t max_words = 1u << 22);
  /// A property of 32-bit items.
  std::vector<std::uint32_t> cardinals(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type = XCB_ATOM_CARDINAL);
  std::string title(xcb_window_t w);
  std::optional<std::int32_t> pid(xcb_window_t w);
  WindowApp app(xcb_window_t w);

  std::vector<Monitor> monitors();
  /// The window's outer rectangle in root coordinates.
  std::pair<Lookup, Rect> window_rect(xcb_window_t w);
  /// The client windows, front to back.
  std::vector<xcb_window_t> clients();
  /// The window as a source candidate; `app` receives what it says of its app.
  std::pair<Lookup, WindowInfo> window_info(xcb_window_t w, WindowApp* app);

  /// The root visual's type, for drawing.
  xcb_visualtype_t* root_visual_type();

 private:
  Connection() = default;
};

/// A property value of 32-bit items (native byte order, as XCB hands them over);
/// trailing bytes that make no whole item are ignored.
std::vector<std::uint32_t> cardinals_of(std::string_view bytes);

/// The app name in a WM_CLASS value ("instance\0class\0"): the class part, or the
/// instance part when there is no class; invalid UTF-8 replaced.
std::string wm_class_name(std::string_view wm_class);

/// Pixels of a rectangle of a drawable as blue, green, red, x (4 bytes each, rows
/// without padding); nothing when the server refuses or the format is not
/// 32-bit little-endian true colour. `shm` tries MIT-SHM first.
std::optional<std::vector<std::uint8_t>> grab(Connection& conn, xcb_drawable_t drawable, Rect r, bool shm);

}  // namespace brindlet_capture_mac::x11
