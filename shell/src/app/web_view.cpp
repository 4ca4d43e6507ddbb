/*
 * Builds the WebKit views that show the interface and carries messages both ways. A page posts
 * text to the `ipc` handler; on_message checks its key through post_page_message and queues a
 * UiCall for the loop. In the other direction, replies and events become scripts that run_in_page
 * evaluates, or holds in the shared PageState until the load has finished. The views share one web
 * context, which serves interface files over the shell's own scheme. Navigation elsewhere is
 * handed to open_outside.
 */
#include "brindlet_shell/app/web_view.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdio>
#include <random>

#include "brindlet_shell/app/scripts.hpp"
#include "brindlet_shell/app/ui_files.hpp"
#include "brindlet_shell/journey.hpp"
#include "brindlet_shell/pill.hpp"

namespace brindlet_shell::app {

namespace fs = std::filesystem;

namespace {

/// What a web view's handlers need: the surface, the key of its top frame's
/// `ipc`, the loop to post to and the application object (which outlives
/// every web view: its windows are its members).
struct ViewLink {
  std::string label;
  std::string key;
  // Without a proxy there is nowhere to post, and on_message drops what the page sends.
  std::optional<EventProxy> proxy;
  ShellApp* app = nullptr;
  // Not a reference: the view owns this link, so holding one would keep both alive for good.
  WebKitWebView* view = nullptr;
  // Shared with the WebPage copies, so the load handler and run_in_page see the same flag and
  // waiting list.
  std::shared_ptr<PageState> state;
};

void delete_link(gpointer data) { delete static_cast<ViewLink*>(data); }

/// A fresh key for one web view's `ipc`: 128 bits from the system's source.
std::string fresh_key() {
  // Four 32-bit values, each padded to eight digits, make 32 characters; `hex` has one more place
  // for the closing zero.
  std::random_device source;
  std::string key;
  char hex[9];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(source()));
    key += hex;
  }
  return key;
}

/// The scheme's handler, bound to a copy of the interface folder.
void serve_ui_file(WebKitURISchemeRequest* request, gpointer data) {
  const auto& folder = *static_cast<const fs::path*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A missing URI is answered like an empty path, which means the start page.
  UiAnswer answer = ui_answer(folder, uri ? uri : "");
  const auto size = static_cast<gssize>(answer.body.size());
  // Copies the body: WebKit reads the stream later, when `answer` is gone.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  // Covers the three statuses ui_answer can give.
  const char* reason = answer.status == 200 ? "OK" : answer.status == 403 ? "Forbidden" : "Not Found";
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), reason);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Keeps the files out of WebKit's cache, so a page load sees what is in the folder now.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void delete_folder(gpointer data) { delete static_cast<fs::path*>(data); }

// Made on the first call and reused afterwards, so the scheme is registered once for the context.
// The pointer returned is borrowed; app.web_context holds the reference.
WebKitWebContext* shared_context(ShellApp& app) {
  if (app.web_context) return static_cast<WebKitWebContext*>(app.web_context.get());
  const fs::path data = app.shell_folder / "webview";
  std::error_code ignored;
  // mkdir makes only the last folder, so the one above it must exist first. The mode 0700 applies
  // when "webview" is created here.
  fs::create_directories(app.shell_folder, ignored);
  (void)::mkdir(data.c_str(), 0700);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", data.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string scheme(kUiScheme);
  // Pages fetch their own files: the scheme is a secure origin that answers fetches.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The handler gets its own copy of the folder path, freed by delete_folder; a later change to
  // app.ui_folder does not reach it.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_ui_file, new fs::path(app.ui_folder),
                                         delete_folder);
  app.web_context = std::shared_ptr<void>(context, [](void* c) { g_object_unref(c); });
  return context;
}

constexpr const char* kLinkKey = "brindlet-view-link";

/// The message handler: connected with the view as its data, so that it ends
/// with the view whatever keeps the content manager.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  // Looked up on the view at each message, since the signal carries the view and not the link.
  const auto* link = static_cast<const ViewLink*>(g_object_get_data(G_OBJECT(view), kLinkKey));
  JSCValue* value = result ? webkit_javascript_result_get_js_value(result) : nullptr;
  // Only strings are taken; a page that posts an object or a number is ignored.
  if (!link || !link->proxy || !value || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  const std::string posted = text ? text : "";
  g_free(text);
  // The address is read as the message arrives, so the call carries the page it came from even if
  // the view moves on before the loop handles it.
  const char* uri = webkit_web_view_get_uri(link->view);
  (void)post_page_message(*link->proxy, link->label, link->key, posted, uri ? uri : "");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* link = static_cast<ViewLink*>(data);
  // Other decisions, such as those on responses, are left to WebKit's default by returning FALSE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string url = uri ? uri : "";
  // Only a plain navigation can stay in the view. A new-window request is refused even for the
  // interface's own address.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && allow_navigation(url)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    refuse_new_window(*link->app, url);
  } else {
    (void)open_outside(*link->app, url);
  }
  // Ignoring the decision stops the load here; TRUE tells WebKit that it has been dealt with.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* link = static_cast<ViewLink*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    // A reload starts a new document, so scripts must wait again until that one has finished.
    link->state->loaded = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // Must come before the loop below: with the flag still false, run_in_page would put each
    // script back on the waiting list instead of running it.
    link->state->loaded = true;
    auto waiting = std::move(link->state->waiting);
    link->state->waiting.clear();
    // Runs in the order the scripts were handed in, so a page gets its events and replies in
    // sequence.
    for (const auto& script : waiting) run_in_page(WebPage{view, link->state}, script);
  }
}

// The finish call is needed to collect the result, which nobody uses. A script's error is freed
// without a log entry.
void script_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
}

}  // namespace

// Destroying the window also destroys the web view inside it; the view's link is freed when the
// view's last reference goes.
Window::~Window() {
  if (!window) return;
  // Handlers that carry this entry must not outlive it.
  g_signal_handlers_disconnect_matched(window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  gtk_widget_destroy(window);
}

// An empty key is refused outright, because every text starts with an empty string. With key "k1",
// the text "k1{}" gives "{}" and "k2{}" gives nothing.
std::optional<std::string_view> body_after_key(std::string_view posted, std::string_view key) {
  if (key.empty() || !posted.starts_with(key)) return std::nullopt;
  posted.remove_prefix(key.size());
  return posted;
}

// Until the link is attached to the view, each failure path must delete it by hand; from then on
// the view frees it. The page returned borrows the view, which belongs to the window.
std::expected<WebPage, std::string> build_web_view(ShellApp& app, GtkWidget* window, std::string_view label,
                                                   std::string_view kind, std::string_view page_path) {
  if (!window) return std::unexpected(std::string("no window"));
  const std::string url = page_url(page_path);
  WebKitWebContext* context = shared_context(app);

  auto* link = new ViewLink{std::string(label), fresh_key(), app.loop_proxy, &app, nullptr,
                            std::make_shared<PageState>()};
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler(content, "ipc")) {
    g_object_unref(content);
    delete link;
    return std::unexpected(std::string("the message handler could not be registered"));
  }
  // The key reaches the page inside this script. It is injected into the top frame alone, so
  // embedded frames are not given the key, and at document start, before the page's own scripts
  // run.
  const std::string script = page_script(kind, link->key, journey::current().has_value());
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                         nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  // Both objects are handed over at construction, as WebKit does not let them be replaced later.
  // The view takes its own reference on the content manager, which is why ours can be dropped
  // below.
  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
  if (!widget) {
    g_object_unref(content);
    delete link;
    return std::unexpected(std::string("the web view could not be made"));
  }
  auto* view = WEBKIT_WEB_VIEW(widget);
  link->view = view;
  WebPage page{view, link->state};
  // The link lives as long as the view; the view's own handlers go before it.
  g_object_set_data_full(G_OBJECT(view), kLinkKey, link, delete_link);
  g_signal_connect_object(content, "script-message-received::ipc", G_CALLBACK(on_message), view, GConnectFlags(0));
  g_object_unref(content);
  // The raw link is valid as handler data because the view that emits the signal also owns it.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), link);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), link);

  // The container takes over the new widget's floating reference, so there is nothing to release
  // here.
  gtk_container_add(GTK_CONTAINER(window), widget);
  gtk_widget_show(widget);
  if (!app.no_focus) gtk_widget_grab_focus(widget);
  // Loading comes last, once the handlers are connected; otherwise the start of the load or an
  // early message could go unheard.
  webkit_web_view_load_uri(view, url.c_str());
  return page;
}

// The pointer leads into an entry of `app` and lasts only as long as that entry, so look it up for
// each use instead of keeping it. A label whose window is empty counts as absent.
WebPage* page_of(ShellApp& app, std::string_view label) {
  // The indicator's page belongs to the pill, which provides it once it exists.
  if (label == pill::kLabel) return app.pill ? &app.pill->page : nullptr;
  if (auto it = app.windows.find(std::string(label)); it != app.windows.end() && it->second) {
    return &it->second->page;
  }
  return nullptr;
}

void run_in_page(const WebPage& page, const std::string& script) {
  if (!page.view) return;
  // A page still loading has no bridge yet: the script waits for the load to finish.
  if (page.state && !page.state->loaded) {
    page.state->waiting.push_back(script);
    return;
  }
  // Evaluation is asynchronous: this returns before the script has run, and script_done receives
  // the outcome. The explicit length spares WebKit from looking for a closing zero.
  webkit_web_view_evaluate_javascript(page.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, script_done, nullptr);
}

// With no page under the label the script is dropped silently, so a reply to a window that has
// since closed is harmless.
void run_in_surface(ShellApp& app, std::string_view label, const std::string& script) {
  if (WebPage* page = page_of(app, label)) run_in_page(*page, script);
}

void reply_ok(ShellApp& app, std::string_view label, std::uint64_t id, const nlohmann::json& value) {
  run_in_surface(app, label, ok_reply_script(id, value));
}

void reply_error(ShellApp& app, std::string_view label, std::uint64_t id, std::string_view word) {
  run_in_surface(app, label, error_reply_script(id, word));
}

void send_event(ShellApp& app, std::string_view label, std::string_view name, const nlohmann::json& data) {
  run_in_surface(app, label, event_script(name, data));
}

// The refusal itself happens in on_decide_policy, which ignores the request; what is left here is
// to offer the address outside.
void refuse_new_window(ShellApp& app, std::string_view url) { (void)open_outside(app, url); }

// False means either a wrong key or a loop that has ended. The time is taken at posting, so it
// does not include the wait in the queue.
bool post_page_message(const EventProxy& proxy, const std::string& label, std::string_view key,
                       std::string_view posted, std::string url) {
  auto body = body_after_key(posted, key);
  if (!body) return false;
  return proxy.post(UiCall{label, std::string(*body), std::move(url), Clock::now()});
}

}  // namespace brindlet_shell::app
