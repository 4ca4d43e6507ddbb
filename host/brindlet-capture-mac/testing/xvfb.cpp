/*
 * Finds and runs an X server process for a test and stops it again. start gives the child the
 * write end of a pipe as descriptor 3, reads the display number from the other end and builds the
 * display name from it. pid links start with the destructor, which also ends and reaps a server
 * that was spawned but never reported a number.
 */
#include "brindlet_capture_mac_testing/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

extern char** environ;

namespace brindlet_capture_mac::testing {

std::optional<std::string> find_xvfb() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    auto dir = dirs.substr(0, colon);
    // An empty entry inside PATH gives plain "Xvfb", which is looked up in the current directory.
    auto candidate = std::filesystem::path(dir) / "Xvfb";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
  }
  return std::nullopt;
}

bool Xvfb::start(const std::string& exe, const std::string& screen, const std::vector<std::string>& extra) {
  using namespace std::chrono_literals;
  int fds[2];
  // Close-on-exec keeps both original ends out of the child; the copy made as descriptor 3 stays
  // open there.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{exe, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset", "-br"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    pid = -1;
    ::close(fds[0]);
    return false;
  }
  std::string number;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    // Waits in steps of 200 ms so that the deadline is tested again while the server is silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char ch;
    auto n = ::read(fds[0], &ch, 1);
    // The parent has closed its own write end, so a server that exits early ends the read with 0
    // instead of using up the 20 seconds.
    if (n <= 0 || ch == '\n') break;
    number += ch;
  }
  ::close(fds[0]);
  if (number.empty()) return false;
  display = ":" + number;
  return true;
}

Xvfb::~Xvfb() {
  // Needed for more than tidiness: kill with a pid of -1 would signal every process the user may
  // signal.
  if (pid <= 0) return;
  // The X server can miss a SIGTERM that lands just before it goes to sleep
  // for its clients, and then sleeps on while a client that stays to serve a
  // selection keeps quiet (seen: a test hung in this wait for minutes). After
  // five seconds it is killed.
  ::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // 0 means the child still runs; its pid, once reaped, or an error ends the loop.
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    ::usleep(20'000);
  }
}

}  // namespace brindlet_capture_mac::testing
