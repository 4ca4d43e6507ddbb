// Tests that run one runtime on their own thread turn it in short slices until
// what they wait for has happened or their limit has passed.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>

namespace brindlet_app_host::test_support {

/// Turns `io` until `done` holds (true) or `limit` has passed (false).
inline bool run_one_until(boost::asio::io_context& io, const std::function<bool()>& done,
                          std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace brindlet_app_host::test_support
