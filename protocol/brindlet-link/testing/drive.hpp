// Runs coroutines on a test's io_context: spawned tasks whose results the test
// reads, and a loop that turns the context until they are done, bounded
// generously so a loaded machine does not fail a test that is only slow.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace link_test {

template <class T>
struct Spawned {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;

  T& get() {
    if (error) std::rethrow_exception(error);
    if (!value) throw std::runtime_error("the task has not finished");
    return *value;
  }
};

template <class T>
std::shared_ptr<Spawned<T>> spawn(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto out = std::make_shared<Spawned<T>>();
  boost::asio::co_spawn(io, std::move(task), [out](std::exception_ptr e, T value) {
    out->error = e;
    if (!e) out->value.emplace(std::move(value));
    out->done = true;
  });
  return out;
}

/// Turns `io` until `until()` holds; false when `limit` passed first.
inline bool drive(boost::asio::io_context& io, const std::function<bool()>& until,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!until()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

/// Turns `io` for a while (work that waits on sockets).
inline void turn_for(boost::asio::io_context& io, std::chrono::milliseconds how_long) {
  const auto deadline = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
}

/// A pause inside a coroutine.
inline boost::asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, how_long);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace link_test
