// The updater HTTP client's reading of answers: any bytes as an answer head and
// body from an in-memory stream. The first input byte sets the sizes of the
// pieces the stream hands out; the answer must read the same, status, headers,
// body and failure alike, as when it arrives in one piece. The body is never
// longer than the bytes that came, and no failure message carries a control
// byte of the server's.
#include <utility>  // before Asio

#include "brindlet_update/http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
using namespace brindlet_update;

class Pieces final : public http::Connection {
 public:
  Pieces(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}

  asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<std::uint8_t> room) override {
    const std::size_t n = std::min({bytes_.size(), room.size(), piece_});
    std::memcpy(room.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    co_return n;
  }

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

struct Read {
  std::uint16_t status = 0;
  http::Headers headers;
  std::string body;
  std::string error;
  bool operator==(const Read&) const = default;
};

Read read(std::string_view bytes, std::size_t piece) {
  asio::io_context io;
  Read out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto response = co_await http::read_response(std::make_unique<Pieces>(bytes, piece));
        if (!response) {
          out.error = response.error();
          co_return;
        }
        out.status = response->status;
        out.headers = response->headers;
        while (true) {
          auto chunk = co_await response->body.next_chunk();
          if (!chunk) {
            out.error = chunk.error();
            co_return;
          }
          if (!*chunk) co_return;
          if ((*chunk)->empty()) std::abort();  // a piece is never empty
          out.body.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
        }
      },
      asio::detached);
  io.run();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Read whole = read(bytes, bytes.size() + 1);
  const Read split = read(bytes, piece);
  if (!(whole == split)) std::abort();
  if (whole.body.size() > bytes.size()) std::abort();
  if (std::ranges::any_of(whole.error, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    std::abort();
  }
  return 0;
}
