// The joined tests run the host's runtime and a test client's runtime in turns
// on the test's thread: each turn polls both, until what the test waits for has
// happened or its limit has passed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/door_client.hpp"

namespace brindlet_app_host::test_support {

/// Runs whatever is ready on both runtimes.
inline void poll_both(boost::asio::io_context& host, boost::asio::io_context& client) {
  for (auto* io : {&host, &client}) {
    io->restart();
    io->poll();
  }
}

/// Turns both runtimes until `done` holds (true) or `limit` has passed (false).
inline bool run_until(boost::asio::io_context& host, boost::asio::io_context& client,
                      const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    poll_both(host, client);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// The client's next control frame of `kind`, noting every frame it takes in
/// `seen` (kind and text, for failure messages); none when the connection
/// closed or the limit passed first.
inline std::optional<brindlet_msp_quic::test_support::ReceivedFrame> next_frame(
    boost::asio::io_context& host, boost::asio::io_context& client_io,
    brindlet_msp_quic::test_support::DoorClient& client, std::vector<std::string>& seen, std::uint8_t kind) {
  std::optional<brindlet_msp_quic::test_support::ReceivedFrame> found;
  run_until(host, client_io, [&] {
    while (auto f = client.take_frame()) {
      seen.push_back(std::to_string(f->kind) + " " + f->text());
      if (f->kind == kind) {
        found = std::move(*f);
        return true;
      }
    }
    return client.closed().has_value();
  });
  return found;
}

}  // namespace brindlet_app_host::test_support
