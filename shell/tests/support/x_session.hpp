// A private X display (Xvfb) and session bus (dbus-daemon) for tests that run
// the toolkit inside the test process: both are started by the test, announce
// themselves on descriptor 3, and are stopped by their process numbers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace brindlet_shell::test_support {

/// One helper server that writes a line on descriptor 3 once it is ready.
class AnnouncingServer {
 public:
  AnnouncingServer() = default;
  AnnouncingServer(const AnnouncingServer&) = delete;
  AnnouncingServer& operator=(const AnnouncingServer&) = delete;
  ~AnnouncingServer() {
    if (pid_ <= 0) return;
    // An X server can miss a SIGTERM that lands just before it goes to sleep
    // for its clients and sleep on while they keep quiet: after five seconds
    // it is killed.
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        return;
      }
      ::usleep(20'000);
    }
  }

  pid_t pid() const { return pid_; }

  /// Starts `exe` with `args` and waits up to 20 s for its line; true with
  /// `announced()` set when it came.
  bool start(const std::string& exe, std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string text;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    const auto lf = text.find('\n');
    if (lf == std::string::npos || lf == 0) return false;
    announced_ = text.substr(0, lf);
    return true;
  }

  [[nodiscard]] const std::string& announced() const { return announced_; }

 private:
  pid_t pid_ = -1;
  std::string announced_;
};

/// Xvfb and a session bus, named in this process's `DISPLAY` and
/// `DBUS_SESSION_BUS_ADDRESS` once both are up.
struct XSession {
  bool start() {
    if (!xvfb.start("Xvfb", {"-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"})) return false;
    if (!bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=3"})) return false;
    ::setenv("DISPLAY", (":" + xvfb.announced()).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.announced().c_str(), 1);
    // The private bus has no accessibility service to talk to.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    return true;
  }

  AnnouncingServer xvfb;
  AnnouncingServer bus;
};

}  // namespace brindlet_shell::test_support
