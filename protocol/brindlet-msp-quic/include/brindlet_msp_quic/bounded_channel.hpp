// A bounded queue from any number of senders to one receiving task on a
// session's single-threaded runtime: the records channel of a records stream
// and the unit channel of the unit-stream sender use it.
//
// Senders on any thread push without waiting (`try_send`); a task on the
// runtime may also wait for room (`send`). The receiver takes items in order
// and waits when there are none. The channel closes for the receiver when the
// last `Sender` is gone and everything queued has been taken; it closes for
// the senders when the `Receiver` is gone (what is still queued is dropped
// then).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "brindlet_msp_quic/signal.hpp"

namespace brindlet_msp_quic {

/// What a non-blocking send gave.
enum class TrySend : std::uint8_t {
  Sent,
  Full,    ///< the channel holds its bound already (or stayed full until the deadline); the item is dropped
  Closed,  ///< the receiver is gone; the item is dropped
};

template <class T>
class BoundedChannel {
  struct Core {
    Core(boost::asio::any_io_executor ex, std::size_t cap) : bound(cap), item_wake(std::make_shared<Wakeup>(ex)) {}
    std::mutex mutex;
    std::deque<T> items;
    std::size_t bound;
    std::size_t senders = 0;
    bool receiver = true;
    std::shared_ptr<Wakeup> item_wake;                   // the receiver's
    struct RoomWaiter {
      boost::asio::any_io_executor executor;
      std::shared_ptr<Signal> room;
    };
    std::vector<RoomWaiter> room_waiters;  // senders waiting for room

    void wake_room_waiters_locked(std::unique_lock<std::mutex>& lock) {
      auto waiting = std::move(room_waiters);
      room_waiters.clear();
      lock.unlock();
      for (auto& w : waiting) boost::asio::post(w.executor, [room = w.room] { room->raise(); });
    }
  };

 public:
  /// One sending end. Copies count as further senders.
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : core_(other.core_) { attach(); }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(core_, other.core_);
      return *this;
    }
    ~Sender() { detach(); }

    /// Queues `item` unless the channel is full or closed. Any thread.
    TrySend try_send(T item) const {
      if (!core_) return TrySend::Closed;
      std::unique_lock lock(core_->mutex);
      if (!core_->receiver) return TrySend::Closed;
      if (core_->items.size() >= core_->bound) return TrySend::Full;
      // The receiver waits only on an empty channel: waking it once per
      // empty-to-not-empty step is enough (a wake-up is kept until taken).
      const bool was_empty = core_->items.empty();
      core_->items.push_back(std::move(item));
      lock.unlock();
      if (was_empty) core_->item_wake->notify();
      return TrySend::Sent;
    }

    /// Queues `item`, waiting while the channel is full, at most until
    /// `deadline`: `Sent`, `Closed` once the receiver is gone, or `Full` when
    /// the deadline passed first (the item is dropped then). Only on the
    /// runtime's thread.
    boost::asio::awaitable<TrySend> send(
        T item, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) const {
      auto core = core_;
      if (!core) co_return TrySend::Closed;
      auto executor = co_await boost::asio::this_coro::executor;
      for (;;) {
        auto room = std::make_shared<Signal>();
        {
          std::unique_lock lock(core->mutex);
          if (!core->receiver) co_return TrySend::Closed;
          if (core->items.size() < core->bound) {
            // As in try_send: the receiver needs waking only on the empty-to-not-empty step.
            const bool was_empty = core->items.empty();
            core->items.push_back(std::move(item));
            lock.unlock();
            if (was_empty) core->item_wake->notify();
            co_return TrySend::Sent;
          }
          if (std::chrono::steady_clock::now() >= deadline) co_return TrySend::Full;
          core->room_waiters.push_back({executor, room});
        }
        co_await room->wait(deadline);
      }
    }

    /// True while the receiver is there.
    bool open() const {
      if (!core_) return false;
      std::lock_guard lock(core_->mutex);
      return core_->receiver;
    }

    explicit operator bool() const { return core_ != nullptr; }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) { attach(); }
    void attach() {
      if (!core_) return;
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
    void detach() {
      if (!core_) return;
      bool last = false;
      {
        std::lock_guard lock(core_->mutex);
        // Only a receiver that is still there waits for the news; once it is
        // gone its runtime may be gone too, and nothing may be posted there.
        last = --core_->senders == 0 && core_->receiver;
      }
      if (last) core_->item_wake->notify();
      core_.reset();
    }
    std::shared_ptr<Core> core_;
  };

  /// The receiving end (one).
  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    /// The next item, waiting for one; nothing once every sender is gone and
    /// the channel is empty. Only on the runtime's thread.
    boost::asio::awaitable<std::optional<T>> recv() {
      auto core = core_;
      for (;;) {
        {
          std::unique_lock lock(core->mutex);
          if (!core->items.empty()) {
            T item = std::move(core->items.front());
            core->items.pop_front();
            core->wake_room_waiters_locked(lock);
            co_return std::optional<T>(std::move(item));
          }
          if (core->senders == 0) co_return std::nullopt;
        }
        co_await core->item_wake->wait();
      }
    }

    /// The next item when one is queued, without waiting.
    std::optional<T> try_recv() {
      std::unique_lock lock(core_->mutex);
      if (core_->items.empty()) return std::nullopt;
      T item = std::move(core_->items.front());
      core_->items.pop_front();
      core_->wake_room_waiters_locked(lock);
      return item;
    }

    /// Lets the channel go: senders find it closed, queued items are dropped.
    void close() {
      if (!core_) return;
      std::deque<T> dropped;
      {
        std::unique_lock lock(core_->mutex);
        core_->receiver = false;
        dropped.swap(core_->items);
        core_->wake_room_waiters_locked(lock);
      }
      core_.reset();
    }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  /// A new channel of `bound` items whose receiver runs on `executor`.
  static std::pair<Sender, Receiver> make(boost::asio::any_io_executor executor, std::size_t bound) {
    auto core = std::make_shared<Core>(std::move(executor), bound);
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace brindlet_msp_quic
