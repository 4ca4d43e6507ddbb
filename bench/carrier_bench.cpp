// Loopback carrier datagrams of 1200 bytes against raw Beast binary writes of
// the same bytes on a plain WebSocket connection. Both sides run on one
// io_context; the receiving end counts messages until all have arrived.
#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "brindlet_reach/ws.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t datagram_size = 1200;
constexpr int batch = 128;  // datagrams per benchmark iteration: fits the bulk queue, nothing is dropped

using ServerWs = websocket::stream<beast::tcp_stream>;

// A loopback WebSocket server that accepts one client and counts binary messages.
struct Sink {
  explicit Sink(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  asio::awaitable<void> serve() {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    ws = std::make_unique<ServerWs>(beast::tcp_stream(std::move(socket)));
    ws->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(beast::http::field::sec_websocket_protocol, "msp-tcp.1");
    }));
    co_await ws->async_accept(asio::use_awaitable);
    beast::flat_buffer buf;
    while (true) {
      boost::system::error_code ec;
      co_await ws->async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buf.clear();
      ++received;
    }
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/bench"; }

  tcp::acceptor acceptor;
  std::unique_ptr<ServerWs> ws;
  long received = 0;
};

void wait_for(asio::io_context& io, Sink& sink, long count) {
  while (sink.received < count) io.run_one();
}

std::vector<std::uint8_t> datagram() {
  std::vector<std::uint8_t> d(datagram_size, 0x5A);
  d[0] = 3;
  d[1] = 0;
  d[2] = 1;  // a media data packet: the bulk queue
  d[3] = 0;
  return d;
}

void BM_CarrierDatagrams(benchmark::State& state) {
  asio::io_context io;
  Sink sink(io);
  asio::co_spawn(io, sink.serve(), asio::detached);
  std::shared_ptr<brindlet_reach::ws::Carrier> carrier;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto c = co_await brindlet_reach::ws::Carrier::connect(sink.url());
    if (c) carrier = std::move(*c);
  }, asio::detached);
  while (!carrier) io.run_one();
  const auto d = datagram();
  long expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) (void)carrier->send_datagram(d);
    expected += batch;
    // A dropped datagram would never arrive; count it out so the loop ends.
    wait_for(io, sink, expected - static_cast<long>(carrier->stats().datagrams_dropped_out.load()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * batch * static_cast<std::int64_t>(d.size()));
  state.counters["dropped"] = static_cast<double>(carrier->stats().datagrams_dropped_out.load());
  carrier.reset();
  io.run_for(std::chrono::milliseconds(50));
}

void BM_RawBeastWrites(benchmark::State& state) {
  asio::io_context io;
  Sink sink(io);
  asio::co_spawn(io, sink.serve(), asio::detached);
  websocket::stream<beast::tcp_stream> client(io);
  bool ready = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await beast::get_lowest_layer(client).async_connect(sink.acceptor.local_endpoint(), asio::use_awaitable);
    beast::get_lowest_layer(client).socket().set_option(tcp::no_delay(true));
    client.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, "msp-tcp.1");
    }));
    co_await client.async_handshake("127.0.0.1", "/bench", asio::use_awaitable);
    client.binary(true);
    ready = true;
  }, asio::detached);
  while (!ready) io.run_one();
  // The same bytes the carrier sends: the 6-byte frame header, then the datagram.
  const auto frame = *brindlet_reach::ws::datagram_frame(datagram());
  long expected = 0;
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < batch; ++i) co_await client.async_write(asio::buffer(frame), asio::use_awaitable);
      done = true;
    }, asio::detached);
    expected += batch;
    while (!done) io.run_one();
    wait_for(io, sink, expected);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * batch * static_cast<std::int64_t>(datagram_size));
}

}  // namespace

BENCHMARK(BM_RawBeastWrites)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CarrierDatagrams)->Unit(benchmark::kMicrosecond);
