// The shell's web views: one shared web context (data in `<root>/shell/webview`)
// carrying the `brindlet-ui` scheme, a page script that gives each top frame
// `window.brindletShell`, the navigation and new-window policies, the message
// handler that turns every posted text into a `UiCall`, and the scripts the
// shell runs in pages. Main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brindlet_shell/app/shell_app.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace brindlet_shell::app {

/// What the shell knows of one page: whether its load has finished, and the
/// scripts waiting for it to finish.
struct PageState {
  bool loaded = false;
  std::vector<std::string> waiting;
};

/// One built web view, a child of its window, and its page's state.
struct WebPage {
  WebKitWebView* view = nullptr;
  std::shared_ptr<PageState> state;
};

/// A shell window: its label, the toplevel GTK window, its web page and its
/// cached frame state. Dropping it destroys the window and its web view.
struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebPage page;
  nlohmann::json frame_state = nlohmann::json::object();

  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();
};

/// Builds the web view of `window` for the surface `label` of kind `kind`
/// (`main`, `squad` or `indicator`) and loads `page_path` from the pages'
/// origin. The web view fills the window and takes focus unless `no_focus`.
/// Makes the shared web context on first use. The error's text when the view
/// cannot be made. The caller logs `page_built`.
[[nodiscard]] std::expected<WebPage, std::string> build_web_view(ShellApp& app, GtkWidget* window,
                                                                 std::string_view label, std::string_view kind,
                                                                 std::string_view page_path);

/// The page of the surface `label`: the window map's entry, or for
/// `indicator` the pill's page once the pill provides one. Null when none.
[[nodiscard]] WebPage* page_of(ShellApp& app, std::string_view label);

/// Runs `script` in the page of the surface `label`; nothing when there is no
/// such surface. Script errors are ignored.
void run_in_surface(ShellApp& app, std::string_view label, const std::string& script);
/// Runs `script` in `page` now, or once its load has finished; its result is ignored.
void run_in_page(const WebPage& page, const std::string& script);

/// Answers the page call `id` of `label` with `value`, or with the error `word`.
void reply_ok(ShellApp& app, std::string_view label, std::uint64_t id, const nlohmann::json& value);
void reply_error(ShellApp& app, std::string_view label, std::uint64_t id, std::string_view word);
/// Sends the event `name` with `data` to the page of `label`.
void send_event(ShellApp& app, std::string_view label, std::string_view name, const nlohmann::json& data);

/// Hands a URL that a page may not open itself to the desktop. Refused
/// navigations and new windows come here; the result is ignored. False when
/// the address may not be opened or the desktop refused it (desktop.hpp).
bool open_outside(ShellApp& app, std::string_view url);

/// The new-window policy of every web view: the URL goes to `open_outside`;
/// the shell never makes a web view for it.
void refuse_new_window(ShellApp& app, std::string_view url);

/// The web view's message handler: a text the page's `ipc` posted becomes a
/// `UiCall` of the surface `label` with the page's `url`, unparsed, when it
/// carries the view's `key` (which only the top frame's bridge holds).
/// Whether it was posted.
bool post_page_message(const EventProxy& proxy, const std::string& label, std::string_view key,
                       std::string_view posted, std::string url);

/// Whether the text a page's `ipc` posted carries the web view's key, and the
/// body after it.
[[nodiscard]] std::optional<std::string_view> body_after_key(std::string_view posted, std::string_view key);

}  // namespace brindlet_shell::app
