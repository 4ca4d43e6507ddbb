// The trial launch: start a host detached and wait for its launch file.
#include "brindlet_update/trial.hpp"

#include "json_reader.hpp"
#include "posix_file.hpp"

#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brindlet_update {

namespace fs = std::filesystem;

namespace {

// Yes/no messages from the folder watch ("no": look again) and the child's
// reaper ("yes": it ended) to the trial's loop, its only receiver.
class TrialChannel {
 public:
  void send(bool ended) {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(ended);
    }
    ready_.notify_one();
  }

  std::optional<bool> receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [this] { return !messages_.empty(); })) return std::nullopt;
    const bool ended = messages_.front();
    messages_.pop_front();
    return ended;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<bool> messages_;
};

// A watch of one folder (not its subfolders) on a thread of its own: every
// event, and a failure of the watch, says "no" on the channel.
class FolderWatch {
 public:
  static std::expected<std::unique_ptr<FolderWatch>, IoError> start(const fs::path& folder,
                                                                    std::shared_ptr<TrialChannel> channel) {
    posix::Fd events(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!events) return std::unexpected(posix::last_error());
    if (::inotify_add_watch(events.get(), folder.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE | IN_ONLYDIR) < 0) {
      return std::unexpected(posix::last_error());
    }
    posix::Fd stop(::eventfd(0, EFD_CLOEXEC));
    if (!stop) return std::unexpected(posix::last_error());
    return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(events), std::move(stop), std::move(channel)));
  }

  ~FolderWatch() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  FolderWatch(posix::Fd events, posix::Fd stop, std::shared_ptr<TrialChannel> channel)
      : events_(std::move(events)), stop_(std::move(stop)), channel_(std::move(channel)) {
    thread_ = std::thread([this] { run(); });
  }

  void run() {
    alignas(inotify_event) char buffer[4096];
    while (true) {
      pollfd fds[2] = {{events_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        channel_->send(false);
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        channel_->send(false);
        return;
      }
      // Drain what is there: one look at the folder serves them all.
      while (::read(events_.get(), buffer, sizeof buffer) > 0) {
      }
      channel_->send(false);
    }
  }

  posix::Fd events_;
  posix::Fd stop_;
  std::shared_ptr<TrialChannel> channel_;
  std::thread thread_;
};

// The child's process as a descriptor, so that the kill can never reach
// another process that took over its number after it was reaped.
class ChildHandle {
 public:
  explicit ChildHandle(pid_t pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  void kill() const {
    if (fd_) {
      ::syscall(SYS_pidfd_send_signal, fd_.get(), SIGKILL, nullptr, 0);
    } else {
      ::kill(pid_, SIGKILL);
    }
  }

 private:
  pid_t pid_;
  posix::Fd fd_;
};

std::optional<std::uint32_t> launch_pid_in(const fs::path& folder) {
  std::ifstream in(folder / "shell.launch", std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(max_record_bytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > max_record_bytes) return std::nullopt;
  bytes.resize(got);
  return launch_file_pid(bytes);
}

}  // namespace

std::optional<std::uint32_t> launch_file_pid(std::string_view bytes) {
  const auto value = json::parse(bytes);
  if (!value || value->kind != json::Value::Kind::object) return std::nullopt;
  for (const auto& [name, member] : value->members) {
    if (name != "pid") continue;
    const auto pid = json::unsigned_of(member, UINT32_MAX, "u32");
    if (!pid) return std::nullopt;
    return static_cast<std::uint32_t>(*pid);
  }
  return std::nullopt;
}

std::expected<TrialResult, IoError> trial(const TrialTarget& target, std::chrono::milliseconds limit) {
  std::error_code ec;
  fs::create_directories(target.data_folder, ec);
  if (ec) return std::unexpected(IoError::of(ec.value()));
  auto channel = std::make_shared<TrialChannel>();
  auto watch = FolderWatch::start(target.data_folder, channel);
  if (!watch) return std::unexpected(watch.error());
  const auto pid = spawn_detached(target.program);
  if (!pid) return std::unexpected(pid.error());
  const ChildHandle child(*pid);
  // The reaper outlives the trial when the host is left running: it parks
  // until that host ends.
  std::thread([channel, pid = *pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    channel->send(true);
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (launch_pid_in(target.data_folder) == static_cast<std::uint32_t>(*pid)) return TrialResult::confirmed;
    if (std::chrono::steady_clock::now() >= deadline) break;
    const auto message = channel->receive_until(deadline);
    if (!message) break;
    if (*message) return TrialResult::exited;
  }
  child.kill();
  return TrialResult::timed_out;
}

bool try_trial(const TrialTarget& target, int attempts, std::chrono::milliseconds limit) {
  for (int i = 0; i < attempts; ++i) {
    const auto result = trial(target, limit);
    if (result && *result == TrialResult::confirmed) return true;
  }
  return false;
}

}  // namespace brindlet_update
