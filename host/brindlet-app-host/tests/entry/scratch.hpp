// Helpers for the entry's tests: a scratch folder, and running the built
// `brindlet` program with a chosen environment while capturing its output.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace entry_test {

namespace fs = std::filesystem;

inline fs::path make_scratch(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void put(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The built program; BRINDLET_TEST_PROGRAM names another build of it (one
// without sanitizers, for the tests that measure the host's memory).
inline fs::path program_path() {
  if (const char* other = std::getenv("BRINDLET_TEST_PROGRAM"); other != nullptr && *other != '\0') return other;
  return fs::path(BRINDLET_BINARY_DIR) / "host" / "brindlet-app-host" / "brindlet";
}

/// A started program whose standard output and error go to files; the
/// descriptors listed in `closed` (1 or 2) are closed in the program instead.
class Running {
 public:
  Running(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const fs::path& out_dir, const std::vector<int>& closed = {}) {
    const int n = counter()++;
    out_ = out_dir / ("out-" + std::to_string(n));
    err_ = out_.string() + ".err";
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      if (name.starts_with("BRINDLET_") || name == "HOME" || name == "XDG_DATA_HOME" ||
          (name == "XDG_RUNTIME_DIR" && env.contains("HOME")))
        continue;
      envs.push_back(entry);
    }
    // The sanitizers must not turn a deliberate crash into their own report.
    envs.push_back("ASAN_OPTIONS=handle_segv=0:handle_abort=0:detect_leaks=0");
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    // A program given a home of its own gets a runtime folder of its own too,
    // beside its output: a sound server's client library (the system sound's)
    // would otherwise make a folder in /tmp for each new home, and leave it.
    if (env.contains("HOME") && !env.contains("XDG_RUNTIME_DIR")) {
      const fs::path runtime = out_dir / ("runtime-" + std::to_string(n));
      std::error_code ignored;
      fs::create_directories(runtime, ignored);
      fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace, ignored);
      envs.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    }
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = program_path().string();
    std::vector<std::string> argstore{prog};
    argstore.insert(argstore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argstore) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int fd : closed) posix_spawn_file_actions_addclose(&fa, fd);
    int rc = ::posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
  }
  ~Running() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  pid_t pid() const { return pid_; }

  /// The exit status, or -signal, or nothing after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  fs::path out_, err_;
  std::optional<int> status_;
};

/// Waits until `pred` holds or `timeout` passes.
template <typename F>
bool eventually(F pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

/// Whether a process with this pid exists (and is not a zombie of ours).
inline bool alive(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("State:")) return line.find('Z') == std::string::npos;
  }
  return false;
}

}  // namespace entry_test
