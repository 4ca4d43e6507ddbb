/*
 * Puts a small always-drawn-by-hand window with a line of text and a Stop button on an X11 screen.
 * show() places and builds the window on the main loop's thread, or reuses the existing one,
 * stores its text and handler, then draws it. X events come in through handle_event(), which
 * redraws on exposure and calls the stored handler on a click inside the button. mutex_ makes
 * show() and hide() take turns, panel_mutex_ guards the window id, text and sharing value, and
 * stop_mutex_ guards the handler.
 */
#include <unistd.h>

#include <cairo-xcb.h>
#include <cairo.h>

#include <cstring>
#include <utility>

#include "x11_internal.hpp"

namespace brindlet_app_host::platform::x11 {

namespace {

// Waits until the server has handled everything sent so far, so that the
// sign's window exists (or is gone) for every other client once we return.
void sync(Connection& conn) {
  // X answers requests in order, so this reply means the earlier ones were handled. The reply is
  // heap memory that the caller must free.
  std::free(xcb_get_input_focus_reply(conn.c, xcb_get_input_focus(conn.c), nullptr));
}

void set_text(Connection& conn, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, std::string_view text) {
  xcb_change_property(conn.c, XCB_PROP_MODE_REPLACE, w, prop, type, 8, static_cast<std::uint32_t>(text.size()),
                      text.data());
}

}  // namespace

X11Sign::~X11Sign() {
  std::lock_guard lock(panel_mutex_);
  if (window_) {
    xcb_destroy_window(conn_.c, window_);
    xcb_flush(conn_.c);
  }
}

std::optional<SignRect> X11Sign::work_area_bottom_left() {
  // Turns top-left y into bottom-left y: with a root 1080 high and an area at y 27 that is 1013
  // high, 1080 - 27 - 1013 leaves 40 below it.
  double root_h = conn_.screen->height_in_pixels;
  std::optional<Rect> area;
  auto wa = conn_.cardinals(conn_.root, conn_.atoms.net_workarea);
  if (wa.size() >= 4) {
    auto cur = conn_.cardinals(conn_.root, conn_.atoms.net_current_desktop);
    std::size_t i = cur.empty() ? 0 : cur[0];
    // Each desktop has four values, so desktop 1 needs eight. With only four present, 8 > 4 and
    // the first desktop's area is used.
    if ((i + 1) * 4 > wa.size()) i = 0;
    area = Rect{std::int32_t(wa[i * 4]), std::int32_t(wa[i * 4 + 1]), std::int32_t(wa[i * 4 + 2]),
                std::int32_t(wa[i * 4 + 3])};
  } else {
    // The first monitor is a stand-by that a primary one replaces.
    for (auto& m : conn_.monitors())
      if (m.primary || !area) area = m.rect;
  }
  if (!area) return std::nullopt;
  // The sign's rules count from the bottom left; X counts from the top left.
  return SignRect{double(area->x), root_h - area->y - area->height, double(area->width), double(area->height)};
}

std::expected<SignShown, std::string> X11Sign::show(const SignContent& content, StopHandler on_stop) {
  auto text = sign_text(content);
  std::lock_guard lock(mutex_);
  std::optional<xcb_window_t> shown = loop_.on_main_thread([&]() -> xcb_window_t {
    xcb_window_t w;
    {
      // Held only for the read: draw() locks panel_mutex_ itself further down.
      std::lock_guard panel(panel_mutex_);
      w = window_;
    }
    if (!w) {
      auto frame = flip_to_top_left(sign_frame(work_area_bottom_left(), test_sign_), conn_.screen->height_in_pixels);
      w = xcb_generate_id(conn_.c);
      // Override-redirect keeps the position exact and the window out of the
      // window manager's client list; it is raised on every show.
      std::uint32_t values[] = {0x1f1a2b, 1, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS};
      // The values must follow the order of the mask bits: back pixel, override-redirect, event
      // mask.
      xcb_create_window(conn_.c, XCB_COPY_FROM_PARENT, w, conn_.root, static_cast<std::int16_t>(frame.x),
                        static_cast<std::int16_t>(frame.y), static_cast<std::uint16_t>(frame.width),
                        static_cast<std::uint16_t>(frame.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                        conn_.screen->root_visual,
                        XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
      auto title = std::string_view(sign_title(test_sign_));
      set_text(conn_, w, conn_.atoms.net_wm_name, conn_.atoms.utf8_string, title);
      set_text(conn_, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "brindlet");
      // WM_CLASS holds two strings, each ended by a null. sizeof counts the last null too, giving
      // 18 bytes.
      static constexpr char wm_class[] = "brindlet\0brindlet";
      xcb_change_property(conn_.c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                          sizeof wm_class, wm_class);
      std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
      xcb_change_property(conn_.c, XCB_PROP_MODE_REPLACE, w, conn_.atoms.net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
      xcb_change_property(conn_.c, XCB_PROP_MODE_REPLACE, w, conn_.atoms.net_wm_state, XCB_ATOM_ATOM, 32, 1,
                          &conn_.atoms.net_wm_state_above);
      xcb_map_window(conn_.c, w);
    }
    {
      // Stored before draw(), which takes the window and text from these members and not from
      // arguments.
      std::lock_guard panel(panel_mutex_);
      window_ = w;
      text_ = text;
      sharing_ = content.sharing;
    }
    {
      std::lock_guard stop(stop_mutex_);
      handler_ = on_stop;
    }
    std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(conn_.c, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    // A reused window gets no Expose event for a changed text, so it is painted here.
    draw();
    sync(conn_);
    return w;
  });
  if (!shown) {
    // The sign taken out is released, so the next show builds a new one.
    std::lock_guard panel(panel_mutex_);
    if (window_) {
      xcb_destroy_window(conn_.c, window_);
      xcb_flush(conn_.c);
      window_ = 0;
    }
    return std::unexpected(std::string(no_main_loop_text));
  }
  return SignShown{{*shown}, 1};
}

void X11Sign::hide() {
  std::lock_guard lock(mutex_);
  xcb_window_t w;
  {
    std::lock_guard panel(panel_mutex_);
    // Zeroed before the window is destroyed, so current() and handle_event() stop using the id,
    // and a second hide() returns early.
    w = std::exchange(window_, 0);
  }
  if (!w) return;
  auto close = [&] {
    xcb_unmap_window(conn_.c, w);
    xcb_destroy_window(conn_.c, w);
    sync(conn_);
  };
  // If the main loop does not take the work, the window is closed from the calling thread.
  if (!loop_.on_main_thread(close)) close();
}

std::optional<std::pair<xcb_window_t, std::uint8_t>> X11Sign::current() const {
  std::lock_guard panel(panel_mutex_);
  if (!window_) return std::nullopt;
  return std::make_pair(window_, sharing_);
}

// Copies the state under the lock and paints without it. The requests are only queued on the
// connection, so the caller has to flush or sync afterwards.
void X11Sign::draw() {
  xcb_window_t w;
  std::string text;
  {
    std::lock_guard panel(panel_mutex_);
    w = window_;
    text = text_;
  }
  auto* visual = conn_.root_visual_type();
  if (!w || !visual) return;
  cairo_surface_t* surface = cairo_xcb_surface_create(conn_.c, w, visual, int(sign_width), int(sign_height));
  cairo_t* cr = cairo_create(surface);
  // Times 255 these round to 0x1f, 0x1a and 0x2b, the back pixel set in show(). Change both
  // together, or exposed areas flash in another colour.
  cairo_set_source_rgb(cr, 0.12, 0.10, 0.17);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 13);
  // The clip cuts a long text at the label's edge, and the restore lifts it before the button is
  // painted.
  cairo_save(cr);
  cairo_rectangle(cr, sign_label_rect.x, sign_label_rect.y, sign_label_rect.width, sign_label_rect.height);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  // Cairo places text by its baseline, hence 15 below the label's top.
  cairo_move_to(cr, sign_label_rect.x, sign_label_rect.y + 15);
  cairo_show_text(cr, text.c_str());
  cairo_restore(cr);
  auto& b = sign_button_rect;
  cairo_set_source_rgb(cr, 0.32, 0.29, 0.40);
  cairo_rectangle(cr, b.x, b.y, b.width, b.height);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, "Stop", &ext);
  // Centres the inked shape, not the text origin: in a button 80 wide, ink 26 wide with bearing 1
  // starts at 27, so the origin goes to 26.
  cairo_move_to(cr, b.x + (b.width - ext.width) / 2 - ext.x_bearing, b.y + (b.height - ext.height) / 2 - ext.y_bearing);
  cairo_show_text(cr, "Stop");
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
}

// Returns true when the event was the sign's own, even if nothing came of it, and false to leave
// it to others.
bool X11Sign::handle_event(const xcb_generic_event_t* ev) {
  // The top bit marks events sent by another client: 0x8c becomes 12, a plain Expose.
  auto type = ev->response_type & 0x7f;
  xcb_window_t w;
  {
    std::lock_guard panel(panel_mutex_);
    w = window_;
  }
  if (!w) return false;
  if (type == XCB_EXPOSE) {
    auto* e = reinterpret_cast<const xcb_expose_event_t*>(ev);
    if (e->window != w) return false;
    // count tells how many Expose events still follow. draw() repaints everything, so once at the
    // last is enough.
    if (e->count == 0) {
      draw();
      xcb_flush(conn_.c);
    }
    return true;
  }
  if (type == XCB_BUTTON_PRESS) {
    auto* e = reinterpret_cast<const xcb_button_press_event_t*>(ev);
    if (e->event != w) return false;
    auto& b = sign_button_rect;
    // Button 1 only, with the right and bottom edges excluded: a button at x 100 and 60 wide takes
    // 100 to 159.
    if (e->detail == 1 && e->event_x >= b.x && e->event_x < b.x + b.width && e->event_y >= b.y &&
        e->event_y < b.y + b.height) {
      std::lock_guard stop(stop_mutex_);
      // Runs under stop_mutex_, which show() also takes to replace the handler, so the handler
      // should not call show() directly.
      if (handler_ && *handler_) (*handler_)();
    }
    return true;
  }
  return false;
}

}  // namespace brindlet_app_host::platform::x11
