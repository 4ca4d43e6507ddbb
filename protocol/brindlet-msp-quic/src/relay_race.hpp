// Running a task on the side with a time limit, for the relay legs' connects.
#pragma once

#include <chrono>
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

}  // namespace brindlet_msp_quic::relay_leg::detail
