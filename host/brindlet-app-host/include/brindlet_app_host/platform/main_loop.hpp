// The main thread's loop and the way platform work reaches it.
//
// Platform objects that belong to one thread (the host sign, the hot key, the
// watchers' event reading) live on the main thread. The host's entry gives the
// main thread to `run_main_loop` once the thread "host" is started; from then on
// other threads reach it through `MainLoop::on_main_thread`, which waits until the
// main thread has run the job. Before the loop runs, a caller on another thread
// gets no answer at all and states its own empty answer for that case.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace brindlet_app_host::platform {

/// What drawing on the main thread answers when the main loop does not run (the
/// host sign's and the marks overlay's `show`).
inline constexpr const char* no_main_loop_text = "no AppKit main loop to draw on";

class MainLoop {
 public:
  /// A loop whose main thread is whichever thread calls `run`. Tests make their
  /// own; the host uses `process()`.
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  /// The process-wide loop. Its main thread is the process's first thread, also
  /// before the loop runs.
  static MainLoop& process();

  /// True once `run` has begun (read with acquire ordering). The process-wide
  /// loop never goes back to false; a test loop does after `stop`.
  bool running() const noexcept { return running_.load(std::memory_order_acquire); }

  /// Whether the calling thread is this loop's main thread.
  bool is_main_thread() const noexcept;

  /// Runs `job` on the main thread and returns its result: directly when called
  /// there, else by handing it to the running loop and waiting. Nothing when the
  /// loop does not run (the job is not run). A job must not wait for a thread that
  /// itself waits for the main thread. A void job gives `true` when it ran.
  template <class F>
  auto on_main_thread(F&& job) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      return run_job([&] { job(); });
    } else {
      std::optional<R> out;
      run_job([&] { out.emplace(job()); });
      return out;
    }
  }

  /// Serves jobs and watched descriptors on the calling thread until `stop`.
  void run();

  /// Ends `run` after the jobs already handed over have run. Jobs handed over
  /// later get no answer.
  void stop();

  /// Watches a descriptor: while the loop runs, `ready` is called on the main
  /// thread when `fd` is readable, and also at least every 50 ms (a connection
  /// may hold buffered input that the descriptor does not show). Returns a key
  /// for `remove_source`.
  std::uint64_t add_source(int fd, std::function<void()> ready);
  /// Stops watching; after it returns `ready` is not called again unless the
  /// caller is `ready` itself.
  void remove_source(std::uint64_t key);

 private:
  bool run_job(const std::function<void()>& job);
  void wake();

  struct Job {
    const std::function<void()>* fn;
    bool done = false;
    bool ran = false;
  };
  struct Source {
    int fd;
    std::function<void()> ready;
  };

  bool process_wide_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::thread::id loop_thread_{};
  int wake_fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;
  std::map<std::uint64_t, Source> sources_;
  std::uint64_t next_key_ = 1;
  std::recursive_mutex dispatch_;  ///< held while a source's `ready` runs
};

/// Runs the process-wide loop on the calling thread (the process's first thread)
/// and never returns; if the loop ever ends the process exits with status 0.
[[noreturn]] void run_main_loop();

}  // namespace brindlet_app_host::platform
