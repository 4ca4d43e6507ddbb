/*
 * Moves test time by hand: both sleeps and auto-advanced waits go through `advance`, which changes
 * the time atomically.
 */
#include "support/manual_clock.hpp"

#include <thread>

namespace brindlet_pipeline::testing {

void ManualClock::advance(Duration d) {
  // Nanoseconds are cut to whole microseconds (2500 gives 2) and negative durations count as zero.
  // The sum below stops at UINT64_MAX instead of wrapping.
  const auto us = static_cast<std::uint64_t>(std::max<Duration::rep>(d.count(), 0) / 1000);
  auto cur = now_.load();
  while (!now_.compare_exchange_weak(cur, cur + us < cur ? UINT64_MAX : cur + us)) {
  }
}

void ManualClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout) {
  if (auto_advance_) {
    advance(timeout);
    return;
  }
  // The short cap lets a waiting thread soon look again at a clock moved without a notify.
  cv.wait_for(lock, std::min<Duration>(timeout, std::chrono::milliseconds(1)));
}

void ManualClock::sleep(Duration d) {
  advance(d);
  if (!auto_advance_) std::this_thread::yield();
  const int n = ++sleeps_;
  if (on_sleep) on_sleep(n);
}

}  // namespace brindlet_pipeline::testing
