// The process side of the replacement: finding the earlier engine's programs
// among this user's processes, ending them, and waiting for the preview's
// host to let go of its lock.
#include "brindlet_shell/replace.hpp"

#include "replace_tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

namespace brindlet_shell::replace {

namespace fs = std::filesystem;

namespace {

/// Most processes looked at in one scan.
constexpr std::size_t max_processes = 8192;

// The C library's header of these two calls declares them without C
// linkage, so they are made as the system calls they are.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

/// Whether process `pid` runs with `uid` as both its real and its effective
/// user: only such a process is ours to look at or signal.
bool runs_as(pid_t pid, uid_t uid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::string_view rest = std::string_view(line).substr(4);
    unsigned long ids[2] = {0, 0};
    for (auto& id : ids) {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
      if (ec != std::errc{}) return false;
      rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    }
    return ids[0] == uid && ids[1] == uid;
  }
  return false;
}

/// The executable the system reports for `pid`.
std::optional<std::string> reported_path(pid_t pid) {
  std::error_code ec;
  std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  if (ec || exe.empty()) return std::nullopt;
  // A program replaced or removed while it runs keeps its path with this mark.
  if (constexpr std::string_view deleted = " (deleted)"; exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
  return exe;
}

/// `path` made canonical through its nearest ancestor that can be, the rest
/// appended; unchanged when none can.
fs::path canonical_through_ancestor(const fs::path& path) {
  fs::path rest;
  for (fs::path at = path; !at.empty();) {
    std::error_code ec;
    const fs::path found = fs::canonical(at, ec);
    if (!ec) return rest.empty() ? found : found / rest;
    const fs::path parent = at.parent_path();
    if (parent == at) break;
    rest = rest.empty() ? at.filename() : at.filename() / rest;
    at = parent;
  }
  return path;
}

/// The program at the head of `pid`'s arguments, made canonical.
std::optional<std::string> argument_path(pid_t pid) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string first;
  if (!std::getline(cmdline, first, '\0') || first.empty()) return std::nullopt;
  return canonical_through_ancestor(first).string();
}

/// Whether the process behind `pidfd` has not ended yet (a process that ended
/// but was not reaped counts as ended).
bool running(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

std::vector<ProcessPath> process_paths() {
  std::vector<ProcessPath> out;
  const uid_t me = ::getuid();
  std::error_code ec;
  std::size_t looked = 0;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end && looked < max_processes; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    const auto [at, bad] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (bad != std::errc{} || at != name.data() + name.size() || pid <= 0) continue;
    ++looked;
    if (!runs_as(pid, me)) continue;
    const auto reported = reported_path(pid);
    const auto argument = argument_path(pid);
    if (reported) out.push_back({pid, *reported});
    if (argument && argument != reported) out.push_back({pid, *argument});
  }
  return out;
}

std::vector<pid_t> earlier_program_ids(std::span<const ProcessPath> paths, const fs::path& bundle, pid_t own) {
  const std::string prefix = detail::lower_ascii(bundle.string()) + "/";
  std::vector<pid_t> ids;
  for (const auto& entry : paths) {
    if (entry.pid == own) continue;
    const std::string path = detail::lower_ascii(entry.path);
    if (!path.starts_with(prefix)) continue;
    const std::string_view inside = std::string_view(path).substr(prefix.size());
    if (inside == "contents/macos/ferrowind-app" || inside.starts_with("contents/helpers/")) ids.push_back(entry.pid);
  }
  std::ranges::sort(ids);
  const auto [first, last] = std::ranges::unique(ids);
  ids.erase(first, last);
  return ids;
}

std::size_t end_programs(std::span<const pid_t> ids, std::chrono::milliseconds round, int rounds) {
  const uid_t me = ::getuid();
  std::vector<int> held;
  for (const pid_t pid : ids) {
    const int fd = open_pidfd(pid);
    if (fd < 0) continue;
    // From here on the descriptor names this one process; it must still be
    // this user's (the id may have been taken over since the scan).
    if (runs_as(pid, me) && running(fd) && signal_pidfd(fd, SIGTERM) == 0) {
      held.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  const auto any_running = [&] { return std::ranges::any_of(held, running); };
  for (int r = 0; r < rounds && any_running(); ++r) std::this_thread::sleep_for(round);
  for (const int fd : held) {
    if (running(fd)) signal_pidfd(fd, SIGKILL);
    ::close(fd);
  }
  return held.size();
}

bool wait_for_unlock(const fs::path& lock_file, std::chrono::milliseconds limit) {
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  auto report = std::make_shared<std::promise<bool>>();
  auto answer = report->get_future();
  try {
    // The lock is taken where blocking harms nobody: a thread that outlives
    // the wait keeps trying, then reports to no one and closes the file.
    std::thread([fd, report] {
      int rc = 0;
      do {
        rc = ::flock(fd, LOCK_EX);
      } while (rc != 0 && errno == EINTR);
      report->set_value(rc == 0);
      ::close(fd);
    }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
    return false;
  }
  if (answer.wait_for(limit) != std::future_status::ready) return false;
  return answer.get();
}

}  // namespace brindlet_shell::replace
