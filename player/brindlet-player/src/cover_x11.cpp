// The cover watch's window stack on X11: the stream window through SDL's
// window-manager information, the windows above it through a connection of
// the watch's own. Every reply may be missing (a window that vanished while
// the list was walked): such a window simply says nothing.
#include "brindlet_player/cover.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

// Last: Xlib's macros (Bool, None, ...) must not reach the headers above.
#include <SDL_syswm.h>

namespace brindlet_player::cover {
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Takes a reply, dropping the error it may carry instead (errors left to
// xcb would pile up in the event queue, which nobody reads here).
template <class T, class Cookie, class Fn>
Reply<T> take(xcb_connection_t* c, Fn fn, Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  Reply<T> reply(fn(c, cookie, &error));
  std::free(error);
  return reply;
}

enum Atom : std::size_t { stacking, opacity, pid, type, type_dock, type_desktop, type_notification, atom_count };
constexpr std::array<const char*, atom_count> atom_names{
    "_NET_CLIENT_LIST_STACKING", "_NET_WM_WINDOW_OPACITY",      "_NET_WM_PID", "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DOCK",  "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_NOTIFICATION"};

class X11Stack final : public WindowStack {
 public:
  explicit X11Stack(SDL_Window* window) : window_(window) {}
  ~X11Stack() override {
    if (conn_ != nullptr) xcb_disconnect(conn_);
  }
  X11Stack(const X11Stack&) = delete;
  X11Stack& operator=(const X11Stack&) = delete;

  std::optional<StreamPlace> place() override {
    ours_ = native_window();
    if (ours_ == XCB_NONE || !connected()) return std::nullopt;
    auto geometry = take<xcb_get_geometry_reply_t>(conn_, xcb_get_geometry_reply, xcb_get_geometry(conn_, ours_));
    if (!geometry) return std::nullopt;
    root_ = geometry->root;
    auto origin = take<xcb_translate_coordinates_reply_t>(conn_, xcb_translate_coordinates_reply,
                                                           xcb_translate_coordinates(conn_, ours_, root_, 0, 0));
    auto screen = take<xcb_get_geometry_reply_t>(conn_, xcb_get_geometry_reply, xcb_get_geometry(conn_, root_));
    if (!origin || !screen) return std::nullopt;
    return StreamPlace{ScreenRect{origin->dst_x, origin->dst_y, geometry->width, geometry->height},
                       ScreenRect{0, 0, screen->width, screen->height}};
  }

  std::optional<std::vector<AboveWindow>> above() override {
    if (ours_ == XCB_NONE || !connected()) return std::nullopt;
    std::vector<xcb_window_t> list = managed_stack();
    auto at = std::ranges::find(list, ours_);
    if (at == list.end()) {
      // No window manager (or one that does not list us): the root's own
      // children, in which the stream window stands for itself or its frame.
      list = root_children();
      at = std::ranges::find(list, top_level(ours_));
    }
    if (at == list.end()) return std::nullopt;
    std::vector<xcb_window_t> windows(std::next(at), list.end());
    std::ranges::reverse(windows);  // front to back
    return describe(windows);
  }

 private:
  xcb_window_t native_window() const {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window_ == nullptr || SDL_GetWindowWMInfo(window_, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
      return XCB_NONE;
    }
    return static_cast<xcb_window_t>(info.info.x11.window);
  }

  bool connected() {
    if (conn_ != nullptr && xcb_connection_has_error(conn_) == 0) return true;
    if (conn_ != nullptr) xcb_disconnect(conn_);
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_) != 0) {
      xcb_disconnect(conn_);
      conn_ = nullptr;
      return false;
    }
    std::array<xcb_intern_atom_cookie_t, atom_count> cookies{};
    for (std::size_t i = 0; i < atom_count; ++i) {
      cookies[i] = xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(atom_names[i])), atom_names[i]);
    }
    for (std::size_t i = 0; i < atom_count; ++i) {
      auto reply = take<xcb_intern_atom_reply_t>(conn_, xcb_intern_atom_reply, cookies[i]);
      atoms_[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    return true;
  }

  std::vector<xcb_window_t> managed_stack() const {
    auto reply = take<xcb_get_property_reply_t>(
        conn_, xcb_get_property_reply, xcb_get_property(conn_, 0, root_, atoms_[stacking], XCB_ATOM_WINDOW, 0, 65536));
    if (!reply || reply->format != 32) return {};
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    const auto n = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
    return {ids, ids + n};
  }

  std::vector<xcb_window_t> root_children() const {
    auto tree = take<xcb_query_tree_reply_t>(conn_, xcb_query_tree_reply, xcb_query_tree(conn_, root_));
    if (!tree) return {};
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    return {kids, kids + xcb_query_tree_children_length(tree.get())};  // bottom to top
  }

  // The root's child that holds `w` (a window manager's frame around it).
  xcb_window_t top_level(xcb_window_t w) const {
    for (int depth = 0; depth < 32; ++depth) {
      auto tree = take<xcb_query_tree_reply_t>(conn_, xcb_query_tree_reply, xcb_query_tree(conn_, w));
      if (!tree) return XCB_NONE;
      if (tree->parent == root_ || tree->parent == XCB_NONE) return w;
      w = tree->parent;
    }
    return XCB_NONE;
  }

  struct Cookies {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_property_cookie_t opacity, pid, type, wm_class;
  };

  // All requests first, then the replies: one round trip for the whole list.
  std::vector<AboveWindow> describe(const std::vector<xcb_window_t>& windows) const {
    std::vector<Cookies> cookies;
    cookies.reserve(windows.size());
    for (const xcb_window_t w : windows) {
      cookies.push_back({xcb_get_window_attributes(conn_, w), xcb_get_geometry(conn_, w),
                         xcb_translate_coordinates(conn_, w, root_, 0, 0),
                         xcb_get_property(conn_, 0, w, atoms_[opacity], XCB_ATOM_CARDINAL, 0, 1),
                         xcb_get_property(conn_, 0, w, atoms_[pid], XCB_ATOM_CARDINAL, 0, 1),
                         xcb_get_property(conn_, 0, w, atoms_[type], XCB_ATOM_ATOM, 0, 32),
                         xcb_get_property(conn_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64)});
    }
    std::vector<AboveWindow> out;
    out.reserve(windows.size());
    for (const Cookies& c : cookies) {
      AboveWindow w;
      auto attributes = take<xcb_get_window_attributes_reply_t>(conn_, xcb_get_window_attributes_reply, c.attributes);
      auto geometry = take<xcb_get_geometry_reply_t>(conn_, xcb_get_geometry_reply, c.geometry);
      auto origin = take<xcb_translate_coordinates_reply_t>(conn_, xcb_translate_coordinates_reply, c.origin);
      w.viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      if (geometry && origin) w.bounds = ScreenRect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
      w.opacity = cardinal(c.opacity);
      w.pid = cardinal(c.pid);
      w.role = role(c.type);
      w.owner = owner(c.wm_class);
      out.push_back(std::move(w));
    }
    return out;
  }

  std::optional<std::uint32_t> cardinal(xcb_get_property_cookie_t cookie) const {
    auto reply = take<xcb_get_property_reply_t>(conn_, xcb_get_property_reply, cookie);
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
    std::uint32_t v = 0;
    std::memcpy(&v, xcb_get_property_value(reply.get()), 4);
    return v;
  }

  WindowRole role(xcb_get_property_cookie_t cookie) const {
    auto reply = take<xcb_get_property_reply_t>(conn_, xcb_get_property_reply, cookie);
    if (!reply || reply->format != 32) return WindowRole::normal;
    const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const auto n = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
    // The first type the window gives that we know decides, as the list is in
    // order of preference.
    for (std::size_t i = 0; i < n; ++i) {
      if (types[i] == XCB_ATOM_NONE) continue;
      if (types[i] == atoms_[type_dock]) return WindowRole::dock;
      if (types[i] == atoms_[type_desktop]) return WindowRole::desktop;
      if (types[i] == atoms_[type_notification]) return WindowRole::notification;
    }
    return WindowRole::normal;
  }

  // A WM_CLASS longer than asked for is cut here: too long to show anyway.
  std::string owner(xcb_get_property_cookie_t cookie) const {
    auto reply = take<xcb_get_property_reply_t>(conn_, xcb_get_property_reply, cookie);
    if (!reply || reply->format != 8 || reply->bytes_after > 0) return owner_name({});
    return owner_from_wm_class({static_cast<const char*>(xcb_get_property_value(reply.get())),
                                static_cast<std::size_t>(xcb_get_property_value_length(reply.get()))});
  }

  SDL_Window* window_;
  xcb_connection_t* conn_ = nullptr;
  std::array<xcb_atom_t, atom_count> atoms_{};
  xcb_window_t ours_ = XCB_NONE;
  xcb_window_t root_ = XCB_NONE;
};

}  // namespace

std::unique_ptr<WindowStack> x11_window_stack(SDL_Window* window) { return std::make_unique<X11Stack>(window); }

}  // namespace brindlet_player::cover
