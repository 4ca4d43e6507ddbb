// The clocks and the waiting primitive of the program's long-running tasks.
//
// The bell: any
// thread may ring and one task waits on, with a deadline. A ring given while
// nobody waits is kept, so the next wait returns at once; several rings before
// a wait give one return. The activity task, the rewind status task and the
// marks flush task each wait on one.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace brindlet_app_host::tasks {

/// The monotonic clock the tasks wait on.
using SteadyTime = std::chrono::steady_clock::time_point;

/// Reads the monotonic clock; tests give a scripted one.
using MonotonicClock = std::function<SteadyTime()>;
/// Reads the wall clock in milliseconds since the Unix epoch; tests give a
/// scripted one.
using WallClock = std::function<std::int64_t()>;

/// The real monotonic clock.
SteadyTime steady_now();
/// The real wall clock: milliseconds since the Unix epoch, 0 when the clock reads
/// earlier than the epoch.
std::int64_t wall_ms_now();

class Bell : public std::enable_shared_from_this<Bell> {
 public:
  /// A bell whose waiter runs on `executor` (the host thread's runtime).
  static std::shared_ptr<Bell> make(boost::asio::any_io_executor executor);

  /// Rings: the waiting task returns, or the next wait returns at once. Safe from
  /// any thread; never blocks beyond a short lock.
  void ring();

  /// Waits for a ring or for `deadline`, whichever comes first: true for a ring
  /// (kept or new), false at the deadline. A deadline in the past returns false at
  /// once unless a ring is kept. Only one task may wait at a time, on the bell's
  /// executor.
  boost::asio::awaitable<bool> wait_until(SteadyTime deadline = SteadyTime::max());

 private:
  explicit Bell(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}
  bool take_ring();

  std::mutex mutex_;
  bool rung_ = false;
  boost::asio::steady_timer timer_;
};

}  // namespace brindlet_app_host::tasks
