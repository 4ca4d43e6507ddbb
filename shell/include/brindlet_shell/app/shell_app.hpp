// The shell's application object and its event loop on the main thread.
// `ShellApp` is read and written only by the loop's handler; every other thread
// and callback posts a `ShellEvent` through an `EventProxy`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "brindlet_shell/app/events.hpp"
#include "brindlet_shell/app/model_link.hpp"
#include "brindlet_shell/memory.hpp"

typedef struct _GMainContext GMainContext;

namespace brindlet_shell::app {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

/// The shell's view of its host process.
enum class HostState { running, starting, absent };

/// Things the later parts of the shell give content to; the loop holds them
/// without looking inside.
struct Window;         ///< a shell window, its web view and cached frame state
struct TrayIcon;       ///< the tray icon
struct TrayModel;      ///< the tray's last applied menu description
struct PendingConfirmation;
struct Pill;           ///< the indicator pill's panel and web view
struct FolderWatcher;  ///< the host folder's file-system watcher

/// A window being closed, dropped at its deadline at the latest.
struct Closing {
  std::shared_ptr<Window> window;
  Instant deadline{};
  std::uint64_t id = 0;
};

/// All user-facing and supervision state of the shell.
struct ShellApp {
  // time
  Instant started_at{};
  // places
  std::filesystem::path data_root, shell_folder, host_folder, ui_folder;
  // links
  std::optional<EventProxy> loop_proxy;
  std::optional<ModelLink> model_commands;
  // flags
  bool no_focus = false;
  bool offscreen = false;
  bool login = false;
  bool login_item = false;
  // windows
  std::map<std::string, std::shared_ptr<Window>> windows;
  memory::Frames frames;  ///< remembered frames, read from windows.json at start
  std::shared_ptr<void> web_context;
  std::vector<Closing> closing;
  std::uint64_t next_closing_id = 1;
  std::set<std::string> alive;
  std::vector<std::string> start_links;
  // tray and pill
  std::shared_ptr<TrayIcon> tray;
  std::shared_ptr<Pill> pill;
  std::optional<TrayState> tray_state;
  std::shared_ptr<TrayModel> tray_model;
  std::shared_ptr<PendingConfirmation> confirmation;
  std::optional<std::string> link_copy;
  std::optional<Instant> pill_wait;
  std::optional<Instant> pill_timer;
  // host
  std::shared_ptr<FolderWatcher> watcher;
  HostState host_state = HostState::absent;
  bool host_starting = false;
  bool host_running = false;
  std::optional<pid_t> host_pid;
  std::set<pid_t> watched_pids;
  std::shared_ptr<const Door> door;
  std::optional<nlohmann::json> door_problem;  ///< the last problem record written
  std::vector<std::pair<std::string, std::string>> door_waiters;  ///< surface label, call identifier
  std::optional<pid_t> restart_pid;
  Instant door_read_at{};
  bool auto_restarted = false;
  std::optional<Instant> unanswered_since;
  // quit
  std::optional<Instant> quit_at;
  std::optional<Instant> quit_after;

  /// Set by a quit path: the loop ends after the current pass.
  std::optional<int> exit_status;
};

/// The quit deadline `seconds` after `start`; none when it cannot be represented.
[[nodiscard]] std::optional<Instant> deadline_after(Instant start, std::uint64_t seconds);

/// The steps of the loop that other parts of the shell carry out: windows,
/// tray, pill, launch file, watcher, journey door and the handling of the
/// events this part does not handle itself. Called on the main thread only.
/// The defaults do nothing, except `read_door`, which marks the read so that
/// its re-read schedule moves on.
class Steps {
 public:
  virtual ~Steps() = default;
  /// Journey runs only: open the journey door. Failures are logged inside.
  virtual void open_journey_door(ShellApp&) {}
  /// Watches the host folder; the error's text when it cannot.
  virtual std::expected<void, std::string> watch_host_folder(ShellApp&) { return {}; }
  /// Reads the launch file; `start_host` also starts a host that is neither
  /// running nor starting.
  virtual void read_door(ShellApp& app, bool /*start_host*/) { app.door_read_at = Clock::now(); }
  virtual void make_tray(ShellApp&) {}
  virtual void refresh_tray(ShellApp&) {}
  virtual void refresh_pill(ShellApp&) {}
  /// Shows the main window, at `place` when given.
  virtual void show_main(ShellApp&, const std::optional<std::string>& /*place*/) {}
  /// Sends the page event `name` with `body` to the surface `label`.
  virtual void send_page_event(ShellApp&, const std::string& /*label*/, const std::string& /*name*/,
                               const nlohmann::json& /*body*/) {}
  virtual void remember_main_frame(ShellApp&) {}
  /// Ends a closing window whose deadline passed.
  virtual void drop_closing(ShellApp&, Closing&) {}
  /// Quits from the tray: stops the host, logs and ends the loop.
  virtual void quit_from_tray(ShellApp& app);
  /// Answers the page call `call_id` of the surface `label`: success with a
  /// value, or failure with an error word. A surface that is gone gets nothing.
  virtual void reply(ShellApp&, const std::string& /*label*/, const std::string& /*call_id*/,
                     const std::expected<nlohmann::json, std::string>& /*answer*/) {}
  /// Every event this part does not handle itself.
  virtual void handle(ShellApp&, ShellEvent&) {}
};

/// The next instant the loop must wake at, from every deadline of `app`.
[[nodiscard]] std::optional<Instant> next_wakeup(const ShellApp& app, Instant now);

/// Opens a link: logs its length only, shows the main window and sends it to
/// the main page as the event "link".
void deliver_link(ShellApp& app, Steps& steps, const std::string& link);

/// Handles a later start's arguments: `--quit` ends the loop with status 0;
/// otherwise each accepted link is opened, or the main window shown when there
/// is none.
void handle_instance(ShellApp& app, Steps& steps, const Instance& request);

/// The loop on the main thread, on GLib's default main context (GTK's).
/// Proxies may be made before it runs and used from any thread.
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  [[nodiscard]] EventProxy proxy() const;

  /// Runs the loop with `app` until a quit path ends it: start-up inside the
  /// loop on the first pass, then every wake-up. Returns the exit status.
  /// Posts fail from then on.
  int run(ShellApp& app, Steps& steps);

 private:
  std::shared_ptr<detail::LoopQueue> queue_;
};

}  // namespace brindlet_shell::app
