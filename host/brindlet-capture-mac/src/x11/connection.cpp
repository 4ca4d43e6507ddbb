/*
 * Opens the X connection and answers questions about monitors and windows through it. Opening
 * interns the atoms and probes the extensions once; the later readers rely on both. Nearly every
 * query sends a request and waits for its reply, so each costs a round trip to the server.
 * Property reads go through one checked reader, on which titles, process ids, app names and the
 * client list are built. Windows can vanish between two requests, so a missing reply is an
 * ordinary result here.
 */
#include <signal.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <brindlet_model/utf8.hpp>

#include "brindlet_capture_mac/x11/connection.hpp"

namespace brindlet_capture_mac::x11 {

namespace {
std::string utf8_lossy(std::string_view bytes) { return brindlet_model::utf8::lossy(bytes); }

// libxcb writes to its socket without MSG_NOSIGNAL, so a write after the X
// server went away raises SIGPIPE, whose default action ends the whole host
// instead of letting the capture report that its access was lost. A handler
// someone else installed is left alone.
void keep_broken_pipes_from_ending_the_process() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  }
}
}  // namespace

std::unique_ptr<Connection> Connection::open(const char* name) {
  // Must come before any traffic on the socket, since the signal's action is process-wide and a
  // write may fail at any time.
  keep_broken_pipes_from_ending_the_process();
  int screen_num = 0;
  xcb_connection_t* c = xcb_connect(name, &screen_num);
  if (!c || xcb_connection_has_error(c)) {
    // xcb_connect reports failure through an error state on the object it returns, and that object
    // still has to be released.
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  // From here the object owns the connection, so the early return below also disconnects through
  // the destructor.
  std::unique_ptr<Connection> conn(new Connection());
  conn->c = c;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the screen named by the display string; for ":0.1", screen_num is 1 and one step is
  // taken. Running out of screens fails the open.
  for (int i = 0; it.rem && i < screen_num; ++i) xcb_screen_next(&it);
  if (!it.rem) return nullptr;
  conn->screen = it.data;
  conn->root = it.data->root;

  auto* a = &conn->atoms;
  // An atom that could not be interned stays XCB_ATOM_NONE, which property() treats as an absent
  // property, so a failure here does not fail the open.
  a->net_client_list = conn->intern("_NET_CLIENT_LIST");
  a->net_client_list_stacking = conn->intern("_NET_CLIENT_LIST_STACKING");
  a->net_active_window = conn->intern("_NET_ACTIVE_WINDOW");
  a->net_wm_name = conn->intern("_NET_WM_NAME");
  a->utf8_string = conn->intern("UTF8_STRING");
  a->net_wm_pid = conn->intern("_NET_WM_PID");
  a->net_wm_icon = conn->intern("_NET_WM_ICON");
  a->net_wm_window_opacity = conn->intern("_NET_WM_WINDOW_OPACITY");
  a->net_wm_window_type = conn->intern("_NET_WM_WINDOW_TYPE");
  a->type_normal = conn->intern("_NET_WM_WINDOW_TYPE_NORMAL");
  a->type_dialog = conn->intern("_NET_WM_WINDOW_TYPE_DIALOG");
  a->type_utility = conn->intern("_NET_WM_WINDOW_TYPE_UTILITY");
  a->wm_state = conn->intern("WM_STATE");
  a->net_workarea = conn->intern("_NET_WORKAREA");
  a->net_current_desktop = conn->intern("_NET_CURRENT_DESKTOP");
  a->net_wm_state = conn->intern("_NET_WM_STATE");
  a->net_wm_state_above = conn->intern("_NET_WM_STATE_ABOVE");
  a->net_wm_state_hidden = conn->intern("_NET_WM_STATE_HIDDEN");
  a->gtk_application_id = conn->intern("_GTK_APPLICATION_ID");

  if (auto* ext = xcb_get_extension_data(c, &xcb_randr_id); ext && ext->present) {
    Reply<xcb_randr_query_version_reply_t> v(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // Monitor requests arrived with RandR 1.5; with an older version monitors() reports the whole
    // screen as one monitor.
    conn->has_randr = v && (v->major_version > 1 || v->minor_version >= 5);
    // RandR event codes are offsets from this base, which the server assigns.
    conn->randr_first_event = ext->first_event;
  }
  if (auto* ext = xcb_get_extension_data(c, &xcb_shm_id); ext && ext->present) {
    Reply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    // Being listed is not enough; the extension counts as usable only once it has answered a
    // version query.
    conn->has_shm = static_cast<bool>(v);
  }
  if (auto* ext = xcb_get_extension_data(c, &xcb_test_id); ext && ext->present) conn->has_xtest = true;
  return conn;
}

Connection::~Connection() {
  if (c) xcb_disconnect(c);
}

xcb_atom_t Connection::intern(const char* name) {
  // The 0 asks the server to create the atom when no client has used the name yet, so it stays
  // valid for properties that appear later.
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::string Connection::atom_name(xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!r) return {};
  // The name in the reply is not NUL-terminated, so its length is passed along.
  return std::string(xcb_get_atom_name_name(r.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
}

// Reads from the start of the property, at most max_words units of 4 bytes: a limit of 4096 yields
// up to 16384 bytes and cuts off the rest. A property that exists but is empty gives an empty
// string, not nothing.
std::optional<std::string> Connection::property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type,
                                                std::uint32_t max_words) {
  if (prop == XCB_ATOM_NONE) return std::nullopt;
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, max_words), nullptr));
  if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
  // When the types differ, the server replies with the actual type and no data; without this check
  // that would look like an empty value.
  if (type != XCB_GET_PROPERTY_TYPE_ANY && r->type != type) return std::nullopt;
  auto len = xcb_get_property_value_length(r.get());
  if (len < 0) return std::nullopt;
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())), static_cast<std::size_t>(len));
}

std::vector<std::uint32_t> cardinals_of(std::string_view bytes) {
  // Rounds down, so 10 bytes give 2 items. The copy avoids reading the bytes through a pointer
  // that may not be aligned for 32-bit values.
  std::vector<std::uint32_t> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// "xterm\0XTerm\0" gives "XTerm", while "xterm" or "xterm\0" gives "xterm". Text after the second
// NUL is dropped.
std::string wm_class_name(std::string_view s) {
  auto nul = s.find('\0');
  std::string_view instance = s.substr(0, nul);
  std::string_view klass = nul == std::string_view::npos ? std::string_view{} : s.substr(nul + 1);
  if (auto end = klass.find('\0'); end != std::string_view::npos) klass = klass.substr(0, end);
  return utf8_lossy(klass.empty() ? instance : klass);
}

std::vector<std::uint32_t> Connection::cardinals(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
  auto v = property(w, prop, type);
  // An absent property and an empty one look the same to callers: no items.
  if (!v) return {};
  return cardinals_of(*v);
}

std::string Connection::title(xcb_window_t w) {
  // A _NET_WM_NAME that is set but empty wins too, so the title is then empty and WM_NAME is not
  // consulted.
  if (auto t = property(w, atoms.net_wm_name, atoms.utf8_string, 4096)) return utf8_lossy(*t);
  // Any type is accepted because WM_NAME may be stored as STRING or in another text encoding; the
  // bytes are read as UTF-8 with bad sequences replaced.
  if (auto t = property(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 4096)) return utf8_lossy(*t);
  return {};
}

std::optional<std::int32_t> Connection::pid(xcb_window_t w) {
  auto v = cardinals(w, atoms.net_wm_pid);
  // Values above 0x7fffffff would turn negative in the signed result and are treated as not given.
  // Zero passes, so callers must check for it.
  if (v.empty() || v[0] > 0x7fffffffu) return std::nullopt;
  return static_cast<std::int32_t>(v[0]);
}

WindowApp Connection::app(xcb_window_t w) {
  WindowApp out;
  if (auto cls = property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 1024)) out.wm_class = wm_class_name(*cls);
  if (auto id = property(w, atoms.gtk_application_id, atoms.utf8_string, 1024)) out.app_id = utf8_lossy(*id);
  return out;
}

std::vector<Monitor> Connection::monitors() {
  std::vector<Monitor> out;
  if (has_randr) {
    // The 1 asks for active monitors only.
    Reply<xcb_randr_get_monitors_reply_t> r(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
    Reply<xcb_randr_get_screen_resources_current_reply_t> res(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr));
    if (r) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        auto* m = it.data;
        Monitor mon;
        mon.rect = {m->x, m->y, m->width, m->height};
        mon.primary = m->primary;
        mon.name = utf8_lossy(atom_name(m->name));
        auto* outputs = xcb_randr_monitor_info_outputs(m);
        int n_outputs = xcb_randr_monitor_info_outputs_length(m);
        // The id is that of the monitor's first output, the same number callers pass to choose a
        // display. A monitor without outputs uses its name atom instead.
        mon.id = n_outputs > 0 ? outputs[0] : m->name;
        if (n_outputs > 0 && res) {
          Reply<xcb_randr_get_output_info_reply_t> oi(xcb_randr_get_output_info_reply(
              c, xcb_randr_get_output_info(c, outputs[0], res->config_timestamp), nullptr));
          // An output without a CRTC is not being driven and has no current mode, so its refresh
          // rate stays 0.
          if (oi && oi->crtc) {
            Reply<xcb_randr_get_crtc_info_reply_t> ci(xcb_randr_get_crtc_info_reply(
                c, xcb_randr_get_crtc_info(c, oi->crtc, res->config_timestamp), nullptr));
            if (ci && ci->mode) {
              auto* modes = xcb_randr_get_screen_resources_current_modes(res.get());
              int n = xcb_randr_get_screen_resources_current_modes_length(res.get());
              for (int i = 0; i < n; ++i)
                if (modes[i].id == ci->mode && modes[i].htotal && modes[i].vtotal) {
                  // Pixels per second divided by pixels per full frame, blanking included:
                  // 148500000 / (2200 × 1125) = 60. The zero checks above keep the division
                  // defined.
                  double hz = double(modes[i].dot_clock) / (double(modes[i].htotal) * modes[i].vtotal);
                  mon.refresh_hz = static_cast<std::uint32_t>(std::max(0.0, std::round(hz)));
                }
            }
          }
        }
        out.push_back(std::move(mon));
      }
    }
  }
  // Reached without usable RandR, after a failed request or with no active monitor. The single
  // entry keeps id 0 and refresh 0, so the result is never empty.
  if (out.empty()) {
    Monitor whole;
    whole.rect = {0, 0, screen->width_in_pixels, screen->height_in_pixels};
    whole.primary = true;
    out.push_back(whole);
  }
  return out;
}

std::pair<Lookup, Rect> Connection::window_rect(xcb_window_t w) {
  xcb_generic_error_t* err = nullptr;
  // GetGeometry gives a position relative to the parent, which may be a window manager's frame, so
  // only the size is used and the position comes from the translation below.
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), &err));
  if (!g) {
    // GetGeometry accepts any drawable, so a destroyed window may be reported as a bad drawable.
    // With no error object, as when the connection broke, the result is failed, not gone.
    bool gone = err && (err->error_code == XCB_WINDOW || err->error_code == XCB_DRAWABLE);
    std::free(err);
    return {gone ? Lookup::gone : Lookup::failed, {}};
  }
  // err is still null here, because the first request succeeded.
  Reply<xcb_translate_coordinates_reply_t> t(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), &err));
  if (!t) {
    bool gone = err && err->error_code == XCB_WINDOW;
    std::free(err);
    return {gone ? Lookup::gone : Lookup::failed, {}};
  }
  return {Lookup::found, {t->dst_x, t->dst_y, g->width, g->height}};
}

std::vector<xcb_window_t> Connection::clients() {
  auto stacking = cardinals(root, atoms.net_client_list_stacking, XCB_ATOM_WINDOW);
  // The stacking list runs bottom to top, so it is reversed to put the front window first.
  if (!stacking.empty()) return {stacking.rbegin(), stacking.rend()};
  auto list = cardinals(root, atoms.net_client_list, XCB_ATOM_WINDOW);
  if (!list.empty()) return list;
  // No EWMH window manager: the top-level windows, top first, each replaced by
  // its client child when a plain window manager framed it.
  std::vector<xcb_window_t> out;
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (!tree) return out;
  auto* kids = xcb_query_tree_children(tree.get());
  int n = xcb_query_tree_children_length(tree.get());
  // QueryTree also lists children bottom to top, hence the walk from the end.
  for (int i = n - 1; i >= 0; --i) {
    xcb_window_t w = kids[i];
    Reply<xcb_get_window_attributes_reply_t> attr(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    // Input-only windows have no pixels to capture; without attributes the window has probably
    // gone since the tree was read.
    if (!attr || attr->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
    // Window managers set WM_STATE on the client windows they manage, so its presence marks the
    // application's own window rather than a frame.
    if (property(w, atoms.wm_state, atoms.wm_state, 2)) {
      out.push_back(w);
      continue;
    }
    Reply<xcb_query_tree_reply_t> sub(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    xcb_window_t client = 0;
    if (sub) {
      auto* sk = xcb_query_tree_children(sub.get());
      // Looks only one level down. If several children carry WM_STATE, the last and therefore
      // topmost one is kept.
      for (int k = 0; k < xcb_query_tree_children_length(sub.get()); ++k)
        if (property(sk[k], atoms.wm_state, atoms.wm_state, 2)) client = sk[k];
    }
    // With no client inside, the window itself is listed unless it is override-redirect, as menus
    // and tooltips are.
    if (client) out.push_back(client);
    else if (!attr->override_redirect) out.push_back(w);
  }
  return out;
}

// Collects the fields with separate requests, so they are not one atomic snapshot. Only failing to
// get the attributes or the rectangle ends the lookup; other missing values leave their defaults.
std::pair<Lookup, WindowInfo> Connection::window_info(xcb_window_t w, WindowApp* app_out) {
  WindowInfo info;
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_window_attributes_reply_t> attr(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), &err));
  if (!attr) {
    bool gone = err && err->error_code == XCB_WINDOW;
    std::free(err);
    return {gone ? Lookup::gone : Lookup::failed, info};
  }
  auto [found, rect] = window_rect(w);
  if (found != Lookup::found) return {found, info};
  info.number = w;
  info.x = rect.x;
  info.y = rect.y;
  info.width = rect.width;
  info.height = rect.height;
  info.title = title(w);
  auto app = this->app(w);
  info.owner_name = app.wm_class;
  info.owner_pid = pid(w).value_or(-1);
  if (info.owner_pid > 0) {
    char exe[4096];
    auto path = "/proc/" + std::to_string(info.owner_pid) + "/exe";
    // readlink adds no NUL, so the returned length bounds the text. It fails when the process has
    // ended or may not be inspected, and exe_name then stays empty. "/usr/bin/xterm" gives
    // "xterm".
    auto n = ::readlink(path.c_str(), exe, sizeof exe);
    if (n > 0) {
      std::string_view p(exe, static_cast<std::size_t>(n));
      auto slash = p.rfind('/');
      info.exe_name = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
    }
  }
  auto opacity = cardinals(w, atoms.net_wm_window_opacity);
  // The full 32-bit range maps to 0..1: 0xffffffff is 1.0 and 0x80000000 about 0.5.
  if (!opacity.empty()) info.alpha = double(opacity[0]) / 4294967295.0;
  info.layer = attr->override_redirect ? 1 : 0;
  auto types = cardinals(w, atoms.net_wm_window_type, XCB_ATOM_ATOM);
  // Only the first listed type counts. A normal type does not bring an override-redirect window
  // back to layer 0, and a window with no type keeps the layer set above.
  if (!types.empty() && types[0] != atoms.type_normal && types[0] != atoms.type_dialog &&
      types[0] != atoms.type_utility)
    info.layer = 1;
  bool hidden = false;
  for (auto s : cardinals(w, atoms.net_wm_state, XCB_ATOM_ATOM)) hidden = hidden || s == atoms.net_wm_state_hidden;
  // Viewable means that the window and all its ancestors are mapped, so a window inside an
  // unmapped frame is off screen.
  info.on_screen = attr->map_state == XCB_MAP_STATE_VIEWABLE && !hidden;
  // Moved last, after owner_name has been copied from it.
  if (app_out) *app_out = std::move(app);
  return {Lookup::found, info};
}

xcb_visualtype_t* Connection::root_visual_type() {
  // The root visual may belong to any depth, so all are searched; null means the server listed no
  // match.
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen->root_visual) return v.data;
  return nullptr;
}

}  // namespace brindlet_capture_mac::x11
