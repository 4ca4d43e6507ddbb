/*
 * Drives the HTTP client's coroutines from plain test code and flattens each outcome into one
 * Fetched. fetch asks a real server and read_pieces parses bytes from a MemoryConnection; both
 * then hand the response to drain, so a failure before the body and one in the middle of it end up
 * in the same error field.
 */
#include "support/client_run.hpp"

#include <algorithm>
#include <cstring>

namespace update_test {

boost::asio::awaitable<Fetched> drain(brindlet_update::http::Response response) {
  Fetched f{.status = response.status, .headers = response.headers};
  while (true) {
    auto piece = co_await response.body.next_chunk();
    // Pieces gathered before the failure stay in the result, so a test can see how far the body
    // got.
    if (!piece) {
      f.error = piece.error();
      break;
    }
    // An empty optional is the body's normal end, so error stays empty.
    if (!*piece) break;
    f.pieces.push_back((*piece)->size());
    f.body.append(reinterpret_cast<const char*>((*piece)->data()), (*piece)->size());
  }
  co_return f;
}

Fetched fetch(const brindlet_update::http::Options& options, const std::string& address, std::uint64_t offset) {
  return run([&]() -> boost::asio::awaitable<Fetched> {
    auto response = co_await brindlet_update::http::get(options, address, offset);
    if (!response) co_return Fetched{.error = response.error()};
    co_return co_await drain(std::move(*response));
  });
}

boost::asio::awaitable<std::expected<std::size_t, std::string>> MemoryConnection::read_some(
    std::span<std::uint8_t> room) {
  if (smallest_room_) *smallest_room_ = std::min(*smallest_room_, room.size());
  if (pieces_.empty()) co_return std::size_t{0};
  std::string& next = pieces_.front();
  const std::size_t n = std::min(next.size(), room.size());
  std::memcpy(room.data(), next.data(), n);
  // A piece "abcdef" read with room for 4 gives "abcd" now and "ef" on the next call; two pieces
  // are not joined in one read.
  next.erase(0, n);
  if (next.empty()) pieces_.pop_front();
  co_return n;
}

Fetched read_pieces(std::vector<std::string> pieces, std::size_t* smallest_room) {
  return run([&]() -> boost::asio::awaitable<Fetched> {
    auto response = co_await brindlet_update::http::read_response(
        std::make_unique<MemoryConnection>(std::move(pieces), smallest_room));
    if (!response) co_return Fetched{.error = response.error()};
    co_return co_await drain(std::move(*response));
  });
}

}  // namespace update_test
