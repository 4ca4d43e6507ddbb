// The update hand-over: when the host model decides that the staged update may be
// installed, the executor hands the host over to the applier, a private copy of
// this executable started detached with "--apply-update" and the plan. On success
// the executor ends the run with `Update`; otherwise the host keeps running and
// `not_handed_over` reports why.
//
// Nothing here holds a secret on disk: environment variables whose names mark
// them as tokens, passwords, secrets or keys are kept out of `plan.json` and
// reach the applier through its own environment only.
#pragma once

#include <brindlet_update/files.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlet_app_host::tasks::update {

/// The updater's records the hand-over reads and writes: a program to start,
/// the staged update (`staged.json`, read only when its package is a regular
/// file in the folder) and the plan the applier carries out (`plan.json`, in
/// its pretty text).
using brindlet_update::Plan;
using brindlet_update::plan_text;
using brindlet_update::Program;
using brindlet_update::read_staged;
using brindlet_update::Staged;

/// The passed environment: every variable whose name is at least 9 characters and
/// begins with "BRINDLET_", in the order of `environment` ("NAME=value" entries).
std::vector<std::pair<std::string, std::string>> passed_environment(const std::vector<std::string>& environment);

/// Whether a variable's name marks it as holding a secret (it contains TOKEN,
/// PASSWORD, PASSWD, SECRET, KEY or CREDENTIAL, in any letter case): such a variable
/// is never written into the plan. BRINDLET_UPDATE_KEYS, which names the file of
/// trusted public update keys, is no secret: the host started again needs it.
bool holds_secret(std::string_view name);

/// Whether the shell is running: `shell.lock` opens for reading and writing (never
/// created) and an exclusive non-blocking lock on it fails.
bool shell_running(const std::filesystem::path& shell_lock);

/// What the hand-over needs of the process and the program.
struct HandOverInputs {
  std::filesystem::path install_path;    ///< the installed application
  std::filesystem::path updater_folder;  ///< holds staged.json, plan.json, applier/
  std::filesystem::path host_data;       ///< the host's data folder
  std::string running_version;
  /// This executable's path; none when the system cannot tell.
  std::optional<std::filesystem::path> current_executable;
  /// This process's arguments without the program name.
  std::vector<std::string> arguments;
  /// This process's environment, "NAME=value" entries in order.
  std::vector<std::string> environment;
  /// Starts a program detached (its own session, standard streams on /dev/null) with
  /// the inherited environment and the program's variables set over it; an error
  /// text when it cannot.
  std::function<std::expected<void, std::string>(const Program& program)> spawn_detached;
  /// Where the lines go (target "update"); the host log by default.
  std::function<void(std::string_view line)> info;
  std::function<void(std::string_view line)> warn;
};

/// The real process's inputs: /proc/self/exe, /proc/self/cmdline, the environment,
/// and a detached start through posix_spawn.
HandOverInputs process_inputs(std::filesystem::path install_path, std::filesystem::path updater_folder,
                              std::filesystem::path host_data, std::string running_version);

/// Hands over to the applier for `version`, or gives the outcome word: "failed",
/// "translocated" or "no_write". After a failure once the plan is written, the plan
/// is removed again.
std::expected<void, std::string> hand_over(const HandOverInputs& inputs, std::string_view version);

/// The warn line of a hand-over that did not happen.
std::string not_handed_over_line(std::string_view version, std::string_view word);

/// Where the executor's steps after a failed hand-over go.
struct NotHandedOverSinks {
  /// A warn line, target "update"; the host log by default.
  std::function<void(std::string_view line)> warn;
  /// Files a problem report (kind, reason, step), the words already cleaned;
  /// filing into the process's reports folder by default.
  std::function<void(std::string_view kind, std::string_view reason, std::string_view step)> file_report;
  /// Under the model service's mutex: the update state's failure {code, version},
  /// then a flush.
  std::function<void(std::string_view code, std::string_view version)> set_update_failure;
};

/// The executor's steps for a hand-over that did not happen: the warn line, one
/// "update_failed" report (reason the word, step "hand_over", both cleaned) and the
/// update failure state.
void not_handed_over(std::string_view version, std::string_view word, const NotHandedOverSinks& sinks);

}  // namespace brindlet_app_host::tasks::update
