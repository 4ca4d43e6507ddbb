// Pieces of the X11 platform shared by its source files: the connection with
// its atoms and property readers, screen capture, and the drawn host sign.
#pragma once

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

/// Pixels of a rectangle of a drawable as blue, green, red, x (4 bytes each, rows
/// without padding); nothing when the server refuses or the format is not
/// 32-bit little-endian true colour. `shm` tries MIT-SHM first.
std::optional<std::vector<std::uint8_t>> grab(Connection& conn, xcb_drawable_t drawable, Rect r, bool shm);

/// Scales opaque blue, green, red, x pixels of w × h to a picture of tw × th
/// (alpha 255).
Picture scale_opaque(const std::uint8_t* bgrx, int w, int h, std::uint32_t tw, std::uint32_t th);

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
