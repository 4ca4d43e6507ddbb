// Two small waiting primitives for a session's tasks on one single-threaded
// Asio runtime.
#pragma once

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace brindlet_msp_quic {

/// A flag that goes from false to true once and wakes every task waiting on it
/// (`control_closed` is one). Only the runtime's thread touches it.
class Signal {
 public:
  void raise();
  bool raised() const { return raised_; }
  /// Returns once raised (at once when it already is) or at `deadline`.
  boost::asio::awaitable<void> wait(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

 private:
  bool raised_ = false;
  std::vector<std::shared_ptr<void>> waiters_;
};

/// A wake-up that any thread may give and one task takes: `notify` is kept
/// until the next `wait`, so a wake-up given before the wait is not lost.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  explicit Wakeup(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  /// Safe from any thread; runs on the runtime's thread later.
  void notify();
  /// Returns at the next wake-up (at once when one is kept).
  boost::asio::awaitable<void> wait();

 private:
  void fire();
  boost::asio::any_io_executor executor_;
  bool pending_ = false;
  std::shared_ptr<void> waiter_;
};

}  // namespace brindlet_msp_quic
