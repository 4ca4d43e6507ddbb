// The host program's entry: everything between the process's start and the
// running program — logging, the command line and its one-shot modes, the data
// folder, --stop, the instance lock, the log file, panic handling, the start
// options — then the thread "host" that carries the run and ends the process.
//
// Exit statuses: 0 a one-shot mode, help, version, or a run ended by stop,
// restart or update; 1 a fatal error (after the event line `error`); 2 a command
// line that does not parse; 3 another host holds the lock; 101 the end after a
// panic; with --apply-update the applier's status.
#pragma once

#include "brindlet_app_host/cli.hpp"
#include "brindlet_app_host/instance.hpp"
#include "brindlet_app_host/platform/host_platform.hpp"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace brindlet_app_host::main {

/// The product version and the platform word of this build.
inline constexpr std::string_view product_version = "0.3.8";
inline constexpr std::string_view platform_word = "linux";

/// The --speaks answer.
inline constexpr std::string_view speaks_line =
    R"({"model":1,"model_oldest":1,"msp":2,"version":"0.3.8"})";

/// A fatal error of the start or the run: logs it (ERROR, target "host"),
/// prints {"event":"error","message":…} and exits with status 1.
[[noreturn]] void fail(std::string_view message);

/// The host data folder: --data unchanged; else BRINDLET_DATA_DIR (set, not
/// empty) joined with "host"; else $XDG_DATA_HOME (absolute) or
/// $HOME/.local/share, then "brindlet", then "host". Without HOME the text "no
/// home directory for this user".
std::expected<std::filesystem::path, std::string> data_folder(const Cli& cli,
                                                              const EnvReader& env = process_env);

/// Whether `pid` may be signalled by --stop: a process of this user whose
/// executable (/proc/<pid>/exe) is this program or a program named "brindlet",
/// and which holds the flock on `lock_path`.
bool is_stoppable_host(pid_t pid, const std::filesystem::path& lock_path);

/// The --stop procedure; never returns (exit 0 with `stop_requested` or
/// `not_running`, or a failure).
[[noreturn]] void stop_procedure(const std::filesystem::path& folder);

/// Makes sure descriptors 0, 1 and 2 are open, opening /dev/null (read-only for
/// 0, write-only for 1 and 2) on each that is closed. Called first thing, before
/// anything opens a file: otherwise the next file opened (host.lock, host.log)
/// would take a free standard descriptor and receive the event or log lines.
/// The error is that of opening /dev/null; the process must not go on then.
std::expected<void, std::error_code> open_standard_streams();

/// The whole entry, given the process's arguments. Returns only the status of a
/// one-shot mode; every other end leaves through exit.
int run(int argc, char** argv);

/// The body of the thread "host": runs the program and ends the process with
/// the end event of its outcome. `own_arguments` are the process's arguments
/// without the program name (for a restart's successor).
[[noreturn]] void run_host_thread(HostOptions options,
                                  std::shared_ptr<platform::HostPlatform> platform,
                                  instance::InstanceLock lock,
                                  std::vector<std::string> own_arguments);

}  // namespace brindlet_app_host::main
