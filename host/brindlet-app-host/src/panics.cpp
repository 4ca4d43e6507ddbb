/*
 * Turns fatal signals, std::terminate and explicit calls to panic into one run of the installed
 * hook, after which the process ends. install_triggers arms the signals and the terminate handler;
 * install wraps the hook set at that moment in one that calls end_after_panic, which writes a
 * restart record, runs the earlier hook, may spawn a successor and exits with 101. contain reports
 * through the same hook, but raises a thread-local count that makes end_after_panic return, so the
 * process goes on.
 */
#include "brindlet_app_host/panics.hpp"

#include "brindlet_app_host/instance.hpp"
#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/restart.hpp"

#include <brindlet_reports/crash.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace brindlet_app_host::panics {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "brindlet_app_host::panics";

Hook& current_hook() {
  static Hook* hook = new Hook;  // never destroyed: a panic may come during exit
  return *hook;
}

// Set by the first thread to get past the check in run_chain and never cleared, so the chain runs
// at most once per process.
std::atomic<bool> g_panicking{false};
thread_local bool t_in_hook = false;
// A count and not a flag, so that when a nested contain finishes, the outer one still marks the
// thread.
thread_local unsigned t_containment = 0;
thread_local std::optional<std::source_location> t_location;

// Runs the hook chain for one panic. Returns only when no hook ended the
// process; the caller then takes the default way out.
void run_chain(std::string_view info) {
  // Must come before the exchange: a thread that panics inside its own hook would otherwise find
  // g_panicking set and pause forever, waiting for itself.
  if (t_in_hook) return;  // a panic inside the chain: default action
  if (g_panicking.exchange(true)) {
    // Another thread is already ending the process; wait for it.
    for (;;) ::pause();
  }
  t_in_hook = true;
  Hook& hook = current_hook();
  if (hook) hook(info);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Used twice: arm_signals catches these, and start_successor puts them back to default in the new
// process. As SIGABRT is among them, code that calls std::abort after the chain has run must first
// restore SIG_DFL.
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void on_fatal_signal(int sig, siginfo_t*, void* context) {
  // The crash file first: it needs nothing the crashed code may hold, while
  // the chain below may hang or end the process before it returns.
  brindlet_reports::crash::write_crash_file(sig, context);
  // The hook may hang on a lock the crashed code held; the alarm's default
  // action then ends the process, which frees the instance lock all the same.
  ::alarm(10);
  char info[64];
  std::snprintf(info, sizeof info, "fatal signal %s (%d)", signal_name(sig), sig);
  run_chain(info);
  // The signal is blocked while its own handler runs, so the raise stays pending until this
  // function returns. The default action then ends the process with the original signal as its
  // exit status.
  std::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_terminate() {
  std::string info = "std::terminate";
  // Null when terminate was called with no exception being handled, as for a joinable std::thread
  // that is destroyed; the plain text then stands.
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      info = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      info = "uncaught exception of an unknown type";
    }
  }
  run_chain(info);
  // With the handler still armed, abort would enter on_fatal_signal and write a crash file for a
  // panic the chain has already handled.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

Hook replace_hook(Hook hook) {
  Hook earlier = std::move(current_hook());
  current_hook() = std::move(hook);
  return earlier;
}

void prepare_thread() { brindlet_reports::crash::prepare_thread(); }

void arm_signals() {
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  // SA_ONSTACK runs the handler on the thread's alternate stack if it has one; after a stack
  // overflow the normal stack has no room left for it. Alternate stacks belong to single threads,
  // so arming the signals sets up none.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : fatal_signals) ::sigaction(sig, &sa, nullptr);
}

void install_triggers() {
  static std::once_flag once;
  std::call_once(once, [] {
    prepare_thread();
    arm_signals();
    std::set_terminate(on_terminate);
  });
}

std::optional<std::source_location> panic_location() { return t_location; }

void panic(std::string_view what, std::source_location where) {
  // Stored before the chain runs, so that a hook can read it through panic_location, which sees
  // the value of the calling thread only.
  t_location = where;
  run_chain(what);
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// Builds the successor's command line from this host's own. With after_panic set,
// {"--relay-token", "abc", "-v"} becomes the arguments {"-v", "--after-panic"} and the environment
// entry BRINDLET_RELAY_TOKEN=abc, which keeps the token out of the process list. `own` must not
// hold the program name, as start_successor puts that in front itself.
SuccessorLaunch successor_launch(const std::vector<std::string>& own, bool after_panic) {
  SuccessorLaunch launch;
  std::optional<std::string> token;
  for (std::size_t i = 0; i < own.size(); ++i) {
    const std::string& a = own[i];
    // Dropped here and added back at the end, so the flag does not pile up from one successor to
    // the next.
    if (a == "--after-panic") continue;
    if (a == "--relay-token") {
      // The last token given wins; a trailing "--relay-token" with no value is dropped.
      if (i + 1 < own.size()) token = own[++i];
      continue;
    }
    if (a.starts_with("--relay-token=")) {
      token = a.substr(std::strlen("--relay-token="));
      continue;
    }
    launch.arguments.push_back(a);
  }
  if (token) launch.environment.push_back("BRINDLET_RELAY_TOKEN=" + *token);
  if (after_panic) launch.arguments.emplace_back("--after-panic");
  return launch;
}

std::expected<pid_t, std::error_code> start_successor(const fs::path& program,
                                                      const std::vector<std::string>& arguments,
                                                      const std::vector<std::string>& environment) {
  // argv and envp only borrow their strings, so arg0 and both vectors must stay unchanged until
  // posix_spawn has returned.
  std::vector<char*> argv;
  std::string arg0 = program.string();
  argv.push_back(arg0.data());
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& extra : environment) {
      auto eq = extra.find('=');
      // Compares names only, up to the '='. An inherited "A=1" is left out when `environment`
      // holds "A=2", so the successor does not see two entries for A.
      if (entry.substr(0, entry.find('=')) == std::string_view(extra).substr(0, eq)) {
        replaced = true;
      }
    }
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& extra : environment) envp.push_back(const_cast<char*>(extra.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // A successor started from a signal handler would otherwise inherit that
  // signal blocked; it starts with no signal blocked and default actions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An exec resets caught signals by itself but leaves ignored ones ignored, hence the explicit
  // list.
  for (int sig : fatal_signals) sigaddset(&defaults, sig);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGALRM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set have no effect unless these flags are set.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  return pid;
}

// Breaks a loop of hosts that panic right after their start. A host started after a panic gets no
// successor when it panics at 59 s, but gets one at 60 s; a host started normally gets one even at
// 5 s.
SuccessorChoice choose_successor(const PanicHook& hook,
                                 std::chrono::steady_clock::duration since_start) {
  if (!hook.program) return SuccessorChoice::none_no_program;
  if (hook.after_panic && since_start < std::chrono::seconds(60)) {
    return SuccessorChoice::none_quick_repeat;
  }
  return SuccessorChoice::start;
}

unsigned containment_count() { return t_containment; }

std::optional<std::string> contain(const std::function<void()>& work) {
  ++t_containment;
  std::optional<std::string> failure;
  try {
    work();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an exception of unknown type";
  }
  if (failure) {
    // Reported while the count is still raised, so the host's hook lets it pass.
    const Hook& hook = current_hook();
    // Called directly and not through run_chain, which would set g_panicking for good and leave a
    // later real panic without its hook.
    if (hook) hook("contained: " + *failure);
  }
  --t_containment;
  return failure;
}

void end_after_panic(const PanicHook& hook, std::string_view info) {
  if (t_containment > 0) {
    if (hook.earlier) hook.earlier(info);
    return;
  }
  // Taken before the record and the earlier hook, so the time they need does not count towards the
  // 60 s.
  auto since = std::chrono::steady_clock::now() - hook.started;
  // Written before the earlier hook, which may not return, and before the spawn, so the successor
  // cannot start ahead of it.
  if (const auto* source = restart::registered_source()) restart::write_record(*source);
  if (hook.earlier) hook.earlier(info);
  switch (choose_successor(hook, since)) {
    case SuccessorChoice::none_no_program:
    case SuccessorChoice::none_quick_repeat:
      log::error(log_target,
                 fmt::format("the panic ends this host, a successor that panicked {} s after its "
                             "start",
                             std::chrono::duration_cast<std::chrono::seconds>(since).count()));
      break;
    case SuccessorChoice::start: {
      auto pid = start_successor(*hook.program, hook.launch.arguments, hook.launch.environment);
      if (pid) {
        log::error(log_target,
                   fmt::format("the panic ends this host; host {} starts in its place", *pid));
      } else {
        log::error(log_target,
                   fmt::format("the panic ends this host; no successor: {}", pid.error().message()));
      }
      break;
    }
  }
  // Skips atexit handlers and static destructors, which could block on something the panicking
  // thread holds.
  std::_Exit(101);
}

// `after_panic` tells how this process was started; the successor's launch is always built with
// true. The hook's copy of the shared pointer keeps the state alive.
void install(bool after_panic, const std::vector<std::string>& own_arguments) {
  auto state = std::make_shared<PanicHook>();
  state->started = std::chrono::steady_clock::now();
  state->program = instance::own_program_path();
  state->launch = successor_launch(own_arguments, true);
  state->after_panic = after_panic;
  // The old hook is taken out before the new one goes in; otherwise `earlier` could end up being
  // the new hook, calling itself.
  state->earlier = replace_hook(nullptr);
  replace_hook([state](std::string_view info) { end_after_panic(*state, info); });
}

}  // namespace brindlet_app_host::panics
