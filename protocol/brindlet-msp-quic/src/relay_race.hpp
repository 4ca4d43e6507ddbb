// Running a task on the side with a time limit, for the relay legs' connects.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "brindlet_msp_quic/signal.hpp"

namespace brindlet_msp_quic::relay_leg::detail {

template <class T>
struct Slot {
  std::optional<T> value;
  bool abandoned = false;
  Signal done;
  std::shared_ptr<Wakeup> notify;  ///< also woken when the result is in, when set
};

template <class T>
boost::asio::awaitable<void> fill(std::shared_ptr<Slot<T>> slot, boost::asio::awaitable<T> task) {
  T v = co_await std::move(task);
  if (!slot->abandoned) slot->value.emplace(std::move(v));
  slot->done.raise();
  if (slot->notify) slot->notify->notify();
}

/// Runs `task` on the caller's executor and gives its result, or nothing when
/// `limit` passes first; a result that comes later is dropped (a connection in
/// it is closed with it).
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::nanoseconds limit, boost::asio::awaitable<T> task) {
  auto slot = std::make_shared<Slot<T>>();
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, fill(slot, std::move(task)), boost::asio::detached);
  const auto deadline = limit >= std::chrono::hours(24 * 365) ? std::chrono::steady_clock::time_point::max()
                                                              : std::chrono::steady_clock::now() + limit;
  co_await slot->done.wait(deadline);
  if (!slot->value) {
    slot->abandoned = true;
    co_return std::nullopt;
  }
  co_return std::move(slot->value);
}

/// Runs two tasks at once. The first to end gives the result when `decides`
/// holds for it (a success, say); otherwise the other's result stands, whatever
/// it is. A result no longer wanted is dropped when it comes; `drop` (when
/// set) is told which task lost while it still runs (0 the first, 1 the
/// second), so that it can be stopped.
template <class T, class Decides>
boost::asio::awaitable<T> first_decisive(boost::asio::awaitable<T> first, boost::asio::awaitable<T> second,
                                         Decides decides, std::function<void(int)> drop = {}) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto wake = std::make_shared<Wakeup>(ex);
  auto a = std::make_shared<Slot<T>>();
  auto b = std::make_shared<Slot<T>>();
  a->notify = b->notify = wake;
  boost::asio::co_spawn(ex, fill(a, std::move(first)), boost::asio::detached);
  boost::asio::co_spawn(ex, fill(b, std::move(second)), boost::asio::detached);
  std::shared_ptr<Slot<T>> ended_first;  // the one that ended without deciding
  for (;;) {
    co_await wake->wait();
    for (const auto& [slot, other] : {std::pair{a, b}, std::pair{b, a}}) {
      if (slot->value && slot != ended_first && decides(*slot->value)) {
        other->abandoned = true;
        if (drop && !other->value) drop(other == a ? 0 : 1);
        co_return std::move(*slot->value);
      }
    }
    if (a->value && b->value) co_return std::move(ended_first == a ? *b->value : *a->value);
    if (!ended_first) ended_first = a->value ? a : (b->value ? b : nullptr);
  }
}

}  // namespace brindlet_msp_quic::relay_leg::detail
