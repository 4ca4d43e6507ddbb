/*
 * Supplies the real clock and the wake-up primitives that threads sleep on. A thread parks on its
 * own Parker, and others reach it through a WakeCell, which holds a plain pointer and may be
 * empty. The owner must clear the cell before its Parker is destroyed.
 */
#include "brindlet_pipeline/runner_clock.hpp"

#include <thread>

#include "brindlet_media/clock.hpp"

namespace brindlet_pipeline {
namespace {

class MediaClock final : public RunnerClock {
 public:
  std::uint64_t now_us() override { return brindlet_media::now_us(); }
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout) override {
    // Returns without releasing the lock.
    if (timeout <= Duration::zero()) return;
    // A limit too far away to add to now means waiting without limit.
    if (timeout > std::chrono::hours(24 * 365)) {
      cv.wait(lock);
      return;
    }
    cv.wait_for(lock, timeout);
  }
  void sleep(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};

}  // namespace

std::shared_ptr<RunnerClock> media_clock() {
  static const std::shared_ptr<RunnerClock> clock = std::make_shared<MediaClock>();
  return clock;
}

// A wake that came before the call is kept in the token and makes it return at once. Returning
// does not prove that a wake happened, so callers check their condition again.
void Parker::park(RunnerClock& clock, Duration timeout) {
  std::unique_lock guard(lock_);
  if (!token_) clock.wait(guard, cv_, timeout);
  token_ = false;
}

// Several calls before the next park() count as one.
void Parker::unpark() {
  {
    std::lock_guard guard(lock_);
    token_ = true;
  }
  cv_.notify_one();
}

void WakeCell::set(Parker* parker) {
  std::lock_guard guard(lock_);
  parker_ = parker;
}

// Leaves the cell alone if another thread's parker has been put there since.
void WakeCell::clear_if(Parker* parker) {
  std::lock_guard guard(lock_);
  if (parker_ == parker) parker_ = nullptr;
}

void WakeCell::wake() {
  std::lock_guard guard(lock_);
  // Called under the cell's lock, so once set(nullptr) has returned no wake is still using the old
  // parker, which may live on its thread's stack.
  if (parker_) parker_->unpark();
}

}  // namespace brindlet_pipeline
