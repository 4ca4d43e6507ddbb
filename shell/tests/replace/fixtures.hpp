// What the replacement's tests build: app folders, copies of a sleeping
// program run from inside them, and a preview edition whose programs write
// down how they were started.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <optional>
#include <thread>
#include <vector>

#include "support/bundles.hpp"
#include "support/scratch.hpp"

extern char** environ;

namespace replace_test {

namespace fs = std::filesystem;

/// An app folder whose Info.plist names `identifier` and `version`.
inline void make_app(const fs::path& app, std::string_view identifier, std::string_view version) {
  fs::create_directories(app / "Contents" / "MacOS");
  update_test::put(app / "Contents" / "Info.plist", update_test::info_plist(identifier, version));
}

/// A copy (not a link) of the system's `sleep` at `path`.
inline void copy_sleeper(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file(fs::canonical("/bin/sleep"), path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

/// A child process of the test, killed and reaped when it goes.
class Child {
 public:
  /// Runs `argv` (the first is the program's path).
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<std::string> texts = argv;
    std::vector<char*> args;
    for (auto& t : texts) args.push_back(t.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, texts[0].c_str(), nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  /// `program` sleeping for long, run as itself; with `ignore_term` it starts
  /// with SIGTERM ignored (through a shell that sets that, then becomes it).
  static std::vector<std::string> sleeping(const fs::path& program, bool ignore_term = false) {
    if (!ignore_term) return {program.string(), "1000"};
    return {"/bin/sh", "-c", "trap '' TERM; exec \"$0\" 1000", program.string()};
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  /// Whether it has ended (it is reaped then).
  bool ended() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }
  /// The signal that ended it, waiting a moment for it to end (a signal is
  /// delivered after the call that sends it returns); 0 when it has not ended
  /// by a signal.
  int signal() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ended() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ended() && WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0;
  }
  /// Waits until the program it became runs (its executable is `program`).
  bool runs(const fs::path& program, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == program) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// A script at `path` that writes its arguments and `BRINDLET_DATA_DIR` as
/// one line into `log`, then ends.
inline void recording_script(const fs::path& path, const fs::path& log) {
  fs::create_directories(path.parent_path());
  update_test::put(path, "#!/bin/sh\necho \"$(basename \"$0\") $* BRINDLET_DATA_DIR=$BRINDLET_DATA_DIR\" >> '" +
                             log.string() + "'\n");
  fs::permissions(path, fs::perms::owner_all);
}

/// The preview edition's data as a preview host and shell leave it: what is
/// carried, and what belongs to the running preview and is not.
inline void make_preview_data(const fs::path& data) {
  for (const char* folder : {"host/updates", "host/clips", "shell", "player"}) fs::create_directories(data / folder);
  const std::vector<std::pair<const char*, const char*>> files = {
      {"host/watching.json", R"({"format":"brindlet.watching","v":1})"},
      {"host/clips/a.txt", "preview a"},
      {"host/clips/only-preview.txt", "preview only"},
      {"player/identity.pem", "pem"},
      {"host/host.lock", ""},
      {"host/shell.launch", "{}"},
      {"host/restart.json", "{}"},
      {"host/updates/package", "zip"},
      {"host/carried.json", "{}"},
      {"host/earlier.json", "{}"},
      {"shell/shell.lock", ""},
      {"host/.watching.json.tmp", "half"},
  };
  for (const auto& [name, text] : files) update_test::put(data / name, text);
}

/// The files under `folder`, as paths relative to it, sorted.
inline std::vector<std::string> files_under(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory()) out.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace replace_test
