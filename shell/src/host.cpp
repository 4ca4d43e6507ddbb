#include "brindlet_shell/host.hpp"

#include <brindlet_reports/crash.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>
#include <thread>

#include "brindlet_shell/door.hpp"
#include "brindlet_shell/journey.hpp"

extern char** environ;

namespace brindlet_shell::host {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

/// The process is gone: the probe fails with anything but "not permitted".
bool is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno != EPERM; }

/// The last component as text when it is a plain name.
std::optional<std::string> plain_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

/// Whether `pid` holds a write flock on the file `lock` (as /proc/locks lists
/// every granted flock: "N: FLOCK ADVISORY WRITE <pid> maj:min:inode 0 EOF").
bool holds_flock(pid_t pid, const fs::path& lock) {
  struct stat st {};
  if (::stat(lock.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos) continue;  // a waiter, not a holder
    std::istringstream in(line);
    std::string id, kind, advisory, mode, file;
    long holder = 0;
    if (!(in >> id >> kind >> advisory >> mode >> holder >> file)) continue;
    if (kind != "FLOCK" || mode != "WRITE" || holder != pid) continue;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (ino == st.st_ino && maj == major(st.st_dev) && min == minor(st.st_dev)) return true;
  }
  return false;
}

/// Makes a detached thread named `name` (cut to the system's 15 bytes).
std::expected<void, std::string> detached(const char* name, std::function<void()> body) {
  try {
    std::thread t([name, body = std::move(body)] {
      brindlet_reports::crash::prepare_thread();
      if (name) ::pthread_setname_np(::pthread_self(), name);
      body();
    });
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.code().message()));
  }
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

/// Body of a `host-exit` thread: waits until `pid` has ended, collecting it
/// when it is the shell's child.
void wait_for_exit(pid_t pid) {
  const int fd = pidfd_open(pid);
  if (fd >= 0) {
    const bool collected = ::waitpid(pid, nullptr, WNOHANG) == pid;
    if (!collected && !is_gone(pid)) {
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
    ::close(fd);
  }
  ::waitpid(pid, nullptr, WNOHANG);
}

}  // namespace

std::string_view word(app::HostState state) {
  switch (state) {
    case app::HostState::running: return "running";
    case app::HostState::starting: return "starting";
    case app::HostState::absent: return "absent";
  }
  return "absent";
}

fs::path shell_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return ".";
  return exe.parent_path();
}

fs::path program_path(const main::EnvReader& env) {
  if (auto bin = env("BRINDLET_HOST_BIN")) return fs::path(*bin);
  return shell_folder() / "brindlet";
}

bool is_host_process(pid_t pid, const fs::path& program, const fs::path& lock_path) {
  if (pid <= 0 || is_gone(pid)) return false;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  struct stat proc_st {};
  if (::stat(proc.c_str(), &proc_st) != 0 || proc_st.st_uid != ::geteuid()) return false;
  std::error_code ec;
  std::string exe = fs::read_symlink(proc / "exe", ec).string();
  if (ec) return false;
  // A program replaced on disk while it runs (an update) keeps its name.
  if (constexpr std::string_view deleted = " (deleted)"; exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
  const auto name = plain_name(exe);
  if (!name) return false;
  const auto wanted = plain_name(program);
  const bool runs_host = (wanted && *name == *wanted) || *name == "brindlet" || *name == "brindlet.exe";
  return runs_host && holds_flock(pid, lock_path);
}

std::expected<pid_t, std::string> spawn(const fs::path& program, const std::vector<std::string>& args,
                                        bool own_session, const std::optional<fs::path>& error_log) {
  const std::string path = program.string();
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("program path"));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return std::unexpected(std::string("argument"));
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_init(&actions);
  // The shell's signal mask and dispositions are not the host's business.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_session) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(&attr, flags);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0644);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0644);
  if (error_log) {
    ::posix_spawn_file_actions_addopen(&actions, 2, error_log->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0644);
  }
  // Every other descriptor of the shell (its lock, its socket, its log) stays behind.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(errno_text(rc));
  return pid;
}

namespace {
/// Set once before the event loop runs; read by the start threads after.
std::vector<std::string>& given_arguments() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void set_arguments(std::vector<std::string> args) { given_arguments() = std::move(args); }

StartPlan start_plan() {
  StartPlan plan;
  const auto& run = journey::current();
  if (!run) {
    plan.args = given_arguments();
    return plan;
  }
  plan.args = run->host_args;
  std::error_code ignored;
  if (run->dir.has_parent_path()) fs::create_directories(run->dir.parent_path(), ignored);
  (void)::mkdir(run->dir.c_str(), 0700);
  plan.error_log = journey::host_log_path(*run, journey::unix_ms_now());
  return plan;
}

void start(app::ShellApp& app) {
  if (app.host_starting) return;
  const fs::path program = program_path();
  std::optional<app::EventProxy> proxy = app.loop_proxy;
  auto made = detached("host-start", [program, proxy, plan = start_plan()] {
    auto result = spawn(program, plan.args, true, plan.error_log);
    app::HostStarted started;
    if (result) {
      started.result = *result;
    } else {
      started.result = std::move(result.error());
    }
    if (proxy) proxy->post(std::move(started));
  });
  if (!made) {
    main::log_error("host_start", made.error());
    app.host_state = app::HostState::absent;
    return;
  }
  app.host_starting = true;
  app.host_state = app::HostState::starting;
}

void watch_exit(app::ShellApp& app, pid_t pid) {
  if (!app.watched_pids.insert(pid).second) return;
  std::optional<app::EventProxy> proxy = app.loop_proxy;
  // When no thread can be made the number stays listed: the process is then
  // unwatched for the rest of the run rather than watched twice.
  (void)detached("host-exit", [pid, proxy] {
    wait_for_exit(pid);
    if (proxy) proxy->post(app::HostExited{pid});
  });
}

void restart(app::ShellApp& app, app::Steps& steps) {
  const fs::path program = program_path();
  if (app.door && app.door->pid) {
    const auto pid = static_cast<pid_t>(*app.door->pid);
    if (is_host_process(pid, program, app.host_folder / "host.lock")) {
      const bool ended = ::kill(pid, SIGKILL) == 0;
      main::log({{"event", "host_restart"}, {"pid", pid}, {"ended", ended}});
      if (ended) {
        app.restart_pid = pid;
        watch_exit(app, pid);
      }
      return;
    }
  }
  if (app.host_state != app::HostState::running) {
    start(app);
    tell_pages(app, steps, {{"state", word(app.host_state)}});
  }
}

bool stop() {
  auto child = spawn(program_path(), {"--stop"}, false);
  if (!child) return false;
  const pid_t pid = *child;
  auto waiter = detached(nullptr, [pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
  // Without a waiter the command is collected here: it only signals the host
  // and ends, so the wait is short.
  if (!waiter) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return true;
}

void on_started(app::ShellApp& app, app::Steps& steps, const app::HostStarted& started) {
  app.host_starting = false;
  const std::string program = program_path().string();
  if (const auto* pid = std::get_if<pid_t>(&started.result)) {
    main::log({{"event", "host_started"}, {"pid", *pid}, {"program", program}, {"ms", main::ms_since_start()}});
    app.host_running = true;
    app.host_pid = *pid;
    watch_exit(app, *pid);
  } else {
    main::log({{"event", "error"},
               {"stage", "host_start"},
               {"program", program},
               {"message", std::get<std::string>(started.result)}});
  }
  steps.read_door(app, false);
}

void on_exited(app::ShellApp& app, app::Steps& steps, const app::HostExited& exited) {
  const pid_t pid = exited.pid;
  app.watched_pids.erase(pid);
  if (app.host_running && app.host_pid == pid) app.host_running = false;
  const bool restarted = app.restart_pid == pid;
  if (restarted) app.restart_pid.reset();
  // The launch file names the process that ended: either the door still
  // does, or a reading that came first (the folder watch, the timer) already
  // refused the file because its process was gone. Both are the same host.
  const bool door_names = app.door && app.door->pid && static_cast<pid_t>(*app.door->pid) == pid;
  const bool refused_for_it = app.door_problem && app.door_problem->value("event", "") == "door_not_the_host" &&
                              app.door_problem->value("pid", -1LL) == static_cast<long long>(pid);
  if (door_names || refused_for_it) {
    app.door.reset();
    // A host that ends by itself is replaced at once only while the shell is
    // young; later the tray offers a start instead of a loop of restarts.
    constexpr auto young = std::chrono::seconds(15);
    steps.read_door(app, restarted || app::Clock::now() - app.started_at < young);
  } else {
    steps.read_door(app, restarted);
  }
}

void tell_pages(app::ShellApp& app, app::Steps& steps, const nlohmann::json& body) {
  for (const auto& [label, window] : app.windows) steps.send_page_event(app, label, "host", body);
  if (app.pill) steps.send_page_event(app, "indicator", "host", body);
}

bool page_call(app::ShellApp& app, app::Steps& steps, std::string_view name, const std::string& label,
               const std::string& call_id) {
  if (name == "host.state") {
    nlohmann::json instance = nullptr;
    if (app.door) instance = app.door->instance;
    steps.reply(app, label, call_id, nlohmann::json{{"state", word(app.host_state)}, {"instance", instance}});
  } else if (name == "host.start") {
    if (app.host_state != app::HostState::running) {
      start(app);
      tell_pages(app, steps, {{"state", word(app.host_state)}});
    }
    steps.reply(app, label, call_id, nlohmann::json(nullptr));
  } else if (name == "host.restart") {
    restart(app, steps);
    steps.reply(app, label, call_id, nlohmann::json(nullptr));
  } else if (name == "host.stop") {
    if (stop()) {
      steps.reply(app, label, call_id, nlohmann::json(nullptr));
    } else {
      steps.reply(app, label, call_id, std::unexpected(std::string("host_stop")));
    }
  } else if (name == "door") {
    door::call(app, steps, label, call_id);
  } else {
    return false;
  }
  return true;
}

std::expected<void, std::string> SupervisingSteps::watch_host_folder(app::ShellApp& app) {
  if (!app.loop_proxy) return std::unexpected(std::string("no event loop"));
  auto watcher = door::watch_folder(app.host_folder, *app.loop_proxy);
  if (!watcher) return std::unexpected(std::move(watcher.error()));
  app.watcher = std::move(*watcher);
  return {};
}

void SupervisingSteps::read_door(app::ShellApp& app, bool start_host) { door::read(app, *this, start_host); }

void SupervisingSteps::handle(app::ShellApp& app, app::ShellEvent& event) {
  if (auto* started = std::get_if<app::HostStarted>(&event)) {
    on_started(app, *this, *started);
  } else if (auto* exited = std::get_if<app::HostExited>(&event)) {
    on_exited(app, *this, *exited);
  } else if (std::holds_alternative<app::HostFolderChanged>(event)) {
    read_door(app, false);
  }
}

void SupervisingSteps::quit_from_tray(app::ShellApp& app) {
  if (!stop()) main::log_error("host_stop", "the stop command could not be started");
  Steps::quit_from_tray(app);
}

}  // namespace brindlet_shell::host
