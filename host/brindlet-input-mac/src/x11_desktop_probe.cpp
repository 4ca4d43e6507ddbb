/*
 * Answers questions about the desktop by asking the X connection anew, keeping no answers of its
 * own between calls. The point tests share `holds`, which combines a window's rectangle with its
 * map state, while the front-window tests share `active_window`. A missing pointer or attribute
 * reply becomes an empty or false answer, so callers see no separate error.
 */
#include "brindlet_input_mac/x11_desktop_probe.hpp"

#include <xcb/xcb.h>

#include "brindlet_capture_mac/excluded_windows.hpp"
#include "brindlet_capture_mac/x11/connection.hpp"

namespace brindlet_input_mac {

namespace bi = brindlet_input;
namespace x11 = brindlet_capture_mac::x11;

std::unique_ptr<X11DesktopProbe> X11DesktopProbe::open(const char* display,
                                                       brindlet_capture_mac::ExcludedWindows* own) {
  auto conn = x11::Connection::open(display);
  if (!conn) return nullptr;
  std::unique_ptr<X11DesktopProbe> probe(new X11DesktopProbe());
  probe->conn_ = std::move(conn);
  // Kept as a bare pointer, so a registry passed in must outlive the probe.
  probe->own_ = own ? own : &brindlet_capture_mac::ExcludedWindows::process();
  return probe;
}

X11DesktopProbe::~X11DesktopProbe() = default;

std::optional<bi::DesktopPoint> X11DesktopProbe::pointer_location() {
  x11::Reply<xcb_query_pointer_reply_t> p(
      xcb_query_pointer_reply(conn_->c, xcb_query_pointer(conn_->c, conn_->root), nullptr));
  if (!p) return std::nullopt;
  return bi::DesktopPoint{double(p->root_x), double(p->root_y)};
}

std::optional<std::uint32_t> X11DesktopProbe::active_window() {
  const auto v = conn_->cardinals(conn_->root, conn_->atoms.net_active_window, XCB_ATOM_WINDOW);
  // The property can be there and hold 0, which means that no window is active.
  if (v.empty() || v[0] == 0) return std::nullopt;
  return v[0];
}

bool X11DesktopProbe::window_in_front(std::uint64_t window) {
  const auto active = active_window();
  return active && *active == window;
}

bool X11DesktopProbe::viewable(std::uint32_t window) {
  x11::Reply<xcb_get_window_attributes_reply_t> a(
      xcb_get_window_attributes_reply(conn_->c, xcb_get_window_attributes(conn_->c, window), nullptr));
  return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
}

bool X11DesktopProbe::holds(std::uint32_t window, double x, double y) {
  const auto [found, rect] = conn_->window_rect(window);
  // The map state costs a request of its own, so it is asked only once the rectangle holds the
  // point.
  return found == x11::Lookup::found && rect.contains(x, y) && viewable(window);
}

bool X11DesktopProbe::point_on_window(std::uint64_t window, double x, double y) {
  for (const xcb_window_t w : conn_->clients()) {  // front to back
    // The first hit decides: if B lies over A at the point, asking for A gives false.
    if (holds(w, x, y)) return w == window;
  }
  return false;
}

bi::WindowFrame X11DesktopProbe::window_frame(std::uint64_t window) {
  // X ids fit in 32 bits; without this test the cast below would cut 0x100000005 to window 5.
  if (window == 0 || window > 0xFFFFFFFFu) return {bi::WindowFrame::State::Gone, {}};
  const auto [found, r] = conn_->window_rect(static_cast<xcb_window_t>(window));
  switch (found) {
    case x11::Lookup::found: return {bi::WindowFrame::State::Known, {r.x, r.y, r.width, r.height}};
    case x11::Lookup::gone: return {bi::WindowFrame::State::Gone, {}};
    case x11::Lookup::failed: break;
  }
  return {};
}

bi::FrontWindow X11DesktopProbe::front_window_frame() {
  const auto active = active_window();
  if (!active) return {};
  const auto [found, r] = conn_->window_rect(*active);
  if (found != x11::Lookup::found) return {bi::FrontWindow::State::Unavailable, {}};
  return {bi::FrontWindow::State::Known, {r.x, r.y, r.width, r.height}};
}

bool X11DesktopProbe::point_on_own_window(double x, double y) {
  // Stacking is not consulted: an own window counts even where another covers it.
  for (const std::uint32_t w : own_->snapshot()) {
    if (holds(w, x, y)) return true;
  }
  return false;
}

}  // namespace brindlet_input_mac
