/*
 * Carries out the requests that arrive through the journey connection and hands each reply a JSON
 * object. handle_op picks the action by name; some answer at once, while eval, size and snapshot
 * pass the reply on to a GLib or WebKit callback that answers later. Such a callback owns its heap
 * data and frees it when done. A reply destroyed without being called closes the connection's
 * slot, which the client sees as "timeout".
 */
#include "brindlet_shell/journey_ops.hpp"

#include <cairo.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <memory>

#include "brindlet_shell/app/main_window.hpp"
#include "brindlet_shell/app/scripts.hpp"
#include "brindlet_shell/app/web_view.hpp"
#include "brindlet_shell/host.hpp"
#include "brindlet_shell/journey.hpp"
#include "brindlet_shell/main.hpp"
#include "brindlet_shell/tray.hpp"

namespace brindlet_shell::journey {

namespace {

using Reply = std::function<void(std::string)>;

void answer(const Reply& reply, const nlohmann::json& value) {
  if (reply) reply(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Also the answer when a window goes away during a resize, or when a snapshot request has no
// "path" string.
const nlohmann::json kNoSurface = {{"error", "no_surface"}, {"ok", false}};

// A missing or non-string "surface" means the main window.
std::string surface_of(const nlohmann::json& request) {
  if (auto s = request.find("surface"); s != request.end() && s->is_string()) return s->get<std::string>();
  return "main";
}

/// The surface's page: a shell window, or the pill's page for "indicator".
app::WebPage* page_for(app::ShellApp& app, const std::string& surface) { return app::page_of(app, surface); }

void eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the Reply that eval allocated, so it is freed on both ways out.
  std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    answer(*reply, {{"error", error && error->message ? error->message : "eval"}, {"ok", false}});
    if (error) g_error_free(error);
    return;
  }
  std::string text;
  // A string result is taken as JSON text already; any other value is turned into JSON first. So
  // the string {"ok":true} and an object with the same content give the same answer.
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  } else {
    char* s = jsc_value_to_json(value, 0);
    // A value with no JSON form, such as undefined, may give no text; "null" stands in for it and
    // leads to the "unreadable" answer below.
    text = s ? s : "null";
    g_free(s);
  }
  g_object_unref(value);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    // Only an object can be passed on, since the connection adds "id" to it. A result of 5 becomes
    // "unreadable" with "5" in "raw".
    answer(*reply, parsed);
  } else {
    answer(*reply, {{"error", "unreadable"}, {"ok", false}, {"raw", text}});
  }
}

void eval(app::ShellApp& app, const nlohmann::json& request, Reply reply) {
  app::WebPage* page = page_for(app, surface_of(request));
  if (!page || !page->view) return answer(reply, kNoSurface);
  // Without a "js" string the script is a harmless null expression, so the request still runs and
  // gets an answer.
  std::string js = "null";
  if (auto j = request.find("js"); j != request.end() && j->is_string()) js = j->get<std::string>();
  const std::string script = app::eval_wrapper(js);
  if (!page->state || !page->state->loaded) {
    // Runs once the page is ready; the harness hears "timeout" now.
    if (page->state) page->state->waiting.push_back(script);
    return;
  }
  // The Reply is moved to the heap because this function returns before the script finishes;
  // eval_done takes ownership.
  webkit_web_view_evaluate_javascript(page->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, eval_done, new Reply(std::move(reply)));
}

double number_or(const nlohmann::json& request, const char* key, double fallback) {
  if (auto v = request.find(key); v != request.end() && v->is_number()) return v->get<double>();
  return fallback;
}

/// Answers a resize once the window has taken the new size, or after a short
/// while with the size it has then.
struct Resize {
  // Registered as a weak pointer, so GObject sets it to null when the window is destroyed. The
  // struct must therefore stay at one address, which is why it lives on the heap.
  GtkWidget* window;  ///< cleared if the window goes meanwhile
  int want_w, want_h;
  int ticks = 0;
  Reply reply;
};

// Runs every 20 ms until it answers, then frees the Resize and removes its own timer.
gboolean resize_tick(gpointer data) {
  auto* r = static_cast<Resize*>(data);
  if (!r->window) {
    answer(r->reply, kNoSurface);
    delete r;
    return G_SOURCE_REMOVE;
  }
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(r->window), &w, &h);
  // The tick count rises only while the size differs. The 50th miss ends the wait, after about one
  // second, and the answer then holds the actual size, not the wanted one.
  if ((w == r->want_w && h == r->want_h) || ++r->ticks >= 50) {
    answer(r->reply, {{"ok", true}, {"value", {{"h", h}, {"w", w}}}});
    // Must come before the delete, or GObject would later write null into freed memory. The branch
    // above needs no removal, as the pointer was already cleared.
    g_object_remove_weak_pointer(G_OBJECT(r->window), reinterpret_cast<gpointer*>(&r->window));
    delete r;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// Looks the surface up among the shell windows directly, not through page_for, since it needs the
// GTK window. Missing "w" or "h" fall back to the main window's default size, whatever the
// surface.
void size(app::ShellApp& app, const nlohmann::json& request, Reply reply) {
  auto it = app.windows.find(surface_of(request));
  if (it == app.windows.end() || !it->second || !it->second->window) return answer(reply, kNoSurface);
  const double w = number_or(request, "w", app::kMainWidth);
  const double h = number_or(request, "h", app::kMainHeight);
  // Rounds to whole pixels within 1 to 100000: 640.6 gives 641, -5 gives 1 and 250000 gives
  // 100000. Infinite or NaN values give 1, as lround has no defined result for them.
  const auto clamp = [](double v) { return std::isfinite(v) ? static_cast<int>(std::lround(std::clamp(v, 1.0, 100000.0))) : 1; };
  auto* window = GTK_WINDOW(it->second->window);
  // The window's minimum size bounds what it takes.
  int min_w = 1, min_h = 1;
  if (it->first == "main") {
    min_w = app::kMainMinWidth;
    min_h = app::kMainMinHeight;
  }
  // Raising the wanted size to the minimum lets resize_tick see a match; waiting for a size below
  // it would run through all 50 ticks.
  const int want_w = std::max(clamp(w), min_w), want_h = std::max(clamp(h), min_h);
  gtk_window_resize(window, want_w, want_h);
  auto* r = new Resize{GTK_WIDGET(window), want_w, want_h, 0, std::move(reply)};
  g_object_add_weak_pointer(G_OBJECT(r->window), reinterpret_cast<gpointer*>(&r->window));
  g_timeout_add(20, resize_tick, r);
}

struct Snapshot {
  std::string path;
  Reply reply;
};

// Writes the picture as PNG and frees the surface. Failure to take it and failure to write it both
// give "ok" false, with no reason named.
void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Snapshot> shot(static_cast<Snapshot*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) g_error_free(error);
  bool written = false;
  if (surface) {
    written = cairo_surface_write_to_png(surface, shot->path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
  }
  answer(shot->reply, {{"ok", written}});
}

void snapshot(app::ShellApp& app, const nlohmann::json& request, Reply reply) {
  app::WebPage* page = page_for(app, surface_of(request));
  auto path = request.find("path");
  if (!page || !page->view || path == request.end() || !path->is_string()) return answer(reply, kNoSurface);
  // VISIBLE limits the picture to the part of the page in view, not the whole document. The new
  // Snapshot belongs to snapshot_done.
  webkit_web_view_get_snapshot(page->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               snapshot_done, new Snapshot{path->get<std::string>(), std::move(reply)});
}

}  // namespace

// Only reads the app and builds a value; "door" and "pill" tell whether those objects exist, not
// what condition they are in.
nlohmann::json state_value(const app::ShellApp& app) {
  nlohmann::json surfaces = nlohmann::json::array();
  for (const auto& [label, window] : app.windows) surfaces.push_back(label);
  nlohmann::json alive = nlohmann::json::array();
  for (const auto& label : app.alive) alive.push_back(label);
  return {{"alive", alive},
          {"door", app.door != nullptr},
          {"host", host::word(app.host_state)},
          {"ms", main::ms_since_start()},
          {"pid", ::getpid()},
          {"pill", app.pill != nullptr},
          {"surfaces", surfaces}};
}

// Takes the reply out of op, so op cannot be answered again afterwards. The branch order matters:
// names other than "eval", "show" and "size" are offered to the tray first, and only those it
// declines reach "state", "snapshot", "quit" or the unknown-op answer.
void handle_op(app::ShellApp& app, app::Steps& steps, app::JourneyOp& op) {
  Reply reply = std::move(op.reply);
  nlohmann::json request = nlohmann::json::parse(op.request, nullptr, false);
  // A body that is no object becomes an empty one, so the lookups by key below are valid and find
  // nothing.
  if (!request.is_object()) request = nlohmann::json::object();
  if (op.op == "eval") {
    eval(app, request, std::move(reply));
  } else if (op.op == "show") {
    std::optional<std::string> place;
    if (auto p = request.find("place"); p != request.end() && p->is_string()) place = p->get<std::string>();
    steps.show_main(app, place);
    answer(reply, {{"ok", true}});
  } else if (op.op == "size") {
    size(app, request, std::move(reply));
  } else if (auto tray_answer = tray::journey_op(app, steps, op.op, request)) {
    // "tray" and "tray_item" belong to the tray.
    answer(reply, *tray_answer);
  } else if (op.op == "state") {
    answer(reply, {{"ok", true}, {"value", state_value(app)}});
  } else if (op.op == "snapshot") {
    snapshot(app, request, std::move(reply));
  } else if (op.op == "quit") {
    // Must precede wait_for_answers: sending is what raises the count that the wait watches. The
    // wait blocks this thread for at most two seconds, while the connection thread writes the
    // line.
    answer(reply, {{"ok", true}});
    reply = nullptr;
    main::log({{"event", "quit_asked"}, {"by", "journey"}});
    // The harness hears the answer before the process ends.
    wait_for_answers(std::chrono::seconds(2));
    steps.remember_main_frame(app);
    app.exit_status = 0;
  } else {
    answer(reply, {{"error", "unknown op " + op.op}, {"ok", false}});
  }
}

}  // namespace brindlet_shell::journey
