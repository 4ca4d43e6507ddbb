/*
 * Serves an X display to the host as a list of screens and windows, with their geometry, pictures,
 * icons, change notices and hot keys. open() connects and builds one Impl, whose connection,
 * watcher lists, sign and overlay the public methods share; without a connection they give empty
 * or fallback answers. X events come in through a main loop source and pass through dispatch() to
 * handle(), which offers them to the sign and the overlay first and turns the rest into hot-key
 * calls or watcher notices. Window details are looked up again when a picture is asked for,
 * because an entry from an earlier listing may be out of date.
 */
#include "brindlet_app_host/platform/x11_platform.hpp"

#include <unistd.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstring>

#include <brindlet_capture_mac/still_picture.hpp>
#include <fmt/format.h>

#include "brindlet_app_host/platform/computer_name.hpp"
#include "brindlet_app_host/platform/desktop_entries.hpp"
#include "brindlet_app_host/platform/picture.hpp"
#include "brindlet_voice/pulse.hpp"
#include "brindlet_app_host/platform/watchers.hpp"
#include "x11_internal.hpp"

namespace brindlet_app_host::platform {

using x11::Connection;
using x11::Lookup;
using x11::Rect;

// The lambdas made in open() keep a raw pointer to this object, so it has to stay at one address:
// it lives on the heap and only its unique_ptr moves. The sign and the overlay hold a reference to
// *conn and must be gone before it is.
struct X11Platform::Impl {
  std::shared_ptr<Asks> asks;
  bool test_sign;
  MainLoop& loop;
  ExcludedWindows& excluded;
  std::unique_ptr<Connection> conn;
  std::optional<std::string> display_name;  ///< as opened; none: $DISPLAY
  // Compared with each window's owner so that the host's own windows stay out of the listings,
  // source() and picture().
  std::int32_t own_pid = ::getpid();
  AppCache apps;
  std::shared_ptr<WatcherList> source_watchers = std::make_shared<WatcherList>();
  std::shared_ptr<WatcherList> front_watchers = std::make_shared<WatcherList>();
  // With a display, drawn_sign and sign point at the same object, and so do drawn_overlay and
  // overlay. Without one the drawn pointers stay null and the other two hold recorders, so callers
  // can use sign and overlay either way.
  std::shared_ptr<x11::X11Sign> drawn_sign;
  std::shared_ptr<HostSign> sign;
  std::shared_ptr<x11::X11MarksOverlay> drawn_overlay;
  std::shared_ptr<MarksOverlay> overlay;
  // Zero means no loop source was added, which the destructor checks before removing it.
  std::uint64_t loop_key = 0;
  // Guards hot_keys and hot_codes, which grab_hot_key() writes and handle() reads.
  std::mutex hot_mutex;
  std::vector<Callback> hot_keys;
  std::vector<xcb_keycode_t> hot_codes;

  Impl(std::shared_ptr<Asks> a, bool t, MainLoop& l, ExcludedWindows& e)
      : asks(std::move(a)), test_sign(t), loop(l), excluded(e) {}

  // Names the program behind a window: WM_CLASS first, then the command name from /proc. The
  // answer goes through the cache by process number, so a window whose owner is unknown (a
  // negative number) gets no entry.
  std::optional<AppEntry> app_of(const WindowInfo& w, const x11::WindowApp& app) {
    if (w.owner_pid < 0) return std::nullopt;
    return apps.app_for(w.owner_pid, [&](std::int32_t pid) -> std::optional<AppFacts> {
      std::string name = app.wm_class;
      if (name.empty()) {
        // A process without WM_CLASS is named after its command.
        std::FILE* f = std::fopen(fmt::format("/proc/{}/comm", pid).c_str(), "r");
        // The process may have ended since the window was read; the name then stays empty and the
        // app id alone decides.
        if (f) {
          char buf[64] = {};
          if (std::fgets(buf, sizeof buf, f)) name = buf;
          std::fclose(f);
          while (!name.empty() && name.back() == '\n') name.pop_back();
        }
      }
      // One of the two is enough, so an app known only by its id is passed on with an empty name.
      if (name.empty() && app.app_id.empty()) return std::nullopt;
      return AppFacts{name, app.app_id};
    });
  }

  SourceEntry display_entry(const x11::Monitor& m, std::uint32_t main_id) const {
    SourceEntry e;
    e.id = display_id(m.id);
    e.name = m.name;
    e.width = m.rect.width;
    e.height = m.rect.height;
    // Zero marks a display; picture() takes its window path for kind 1.
    e.kind = 0;
    e.main = m.id == main_id;
    return e;
  }

  // The first monitor flagged primary, else the first in the list, else null. The pointer leads
  // into the caller's vector, which must outlive it and not change meanwhile.
  static const x11::Monitor* main_of(const std::vector<x11::Monitor>& ms) {
    for (auto& m : ms)
      if (m.primary) return &m;
    return ms.empty() ? nullptr : &ms.front();
  }

  SourceInfo display_info(const x11::Monitor& m, std::uint32_t main_id) const {
    SourceInfo info;
    info.entry = display_entry(m, main_id);
    info.spec.value = SourceSpec::Display{m.id};
    info.refresh_hz = m.refresh_hz;
    return info;
  }

  // Empties the whole queue on each wake-up: xcb may read several events from the socket at once,
  // and the descriptor would not turn readable again for those left in its queue. Each event is
  // freed right after handle(), so no handler may keep the pointer.
  void dispatch() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn->c)) {
      handle(ev);
      std::free(ev);
    }
  }

  void handle(const xcb_generic_event_t* ev) {
    // The top bit only tells that another client sent the event, so it is masked off before the
    // type is compared.
    auto type = ev->response_type & 0x7f;
    // The sign and the overlay claim what belongs to their own windows by returning true, which
    // ends the handling here. What they decline, such as the notices of the overlay's window being
    // created or mapped, goes on to the watchers below.
    if (drawn_sign && drawn_sign->handle_event(ev)) return;
    if (drawn_overlay && drawn_overlay->handle_event(ev)) return;
    switch (type) {
      case XCB_KEY_PRESS: {
        auto* k = reinterpret_cast<const xcb_key_press_event_t*>(ev);
        // The callbacks are copied under the lock and run after it is released. One that registers
        // another hot key would otherwise deadlock, as grab_hot_key() takes the same mutex.
        std::vector<Callback> calls;
        {
          std::lock_guard lock(hot_mutex);
          // While a key grab is active the server reports other keys pressed as well, so the
          // keycode is checked. The modifiers need no check: they are part of the grab. Every
          // registered callback runs, since all share one key combination.
          if (std::find(hot_codes.begin(), hot_codes.end(), k->detail) != hot_codes.end()) calls = hot_keys;
        }
        for (auto& cb : calls)
          if (cb && *cb) (*cb)();
        return;
      }
      case XCB_PROPERTY_NOTIFY: {
        auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
        // Only the root window's properties, kept by the window manager, describe the active
        // window and the client list.
        if (p->window != conn->root) return;
        if (p->atom == conn->atoms.net_active_window) {
          front_watchers->fire();
          source_watchers->fire();
        } else if (p->atom == conn->atoms.net_client_list || p->atom == conn->atoms.net_client_list_stacking) {
          source_watchers->fire();
        }
        return;
      }
      // These arrive for children of the root because open() selects SUBSTRUCTURE_NOTIFY there.
      // One window that opens can fire the watchers several times, for instance at its creation
      // and again when it is mapped.
      case XCB_CREATE_NOTIFY:
      case XCB_DESTROY_NOTIFY:
      case XCB_MAP_NOTIFY:
      case XCB_UNMAP_NOTIFY:
        source_watchers->fire();
        return;
      default:
        // RandR events are numbered from a base the server hands out at run time, so they cannot
        // be case labels. The base counts only when the extension is present, hence has_randr is
        // tested first.
        if (conn->has_randr && (type == conn->randr_first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                type == conn->randr_first_event + XCB_RANDR_NOTIFY))
          source_watchers->fire();
    }
  }

  // Fills env with the bounding box of all monitors and view with the rectangle of the source
  // itself, both in root coordinates. There is no answer without monitors, for a display or window
  // that is gone, for one with a side under one pixel, or for other kinds of source.
  std::optional<SourceGeometry> geometry_of(const SourceInfo& info) {
    if (!conn) return std::nullopt;
    auto& c = *conn;
    auto monitors = c.monitors();
    if (monitors.empty()) return std::nullopt;
    SourceGeometry g;
    std::int32_t right = 0, bottom = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      auto& r = monitors[i].rect;
      // The first monitor seeds the box. Starting from zeros would stretch it to the origin even
      // when no monitor reaches there.
      if (i == 0) {
        g.env.x = r.x;
        g.env.y = r.y;
        right = r.x + r.width;
        bottom = r.y + r.height;
      } else {
        g.env.x = std::min(g.env.x, r.x);
        g.env.y = std::min(g.env.y, r.y);
        right = std::max(right, r.x + r.width);
        bottom = std::max(bottom, r.y + r.height);
      }
    }
    // The origin can be negative. With 1920 x 1080 at (0, 0) and 1280 x 1024 at (-1280, 0), env.x
    // is -1280 and right is 1920, so the width is 3200; the height is 1080 - 0 = 1080.
    g.env.width = right - g.env.x;
    g.env.height = bottom - g.env.y;
    auto set = [&](const Rect& r) {
      g.view = brindlet_input::Rect{r.x, r.y, r.width, r.height};
    };
    if (auto* d = std::get_if<SourceSpec::Display>(&info.spec.value)) {
      // A display without an id means the main monitor. A given id must match exactly: a monitor
      // that was unplugged gives no geometry instead of that of another screen.
      const x11::Monitor* found = d->id ? nullptr : main_of(monitors);
      if (d->id)
        for (auto& m : monitors)
          if (m.id == *d->id) found = &m;
      if (!found || found->rect.width < 1 || found->rect.height < 1) return std::nullopt;
      set(found->rect);
      return g;
    }
    if (auto* w = std::get_if<SourceSpec::Window>(&info.spec.value)) {
      auto [ok, r] = c.window_rect(w->number);
      if (ok != Lookup::found || r.width < 1 || r.height < 1) return std::nullopt;
      set(r);
      g.window = w->number;
      return g;
    }
    // A Vt source is placed on the main monitor. main_of() cannot return null here, because an
    // empty list has already ended the method.
    if (std::holds_alternative<SourceSpec::Vt>(info.spec.value)) {
      set(main_of(monitors)->rect);
      return g;
    }
    return std::nullopt;
  }

  // Grabs Control + Mod1 + Shift + P on the root window and adds the callback to those it runs. A
  // further call repeats the same grabs, which X allows to the client that already holds them. The
  // result is the number of callbacks so far, so the first one gets 1.
  std::expected<std::uint32_t, std::string> grab_hot_key(Callback callback) {
    if (!conn) return std::unexpected(std::string("no X display"));
    auto& c = *conn;
    std::vector<xcb_keycode_t> codes;
    if (auto* syms = xcb_key_symbols_alloc(c.c)) {
      // P may sit on more than one key, so a list comes back, ended by XCB_NO_SYMBOL and owned by
      // the caller.
      if (xcb_keycode_t* kc = xcb_key_symbols_get_keycode(syms, 0x0070 /* p */)) {
        for (auto* k = kc; *k != XCB_NO_SYMBOL; ++k) codes.push_back(*k);
        std::free(kc);
      }
      xcb_key_symbols_free(syms);
    }
    if (codes.empty()) return std::unexpected(std::string("the keys are held by another program (no key P)"));
    const std::uint16_t mods = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT;
    // The grab must also hold with Caps Lock or Num Lock on.
    for (std::uint16_t extra : {0, int(XCB_MOD_MASK_LOCK), int(XCB_MOD_MASK_2), XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2}) {
      // X matches the modifier state exactly, so each keycode needs one grab per lock combination:
      // two keycodes for P make eight grabs.
      for (auto code : codes) {
        auto cookie = xcb_grab_key_checked(c.c, 1, c.root, static_cast<std::uint16_t>(mods | extra), code,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        // Waits for the server's verdict on this grab. An unchecked request would report its error
        // later through the event queue, where it could not be returned to the caller.
        if (auto* err = xcb_request_check(c.c, cookie)) {
          int status = err->error_code;
          std::free(err);
          return std::unexpected(fmt::format("the keys are held by another program ({})", status));
        }
      }
    }
    // Reached only when every grab succeeded, so a callback whose registration failed is not kept.
    std::lock_guard lock(hot_mutex);
    // Replaced, not extended: each call looks up the same key, so the newest list is the current
    // one.
    hot_codes = codes;
    hot_keys.push_back(std::move(callback));
    return static_cast<std::uint32_t>(hot_keys.size());
  }
};

std::shared_ptr<X11Platform> X11Platform::open(std::optional<std::string> display_name, std::shared_ptr<Asks> asks,
                                               bool test_sign, MainLoop& loop, ExcludedWindows& excluded) {
  // Without a given Asks a new one is loaded, so impl->asks can be used below without a null
  // check.
  auto impl = std::make_unique<Impl>(asks ? std::move(asks) : Asks::load(std::nullopt, std::nullopt), test_sign,
                                     loop, excluded);
  impl->conn = Connection::open(display_name ? display_name->c_str() : nullptr);
  // Kept because picture() hands the capture layer a display name, not this connection.
  impl->display_name = display_name;
  if (impl->conn) {
    auto& c = *impl->conn;
    // This sets the connection's whole event mask on the root window. A further kind of root event
    // has to be added here, since a second call with another mask would replace this one.
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c.c, c.root, XCB_CW_EVENT_MASK, &mask);
    if (c.has_randr)
      xcb_randr_select_input(c.c, c.root,
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    // The requests above expect no reply and could otherwise sit in xcb's output buffer.
    xcb_flush(c.c);
    impl->drawn_sign = std::make_shared<x11::X11Sign>(c, loop, test_sign);
    impl->sign = impl->drawn_sign;
    // Stays valid after impl is moved into the platform object, as moving a unique_ptr leaves the
    // object it owns in place.
    Impl* raw = impl.get();
    impl->drawn_overlay = std::make_shared<x11::X11MarksOverlay>(
        c, loop, excluded, test_sign, [raw](const SourceInfo& info) { return raw->geometry_of(info); },
        [raw](MarksOverlay::HotKey callable) { return raw->grab_hot_key(std::move(callable)); });
    impl->overlay = impl->drawn_overlay;
    // Added last, so the sign and the overlay that handle() consults already exist when the first
    // event is dispatched.
    impl->loop_key = loop.add_source(xcb_get_file_descriptor(c.c), [raw] { raw->dispatch(); });
  } else {
    // Without a display the sign is only recorded, so the host still runs.
    impl->sign = std::make_shared<SignRecorder>(loop, test_sign, std::nullopt, 0);
    impl->overlay = std::make_shared<MarksOverlayRecorder>(loop, excluded, test_sign, nullptr);
  }
  return std::shared_ptr<X11Platform>(new X11Platform(std::move(impl)));
}

X11Platform::X11Platform(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters. The loop source goes first, so no event is dispatched into objects being
// released. Then both pointers to the sign and both to the overlay are dropped while the
// connection is still open, because the overlay's destructor sends its last requests through it.
X11Platform::~X11Platform() {
  if (impl_->loop_key) impl_->loop.remove_source(impl_->loop_key);
  impl_->sign.reset();
  impl_->drawn_sign.reset();
  impl_->overlay.reset();
  impl_->drawn_overlay.reset();
}

bool X11Platform::connected() const noexcept { return impl_->conn != nullptr; }

std::string X11Platform::computer_name() { return system_computer_name(); }

SourceListing X11Platform::sources() {
  SourceListing out;
  if (!impl_->conn) return out;  // screen recording is not granted: no display reachable
  auto& c = *impl_->conn;
  auto monitors = c.monitors();
  auto* main = Impl::main_of(monitors);
  for (auto& m : monitors) out.displays.push_back(impl_->display_entry(m, main ? main->id : 0));
  for (auto w : c.clients()) {
    x11::WindowApp app;
    auto [found, info] = c.window_info(w, &app);
    // A window can close between the listing and this lookup; it is then skipped and the rest are
    // still listed.
    if (found != Lookup::found || !window_eligible(info, impl_->own_pid)) continue;
    if (auto e = window_entry(info, impl_->app_of(info, app), 1.0)) out.windows.push_back(std::move(*e));
  }
  out.windows_state = 2;
  return out;
}

// The callback gets no details of what changed, so it has to ask for the sources again. Window,
// client list, active window and monitor changes all fire it.
WatchHandle X11Platform::watch_sources(Callback callback) {
  if (!impl_->conn) return empty_watch();
  return impl_->source_watchers->add(std::move(callback));
}

// Finds one source again by the id an earlier listing gave it. Windows do not go through
// window_eligible() as in sources(), but those of this process are still refused.
std::optional<SourceInfo> X11Platform::source(SourceKind kind, std::string_view id) {
  if (!impl_->conn) return std::nullopt;
  auto& c = *impl_->conn;
  auto monitors = c.monitors();
  auto* main = Impl::main_of(monitors);
  std::uint32_t main_id = main ? main->id : 0;
  if (kind == SourceKind::Screen) {
    auto n = parse_source_id(id, "display:");
    if (!n) return std::nullopt;
    for (auto& m : monitors)
      if (m.id == *n) return impl_->display_info(m, main_id);
    return std::nullopt;
  }
  auto n = parse_source_id(id, "window:");
  // Zero is X's value for no window, so it is turned away before the server is asked.
  if (!n || *n == 0) return std::nullopt;
  x11::WindowApp app;
  auto [found, info] = c.window_info(*n, &app);
  if (found != Lookup::found) return std::nullopt;
  if (info.owner_pid == impl_->own_pid) return std::nullopt;
  auto entry = window_entry(info, impl_->app_of(info, app), 1.0);
  if (!entry) return std::nullopt;
  SourceInfo out;
  out.entry = std::move(*entry);
  out.spec.value = SourceSpec::Window{*n};
  // A negative number stands for an unknown owner and leaves the field unset.
  if (info.owner_pid >= 0) out.owner_pid = info.owner_pid;
  // A window has no refresh rate of its own here and takes the main monitor's.
  if (main) out.refresh_hz = main->refresh_hz;
  return out;
}

std::optional<Picture> X11Platform::picture(const SourceEntry& source, std::uint32_t max_width,
                                            std::uint32_t max_height) {
  if (!impl_->conn) return std::nullopt;
  auto& c = *impl_->conn;
  auto n = source_number(source.id);
  if (!n) return std::nullopt;
  auto size = fit_picture(source.width, source.height, max_width, max_height);
  if (size.width == 0 || size.height == 0) return std::nullopt;
  if (source.kind == 1) {
    // Fail closed: a window that cannot be looked up, one of ours (by process,
    // by app or by the excluded set), a protected or an unmapped one is never
    // pictured.
    if (source.protected_) return std::nullopt;
    x11::WindowApp app;
    // Looked up afresh: since the entry was listed, the window may have closed, been unmapped or
    // become protected.
    auto [found, info] = c.window_info(*n, &app);
    if (found != Lookup::found || !info.on_screen || info.protected_) return std::nullopt;
    if (info.owner_pid < 0 || info.owner_pid == impl_->own_pid) return std::nullopt;
    if (is_own_app(app.app_id, app.wm_class)) return std::nullopt;
    // Adds to the check above the case of a window without WM_CLASS, which app_of() names after
    // its process.
    if (auto entry = impl_->app_of(info, app); entry && entry->own) return std::nullopt;
    auto excluded = impl_->excluded.snapshot();
    // binary_search needs the snapshot in ascending order.
    if (std::binary_search(excluded.begin(), excluded.end(), *n)) return std::nullopt;
    if (auto s = impl_->drawn_sign ? impl_->drawn_sign->current() : std::nullopt; s && s->first == *n)
      return std::nullopt;
  }
  // The capture layer paints every excluded window black (and gives no picture when
  // one cannot be placed); the sign is added while it stays out of captures.
  std::vector<std::uint32_t> hidden;
  if (impl_->drawn_sign)
    if (auto s = impl_->drawn_sign->current(); s && s->second == 0) hidden.push_back(s->first);
  brindlet_capture_mac::OpenOptions options;
  options.display = impl_->display_name;
  options.excluded = &impl_->excluded;
  auto still = brindlet_capture_mac::x11::still_picture(source.kind == 1, *n, size.width, size.height, options, hidden);
  if (!still) return std::nullopt;
  Picture pic{std::move(still->pixels), still->width, still->height};
  if (is_dark(pic.pixels)) return std::nullopt;
  return pic;
}

// Goes from the icon key to a process and from there to its windows; the first window with a
// usable icon supplies it.
std::optional<Picture> X11Platform::app_icon(std::string_view icon_key) {
  auto pid = impl_->apps.pid_for_icon(icon_key);
  if (!pid || !impl_->conn) return std::nullopt;
  auto& c = *impl_->conn;
  for (auto w : c.clients()) {
    if (c.pid(w) != *pid) continue;
    auto data = c.cardinals(w, c.atoms.net_wm_icon);
    // Several sizes, each as width, height and width × height ARGB values: take
    // the smallest at least 64 square, else the largest.
    std::size_t best = 0, best_area = 0;
    bool best_big = false;
    // The loop condition makes sure that both size values can be read.
    for (std::size_t i = 0; i + 2 <= data.size();) {
      std::uint64_t iw = data[i], ih = data[i + 1];
      // The side limit keeps the product small, and the last test keeps the pixels inside the
      // data. A bad header ends the walk, as the start of the next icon is then unknown, but the
      // best one found so far still counts.
      if (iw == 0 || ih == 0 || iw > 4096 || ih > 4096 || i + 2 + iw * ih > data.size()) break;
      std::size_t area = iw * ih;
      bool big = iw >= icon_size && ih >= icon_size;
      // With squares of 16, 48, 128 and 256 in that order, 16 is taken as the first, 48 as a
      // larger small one and 128 as the first big enough; 256 is big too but has more area, so 128
      // stays.
      if (!best_area || (big && (!best_big || area < best_area)) || (!big && !best_big && area > best_area)) {
        best = i;
        best_area = area;
        best_big = big;
      }
      i += 2 + area;
    }
    // Another window of the same process may still carry an icon.
    if (!best_area) continue;
    return x11::scale_icon(&data[best + 2], int(data[best]), int(data[best + 1]), icon_size);
  }
  return std::nullopt;
}

// Gives an answer in every case: without a connection or a monitor it is a display numbered 0,
// marked main, with no refresh rate filled in.
SourceInfo X11Platform::main_display() {
  if (impl_->conn) {
    auto monitors = impl_->conn->monitors();
    if (auto* m = Impl::main_of(monitors)) return impl_->display_info(*m, m->id);
  }
  SourceInfo info;
  info.entry.id = display_id(0);
  info.entry.main = true;
  info.spec.value = SourceSpec::Display{0};
  return info;
}

std::optional<SourceGeometry> X11Platform::geometry(const SourceInfo& info) { return impl_->geometry_of(info); }

std::vector<OsPermission> X11Platform::permissions() {
  // A missing permission counts as denied once it has been asked for, and as grantable before
  // that.
  auto required = [&](Permission p, bool granted) {
    if (granted) return PermissionState::allowed;
    return impl_->asks->was_asked(p) ? PermissionState::denied : PermissionState::grantable;
  };
  bool display = impl_->conn != nullptr;
  bool xtest = display && impl_->conn->has_xtest;
  return {
      {permission_name(Permission::ScreenRecording), true, required(Permission::ScreenRecording, display)},
      {permission_name(Permission::Accessibility), true, required(Permission::Accessibility, xtest)},
      // Nothing on this system gates sound capture or the microphone.
      {permission_name(Permission::SystemAudio), false, PermissionState::allowed},
      {permission_name(Permission::Microphone), false, PermissionState::allowed},
  };
}

void X11Platform::ask(Permission permission, bool quiet) { impl_->asks->ask(permission, quiet); }

std::vector<Permission> X11Platform::preflight() {
  bool display = impl_->conn != nullptr;
  return preflight_with(*impl_->asks, display, display && impl_->conn->has_xtest, run_preflight_child);
}

// Returns the permission that is missing. An empty result therefore means either that capture can
// go ahead or that the source is neither a display nor a window.
std::optional<Permission> X11Platform::can_capture(const std::optional<SourceInfo>& info) {
  if (!info || !(std::holds_alternative<SourceSpec::Display>(info->spec.value) ||
                 std::holds_alternative<SourceSpec::Window>(info->spec.value)))
    return std::nullopt;
  if (impl_->conn) return std::nullopt;
  return Permission::ScreenRecording;
}

BlockState X11Platform::source_blocked(const std::optional<SourceInfo>& info) {
  // Both answers name the same permission, so only the first value tells them apart.
  if (can_capture(info)) return {2, Permission::ScreenRecording};
  return {0, Permission::ScreenRecording};
}

WatchHandle X11Platform::watch_sound_apps(Callback) { return empty_watch(); }

SoundModeKind X11Platform::sound_mode_kind(const SoundMode& mode) {
  return mode.kind == SoundMode::Kind::app ? SoundModeKind::one_app : SoundModeKind::whole_system;
}

std::uint8_t X11Platform::exclude_windows(bool second_group, std::span<const std::uint64_t> numbers) {
  return exclude_windows_in(impl_->excluded, second_group, numbers);
}

std::shared_ptr<HostSign> X11Platform::host_sign() { return impl_->sign; }

std::shared_ptr<MarksOverlay> X11Platform::marks_overlay() { return impl_->overlay; }

std::optional<FrontApp> X11Platform::front_app() {
  if (!impl_->conn) return std::nullopt;
  auto& c = *impl_->conn;
  auto active = c.cardinals(c.root, c.atoms.net_active_window, XCB_ATOM_WINDOW);
  // The property can hold zero when no window is active.
  if (active.empty() || active[0] == 0) return std::nullopt;
  auto app = c.app(active[0]);
  // A window with neither a class nor an app id still counts when its process is known; the
  // FrontApp then has an empty name.
  if (app.wm_class.empty() && app.app_id.empty()) {
    auto pid = c.pid(active[0]);
    if (!pid) return std::nullopt;
  }
  return FrontApp{app.wm_class, std::string(bundle_short_id(app.app_id)), is_own_app(app.app_id, app.wm_class)};
}

WatchHandle X11Platform::watch_front_app(Callback callback) {
  if (!impl_->conn) return empty_watch();
  WatchHandle handle;
  // The callback is added on the main thread, where handle() fires this list. If the loop cannot
  // run the task, the caller gets an empty watch.
  if (!impl_->loop.on_main_thread([&] { handle = impl_->front_watchers->add(callback); })) return empty_watch();
  return handle;
}

// The marks overlay registers through the same Impl method, so its callbacks and these share one
// list and one key combination.
std::expected<std::uint32_t, std::string> X11Platform::register_hot_key(Callback callback) {
  return impl_->grab_hot_key(std::move(callback));
}

double X11Platform::screen_scale_at(double x, double y, double width, double height) {
  if (!impl_->conn) return 2.0;
  // The centre decides for a rectangle that spans monitors. One of 800 x 600 at (1800, 100) has
  // its centre at (2200, 400); with a single 1920 x 1080 monitor at the origin that lies outside,
  // so the result is 2.0.
  double cx = x + width / 2, cy = y + height / 2;
  for (auto& m : impl_->conn->monitors())
    if (m.rect.contains(cx, cy)) return 1.0;
  return 2.0;
}

std::shared_ptr<VoiceOutput> X11Platform::voice_output() { return brindlet_voice::pulse_voice_output(); }

std::vector<ProgramEntry> X11Platform::open_apps() {
  std::vector<ProgramEntry> out;
  if (!impl_->conn) return out;
  auto& c = *impl_->conn;
  for (auto w : c.clients()) {
    x11::WindowApp app;
    auto [found, info] = c.window_info(w, &app);
    if (found != Lookup::found || !window_eligible(info, impl_->own_pid)) continue;
    // A program is its window class (the same for all its windows); one that sets
    // none goes by its process's command, as in the source list.
    std::string name = clean_program_name(app.wm_class);
    if (name.empty()) {
      if (auto entry = impl_->app_of(info, app); entry && !entry->own) name = clean_program_name(entry->name);
    }
    if (name.empty()) continue;
    // Compared by cleaned name, so several windows of one program give one entry, placed where the
    // first of them came up.
    const bool listed = std::any_of(out.begin(), out.end(), [&](const ProgramEntry& e) { return e.id == name; });
    if (!listed) out.push_back(ProgramEntry{name, name, std::nullopt});
  }
  return out;
}

std::vector<ProgramEntry> X11Platform::installed_apps() { return installed_programs(xdg_application_folders()); }

}  // namespace brindlet_app_host::platform
