// Supervision of the one host program the shell keeps running for its user:
// where the program lies, starting it detached in a session of its own,
// watching every host process it learns of until it ends, restarting it on
// request and asking it to stop. Whether a host is up is judged only by the
// next reading of the launch file (door.hpp); everything here only sets things
// in motion. Every function taking the application object runs on the main
// thread; the threads they make report back by posting a `ShellEvent`.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brindlet_shell/app/events.hpp"
#include "brindlet_shell/app/shell_app.hpp"
#include "brindlet_shell/main.hpp"

namespace brindlet_shell::host {

/// The word pages, logs and `host.state` use for a state.
[[nodiscard]] std::string_view word(app::HostState state);

/// The folder of the shell's own executable as the system reports it; "."
/// when it cannot be learned or has no parent.
[[nodiscard]] std::filesystem::path shell_folder();

/// The host program: `BRINDLET_HOST_BIN` as given when set, else `brindlet`
/// in the shell's folder. Computed afresh at every use.
[[nodiscard]] std::filesystem::path program_path(const main::EnvReader& env = main::process_env);

/// Whether process `pid` is this user's host: it runs the host program (its
/// executable's name equals `program`'s, or is `brindlet`) and it holds the
/// flock on `lock_path` (the data root's `host/host.lock`). A process merely
/// named `brindlet` is not enough, since a restart kills what passes.
[[nodiscard]] bool is_host_process(pid_t pid, const std::filesystem::path& program,
                                   const std::filesystem::path& lock_path);

/// Starts `program` with `args` detached: a session of its own, standard
/// streams on /dev/null (standard error appended to `error_log` when given,
/// made 0600), no other descriptor of the shell, the shell's environment. The
/// process number, or the error's text ("program path" or "argument" for a
/// NUL byte, else the system's description).
[[nodiscard]] std::expected<pid_t, std::string> spawn(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args, bool own_session,
                                                      const std::optional<std::filesystem::path>& error_log = {});

/// The host's arguments outside a journey run, as the shell's command line
/// gave them after `--`; none until set (once, at start).
void set_arguments(std::vector<std::string> args);

/// What a host start runs: the arguments `set_arguments` gave, standard error
/// discarded; in a journey run the descriptor's `host_args`, standard error
/// appended to `<dir>/host-<unix ms>.log` (the folder made 0700).
struct StartPlan {
  std::vector<std::string> args;
  std::optional<std::filesystem::path> error_log;
};
[[nodiscard]] StartPlan start_plan();

/// Starts the host unless a start is under way: sets the state to `starting`
/// (thread made) or `absent` (thread not made). Sends nothing to the pages.
void start(app::ShellApp& app);

/// Makes sure one `host-exit` thread watches `pid` until it ends.
void watch_exit(app::ShellApp& app, pid_t pid);

/// Kills the door's host (when it is the host) so that its exit starts a new
/// one; with no such process and the state not `running`, starts a host.
void restart(app::ShellApp& app, app::Steps& steps);

/// Runs the host program with `--stop`; true when the command was started.
bool stop();

/// Handlers of the supervision events, on the main thread.
void on_started(app::ShellApp& app, app::Steps& steps, const app::HostStarted& started);
void on_exited(app::ShellApp& app, app::Steps& steps, const app::HostExited& exited);

/// Sends the page event `host` with `body` to every page: each shell window
/// and the indicator pill.
void tell_pages(app::ShellApp& app, app::Steps& steps, const nlohmann::json& body);

/// The page calls `host.state`, `host.start`, `host.restart`, `host.stop` and
/// `door`: answers through `Steps::reply`. False for any other name.
bool page_call(app::ShellApp& app, app::Steps& steps, std::string_view name, const std::string& label,
               const std::string& call_id);

/// The loop's steps with supervision in place: the host folder's watch, the
/// launch-file reading and the supervision events. Later parts of the shell
/// (windows, tray, pill) build on it.
class SupervisingSteps : public app::Steps {
 public:
  std::expected<void, std::string> watch_host_folder(app::ShellApp& app) override;
  void read_door(app::ShellApp& app, bool start_host) override;
  void handle(app::ShellApp& app, app::ShellEvent& event) override;
  /// A quit from the tray also asks the host to stop.
  void quit_from_tray(app::ShellApp& app) override;
};

}  // namespace brindlet_shell::host
