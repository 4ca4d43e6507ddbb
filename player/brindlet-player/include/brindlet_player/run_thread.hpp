// `RunThread`: a thread the stream run starts itself, named (cut to Linux's 15
// bytes) and with a 2 MiB stack, joined like a `std::thread`.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>

namespace brindlet_player {

class RunThread {
 public:
  /// The stack every thread the run starts gets.
  static constexpr std::size_t stack_size = 2 * 1024 * 1024;

  RunThread() = default;
  /// Takes over a thread started elsewhere (tests start their own stand-ins).
  RunThread(std::thread thread) : thread_(std::move(thread)) {}  // NOLINT: implicit on purpose
  RunThread(RunThread&& other) noexcept;
  RunThread& operator=(RunThread&& other) noexcept;
  RunThread(const RunThread&) = delete;
  /// A thread still running is detached, never waited for here.
  ~RunThread();

  /// Starts `body` on a new thread named `name` (an empty name keeps the
  /// process's); the system's error when it cannot be started.
  static std::expected<RunThread, std::error_code> spawn(std::string_view name, std::function<void()> body);

  /// The stack the calling thread was asked with by `spawn` (`stack_size`), 0
  /// on a thread `spawn` did not start. The system may hand a thread more:
  /// glibc gives a new thread the cached stack of an ended one when it is at
  /// most four times as large, so a thread asked for 2 MiB after an 8 MiB
  /// default thread ended runs on that one.
  static std::size_t asked_stack();

  bool joinable() const { return started_ || thread_.joinable(); }
  void join();
  void detach();

 private:
  pthread_t handle_{};
  bool started_ = false;
  std::thread thread_;
};

/// Starts `body` as `RunThread::spawn` does; a thread that cannot be started
/// ends the process with "brindlet-player: {what}" on standard error
/// ("spawn net thread", ...).
RunThread spawn_or_exit(std::string_view name, std::string_view what, std::function<void()> body);

}  // namespace brindlet_player
