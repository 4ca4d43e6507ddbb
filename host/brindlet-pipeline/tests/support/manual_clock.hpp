#pragma once
// A runner clock that tests move by hand.

#include <atomic>
#include <functional>

#include "brindlet_pipeline/runner_clock.hpp"

namespace brindlet_pipeline::testing {

/// Time stands still unless the test moves it. With `auto_advance` every wait and
/// sleep moves the clock by its full timeout at once (single-threaded supervisor
/// tests); without it waits are short real waits that leave the clock alone and only
/// sleeps move it (tests with real subscriber threads).
class ManualClock final : public RunnerClock {
 public:
  explicit ManualClock(bool auto_advance, std::uint64_t start_us = 1'000'000)
      : auto_advance_(auto_advance), now_(start_us) {}

  std::uint64_t now_us() override { return now_.load(); }
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout) override;
  void sleep(Duration d) override;

  /// Moves the clock forward.
  void advance(Duration d);
  /// Sets the clock.
  void set(std::uint64_t us) { now_.store(us); }

  /// Called after every sleep with the number of sleeps so far.
  std::function<void(int)> on_sleep;

 private:
  bool auto_advance_;
  std::atomic<std::uint64_t> now_;
  std::atomic<int> sleeps_{0};
};

}  // namespace brindlet_pipeline::testing
