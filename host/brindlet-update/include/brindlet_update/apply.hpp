// The applier: the host program run as `brindlet --apply-update <plan>`, which
// installs a staged update while no host runs and makes sure that afterwards
// a host runs again: the new build when it starts, else the old one.
//
// The running host writes `plan.json`, starts a private copy of its program
// with `--apply-update` and the plan's path, and ends. The applier waits for
// that host's `host.lock`, checks the package against the signed SHA-256,
// unpacks it beside the install folder, checks it, exchanges the two
// folders in one step, and tries the new build (twice); when it does not
// start, the old folder is put back and started. Every ending is left in
// `last.json` for the next host; the applier writes no log.
//
// The plan comes from a file: its programs are run by their paths (never
// through a shell), only when they lie inside the install folder, and
// the package's entries never land outside the staging folder.
#pragma once

#include "brindlet_update/bundle.hpp"
#include "brindlet_update/files.hpp"
#include "brindlet_update/trial.hpp"

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_update {

/// What a caller may change about an apply; the defaults are the host's.
struct ApplyOptions {
  /// How long the old host may keep `host.lock`.
  std::chrono::milliseconds lock_limit{30'000};
  /// The limit of each trial launch.
  std::chrono::milliseconds trial_limit = brindlet_update::trial_limit;
  /// The install-folder tools; this system's when null.
  BundleTools* tools = nullptr;
  /// Where the JSON lines go; standard output and error when null.
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

/// Carries out the plan in the folder that holds `plan_path` (its
/// `plan.json`). Answers the process's exit status: 0 when a host serves at
/// the end, 1 when none could be confirmed, 2 when the plan could not be read
/// (or names programs outside the install folder, or an install folder that
/// is not a plain absolute path at least two levels below the root).
int apply(const std::filesystem::path& plan_path, const ApplyOptions& options = {});

/// Whether the plan may be carried out: `install` is an absolute path without
/// "." or ".." parts, not the root nor a folder right below it, and the
/// host's and the shell's programs are absolute paths inside it.
bool plan_is_safe(const Plan& plan);

/// The folder the package is unpacked into: "." + the installed folder's
/// name + ".update", beside it.
std::filesystem::path staging_folder_of(const std::filesystem::path& install);

/// Asks the running shell to quit: runs the shell's program with the single
/// argument `--quit` (its `env` added), and waits until it ends; the result is
/// ignored. Nothing without a shell.
void quit_shell(const std::optional<Program>& shell);
/// Starts the shell again, detached, with its arguments; a failure is ignored
/// and the child is not waited for. Nothing without a shell.
void start_shell(const std::optional<Program>& shell);

/// The common ending of every failure before the swap: writes `last.json`
/// with `outcome` (errors ignored), tries the unchanged host once, starts the
/// shell again, and answers whether the host was confirmed.
bool finish(const std::filesystem::path& update_folder, const Plan& plan, Outcome outcome, const TrialTarget& host,
            const std::optional<Program>& shell, std::chrono::milliseconds limit = trial_limit);

/// The applier's JSON lines, members in key order, without a line end.
std::string no_plan_line();                      ///< {"event":"error","message":"no plan"}
std::string refused_line(std::string_view why);  ///< {"event":"update_refused","why":...}
/// {"event":"applied","from":...,"host_serves":...,"outcome":...,"to":...};
/// `outcome` is "none" when the new build was confirmed.
std::string applied_line(std::string_view from, bool host_serves, std::string_view outcome, std::string_view to);

/// The running host's note that it could not start the applier: the warning
/// "the applier did not start: {error}" on the log target "update".
void log_applier_not_started(std::string_view error);

}  // namespace brindlet_update
