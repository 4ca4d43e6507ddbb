#pragma once
// The time source of a runner. Every runner time stamp, timeout and sleep goes
// through one `RunnerClock`, so tests can drive the 30 s and 60 s windows of the
// restart rules with a made-up clock instead of sleeping.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "brindlet_pipeline/stage.hpp"

namespace brindlet_pipeline {

/// A clock with the waits that belong to it. Implementations are thread-safe.
class RunnerClock {
 public:
  virtual ~RunnerClock() = default;

  /// Microseconds on this clock; never 0 (0 means "no time yet" in records).
  virtual std::uint64_t now_us() = 0;

  /// Waits on `cv` (with `lock` held by the caller, released while waiting) until
  /// notified or until `timeout` of this clock has passed. May return early
  /// (spuriously); callers re-check their condition and the clock.
  virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout) = 0;

  /// Lets `d` of this clock pass on the calling thread.
  virtual void sleep(Duration d) = 0;
};

/// The media clock (`brindlet_media::now_us`) with real waits: what runners use
/// unless their settings name another clock. Shared, process-wide.
std::shared_ptr<RunnerClock> media_clock();

/// A one-shot wake-up for one thread: `park` waits until `unpark` was called
/// (since the last park) or the timeout passed. Unparking first makes the next
/// park return at once.
class Parker {
 public:
  /// Waits up to `timeout` on `clock` or until unparked; consumes the wake-up.
  void park(RunnerClock& clock, Duration timeout);
  /// Wakes the parked thread, or the next park.
  void unpark();

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool token_ = false;
};

/// Where a thread registers its `Parker` so that others can wake it. Waking
/// happens under the cell's lock, so a thread that clears its registration before
/// it ends can never be woken after that.
class WakeCell {
 public:
  /// Registers `parker` (or clears the registration with null).
  void set(Parker* parker);
  /// Clears the registration only if it is still `parker` (a thread leaving must
  /// not clear the registration of the thread that replaced it).
  void clear_if(Parker* parker);
  /// Unparks the registered thread; nothing when none is registered.
  void wake();

 private:
  std::mutex lock_;
  Parker* parker_ = nullptr;
};

}  // namespace brindlet_pipeline
