/*
 * Lets a thread sleep until another wakes it, through a single permit under a mutex. A notify that
 * comes before the wait is kept, and several before one wait count as one.
 */
#include "brindlet_app_host/pump/wakeup.hpp"

namespace brindlet_app_host::pump {

void OnePermit::notify() {
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  cv_.notify_one();
}

void OnePermit::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return permit_; });
  permit_ = false;
}

bool OnePermit::wait_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return permit_; })) return false;
  permit_ = false;
  return true;
}

bool OnePermit::try_take() {
  std::lock_guard lock(mutex_);
  const bool had = permit_;
  permit_ = false;
  return had;
}

}  // namespace brindlet_app_host::pump
