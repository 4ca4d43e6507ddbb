#include "brindlet_app_host/entry.hpp"

#include "brindlet_app_host/events.hpp"
#include "brindlet_app_host/files.hpp"
#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/panics.hpp"
#include "brindlet_app_host/platform/asks.hpp"
#include "brindlet_app_host/platform/main_loop.hpp"
#include "brindlet_app_host/platform/platform.hpp"
#include "brindlet_app_host/program.hpp"
#include "brindlet_app_host/program/reports.hpp"
#include "brindlet_app_host/restart.hpp"
#include "brindlet_app_host/services.hpp"
#include "brindlet_app_host/start_trail.hpp"

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace brindlet_app_host::main {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void exit_now(int status) {
  // Every line already went out through unbuffered writes; other threads may
  // still run, so no static destructors.
  std::fflush(nullptr);
  std::_Exit(status);
}

void write_stream(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void fail(std::string_view message) {
  log::error("host", message);
  HostEvent::error(message).print();
  exit_now(1);
}

std::expected<fs::path, std::string> data_folder(const Cli& cli, const EnvReader& env) {
  if (cli.data) return *cli.data;
  if (auto dir = env("BRINDLET_DATA_DIR"); dir && !dir->empty()) return fs::path(*dir) / "host";
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "brindlet" / "host";
  }
  auto home = env("HOME");
  if (!home || home->empty()) return std::unexpected(std::string("no home directory for this user"));
  return fs::path(*home) / ".local" / "share" / "brindlet" / "host";
}

bool is_stoppable_host(pid_t pid, const fs::path& lock_path) {
  if (pid <= 0) return false;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  struct stat proc_st {};
  if (::stat(proc.c_str(), &proc_st) != 0 || proc_st.st_uid != ::geteuid()) return false;

  // Its executable: this very program, or one named "brindlet".
  struct stat exe_st {}, own_st {};
  if (::stat((proc / "exe").c_str(), &exe_st) != 0) return false;
  bool same_program = ::stat("/proc/self/exe", &own_st) == 0 && exe_st.st_dev == own_st.st_dev &&
                      exe_st.st_ino == own_st.st_ino;
  if (!same_program) {
    std::error_code ec;
    std::string name = fs::read_symlink(proc / "exe", ec).filename().string();
    if (ec || (name != "brindlet" && name != "brindlet (deleted)")) return false;
  }

  // And it holds the lock: /proc/locks lists "N: FLOCK ADVISORY WRITE pid
  // maj:min:inode 0 EOF" for every granted flock.
  struct stat lock_st {};
  if (::stat(lock_path.c_str(), &lock_st) != 0) return false;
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
    if (ino == lock_st.st_ino && maj == major(lock_st.st_dev) && min == minor(lock_st.st_dev)) {
      return true;
    }
  }
  return false;
}

void stop_procedure(const fs::path& folder) {
  const fs::path lock_path = folder / "host.lock";
  // Probing the lock needs the file; a missing folder means no host runs, and
  // nothing is created then.
  std::error_code ec;
  bool held = false;
  if (fs::is_directory(folder, ec)) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      int rc;
      do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
      } while (rc != 0 && errno == EINTR);
      held = rc != 0 && errno == EWOULDBLOCK;
      ::close(fd);
    }
  }
  if (!held) {
    HostEvent::not_running().print();
    exit_now(0);
  }
  auto launch = instance::read_launch_file(folder);
  if (!launch) fail("a host runs but its launch file cannot be read");
  pid_t pid = static_cast<pid_t>(launch->pid);
  // The launch file may be stale or planted: signal only this user's brindlet
  // host that holds the lock.
  if (static_cast<std::uint32_t>(pid) != launch->pid || !is_stoppable_host(pid, lock_path)) {
    fail(fmt::format("the launch file names process {}, which is not the brindlet host holding "
                     "the lock; nothing was signalled",
                     launch->pid));
  }
  if (::kill(pid, SIGTERM) != 0) {
    fail(fmt::format("signal {}: {}", launch->pid,
                     std::error_code(errno, std::system_category()).message()));
  }
  HostEvent::stop_requested().print();
  exit_now(0);
}

void run_host_thread(HostOptions options, std::shared_ptr<platform::HostPlatform> platform,
                     instance::InstanceLock lock, std::vector<std::string> own_arguments) {
  panics::prepare_thread();
  std::expected<RunOutcome, std::string> result = std::unexpected(std::string("no outcome"));
  {
    boost::asio::io_context io(1);
    bool finished = false;
    auto program = start_program(options, std::move(platform));
    if (!program) {
      result = std::unexpected(program.error());
    } else {
      auto& p = **program;
      restart::register_source(
          restart::RestartSource{p.data_folder(), p.instance(), p.restart_state(), options.vault});
      p.run(io, [&](std::expected<RunOutcome, std::string> r) {
        result = std::move(r);
        finished = true;
        io.stop();
      });
      if (!finished) io.run();
    }
  }  // the runtime and every task on it are gone here
  log::debug("host", fmt::format("runtime down: {}",
                                 result ? fmt::format("Ok({})", run_outcome_name(*result))
                                        : fmt::format("Err({:?})", result.error())));
  lock.release();  // from here another host may take the lock
  if (!result) fail(result.error());
  switch (*result) {
    case RunOutcome::stop:
      HostEvent::stopped().print();
      exit_now(0);
    case RunOutcome::update:
      HostEvent::updating().print();
      exit_now(0);
    case RunOutcome::restart: {
      auto program = instance::own_program_path();
      if (!program) fail("the running program's path cannot be found");
      auto launch = panics::successor_launch(own_arguments, false);
      auto pid = panics::start_successor(*program, launch.arguments, launch.environment);
      if (!pid) fail("restart: " + pid.error().message());
      HostEvent::restarting(static_cast<std::uint32_t>(*pid)).print();
      exit_now(0);
    }
  }
  exit_now(0);
}

int run(int argc, char** argv) {
  // Before anything opens a file: a closed standard descriptor would be taken by
  // host.lock or host.log, which would then receive event or log lines.
  if (auto r = open_standard_streams(); !r) {
    write_stream(2, fmt::format("brindlet: /dev/null: {}\n", r.error().message()));
    exit_now(1);
  }

  // 1-4: trail, log level, logging facade, start-up panic hook.
  start_trail::begin();
  const char* level_env = std::getenv("BRINDLET_LOG");
  log::install(log::level_from_env(level_env ? std::optional<std::string_view>(level_env)
                                             : std::nullopt));
  panics::install_triggers();
  {
    panics::Hook earlier = panics::replace_hook(nullptr);
    panics::replace_hook([earlier](std::string_view info) {
      log::error("host", fmt::format("panic: {}", info));
      if (earlier) earlier(info);
    });
  }

  // 5: the command line.
  std::vector<std::string> own_arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_cli(own_arguments);
  if (!parsed) {
    write_stream(1, parsed.error().out);
    write_stream(2, parsed.error().err);
    return parsed.error().status;
  }
  const Cli& cli = *parsed;

  // 6-9: one-shot modes, in this order, before anything touches the data folder.
  if (cli.probe_encoders) {
    auto report = encoders::probe_report();
    if (!report) fail("--probe-encoders: " + report.error());
    print_stdout_line(compact_json(nlohmann::json{{"probed", *report}}));
    return 0;
  }
  if (cli.preflight) {
    auto grants = permissions::preflight();
    if (!grants) fail("--preflight: " + grants.error());
    print_stdout_line(fmt::format(R"({{"screen_recording":{},"accessibility":{}}})",
                                  grants->screen_recording, grants->accessibility));
    return 0;
  }
  if (cli.speaks) {
    print_stdout_line(speaks_line);
    return 0;
  }
  if (cli.apply_update) {
    auto status = update::apply(*cli.apply_update);
    if (!status) fail("--apply-update: " + status.error());
    exit_now(*status);
  }

  // 10-12: data folder, --stop, private folder.
  auto folder = data_folder(cli);
  if (!folder) fail(folder.error());
  if (cli.stop) stop_procedure(*folder);
  if (auto r = files::ensure_private_dir(*folder); !r) fail(r.error());

  // 13: the single-instance lock.
  const fs::path lock_path = *folder / "host.lock";
  auto lock = cli.after_panic ? instance::take_lock_after_panic(lock_path)
                              : instance::take_lock(lock_path);
  if (!lock) {
    if (lock.error().kind == instance::LockError::Kind::io) fail(lock.error().text());
    auto running = instance::read_launch_file(*folder);
    HostEvent::already_running(running ? std::optional<std::string_view>(running->instance)
                                       : std::nullopt)
        .print();
    exit_now(3);
  }
  // Only now is every temporary in the folder a leftover of an earlier run: a
  // host that lost the race must not touch the winner's writes in progress.
  files::sweep_temporaries(*folder);

  // 14-18: log file, crash reporter, panic hook, first trail step, start line.
  if (auto r = log::HostLog::open(*folder); !r) {
    log::warn("host", fmt::format("host.log: {}", r.error().message()));
  }
  crash::install(reports::reports_dir(*folder));
  panics::install(cli.after_panic, own_arguments);
  reports::note_recent("data");
  log::info("host", fmt::format("brindlet {} starting ({})", product_version, platform_word));

  // 19-22: input mode, vault and carried secrets, account, options.
  auto input = input_mode_from(cli.input);
  if (!input) fail(fmt::format("--input {}: real, log or off", cli.input));
  auto host_vault = vault::Vault::open_default();
  {
    auto preview = vault::Vault::for_preview();
    if (auto outcome = vault::carry_secrets(*folder, *host_vault, *preview)) {
      HostEvent::carried_secrets(*outcome).print();
    }
  }
  auto account = account::read(*folder);
  auto program_path = instance::own_program_path();
  auto options = build_host_options(cli, *folder, *input, host_vault, account, program_path);
  if (!options) fail(options.error());

  // 23-24: a test build never asks the system for a permission.
  std::optional<std::string> reason;
  const char* data_env = std::getenv("BRINDLET_DATA_DIR");
  if (cli.fixture || cli.fixture_audio) {
    reason = "--fixture";
  } else if (*input == InputMode::log) {
    reason = "--input log";
  } else if (data_env != nullptr && *data_env != '\0') {
    reason = "BRINDLET_DATA_DIR";
  } else if (!program_path || !instance::app_bundle_of(*program_path)) {
    reason = "not an installed brindlet";
  }
  if (reason) {
    log::info("permissions",
              fmt::format("a test build ({}): macOS is never asked for a permission", *reason));
  }
  auto asks = platform::Asks::load(*folder / "asked.json", reason);

  // 25: the platform object.
  platform::PlatformOptions platform_options;
  platform_options.test_sign = cli.test_sign;
  platform_options.asks = asks;
  auto host_platform = platform::make_host_platform(platform_options);
  if (!host_platform) fail(host_platform.error());

  // 26: the thread "host" carries the run from here and ends the process.
  std::thread host([options = std::move(*options), platform = std::move(*host_platform),
                    lock = std::move(*lock), own_arguments]() mutable {
    ::pthread_setname_np(::pthread_self(), "host");
    run_host_thread(std::move(options), std::move(platform), std::move(lock),
                    std::move(own_arguments));
  });
  host.detach();

  // 27: the main thread belongs to the platform's main loop, which never returns.
  platform::run_main_loop();
}

}  // namespace brindlet_app_host::main
