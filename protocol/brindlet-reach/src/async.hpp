// Small waiting primitives on a single-threaded Asio runtime: a list of waiters
// woken one at a time or all together, a stored wake-up that any thread may give,
// and a bounded channel with a sending and a receiving side that can each go away.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brindlet_reach::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Waiters parked on the runtime. Only the runtime's thread touches it.
class Waiters {
 public:
  // Parks until woken or until `deadline`; true when woken.
  asio::awaitable<bool> wait(Clock::time_point deadline = Clock::time_point::max()) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, deadline);
    bool woken = false;
    entries_.push_back(Entry{&timer, &woken});
    auto it = std::prev(entries_.end());
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!woken) entries_.erase(it);
    co_return woken;
  }

  void notify_one() {
    if (entries_.empty()) return;
    Entry e = entries_.front();
    entries_.pop_front();
    *e.woken = true;
    e.timer->cancel();
  }

  void notify_all() {
    while (!entries_.empty()) notify_one();
  }

  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    asio::steady_timer* timer;
    bool* woken;
  };
  std::list<Entry> entries_;
};

// A single stored wake-up for one waiter. `notify` may come from any thread; a
// wake-up given while nobody waits is kept for the next `wait`.
class Signal : public std::enable_shared_from_this<Signal> {
 public:
  explicit Signal(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  void notify() {
    if (scheduled_.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(ex_, [self = shared_from_this()] {
      self->scheduled_.store(false, std::memory_order_release);
      self->pending_ = true;
      self->waiters_.notify_all();
    });
  }

  asio::awaitable<void> wait() {
    auto self = shared_from_this();
    while (!pending_) co_await waiters_.wait();
    pending_ = false;
  }

 private:
  asio::any_io_executor ex_;
  std::atomic<bool> scheduled_{false};
  bool pending_ = false;
  Waiters waiters_;
};

// A bounded queue between one producer side and one consumer side, both on the
// runtime. The sender closes it (the consumer then drains it and sees the end);
// the receiver may go away (the sender then learns it on its next send).
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  enum class Put { Ok, Full, Gone };

  Put try_send(T&& v) {
    if (receiver_gone_) return Put::Gone;
    if (items_.size() >= capacity_) return Put::Full;
    items_.push_back(std::move(v));
    readers_.notify_one();
    return Put::Ok;
  }

  // Waits while full; false when the receiver has gone.
  asio::awaitable<bool> send(T v) {
    while (!receiver_gone_ && items_.size() >= capacity_) co_await writers_.wait();
    if (receiver_gone_) co_return false;
    items_.push_back(std::move(v));
    readers_.notify_one();
    co_return true;
  }

  enum class Got { Item, Ended, TimedOut };

  // The next item; `Ended` once the sender has closed and the queue is drained.
  asio::awaitable<std::pair<Got, std::optional<T>>> recv(Clock::time_point deadline = Clock::time_point::max()) {
    while (items_.empty() && !sender_closed_) {
      if (Clock::now() >= deadline) co_return std::pair{Got::TimedOut, std::optional<T>{}};
      co_await readers_.wait(deadline);
    }
    if (items_.empty()) co_return std::pair{Got::Ended, std::optional<T>{}};
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    writers_.notify_one();
    co_return std::pair{Got::Item, std::move(out)};
  }

  void close_sender() {
    sender_closed_ = true;
    readers_.notify_all();
  }

  void drop_receiver() {
    receiver_gone_ = true;
    items_.clear();
    writers_.notify_all();
  }

  bool receiver_gone() const { return receiver_gone_; }
  std::size_t size() const { return items_.size(); }

 private:
  std::size_t capacity_;
  std::deque<T> items_;
  bool sender_closed_ = false;
  bool receiver_gone_ = false;
  Waiters readers_, writers_;
};

}  // namespace brindlet_reach::detail
