// A notification that holds at most one stored wake-up: raising it while nobody
// waits stores the wake-up and the next wait returns at once; several raises
// before a wait give one wake-up. The pump and its watchdog wait on these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brindlet_app_host::pump {

class OnePermit {
 public:
  /// Stores the wake-up (if none is stored) and wakes one waiter. Any thread.
  void notify();
  /// Waits until a wake-up is stored, then takes it.
  void wait();
  /// As `wait`, for at most `timeout`; false (nothing taken) when it passed.
  bool wait_for(std::chrono::steady_clock::duration timeout);
  /// Takes a stored wake-up without waiting; false when none was stored.
  bool try_take();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;
};

}  // namespace brindlet_app_host::pump
