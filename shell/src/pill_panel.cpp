// The pill's panel on GTK3 under X11: an undecorated, kept-above, sticky
// utility window that never takes focus, with the pill's page inside; its
// layout, drag, snap and show; the capture answers X11 can honestly give; and
// the displays' work areas from GDK's monitors.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>

#include "brindlet_shell/journey.hpp"
#include "brindlet_shell/main.hpp"
#include "brindlet_shell/memory.hpp"
#include "brindlet_shell/pill.hpp"

// Last: Xlib's macros would otherwise rewrite names in the headers above.
#include <gdk/gdkx.h>

namespace brindlet_shell::screen {

std::uint32_t primary_height() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || gdk_display_get_n_monitors(display) < 1) return 900;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(gdk_display_get_monitor(display, 0), &geometry);
  return static_cast<std::uint32_t>(std::max(geometry.height, 0));
}

std::vector<pill::Rect> work_areas() {
  std::vector<pill::Rect> areas;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return areas;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    areas.push_back({area.x, area.y, static_cast<std::uint32_t>(std::max(area.width, 0)),
                     static_cast<std::uint32_t>(std::max(area.height, 0))});
  }
  return areas;
}

}  // namespace brindlet_shell::screen

namespace brindlet_shell::app {

Pill::~Pill() {
  // The page is a child of the panel and goes with it.
  if (panel) gtk_widget_destroy(panel);
}

}  // namespace brindlet_shell::app

namespace brindlet_shell::pill {

namespace {

/// The X window number of a toplevel, realising it first; 0 off X11.
std::uint64_t window_number(GtkWidget* window) {
  if (!window) return 0;
  gtk_widget_realize(window);
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return 0;
  return gdk_x11_window_get_xid(gdk);
}

/// Moves and resizes the panel to `frame` and keeps it as the pill's frame.
void set_frame(app::Pill& pill, const Rect& frame) {
  pill.frame = frame;
  if (!pill.panel) return;
  GtkWindow* w = GTK_WINDOW(pill.panel);
  gtk_widget_set_size_request(pill.panel, static_cast<gint>(frame.w), static_cast<gint>(frame.h));
  gtk_window_resize(w, static_cast<gint>(frame.w), static_cast<gint>(frame.h));
  gtk_window_move(w, frame.x, frame.y);
}

/// The panel's frame as the window system has it now, once it is on screen;
/// the frame last set otherwise.
Rect read_frame(const app::Pill& pill) {
  Rect frame = pill.frame;
  if (!pill.panel || !gtk_widget_get_mapped(pill.panel)) return frame;
  GdkWindow* gdk = gtk_widget_get_window(pill.panel);
  if (!gdk) return frame;
  GdkRectangle extents{};
  gdk_window_get_frame_extents(gdk, &extents);
  frame.x = extents.x;
  frame.y = extents.y;
  return frame;
}

/// X11 keeps no window out of a capture: only "shown" can be honoured.
const char* capture_result(CaptureMode mode) { return mode == CaptureMode::shown ? "supported" : "failed"; }

}  // namespace

std::shared_ptr<app::Pill> make_panel(app::ShellApp& app) {
  if (!gdk_display_get_default()) {
    main::log({{"event", "page_built"}, {"surface", kLabel}, {"ms", main::ms_since_start()}, {"took_ms", 0}});
    main::log_error("pill", "no display");
    return nullptr;
  }
  const auto areas = screen::work_areas();
  std::optional<Rect> remembered;
  if (auto it = app.frames.find(std::string(kMemoryKey)); it != app.frames.end()) {
    remembered = Rect{it->second.x, it->second.y, it->second.w, it->second.h};
  }
  const auto [x, y] = start_position(app.offscreen, remembered, areas);

  auto pill = std::make_shared<app::Pill>();
  pill->panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(pill->panel);
  gtk_window_set_title(w, "brindlet");
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_stick(w);
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_gravity(w, GDK_GRAVITY_NORTH_WEST);
  // See-through only where a compositor blends it; elsewhere the page paints it all.
  GdkScreen* gdk_screen = gtk_widget_get_screen(pill->panel);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gdk_screen); rgba && gdk_screen_is_composited(gdk_screen)) {
    gtk_widget_set_visual(pill->panel, rgba);
    gtk_widget_set_app_paintable(pill->panel, TRUE);
  }
  set_frame(*pill, Rect{x, y, kWidth, kHeight});

  const auto begun = std::chrono::steady_clock::now();
  auto page = app::build_web_view(app, pill->panel, kLabel, kLabel, kPage);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  main::log({{"event", "page_built"}, {"surface", kLabel}, {"ms", main::ms_since_start()}, {"took_ms", took.count()}});
  if (!page) {
    main::log_error("pill", page.error());
    return nullptr;  // the panel closes with `pill`
  }
  pill->page = std::move(*page);
  gtk_widget_show_all(pill->panel);
  if (app.offscreen) journey::place_offscreen(pill->panel);
  // The edge is where the panel already sits; making it does not move it.
  pill->edge = snap_rect(pill->frame, areas).edge;
  pill->capture_mode = CaptureMode::excluded;
  pill->capture_result = capture_result(pill->capture_mode);
  return pill;
}

void layout(app::ShellApp& app, std::uint32_t width, std::uint32_t height) {
  if (!app.pill) return;
  width = std::clamp(width, kMinWidth, kMaxWidth);
  height = std::clamp(height, kMinHeight, kMaxHeight);
  set_frame(*app.pill, layout_rect(read_frame(*app.pill), app.pill->edge, width, height));
}

void snap(app::ShellApp& app, app::Steps& steps) {
  if (!app.pill) return;
  const Snapped snapped = snap_rect(read_frame(*app.pill), screen::work_areas());
  set_frame(*app.pill, snapped.rect);
  app.pill->edge = snapped.edge;
  steps.send_page_event(app, std::string(kLabel), "indicator.edge", {{"edge", edge_word(snapped.edge)}});
  const Rect& r = snapped.rect;
  app.frames[std::string(kMemoryKey)] = memory::Frame{r.x, r.y, r.w, r.h};
  if (auto saved = memory::save({app.shell_folder / memory::kFileName, app.frames}); !saved) {
    main::log_error("pill", saved.error());
  }
}

void drag(app::ShellApp& app, app::Steps& steps) {
  if (!app.pill) return;
  if (GdkEvent* event = gtk_get_current_event(); event && app.pill->panel) {
    guint button = 0;
    gdouble x = 0, y = 0;
    gdk_event_get_button(event, &button);
    gdk_event_get_root_coords(event, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(app.pill->panel), button ? static_cast<gint>(button) : 1,
                               static_cast<gint>(x), static_cast<gint>(y), gdk_event_get_time(event));
    gdk_event_free(event);
  }
  snap(app, steps);
}

void show(app::ShellApp& app, bool on) {
  if (!app.pill) return;
  if (app.offscreen) {
    main::log({{"event", "indicator_show"}, {"ms", main::ms_since_start()}, {"on", on}});
    return;
  }
  if (!app.pill->panel) return;
  if (on) {
    gtk_widget_show(app.pill->panel);
    // To the front without taking focus from the app the user works in.
    if (GdkWindow* gdk = gtk_widget_get_window(app.pill->panel)) gdk_window_raise(gdk);
  } else {
    gtk_widget_hide(app.pill->panel);
  }
}

std::optional<nlohmann::json> sign_report(const app::ShellApp& app) {
  if (!app.pill) return std::nullopt;
  nlohmann::json report = {{"windows", nlohmann::json::array({window_number(app.pill->panel)})}};
  if (app.pill->capture_mode == CaptureMode::excluded && app.pill->capture_result == "failed") {
    report["kept_out_of_picture"] = "failed";
  }
  return report;
}

std::optional<nlohmann::json> window_capture(app::ShellApp& app, std::string_view label, CaptureMode mode) {
  GtkWidget* window = nullptr;
  if (label == kLabel) {
    if (app.pill) window = app.pill->panel;
  } else if (auto it = app.windows.find(std::string(label)); it != app.windows.end() && it->second) {
    window = it->second->window;
  }
  if (!window) return std::nullopt;
  const std::string result = capture_result(mode);
  if (label == kLabel) {
    app.pill->capture_mode = mode;
    app.pill->capture_result = result;
  }
  return nlohmann::json{{"window", window_number(window)}, {"result", result}};
}

}  // namespace brindlet_shell::pill
