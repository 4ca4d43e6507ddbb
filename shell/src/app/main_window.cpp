/*
 * Shows the main window, building it the first time and bringing the existing one forward after
 * that. show_main sizes and places a new GTK window, builds the web view in it, and enters it in
 * app.windows only once the page exists, so a failed build leaves no entry behind. A place to open
 * is sent last, as an event, when the window is registered. The offscreen and no_focus flags
 * decide whether the window may move to the front or take the focus.
 */
#include "brindlet_shell/app/main_window.hpp"

#include <gtk/gtk.h>

#include <chrono>

#include "brindlet_shell/app/web_view.hpp"
#include "brindlet_shell/app/windows.hpp"
#include "brindlet_shell/journey.hpp"
#include "brindlet_shell/main.hpp"

namespace brindlet_shell::app {

namespace {

void bring_forward(ShellApp& app, GtkWidget* window) {
  if (app.offscreen) return;
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_deiconify(w);
  gtk_widget_show(window);
  // With no_focus the window is only raised in the stacking order, since gtk_window_present would
  // also ask for the keyboard focus. The GdkWindow is null until the widget is realized.
  if (app.no_focus) {
    if (GdkWindow* gdk = gtk_widget_get_window(window)) gdk_window_raise(gdk);
  } else {
    gtk_window_present(w);
  }
}

}  // namespace

void show_main(ShellApp& app, const std::optional<std::string>& place) {
  if (auto it = app.windows.find("main"); it != app.windows.end() && it->second && it->second->window) {
    bring_forward(app, it->second->window);
  } else {
    // Without a display no window can be made: nothing is shown, no place delivered.
    if (!gdk_display_get_default()) return;
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!widget) return;
    auto window = std::make_shared<Window>();
    window->label = "main";
    window->window = widget;
    GtkWindow* w = GTK_WINDOW(widget);
    gtk_window_set_title(w, kMainTitle);
    gtk_window_set_default_size(w, kMainWidth, kMainHeight);
    GdkGeometry hints{};
    hints.min_width = kMainMinWidth;
    hints.min_height = kMainMinHeight;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (app.no_focus) gtk_window_set_focus_on_map(w, FALSE);
    if (app.offscreen) {
      journey::place_offscreen(widget);
    } else {
      place_remembered(app, widget, "main");
    }

    const auto begun = std::chrono::steady_clock::now();
    auto page = build_web_view(app, widget, "main", "main", "next/index.html");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    // Logged before the result is tested, so a failed build is timed too; took_ms covers the build
    // alone.
    main::log({{"event", "page_built"}, {"surface", "main"}, {"ms", main::ms_since_start()}, {"took_ms", took.count()}});
    if (!page) {
      main::log_error("main", page.error());
      return;  // the window closes with `window`
    }
    window->page = std::move(*page);
    make_frame_window(app, *window);
    if (app.offscreen) {
      gtk_widget_show_all(widget);
      // Placed again after showing, because a window manager may choose its own position when a
      // window is mapped.
      journey::place_offscreen(widget);
    } else {
      gtk_widget_show_all(widget);
      if (!app.no_focus) gtk_window_present(w);
    }
    app.windows["main"] = std::move(window);
  }
  update_activation_policy(app);
  if (place && app.windows.contains("main")) send_event(app, "main", "place", {{"place", *place}});
}

// One main or squad window is enough for regular: a map with just "indicator" gives accessory, and
// adding "squad:7" gives regular.
ActivationPolicy activation_policy(const ShellApp& app) {
  if (app.offscreen) return ActivationPolicy::accessory;
  for (const auto& [label, window] : app.windows) {
    if (label == "main" || label.starts_with("squad:")) return ActivationPolicy::regular;
  }
  return ActivationPolicy::accessory;
}

void update_activation_policy(ShellApp& app) { (void)activation_policy(app); }

}  // namespace brindlet_shell::app
