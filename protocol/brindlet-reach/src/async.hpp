// Small waiting primitives on a single-threaded Asio runtime: a list of waiters
// woken one at a time or all together, a stored wake-up that any thread may give,
// and a bounded channel with a sending and a receiving side that can each go away.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <vector>
#include <memory>
#include <optional>
#include <utility>
#include <typeinfo>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "handler_memory.hpp"

namespace brindlet_reach::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Adds to a counter that only one task writes (others may read it): a plain
// load and store, not a locked read-modify-write.
inline void count(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Waiters parked on the runtime. Only the runtime's thread touches it. Each
// waiter's entry lives in its own coroutine frame, so parking allocates nothing
// here.
class Waiters {
 public:
  // One parked waiter, in the waiting coroutine's frame: its timer is cancelled
  // to wake it.
  struct Entry {
    asio::steady_timer* timer;
    bool woken = false;
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };

  // Parks until woken or until `deadline`; true when woken.
  asio::awaitable<bool> wait(Clock::time_point deadline = Clock::time_point::max()) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, deadline);
    Entry entry{&timer};
    link(entry);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return settle(entry);
  }

  // The parts of `wait` for a coroutine that parks in its own frame (one
  // coroutine frame fewer): `link` an entry, await its timer, then `settle` it,
  // which tells whether it was woken.
  void link(Entry& e) {
    e.prev = tail_;
    e.next = nullptr;
    (tail_ ? tail_->next : head_) = &e;
    tail_ = &e;
  }
  bool settle(Entry& e) {
    if (!e.woken) unlink(e);
    return e.woken;
  }

  void notify_one() {
    Entry* e = head_;
    if (!e) return;
    unlink(*e);
    e->woken = true;
    e->timer->cancel();
  }

  void notify_all() {
    while (head_) notify_one();
  }

  bool empty() const { return head_ == nullptr; }

 private:
  void unlink(Entry& e) {
    (e.prev ? e.prev->next : head_) = e.next;
    (e.next ? e.next->prev : tail_) = e.prev;
    e.prev = e.next = nullptr;
  }

  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
};

// A first-in first-out queue of at most `capacity` items in one ring that grows
// by doubling up to that capacity: once grown, pushing and popping allocate
// nothing (a deque allocates a block every few items).
template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : capacity_(capacity) {}

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  T& front() { return *slots_[head_]; }

  // The caller keeps size() below the capacity.
  void push_back(T&& v) {
    if (count_ == slots_.size()) grow();
    std::size_t at = head_ + count_;
    if (at >= slots_.size()) at -= slots_.size();
    slots_[at].emplace(std::move(v));
    ++count_;
  }
  T pop_front() {
    T out(std::move(*slots_[head_]));
    slots_[head_].reset();
    if (++head_ == slots_.size()) head_ = 0;
    --count_;
    return out;
  }
  void clear() {
    while (count_) (void)pop_front();
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(std::min(capacity_, std::max<std::size_t>(8, slots_.size() * 2)));
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::size_t capacity_;
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0, count_ = 0;
};

// The io_context executor that `ex` holds, or null when it holds another kind.
// The type is compared first: Boost 1.74's `target` casts to whatever it is asked.
inline const asio::io_context::executor_type* io_executor_of(const asio::any_io_executor& ex) noexcept {
  if (ex.target_type() != typeid(asio::io_context::executor_type)) return nullptr;
  return ex.target<asio::io_context::executor_type>();
}

// A single stored wake-up for one waiter. `notify` may come from any thread; a
// wake-up given while nobody waits is kept for the next `wait` or `park`.
class Signal : public std::enable_shared_from_this<Signal> {
 public:
  explicit Signal(asio::any_io_executor ex) : ex_(std::move(ex)) {
    if (const auto* io = io_executor_of(ex_)) io_.emplace(*io);
  }

  void notify() {
    // Looked at first: in a burst the wake-up is already on its way, and a
    // plain load costs less than the exchange.
    if (scheduled_.load(std::memory_order_acquire)) return;
    if (scheduled_.exchange(true, std::memory_order_acq_rel)) return;
    if (io_) {
      // Posted, even on the runtime's own thread, so that a caller's burst is
      // queued before the waiter runs; in the signal's own block of memory (at
      // most one wake-up is on its way), so no wake-up allocates.
      asio::post(*io_, Deliver{shared_from_this()});
      return;
    }
    asio::dispatch(ex_, [self = shared_from_this()] { self->deliver(); });
  }

  // Parks in its own frame (no nested coroutine).
  asio::awaitable<void> wait() {
    auto self = shared_from_this();
    while (!pending_) {
      asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
      Waiters::Entry entry{&timer};
      waiters_.link(entry);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      (void)waiters_.settle(entry);
    }
    pending_ = false;
  }

  // The callback form of `wait`, for a waiter that is not a coroutine: takes a
  // stored wake-up and returns false when there is one; otherwise true, and the
  // next wake-up calls `resume(arg)` once, on the runtime. Runtime thread
  // only; `park(nullptr, nullptr)` forgets a parked callback.
  bool park(void (*resume)(void*), void* arg) {
    if (resume && pending_) {
      pending_ = false;
      return false;
    }
    resume_ = resume;
    resume_arg_ = arg;
    return true;
  }

 private:
  // The posted wake-up, in the signal's block.
  struct Deliver {
    using allocator_type = OneBlockAllocator<void>;
    std::shared_ptr<Signal> self;
    allocator_type get_allocator() const noexcept { return allocator_type(&self->block_); }
    void operator()() const { self->deliver(); }
  };

  void deliver() {
    scheduled_.store(false, std::memory_order_release);
    if (resume_) {
      const auto resume = std::exchange(resume_, nullptr);
      resume(resume_arg_);
    } else {
      pending_ = true;
    }
    waiters_.notify_all();
  }

  asio::any_io_executor ex_;
  std::optional<asio::io_context::executor_type> io_;
  std::atomic<bool> scheduled_{false};
  bool pending_ = false;
  Waiters waiters_;
  void (*resume_)(void*) = nullptr;
  void* resume_arg_ = nullptr;
  OneBlock block_;
};

// A bounded queue between one producer side and one consumer side, both on the
// runtime. The sender closes it (the consumer then drains it and sees the end);
// the receiver may go away (the sender then learns it on its next send).
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity), items_(capacity) {}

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
  // `keep` is held until then (the channel's owner, when the caller's handle
  // may go meanwhile). Parks in its own frame: a receive that waits makes one
  // coroutine frame, which Asio recycles.
  asio::awaitable<std::pair<Got, std::optional<T>>> recv(Clock::time_point deadline = Clock::time_point::max(),
                                                         std::shared_ptr<const void> keep = {}) {
    (void)keep;  // held in the frame
    while (items_.empty() && !sender_closed_) {
      if (deadline != Clock::time_point::max() && Clock::now() >= deadline) {
        co_return std::pair{Got::TimedOut, std::optional<T>{}};
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      typename Waiters::Entry entry{&timer};
      readers_.link(entry);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      readers_.settle(entry);
    }
    if (items_.empty()) co_return std::pair{Got::Ended, std::optional<T>{}};
    std::optional<T> out(items_.pop_front());
    writers_.notify_one();
    co_return std::pair{Got::Item, std::move(out)};
  }

  // The next item, or nothing once the sender has closed and the queue is
  // drained: `recv` without a deadline, in a form a caller can hand on as its
  // own result without a coroutine frame of its own.
  asio::awaitable<std::optional<T>> recv_item(std::shared_ptr<const void> keep) {
    (void)keep;  // held in the frame
    while (items_.empty() && !sender_closed_) {
      asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
      typename Waiters::Entry entry{&timer};
      readers_.link(entry);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      readers_.settle(entry);
    }
    if (items_.empty()) co_return std::nullopt;
    std::optional<T> out(items_.pop_front());
    writers_.notify_one();
    co_return out;
  }

  // The wait of `send` for a sender that is not a coroutine: `entry`, whose
  // timer the sender is waiting on, joins the senders waiting for room, and is
  // woken (its timer cancelled) as a waiting `send` is: once an item is taken
  // or the receiver goes. The sender then calls `unpark_sender` and tries again.
  void park_sender(typename Waiters::Entry& entry) {
    entry.woken = false;
    writers_.link(entry);
  }
  // Takes `entry` out of the waiting senders if it is still among them (its
  // timer was cancelled for another reason).
  void unpark_sender(typename Waiters::Entry& entry) { (void)writers_.settle(entry); }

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
  Ring<T> items_;
  bool sender_closed_ = false;
  bool receiver_gone_ = false;
  Waiters readers_, writers_;
};

}  // namespace brindlet_reach::detail
