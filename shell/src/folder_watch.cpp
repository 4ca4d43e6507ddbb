// The host folder's watcher on Linux: inotify on the folder alone, read on a
// thread of its own, stopped through an eventfd.
#include <poll.h>

#include <brindlet_reports/crash.hpp>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

#include "brindlet_shell/app/events.hpp"
#include "brindlet_shell/door.hpp"

namespace brindlet_shell::app {

// Owns both descriptors and the thread that uses them; -1 marks one that was not opened.
struct FolderWatcher {
  int inotify = -1;
  int stop = -1;
  std::thread thread;

  // The thread is woken through the eventfd and joined before anything is closed, because it uses
  // both descriptors by number until it ends. A watcher whose setup failed has no joinable thread
  // and only closes what was opened.
  ~FolderWatcher() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop, &one, sizeof one);
      thread.join();
    }
    if (inotify >= 0) ::close(inotify);
    if (stop >= 0) ::close(stop);
  }
};

}  // namespace brindlet_shell::app

namespace brindlet_shell::door {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

// Takes in a file written in place and one renamed over another, as well as the removal or move of
// the folder itself.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

void run(int inotify, int stop, fs::path folder, app::EventProxy proxy) {
  brindlet_reports::crash::prepare_thread();
  ::pthread_setname_np(::pthread_self(), "host-watch");
  alignas(inotify_event) char buffer[16 * 1024];
  while (true) {
    pollfd fds[2] = {{inotify, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      on_folder_event(proxy, FolderEvent{.error = true, .rescan = false, .paths = {}}, folder);
      return;
    }
    // Tested before the events, so a busy folder cannot hold up the stop.
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(inotify, buffer, sizeof buffer);
    if (n < 0) {
      // The descriptor is non-blocking, so a wake-up with nothing to read goes back to poll.
      if (errno == EINTR || errno == EAGAIN) continue;
      on_folder_event(proxy, FolderEvent{.error = true, .rescan = false, .paths = {}}, folder);
      return;
    }
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      FolderEvent report;
      if (event.mask & IN_Q_OVERFLOW) {
        // The queue ran full and events were lost, so no path can be named.
        report.rescan = true;
      } else if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        report.error = true;  // the watch on the folder itself is gone
      } else if (event.len > 0) {
        // The name is padded with zeros, so it ends at the first one. An event without a name
        // leaves paths empty, which concerns_door counts as concerning the door.
        const char* name = buffer + at + sizeof(inotify_event);
        report.paths.push_back(folder / std::string(name, ::strnlen(name, event.len)));
      }
      on_folder_event(proxy, report, folder);
      // Events vary in length: for "host.lock" the 16-byte header is followed by a name field
      // padded to 16, so the next event starts 32 bytes on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
}

}  // namespace

// Each early return drops the watcher, whose destructor closes what was opened so far. The thread
// starts last, when the watch is already in place.
std::expected<std::shared_ptr<app::FolderWatcher>, std::string> watch_folder(const fs::path& host_folder,
                                                                            const app::EventProxy& proxy) {
  auto watcher = std::make_shared<app::FolderWatcher>();
  watcher->inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watcher->inotify < 0) return std::unexpected(errno_text(errno));
  watcher->stop = ::eventfd(0, EFD_CLOEXEC);
  if (watcher->stop < 0) return std::unexpected(errno_text(errno));
  if (::inotify_add_watch(watcher->inotify, host_folder.c_str(), kMask) < 0) return std::unexpected(errno_text(errno));
  try {
    watcher->thread = std::thread(run, watcher->inotify, watcher->stop, host_folder, proxy);
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.code().message()));
  }
  return watcher;
}

}  // namespace brindlet_shell::door
