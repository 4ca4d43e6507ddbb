// Loopback carrier datagrams of 1200 bytes against raw Beast binary writes of
// the same bytes on a plain WebSocket connection.
//
// The far end (a plain Beast WebSocket server) runs on a thread and io_context of
// its own, so the allocation counter below, which counts per thread, charges the
// side under test only: "allocs/datagram" is the number of operator new calls on
// the measuring thread per datagram, steady state (the first batch is not timed).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "brindlet_reach/ws.hpp"

// Every allocation of the thread that makes it, counted. Out of line, so the
// compiler does not pair an inlined malloc with a free it cannot see.
namespace {
thread_local std::uint64_t allocations = 0;
}

#define BENCH_NOINLINE __attribute__((noinline))

BENCH_NOINLINE void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
BENCH_NOINLINE void* operator new[](std::size_t n) { return ::operator new(n); }
BENCH_NOINLINE void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(n ? n : 1);
}
BENCH_NOINLINE void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
BENCH_NOINLINE void operator delete(void* p) noexcept { std::free(p); }
BENCH_NOINLINE void operator delete[](void* p) noexcept { std::free(p); }
BENCH_NOINLINE void operator delete(void* p, std::size_t) noexcept { std::free(p); }
BENCH_NOINLINE void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t datagram_size = 1200;
constexpr int batch = 128;  // datagrams per benchmark iteration: fits every queue, nothing is dropped

using ServerWs = websocket::stream<beast::tcp_stream>;

std::vector<std::uint8_t> datagram() {
  std::vector<std::uint8_t> d(datagram_size, 0x5A);
  d[0] = 3;
  d[1] = 0;
  d[2] = 1;  // a media data packet: the bulk queue
  d[3] = 0;
  return d;
}

// A loopback WebSocket server on its own thread that accepts one client, counts
// the binary messages it receives.
struct FarEnd {
  FarEnd() : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), work(io.get_executor()) {
    asio::co_spawn(io, serve(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~FarEnd() {
    asio::post(io, [this] {
      boost::system::error_code ignored;
      if (ws) beast::get_lowest_layer(*ws).socket().close(ignored);
      acceptor.close(ignored);
    });
    work.reset();
    io.stop();
    thread.join();
  }

  asio::awaitable<void> serve() {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    ws = std::make_unique<ServerWs>(beast::tcp_stream(std::move(socket)));
    ws->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(beast::http::field::sec_websocket_protocol, "msp-tcp.1");
    }));
    // Binary before the handshake ends: the client may ask for a batch at once.
    ws->binary(true);
    co_await ws->async_accept(asio::use_awaitable);
    beast::flat_buffer buf;
    while (true) {
      boost::system::error_code ec;
      co_await ws->async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buf.clear();
      received.fetch_add(1, std::memory_order_release);
    }
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/bench"; }

  asio::io_context io;
  tcp::acceptor acceptor;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::unique_ptr<ServerWs> ws;
  std::atomic<long> received{0};
  std::thread thread;
};

// Runs `io` until `done` holds.
template <class Done>
void run_until(asio::io_context& io, Done done) {
  while (!done()) {
    if (io.stopped()) io.restart();
    if (io.poll() == 0) std::this_thread::yield();
  }
}

std::shared_ptr<brindlet_reach::ws::Carrier> connect_carrier(asio::io_context& io, FarEnd& far) {
  std::shared_ptr<brindlet_reach::ws::Carrier> carrier;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto c = co_await brindlet_reach::ws::Carrier::connect(far.url());
    if (c) carrier = std::move(*c);
  }, asio::detached);
  run_until(io, [&] { return carrier != nullptr; });
  return carrier;
}

websocket::stream<beast::tcp_stream> connect_raw(asio::io_context& io, FarEnd& far) {
  websocket::stream<beast::tcp_stream> client(io);
  bool ready = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await beast::get_lowest_layer(client).async_connect(far.acceptor.local_endpoint(), asio::use_awaitable);
    beast::get_lowest_layer(client).socket().set_option(tcp::no_delay(true));
    client.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, "msp-tcp.1");
    }));
    co_await client.async_handshake("127.0.0.1", "/bench", asio::use_awaitable);
    client.binary(true);
    ready = true;
  }, asio::detached);
  run_until(io, [&] { return ready; });
  return client;
}

// Runs one batch untimed, then the timed loop, and reports allocations per datagram.
template <class Batch>
void measure(benchmark::State& state, Batch one_batch) {
  one_batch();
  const std::uint64_t before = allocations;
  for (auto _ : state) one_batch();
  const auto made = static_cast<double>(allocations - before);
  const auto datagrams = static_cast<double>(state.iterations()) * batch;
  state.counters["allocs/datagram"] = made / datagrams;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * batch *
                          static_cast<std::int64_t>(datagram_size));
}

void BM_CarrierSendDatagrams(benchmark::State& state) {
  asio::io_context io;
  FarEnd far;
  auto carrier = connect_carrier(io, far);
  const auto d = datagram();
  long expected = 0;
  measure(state, [&] {
    for (int i = 0; i < batch; ++i) (void)carrier->send_datagram(d);
    expected += batch;
    // A dropped datagram would never arrive; count it out so the loop ends.
    run_until(io, [&] {
      return far.received.load(std::memory_order_acquire) >=
             expected - static_cast<long>(carrier->stats().datagrams_dropped_out.load());
    });
  });
  state.counters["dropped"] = static_cast<double>(carrier->stats().datagrams_dropped_out.load());
  carrier.reset();
  io.run_for(std::chrono::milliseconds(50));
}

void BM_RawBeastWrites(benchmark::State& state) {
  asio::io_context io;
  FarEnd far;
  auto client = connect_raw(io, far);
  // The same bytes the carrier sends: the 6-byte frame header, then the datagram.
  const auto frame = *brindlet_reach::ws::datagram_frame(datagram());
  long expected = 0;
  measure(state, [&] {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < batch; ++i) co_await client.async_write(asio::buffer(frame), asio::use_awaitable);
      done = true;
    }, asio::detached);
    expected += batch;
    run_until(io, [&] { return done && far.received.load(std::memory_order_acquire) >= expected; });
  });
}

}  // namespace

BENCHMARK(BM_RawBeastWrites)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CarrierSendDatagrams)->Unit(benchmark::kMicrosecond);
