// A wake-up of the running program: a notification that holds at most one
// stored wake-up. Raising it while nobody waits stores it and the next wait
// returns at once; several raises before a wait give one wake-up.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <mutex>

namespace brindlet_app_host::run {

class WakeUp {
 public:
  /// Waits run on `executor` (the thread "host"'s runtime).
  explicit WakeUp(boost::asio::any_io_executor executor);

  /// Wakes the waiter, or stores one wake-up when none waits. Safe from any
  /// thread; never blocks beyond a short lock.
  void raise();

  /// Returns when a wake-up is stored (taking it) or the next raise comes. One
  /// waiter at a time, on the runtime thread.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  bool stored_ = false;
  std::shared_ptr<boost::asio::steady_timer> waiter_;
};

}  // namespace brindlet_app_host::run
