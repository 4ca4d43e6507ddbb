/*
 * Blocks threads on two gates: one that stays open once opened, and one that counts holders and
 * admits a waiter only at zero. Waits go through RunnerClock with a limit.
 */
#include "brindlet_pipeline/gates.hpp"

namespace brindlet_pipeline {

void ExitGate::open() {
  {
    std::lock_guard guard(lock_);
    open_ = true;
  }
  cv_.notify_all();
}

bool ExitGate::wait(RunnerClock& clock, Duration limit) {
  // The limit counts nanoseconds, while the clock runs in microseconds.
  const auto deadline = clock.now_us() + static_cast<std::uint64_t>(limit.count() / 1000);
  std::unique_lock guard(lock_);
  while (!open_) {
    const auto now = clock.now_us();
    if (now >= deadline) break;
    clock.wait(guard, cv_, std::chrono::microseconds(deadline - now));
  }
  return open_;
}

bool ExitGate::is_open() {
  std::lock_guard guard(lock_);
  return open_;
}

void BuildGate::enter() {
  std::lock_guard guard(lock_);
  ++count_;
}

void BuildGate::leave() {
  bool last = false;
  {
    std::lock_guard guard(lock_);
    // Noted before the decrement, so a surplus leave at zero neither underflows nor wakes anyone.
    last = count_ == 1;
    if (count_ > 0) --count_;
  }
  if (last) cv_.notify_all();
}

bool BuildGate::wait_enter(RunnerClock& clock, Duration limit) {
  std::unique_lock guard(lock_);
  if (count_ != 0) clock.wait(guard, cv_, limit);
  if (count_ != 0) return false;
  ++count_;
  return true;
}

}  // namespace brindlet_pipeline
