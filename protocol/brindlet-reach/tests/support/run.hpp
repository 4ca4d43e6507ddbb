// Runs one coroutine on a test's io_context to its end, bounded in time.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace reach_test {

template <class T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task,
           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("test task did not finish in time");
  return std::move(*out);
}

// Runs everything that is ready, and what that makes ready, until nothing is;
// then keeps running for a short while for work that waits on sockets. The
// first part does not depend on the clock, so a loaded machine that deschedules
// the test cannot make it skip handlers that were already due.
inline void settle(boost::asio::io_context& io, std::chrono::milliseconds for_how_long = std::chrono::milliseconds(50)) {
  for (;;) {
    if (io.stopped()) io.restart();
    if (io.poll() == 0) break;
  }
  const auto deadline = std::chrono::steady_clock::now() + for_how_long;
  while (std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
}

}  // namespace reach_test
