// Panics and the successor host.
//
// The C++ counterparts of a panic are a fatal signal (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) and std::terminate. Both run the process-wide hook chain: the
// start-up hook (logs "panic: …"), the crash reporter's, and last the host's own
// hook, which writes the restart record, starts a successor with --after-panic
// (unless this host was itself such a successor and panicked within 60 s of its
// start) and ends the process with exit status 101 without any clean-up.
//
// A successor gets the relay token through its environment
// (BRINDLET_RELAY_TOKEN), never on its command line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace brindlet_app_host::panics {

/// One hook of the chain; receives the panic's description.
using Hook = std::function<void(std::string_view info)>;

/// Replaces the process-wide hook and returns the one installed before (empty
/// when none). Installation happens on the main thread before other threads run.
Hook replace_hook(Hook hook);

/// Makes fatal signals and std::terminate run the hook chain (once per process;
/// a panic inside the chain falls back to the default action). Prepares an
/// alternate signal stack for the calling thread.
void install_triggers();

/// Gives the calling thread an alternate signal stack (with a guard page below
/// it, made by crash capture, which also records the thread's stack for its
/// frame walk), so that a stack overflow still reaches the hook. The thread
/// "host" calls it when it starts.
void prepare_thread();

/// Puts the host's own handler on the fatal signals (again): crash capture
/// replaces it at its install, and the host's handler must come first so that
/// an abort, which glibc repeats with the default action once a handler
/// returns, still runs the chain. The handler writes the crash file itself
/// before it runs the chain.
void arm_signals();

/// Raises a panic of the host's own code: runs the hook chain with `what`,
/// carrying `where` for the hooks that ask (`panic_location`), and ends the
/// process when no hook did.
[[noreturn]] void panic(std::string_view what, std::source_location where = std::source_location::current());

/// Where the calling thread's panic was raised, when it was raised by `panic`.
std::optional<std::source_location> panic_location();

/// Arguments and environment for a successor host.
struct SuccessorLaunch {
  std::vector<std::string> arguments;
  /// "NAME=value" entries to set in the successor's environment on top of this
  /// process's own (the relay token when it was given on the command line).
  std::vector<std::string> environment;
};

/// The successor's launch from this host's arguments (without the program name):
/// every "--after-panic" left out; "--relay-token VALUE" and
/// "--relay-token=VALUE" moved into BRINDLET_RELAY_TOKEN; then one
/// "--after-panic" appended when `after_panic` is set.
SuccessorLaunch successor_launch(const std::vector<std::string>& own_arguments, bool after_panic);

/// Starts `program` with `arguments` (standard input and output on the null
/// device, standard error inherited, same session) and does not wait for it.
/// `environment` entries override this process's environment.
std::expected<pid_t, std::error_code> start_successor(const std::filesystem::path& program,
                                                      const std::vector<std::string>& arguments,
                                                      const std::vector<std::string>& environment = {});

/// The state the host's hook works with, captured at installation.
struct PanicHook {
  Hook earlier;
  std::optional<std::filesystem::path> program;
  SuccessorLaunch launch;  // arguments end with "--after-panic"
  std::chrono::steady_clock::time_point started;
  bool after_panic = false;
};

/// What the hook does about a successor.
enum class SuccessorChoice { none_no_program, none_quick_repeat, start };

/// The rule: no program path → none; a host started after a panic that panics
/// less than 60 s after its hook was installed → none; otherwise start one.
SuccessorChoice choose_successor(const PanicHook& hook, std::chrono::steady_clock::duration since_start);

/// Installs the host's hook over the current one. `own_arguments` are this
/// process's arguments without the program name.
void install(bool after_panic, const std::vector<std::string>& own_arguments);

/// The hook's body. On a thread inside a contained region it only runs the
/// earlier hook and returns. Otherwise it writes the restart record when a
/// source is registered, runs the earlier hook, starts the successor when the
/// rule allows, logs the outcome (target "brindlet_app_host::panics") and ends
/// the process with status 101.
void end_after_panic(const PanicHook& hook, std::string_view info);

/// The calling thread's containment count: above 0 while it runs work whose
/// panics the host contains (0 on every new thread).
unsigned containment_count();

/// Runs `work` as a contained region: the count is raised while it runs. An
/// exception escaping `work` is a contained panic: the hook chain reports it
/// ("contained: {what}") without ending the host, and its text is returned.
/// A fatal signal cannot be contained and still ends the host.
std::optional<std::string> contain(const std::function<void()>& work);

}  // namespace brindlet_app_host::panics
