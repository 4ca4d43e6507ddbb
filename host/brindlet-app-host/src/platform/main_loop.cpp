/*
 * Runs jobs from other threads, and the callbacks of registered sources, on one loop thread.
 * run_job queues a pointer and blocks until run has executed it, while stop sets a flag and wakes
 * the poll. mutex_ guards the queue and the source table and is not held while a job or callback
 * runs; dispatch_ is held across callbacks so that remove_source can wait for them.
 */
#include "brindlet_app_host/platform/main_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace brindlet_app_host::platform {

namespace {

// On Linux the first thread of a process has a thread id equal to the process id.
bool is_first_thread() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

}  // namespace

MainLoop::MainLoop() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MainLoop::~MainLoop() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

MainLoop& MainLoop::process() {
  static MainLoop* loop = [] {
    auto* l = new MainLoop();  // lives until the process ends
    l->process_wide_ = true;
    return l;
  }();
  return *loop;
}

bool MainLoop::is_main_thread() const noexcept {
  // The process-wide loop goes by the first thread, even before run is called; other loops have a
  // main thread only while run is active.
  if (process_wide_) return is_first_thread();
  std::lock_guard lock(mutex_);
  return running_.load(std::memory_order_relaxed) && loop_thread_ == std::this_thread::get_id();
}

void MainLoop::wake() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

bool MainLoop::run_job(const std::function<void()>& fn) {
  if (is_main_thread()) {
    fn();
    return true;
  }
  // The job lives on this stack and the queue holds only its address, so this call must not return
  // before done is set.
  Job job{&fn};
  std::unique_lock lock(mutex_);
  if (!running_.load(std::memory_order_acquire) || stopping_.load()) return false;
  jobs_.push_back(&job);
  wake();
  done_.wait(lock, [&] { return job.done; });
  return job.ran;
}

std::uint64_t MainLoop::add_source(int fd, std::function<void()> ready) {
  std::lock_guard lock(mutex_);
  auto key = next_key_++;
  sources_.emplace(key, Source{fd, std::move(ready)});
  wake();
  return key;
}

void MainLoop::remove_source(std::uint64_t key) {
  // Waiting for a running dispatch keeps `ready` from running after we return;
  // the loop thread itself may hold it already (recursive).
  std::lock_guard dispatch(dispatch_);
  std::lock_guard lock(mutex_);
  sources_.erase(key);
}

void MainLoop::run() {
  {
    std::lock_guard lock(mutex_);
    loop_thread_ = std::this_thread::get_id();
    stopping_.store(false);
  }
  running_.store(true, std::memory_order_release);
  for (;;) {
    std::vector<pollfd> fds;
    {
      std::lock_guard lock(mutex_);
      // The wake descriptor goes first because fds[0] is read below. If it is -1, poll ignores it
      // and the 50 ms timeout still gets jobs picked up.
      fds.push_back({wake_fd_, POLLIN, 0});
      for (auto& [key, s] : sources_) fds.push_back({s.fd, POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), 50);
    if (fds[0].revents & POLLIN) {
      std::uint64_t n;
      [[maybe_unused]] auto r = ::read(wake_fd_, &n, sizeof n);
    }
    // Jobs first: a caller is blocked on each of them.
    for (;;) {
      Job* job = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) break;
        job = jobs_.front();
        jobs_.pop_front();
      }
      (*job->fn)();
      std::lock_guard lock(mutex_);
      job->ran = true;
      job->done = true;
      done_.notify_all();
    }
    {
      std::lock_guard dispatch(dispatch_);
      std::vector<std::uint64_t> keys;
      {
        std::lock_guard lock(mutex_);
        for (auto& [key, s] : sources_) keys.push_back(key);
      }
      // Each source's callback runs on every pass, even after a timeout, so it must cope with
      // having nothing to read. Keys are looked up again because an earlier callback may have
      // removed one.
      for (auto key : keys) {
        std::function<void()> ready;
        {
          std::lock_guard lock(mutex_);
          auto it = sources_.find(key);
          if (it == sources_.end()) continue;
          ready = it->second.ready;
        }
        ready();
      }
    }
    if (stopping_.load()) break;
  }
  // Jobs that arrived with the stop still run, so no caller waits forever; once
  // `stopping_` is set (checked under the mutex) no new job is accepted.
  for (;;) {
    Job* job = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        // Cleared under the same lock that found the queue empty, so no job can slip in between.
        if (!process_wide_) running_.store(false, std::memory_order_release);
        break;
      }
      job = jobs_.front();
      jobs_.pop_front();
    }
    (*job->fn)();
    std::lock_guard lock(mutex_);
    job->ran = true;
    job->done = true;
    done_.notify_all();
  }
}

void MainLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  wake();
}

void run_main_loop() {
  MainLoop::process().run();
  std::exit(0);
}

}  // namespace brindlet_app_host::platform
