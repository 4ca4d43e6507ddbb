// Programs a shell test starts: the child with its standard error on a pipe,
// read as log lines. The servers of a desktop session are in x_session.hpp.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace brindlet_shell::test_support {

using namespace std::chrono_literals;

/// A child process with its standard error on a pipe.
struct Child {
  pid_t pid = -1;
  int err = -1;
  std::string buffered;
  std::optional<int> status;
  /// The host supervision's and the pages' lines, kept apart: most tests are
  /// about one side of the shell, and the others run beside it.
  std::vector<nlohmann::json> supervision;
  std::vector<nlohmann::json> pages;
  /// Whether the pages' lines are set aside (into `pages`) too.
  bool pages_apart = true;

  ~Child() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (err >= 0) ::close(err);
  }

  /// The next whole line of standard error, waiting at most `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + limit;
    for (;;) {
      if (auto lf = buffered.find('\n'); lf != std::string::npos) {
        std::string line = buffered.substr(0, lf);
        buffered.erase(0, lf + 1);
        if (is_supervision(line)) continue;
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{err, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const auto n = ::read(err, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffered.append(chunk, static_cast<std::size_t>(n));
    }
  }

  bool is_supervision(const std::string& line) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object()) return false;
    const std::string event = record.value("event", "");
    const bool host_line = event == "host" || event == "host_started" || event == "host_restart" ||
                           event == "door_unusable" || event == "door_not_the_host" ||
                           (event == "error" && record.value("stage", "") == "host_start");
    if (host_line) {
      supervision.push_back(std::move(record));
      return true;
    }
    const bool page_line = event == "page_built" || event == "first_paint" || event == "page_alive";
    if (page_line && pages_apart) {
      pages.push_back(std::move(record));
      return true;
    }
    return false;
  }

  /// Everything left on standard error until the child closes it.
  std::vector<std::string> rest(std::chrono::milliseconds limit = 10s) {
    std::vector<std::string> lines;
    while (auto l = line(limit)) lines.push_back(*l);
    return lines;
  }

  /// The exit status, waiting at most `limit`. The default is for a program
  /// that should end by itself: on a loaded machine a sanitized shell takes
  /// seconds just to start and to take down its web view, so it is generous.
  std::optional<int> wait(std::chrono::milliseconds limit = 30s) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + limit;
    while (!status) {
      int st = 0;
      const pid_t done = ::waitpid(pid, &st, WNOHANG);
      if (done == pid) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (Clock::now() >= until) break;
      std::this_thread::sleep_for(10ms);
    }
    return status;
  }
};

/// Starts `exe` with `args`, the process environment plus `env`, and standard
/// error on a pipe; `fd3` receives the child's descriptor 3 when given.
inline std::unique_ptr<Child> spawn(const std::string& exe, const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {}, int fd3 = -1) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto child = std::make_unique<Child>();
  const int rc = ::posix_spawnp(&child->pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  child->err = fds[0];
  if (rc != 0) {
    child->pid = -1;
    return nullptr;
  }
  return child;
}

}  // namespace brindlet_shell::test_support
