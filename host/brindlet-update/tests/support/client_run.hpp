// Running the client's coroutines to their end in a test, and reading bodies whole.
#pragma once

#include <utility>  // before Asio

#include "brindlet_update/http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace update_test {

/// Runs the coroutine `make()` returns on a fresh io_context until it ends.
template <class Make>
auto run(Make make) {
  boost::asio::io_context io;
  using T = typename decltype(make())::value_type;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await make()); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

/// A whole answer as the client handed it out, or where it failed.
struct Fetched {
  std::uint16_t status = 0;
  brindlet_update::http::Headers headers{};
  std::string body{};
  std::vector<std::size_t> pieces{};  ///< sizes of the pieces `next_chunk` gave
  std::string error{};              ///< the failure, of `get` or of the body
};

/// Reads the response's body to its end or its failure.
boost::asio::awaitable<Fetched> drain(brindlet_update::http::Response response);

/// `get`, then the whole body.
Fetched fetch(const brindlet_update::http::Options& options, const std::string& address, std::uint64_t offset = 0);

/// A connection that hands out the given pieces, one a read (cut to the room
/// offered), then reports the close; it notes the smallest room offered.
class MemoryConnection final : public brindlet_update::http::Connection {
 public:
  explicit MemoryConnection(std::vector<std::string> pieces, std::size_t* smallest_room = nullptr)
      : pieces_(pieces.begin(), pieces.end()), smallest_room_(smallest_room) {}

  boost::asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<std::uint8_t> room) override;

 private:
  std::deque<std::string> pieces_;
  std::size_t* smallest_room_;
};

/// `read_response` over those pieces, then the whole body.
Fetched read_pieces(std::vector<std::string> pieces, std::size_t* smallest_room = nullptr);

}  // namespace update_test
