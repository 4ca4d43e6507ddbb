// Starting one Player and following it until its first answer and its end:
// the evidence files of a journey run, the process with its pipe, and the
// three detached threads (output reader, outcome waiter, reaper) that share
// only a one-shot channel.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "brindlet_model/utf8.hpp"
#include "brindlet_reports/crash.hpp"
#include "brindlet_shell/journey.hpp"
#include "brindlet_shell/player.hpp"

extern char** environ;

namespace brindlet_shell::player {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int code) { return std::system_category().message(code); }

/// A descriptor closed when the holder goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

/// The evidence files of a journey run, made before the Player starts.
struct Evidence {
  Fd events;  ///< `events.jsonl`, appended by the output reader
  Fd log;     ///< `player.log`, the Player's standard error
};

std::expected<Evidence, std::string> make_evidence(const fs::path& folder, const std::vector<std::string>& args) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) joined += '\n';
    joined += args[i];
  }
  {
    Fd out(::open((folder / "args.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) return std::unexpected(errno_text(errno));
    std::string_view rest = joined;
    while (!rest.empty()) {
      const ssize_t n = ::write(out.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(errno_text(n < 0 ? errno : EIO));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  Evidence e;
  e.events = Fd(::open((folder / "events.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666));
  if (!e.events) return std::unexpected(errno_text(errno));
  e.log = Fd(::open((folder / "player.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!e.log) return std::unexpected(errno_text(errno));
  return e;
}

/// Starts `program` with stdin on /dev/null, stdout on `out`, stderr on
/// `err` (the null device when not open), in the shell's session.
std::expected<pid_t, std::string> spawn(const fs::path& program, const std::vector<std::string>& args,
                                        const std::vector<std::string>& env, int out, int err) {
  const std::string path = program.string();
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("program path"));
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return std::unexpected(std::string("argument"));
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) {
    if (e.find('\0') != std::string::npos) return std::unexpected(std::string("environment"));
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_init(&actions);
  // The shell's signal mask and dispositions are not the Player's business.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, err, 2);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The shell's own descriptors (its lock, sockets, other Players' pipes) stay behind.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(errno_text(rc));
  return pid;
}

/// The output reader: decides the outcome from the first line, copies every
/// line to `events.jsonl` when open, and drains the output to its end.
void read_output(Fd out, std::promise<app::LaunchOutcome> sender, Fd events) {
  bool sent = false;
  std::string pending;
  char buffer[8192];
  // Handles one whole line; false when reading must stop.
  auto take_line = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!brindlet_model::utf8::valid(line)) return false;
    if (!sent) {
      sender.set_value(classify_first_line(line));
      sent = true;
    }
    if (events) {
      std::string copy(line);
      copy += '\n';
      write_all(events.get(), copy);
    }
    return true;
  };
  bool go_on = true;
  while (go_on) {
    const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 && !pending.empty()) take_line(pending);
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!take_line(std::string_view(pending).substr(start, end - start))) {
        go_on = false;
        break;
      }
    }
    pending.erase(0, start);
  }
  if (!sent) sender.set_value({"failed"});
}

/// The outcome waiter: one `PlayerOutcome`, "slow" when nothing came by `deadline`.
void await_outcome(std::future<app::LaunchOutcome> receiver, const AnswerContext& answer,
                   std::chrono::steady_clock::time_point deadline) {
  app::LaunchOutcome outcome{"slow"};
  if (receiver.wait_until(deadline) == std::future_status::ready) {
    try {
      outcome = receiver.get();
    } catch (const std::future_error&) {
      // The sender went without sending: nothing decided.
    }
  }
  if (answer.post) (void)answer.post(app::PlayerOutcome{answer.label, answer.call_id, std::move(outcome)});
}

/// The reaper: collects the ended Player so that it never stays a zombie; in
/// a journey run it writes how the Player ended (its exit code, or 128 + the
/// signal) to `exit.txt` in the evidence folder.
void reap(pid_t pid, const std::optional<fs::path>& evidence) {
  int status = 0;
  pid_t got = -1;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got != pid || !evidence) return;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  Fd out(::open((*evidence / "exit.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out) write_all(out.get(), std::to_string(code) + "\n");
}

/// Runs `body` on an unnamed detached thread; false when none could be made.
bool detached(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      brindlet_reports::crash::prepare_thread();
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

std::expected<pid_t, std::string> launch(const fs::path& program, const Launch& launch, const fs::path& identity,
                                         const Watching& watching, const std::optional<fs::path>& evidence,
                                         AnswerContext answer, std::chrono::milliseconds limit, bool shown) {
  const auto args = arguments(launch, identity, watching, evidence, shown);
  Evidence files;
  if (evidence) {
    auto made = make_evidence(*evidence, args);
    if (!made) return std::unexpected(made.error());
    files = std::move(*made);
  }
  const fs::path reports = main::folders_of(main::data_root()).reports;
  const auto env = environment(launch, reports, environ);

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  auto pid = spawn(program, args, env, write_end.get(), files.log.get());
  write_end.reset();
  files.log.reset();
  if (!pid) return pid;
  const auto deadline = std::chrono::steady_clock::now() + limit;

  // A reader that cannot run is told by the sender going unsent; a waiter
  // that cannot run answers here, so that the page is answered all the same.
  auto channel = std::make_shared<std::promise<app::LaunchOutcome>>();
  auto receiver = channel->get_future();
  auto out = std::make_shared<Fd>(std::move(read_end));
  auto events = std::make_shared<Fd>(std::move(files.events));
  (void)detached([channel, out, events] { read_output(std::move(*out), std::move(*channel), std::move(*events)); });
  auto shared_receiver = std::make_shared<std::future<app::LaunchOutcome>>(std::move(receiver));
  if (!detached([shared_receiver, answer, deadline] { await_outcome(std::move(*shared_receiver), answer, deadline); })) {
    await_outcome(std::move(*shared_receiver), answer, std::chrono::steady_clock::now());
  }
  const pid_t child = *pid;
  // Without a thread for the reaper the ended Player stays a zombie until the
  // shell ends: waiting for it here would stall the loop for the Player's life.
  (void)detached([child, evidence] { reap(child, evidence); });
  return child;
}

void page_call(app::ShellApp& app, app::Steps& steps, const std::string& label, const std::string& call_id,
               const nlohmann::json& args) {
  const auto launch_args = Launch::from_args(args);
  if (!launch_args) {
    steps.reply(app, label, call_id, std::unexpected(std::string(kBadArgs)));
    return;
  }
  const fs::path root = app.data_root.empty() ? main::data_root() : app.data_root;
  const fs::path host_folder = app.host_folder.empty() ? root / "host" : app.host_folder;
  std::optional<fs::path> evidence;
  bool shown = false;
  if (const auto& run = journey::current()) {
    evidence = evidence_folder(run->dir);
    shown = run->players_shown;
  }
  AnswerContext answer{nullptr, label, call_id};
  if (app.loop_proxy) {
    answer.post = [proxy = *app.loop_proxy](app::ShellEvent event) { return proxy.post(std::move(event)); };
  }
  auto pid = launch(program_path(), *launch_args, root / "player", read_watching(host_folder), evidence,
                    std::move(answer), kOutcomeLimit, shown);
  if (!pid) steps.reply(app, label, call_id, std::unexpected(std::string("player_start")));
}

}  // namespace brindlet_shell::player
