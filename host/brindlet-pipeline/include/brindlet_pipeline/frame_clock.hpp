#pragma once
// Paces a chain that has no capture of its own to deliver pictures on time.

#include <chrono>
#include <cstdint>
#include <optional>

namespace brindlet_pipeline {

/// A picture clock at a fixed rate. One thread uses it (the worker's).
class FrameClock {
 public:
  using Clock = std::chrono::steady_clock;

  /// A clock at `fps` pictures per second (0 counts as 1) whose first picture is due at `now`.
  explicit FrameClock(std::uint32_t fps, Clock::time_point now = Clock::now());

  /// Blocks until the next picture is due, then moves on by one interval. A clock
  /// found late returns at once; more than four intervals late, it gives up
  /// catching up, so bursts are at most four pictures long.
  void wait();

  /// The pure step of `wait` at `now`: returns when to sleep until (none: return at
  /// once) and moves the clock on.
  std::optional<Clock::time_point> advance(Clock::time_point now);

  /// 1 / max(fps, 1) seconds.
  Clock::duration interval() const { return interval_; }
  /// When the next picture is due.
  Clock::time_point next() const { return next_; }

 private:
  Clock::duration interval_;
  Clock::time_point next_;
};

}  // namespace brindlet_pipeline
