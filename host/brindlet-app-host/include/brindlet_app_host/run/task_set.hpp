// A set of the run's long-lived tasks on the thread "host"'s runtime. Tasks end
// cooperatively: every wait they make is one the set can cut short (its sleeps,
// and the wake-ups it was told to raise), and after each wait they ask whether
// the set was aborted.
#pragma once

#include "brindlet_app_host/run/wake_up.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace brindlet_app_host::run {

class TaskSet : public std::enable_shared_from_this<TaskSet> {
 public:
  explicit TaskSet(boost::asio::any_io_executor executor);

  /// Starts `body` in the set. Its result, an exception included, is dropped.
  void spawn(std::function<boost::asio::awaitable<void>()> body);

  /// Raised on abort so that tasks waiting on it look at `aborted()`.
  void raise_on_abort(std::shared_ptr<WakeUp> wake_up);

  /// Marks the set aborted, cuts every sleep short and raises the wake-ups.
  void abort();
  bool aborted() const { return aborted_; }

  /// Sleeps `d`; false when the set was aborted (before or during the sleep).
  boost::asio::awaitable<bool> sleep(std::chrono::steady_clock::duration d);

  /// Returns once every task of the set has ended.
  boost::asio::awaitable<void> until_empty();

  std::size_t running() const { return running_; }

  /// The runtime the set's tasks run on.
  boost::asio::any_io_executor executor() const { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
  bool aborted_ = false;
  std::size_t running_ = 0;
  std::vector<std::weak_ptr<boost::asio::steady_timer>> sleeps_;
  std::vector<std::shared_ptr<WakeUp>> wake_ups_;
  WakeUp emptied_;
};

}  // namespace brindlet_app_host::run
