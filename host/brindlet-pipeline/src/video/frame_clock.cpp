// The picture clock of the synthetic and file chains.
#include <brindlet_pipeline/frame_clock.hpp>

#include <algorithm>
#include <thread>

namespace brindlet_pipeline {

FrameClock::FrameClock(std::uint32_t fps, Clock::time_point now)
    : interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
          1'000'000'000ll / std::max<std::uint32_t>(fps, 1)))),
      next_(now) {}

std::optional<FrameClock::Clock::time_point> FrameClock::advance(Clock::time_point now) {
  if (now < next_) {
    const auto due = next_;
    next_ += interval_;
    return due;
  }
  if (now - next_ > 4 * interval_) next_ = now;
  next_ += interval_;
  return std::nullopt;
}

void FrameClock::wait() {
  // sleep_until resumes after a signal until the time is reached.
  if (const auto due = advance(Clock::now())) std::this_thread::sleep_until(*due);
}

}  // namespace brindlet_pipeline
