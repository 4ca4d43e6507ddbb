/*
 * Opens, drives and closes the undecorated windows that show a web page. Entries live in
 * app.windows under the label "main" or "squad:" plus an id, and the signal handlers and the
 * page's frame calls find them through frame_window. State changes go through send_frame_event,
 * which tells the page only when the state differs from the one recorded in the entry. Frames are
 * remembered in device pixels as a window closes and reused when a squad window opens. Closing
 * takes the entry out of the map, hides the window and keeps it in app.closing with a deadline
 * while its closing script runs.
 */
#include "brindlet_shell/app/windows.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "brindlet_shell/app/main_window.hpp"
#include "brindlet_shell/app/scripts.hpp"
#include "brindlet_shell/app/web_view.hpp"
#include "brindlet_shell/journey.hpp"
#include "brindlet_shell/main.hpp"

namespace brindlet_shell::app {

namespace {

constexpr const char* kAppKey = "brindlet-shell-app";
// Added to the current time when a window closes, to give the deadline in its Closing entry.
constexpr auto kClosingWait = std::chrono::seconds(1);

ShellApp* app_of(GtkWidget* widget) { return static_cast<ShellApp*>(g_object_get_data(G_OBJECT(widget), kAppKey)); }

// Returning TRUE keeps GTK from destroying the widget itself, since close_window still needs it
// for the closing script. The label is copied because close_window takes the entry that holds it
// out of the map.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (ShellApp* app = app_of(widget)) close_window(*app, std::string(window->label));
  return TRUE;
}

// FALSE lets GTK's own handling of the state change go on.
gboolean on_state(GtkWidget* widget, GdkEventWindowState*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (ShellApp* app = app_of(widget)) send_frame_event(*app, window->label);
  return FALSE;
}

void on_active(GObject* object, GParamSpec*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (ShellApp* app = app_of(GTK_WIDGET(object))) send_frame_event(*app, window->label);
}

/// What the closing script's completion posts: the closing number.
struct ClosingNote {
  // Empty when the app had no event loop proxy; the script's end is then not posted.
  std::optional<EventProxy> proxy;
  std::uint64_t id = 0;
};

// Takes ownership of the note, so it is freed on every path. Value and error are both dropped: a
// script that failed posts ClosingDone just like one that ran.
void closing_ran(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ClosingNote> note(static_cast<ClosingNote*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  if (note->proxy) (void)note->proxy->post(ClosingDone{note->id});
}

// Saturates instead of wrapping: an x of 1500000000 at scale 2 is 3000000000 and becomes
// 2147483647.
std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// 4294967295 is exact in a double, so the cast stays in range. A negative size becomes 0, and 800
// points at scale 2 give 1600.
std::uint32_t scaled_size(int points, int scale) {
  const double pixels = std::round(static_cast<double>(points) * scale);  // halves away from zero
  return static_cast<std::uint32_t>(std::clamp(pixels, 0.0, 4294967295.0));
}

void toggle_maximize(GtkWindow* window, const FrameState& state) {
  if (state.maximized) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

// A widget that is not realized yet has no GdkWindow and counts as not iconified.
bool iconified(GtkWidget* widget) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

/// A window drag from the event being handled, when there is one.
void begin_drag(GtkWindow* window) {
  // GTK hands out a copy of the event, which is why it is freed below.
  GdkEvent* event = gtk_get_current_event();
  if (!event) return;
  guint button = 1;
  (void)gdk_event_get_button(event, &button);
  gdouble x = 0, y = 0;
  (void)gdk_event_get_root_coords(event, &x, &y);
  gtk_window_begin_move_drag(window, static_cast<gint>(button), static_cast<gint>(x), static_cast<gint>(y),
                             gdk_event_get_time(event));
  gdk_event_free(event);
}

/// What the desktop's setting asks of a double click on a title bar.
void double_click(GtkWindow* window, const FrameState& state) {
  // Stays null when there are no settings. The word is then empty and, like any word other than
  // "none" and "minimize", toggles maximize.
  gchar* action = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-titlebar-double-click", &action, nullptr);
  const std::string word = action ? action : "";
  g_free(action);
  if (word == "none") return;
  if (word == "minimize") {
    if (!iconified(GTK_WIDGET(window))) gtk_window_iconify(window);
    return;
  }
  toggle_maximize(window, state);
}

bool number_in_range(const nlohmann::json& v, bool above_zero) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  // NaN would slip through both comparisons, so finiteness is tested first. 0 and 4096 themselves
  // are in range.
  if (!std::isfinite(d) || d < 0 || d > 4096) return false;
  return !above_zero || d > 0;
}

}  // namespace

// The id becomes part of the window's label and of the page's query string, where these characters
// need no escaping. One to 64 characters pass.
bool squad_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool is_frame_label(std::string_view label) { return label == "main" || label.starts_with("squad:"); }

// Squad windows share one remembered frame, so the last one remembered decides where the next
// opens.
std::string frame_key(std::string_view label) { return label == "main" ? "main" : "squad"; }

// The pointer is borrowed from the map's entry, so it must not be kept past that entry's removal.
// A label of another kind, an unknown label, an empty entry and an entry without a widget all give
// null.
Window* frame_window(ShellApp& app, std::string_view label) {
  if (!is_frame_label(label)) return nullptr;
  auto it = app.windows.find(std::string(label));
  if (it == app.windows.end() || !it->second || !it->second->window) return nullptr;
  return it->second.get();
}

// Without a widget this is the default state; before the widget is realized only the focus is
// read.
FrameState frame_state(const Window& window) {
  FrameState state;
  if (!window.window) return state;
  if (GdkWindow* gdk = gtk_widget_get_window(window.window)) {
    const GdkWindowState bits = gdk_window_get_state(gdk);
    state.maximized = (bits & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    state.fullscreen = (bits & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  state.focused = gtk_window_is_active(GTK_WINDOW(window.window));
  return state;
}

nlohmann::json frame_state_value(const FrameState& state) {
  return {{"maximized", state.maximized}, {"fullscreen", state.fullscreen}, {"focused", state.focused}};
}

// Signals also arrive for changes that are not part of the frame state, such as iconifying.
// Comparing with the recorded value drops those and repeats.
void send_frame_event(ShellApp& app, std::string_view label) {
  Window* window = frame_window(app, label);
  if (!window) return;
  auto value = frame_state_value(frame_state(*window));
  if (value == window->frame_state) return;
  window->frame_state = value;
  send_event(app, label, "frame", value);
}

// The controls are optional: arguments that are not an object pass, and so does a missing or null
// maximize. A given maximize needs all four numbers from 0 to 4096, with width and height above 0.
// Right 0, top 0, width 46, height 32 passes; the same with width 0 does not.
bool controls_ok(const nlohmann::json& args) {
  if (!args.is_object()) return true;
  auto maximize = args.find("maximize");
  if (maximize == args.end() || maximize->is_null()) return true;
  if (!maximize->is_object()) return false;
  for (const char* key : {"right", "top", "width", "height"}) {
    auto v = maximize->find(key);
    const bool size = std::string_view(key) == "width" || std::string_view(key) == "height";
    if (v == maximize->end() || !number_in_range(*v, size)) return false;
  }
  return true;
}

std::expected<nlohmann::json, std::string> frame_call(ShellApp& app, std::string_view label, std::string_view name,
                                                      const nlohmann::json& args) {
  Window* window = frame_window(app, label);
  if (!window) return std::unexpected(std::string("no_frame"));
  auto* gtk = GTK_WINDOW(window->window);
  // Read once before acting, so the toggles choose their direction from the state the window has
  // now.
  const FrameState state = frame_state(*window);
  nlohmann::json answer = nullptr;
  if (name == "frame.state") {
    answer = frame_state_value(state);
    // Recorded as if sent, because the answer already carries it; otherwise send_frame_event below
    // could send the same value again as an event.
    window->frame_state = answer;
  } else if (name == "frame.minimize") {
    if (!iconified(window->window)) gtk_window_iconify(gtk);
  } else if (name == "frame.maximize") {
    toggle_maximize(gtk, state);
  } else if (name == "frame.fullscreen") {
    if (state.fullscreen) {
      gtk_window_unfullscreen(gtk);
    } else {
      gtk_window_fullscreen(gtk);
    }
  } else if (name == "frame.double_click") {
    double_click(gtk, state);
  } else if (name == "frame.drag") {
    begin_drag(gtk);
  } else if (name == "frame.menu") {
    // Accepted: this desktop has no window menu for pages to open.
  } else if (name == "frame.controls") {
    // The controls' place changes nothing on this desktop; only its form is checked.
    if (!controls_ok(args)) return std::unexpected(std::string("bad_args"));
  } else {
    return std::unexpected(std::string("unknown_call"));
  }
  // The window system may apply a request later. This then finds no change, and the signal
  // handlers report it when it comes.
  send_frame_event(app, label);
  return answer;
}

// Rectangles in device pixels, the unit remember_frame saves: GDK's 1920 by 1080 at scale 2
// becomes 3840 by 2160. Without a display the list is empty.
std::vector<memory::Rect> display_rects() {
  std::vector<memory::Rect> rects;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return rects;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle r{};
    gdk_monitor_get_geometry(monitor, &r);
    const std::int64_t scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    rects.push_back({r.x * scale, r.y * scale, r.width * scale, r.height * scale});
  }
  return rects;
}

void place_remembered(ShellApp& app, GtkWidget* window, const std::string& key) {
  if (app.offscreen) return;  // a journey's windows stay off the displays
  auto it = app.frames.find(key);
  // Without a saved frame, or with one that fails the test against the current displays, nothing
  // is moved or resized and the caller's default size stands.
  if (it == app.frames.end() || !memory::on_a_display(it->second, display_rects())) return;
  const int scale = std::max(1, gtk_widget_get_scale_factor(window));
  const auto& f = it->second;
  // GTK takes logical units, so the saved device pixels are divided by the scale: a width of 3840
  // at scale 2 asks for 1920. The cap is there because the saved size is unsigned while gint is
  // signed.
  gtk_window_move(GTK_WINDOW(window), f.x / scale, f.y / scale);
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(std::min<std::uint32_t>(f.w / scale, G_MAXINT)),
                              static_cast<gint>(std::min<std::uint32_t>(f.h / scale, G_MAXINT)));
}

void make_frame_window(ShellApp& app, Window& window) {
  GtkWidget* widget = window.window;
  gtk_window_set_decorated(GTK_WINDOW(widget), FALSE);
  // Set before the handlers are connected, because they do nothing without it.
  g_object_set_data(G_OBJECT(widget), kAppKey, &app);
  // The handlers carry the entry; it disconnects them before it destroys the window.
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), &window);
  g_signal_connect(widget, "window-state-event", G_CALLBACK(on_state), &window);
  g_signal_connect(widget, "notify::is-active", G_CALLBACK(on_active), &window);
}

bool open_squad_window(ShellApp& app, const std::string& id) {
  if (!squad_id_ok(id)) return false;
  const std::string label = "squad:" + id;
  // An id that is already open counts as success. A hidden or iconified window is left as it is,
  // and a no_focus run raises nothing.
  if (Window* open = frame_window(app, label)) {
    if (!app.no_focus && gtk_widget_get_visible(open->window) && !iconified(open->window)) {
      gtk_window_present(GTK_WINDOW(open->window));
    }
    return true;
  }
  if (!gdk_display_get_default()) return false;
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!widget) return false;
  auto window = std::make_shared<Window>();
  window->label = label;
  window->window = widget;
  GtkWindow* w = GTK_WINDOW(widget);
  gtk_window_set_title(w, kMainTitle);
  gtk_window_set_default_size(w, kSquadWidth, kSquadHeight);
  GdkGeometry hints{};
  hints.min_width = kSquadMinWidth;
  hints.min_height = kSquadMinHeight;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(w, TRUE);
  if (app.no_focus) gtk_window_set_focus_on_map(w, FALSE);
  if (app.offscreen) {
    journey::place_offscreen(widget);
  } else {
    place_remembered(app, widget, "squad");
  }

  const auto begun = std::chrono::steady_clock::now();
  auto page = build_web_view(app, widget, label, "squad", "next/index.html?squad=" + id);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  // Logged before the result is looked at, so a failed build leaves its timing too.
  main::log({{"event", "page_built"}, {"surface", label}, {"ms", main::ms_since_start()}, {"took_ms", took.count()}});
  if (!page) {
    main::log_error(label, page.error());
    return false;  // the window goes with `window`
  }
  window->page = std::move(*page);
  // Decorations go off and the handlers go on before the window is first shown.
  make_frame_window(app, *window);
  gtk_widget_show_all(widget);
  if (app.offscreen) {
    // Placed a second time because a window manager may choose its own position when a window is
    // mapped.
    journey::place_offscreen(widget);
  } else if (!app.no_focus) {
    gtk_window_present(w);
  }
  // The entry joins the map last. Signals raised while the window is being shown therefore find
  // nothing in frame_window and send nothing to the page, and a failed build leaves no entry to
  // remove.
  app.windows[label] = std::move(window);
  update_activation_policy(app);
  return true;
}

// The position comes from the outer frame and the size from the page's own area, both multiplied
// by the scale. An unrealized window has no GdkWindow, so x and y keep the defaults of
// memory::Frame.
void remember_frame(ShellApp& app, const std::string& label) {
  Window* window = frame_window(app, label);
  if (!window) return;
  GtkWidget* widget = window->window;
  const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
  memory::Frame frame;
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
    GdkRectangle outer{};
    gdk_window_get_frame_extents(gdk, &outer);
    frame.x = clamp32(static_cast<std::int64_t>(outer.x) * scale);
    frame.y = clamp32(static_cast<std::int64_t>(outer.y) * scale);
  }
  GtkWidget* content = window->page.view ? GTK_WIDGET(window->page.view) : widget;
  frame.w = scaled_size(gtk_widget_get_allocated_width(content), scale);
  frame.h = scaled_size(gtk_widget_get_allocated_height(content), scale);
  // The map is updated before the save, so this run can reuse the frame even when writing it
  // fails.
  app.frames[frame_key(label)] = frame;
  (void)memory::save({app.shell_folder / memory::kFileName, app.frames});
}

void close_window(ShellApp& app, const std::string& label) {
  auto it = app.windows.find(label);
  if (it != app.windows.end() && it->second) {
    // Comes first: it looks the entry up by label and measures the widget, so the entry must still
    // be in the map and the window not yet hidden.
    remember_frame(app, label);
    // This local keeps the window alive while its slot is erased. With the slot gone, the same
    // label can be opened anew while the old window is still closing.
    std::shared_ptr<Window> window = std::move(it->second);
    app.windows.erase(it);
    if (window->window) gtk_widget_hide(window->window);
    const std::uint64_t id = app.next_closing_id++;
    // A window without a page gets no script, so no ClosingDone is posted for its id and only the
    // deadline is left.
    if (window->page.view) {
      const std::string script = event_script("closing", nullptr);
      // Only starts the script. closing_ran is called later from the main loop, when the Closing
      // entry with the same id is already listed.
      webkit_web_view_evaluate_javascript(window->page.view, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, closing_ran,
                                          new ClosingNote{app.loop_proxy, id});
    }
    app.closing.push_back(Closing{std::move(window), Clock::now() + kClosingWait, id});
  } else if (it != app.windows.end()) {
    // An empty slot has nothing to remember or to close and is just removed.
    app.windows.erase(it);
  }
  update_activation_policy(app);
}

}  // namespace brindlet_shell::app
