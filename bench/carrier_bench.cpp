// Loopback carrier datagrams of 1200 bytes against raw Beast on a plain
// WebSocket connection, both ways:
//   sending: `Carrier::send_datagram` against raw Beast binary writes of the
//       same frames, in batches and one by one (each once the far end has the
//       one before, so that every datagram wakes the carrier's writer);
//   receiving: the carrier's reader handing datagrams to a consumer (in their
//       read buffers, and as vectors) against raw Beast reads of the same frames.
//
// The far end (a plain Beast WebSocket server) runs on a thread and io_context of
// its own, so the counters below, which count per thread, charge the side under
// test only, steady state (the first batch is not timed):
//   "allocs/datagram": operator new calls on the measuring thread;
//   "copies/datagram": memcpy and memmove calls of 1 KiB or more on it, that is
//       copies of a datagram's bytes, whoever makes them (Beast's included).
// The CPU column is the measuring thread's own time. For instruction counts
// that do not depend on the machine's load, run under
//   valgrind --tool=callgrind --toggle-collect='*measured_batch*'
// which counts only the timed batches of the measuring thread.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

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

// Every allocation of the thread that makes it, counted.
#include "support/counting_alloc.hpp"

namespace {
thread_local std::uint64_t big_copies = 0;
constexpr std::size_t big_copy = 1024;
}

// memcpy and memmove, counted and passed on to the C library's.
namespace {
using CopyFn = void* (*)(void*, const void*, std::size_t);
CopyFn libc_memcpy = nullptr, libc_memmove = nullptr;
std::atomic<bool> resolving{false};

// Used only while the C library's functions are being looked up.
void* byte_copy(void* d, const void* s, std::size_t n) {
  auto* dv = static_cast<volatile unsigned char*>(d);
  const auto* sv = static_cast<const volatile unsigned char*>(s);
  if (dv < sv) {
    for (std::size_t i = 0; i < n; ++i) dv[i] = sv[i];
  } else {
    for (std::size_t i = n; i > 0; --i) dv[i - 1] = sv[i - 1];
  }
  return d;
}

CopyFn resolve(const char* name) {
  if (resolving.exchange(true)) return nullptr;
  auto* f = reinterpret_cast<CopyFn>(::dlsym(RTLD_NEXT, name));
  resolving.store(false);
  return f;
}
}  // namespace

extern "C" BENCH_NOINLINE void* memcpy(void* d, const void* s, std::size_t n) {
  if (n >= big_copy) ++big_copies;
  if (!libc_memcpy) libc_memcpy = resolve("memcpy");
  return libc_memcpy ? libc_memcpy(d, s, n) : byte_copy(d, s, n);
}
extern "C" BENCH_NOINLINE void* memmove(void* d, const void* s, std::size_t n) {
  if (n >= big_copy) ++big_copies;
  if (!libc_memmove) libc_memmove = resolve("memmove");
  return libc_memmove ? libc_memmove(d, s, n) : byte_copy(d, s, n);
}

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
    ready.store(true, std::memory_order_release);
    beast::flat_buffer buf;
    while (true) {
      boost::system::error_code ec;
      co_await ws->async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buf.clear();
      received.fetch_add(1, std::memory_order_release);
    }
  }

  // Sends `frame` `n` more times as binary messages, on the far end's thread;
  // one sending task at a time, as Beast allows.
  void send_batch(const std::vector<std::uint8_t>& frame, int n) {
    asio::post(io, [this, &frame, n] {
      to_send += n;
      if (sending) return;
      sending = true;
      asio::co_spawn(io, [this, &frame]() -> asio::awaitable<void> {
        while (to_send > 0) {
          --to_send;
          boost::system::error_code ec;
          co_await ws->async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        sending = false;
      }, asio::detached);
    });
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/bench"; }

  asio::io_context io;
  tcp::acceptor acceptor;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::unique_ptr<ServerWs> ws;
  std::atomic<bool> ready{false};  // the WebSocket handshake is done
  int to_send = 0;                 // far end's thread only
  bool sending = false;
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

// Whether the far end has every datagram the carrier was given; a dropped
// datagram would never arrive, so it is counted out and the waiting ends.
bool all_arrived(const FarEnd& far, brindlet_reach::ws::Carrier& carrier, long expected) {
  return far.received.load(std::memory_order_acquire) >=
         expected - static_cast<long>(carrier.stats().datagrams_dropped_out.load());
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

// One timed batch; its name is what callgrind's --toggle-collect looks for.
template <class Batch>
BENCH_NOINLINE void measured_batch(Batch& one_batch) {
  one_batch();
}

// Runs one batch untimed, then the timed loop, and reports allocations and
// copies per datagram.
template <class Batch>
void measure(benchmark::State& state, Batch one_batch) {
  one_batch();
  const std::uint64_t allocs_before = allocations, copies_before = big_copies;
  for (auto _ : state) measured_batch(one_batch);
  const auto datagrams = static_cast<double>(state.iterations()) * batch;
  state.counters["allocs/datagram"] = static_cast<double>(allocations - allocs_before) / datagrams;
  state.counters["copies/datagram"] = static_cast<double>(big_copies - copies_before) / datagrams;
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
    run_until(io, [&] { return all_arrived(far, *carrier, expected); });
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

// The same, one datagram at a time: each is sent once the far end has the one
// before, so every datagram wakes the carrier's writer.
void BM_CarrierSendOneByOne(benchmark::State& state) {
  asio::io_context io;
  FarEnd far;
  auto carrier = connect_carrier(io, far);
  const auto d = datagram();
  long expected = 0;
  measure(state, [&] {
    for (int i = 0; i < batch; ++i) {
      (void)carrier->send_datagram(d);
      ++expected;
      run_until(io, [&] { return all_arrived(far, *carrier, expected); });
    }
  });
  carrier.reset();
  io.run_for(std::chrono::milliseconds(50));
}

void BM_RawBeastWritesOneByOne(benchmark::State& state) {
  asio::io_context io;
  FarEnd far;
  auto client = connect_raw(io, far);
  const auto frame = *brindlet_reach::ws::datagram_frame(datagram());
  long expected = 0;
  measure(state, [&] {
    for (int i = 0; i < batch; ++i) {
      // A plain completion handler: Beast's cheapest form of one write.
      bool done = false;
      client.async_write(asio::buffer(frame), [&](const boost::system::error_code&, std::size_t) { done = true; });
      ++expected;
      run_until(io, [&] { return done && far.received.load(std::memory_order_acquire) >= expected; });
    }
  });
}

// The frame the far end sends for each received datagram.
std::vector<std::uint8_t> received_frame() { return *brindlet_reach::ws::datagram_frame(datagram()); }

void BM_RawBeastReads(benchmark::State& state) {
  asio::io_context io;
  FarEnd far;
  auto client = connect_raw(io, far);
  run_until(io, [&] { return far.ready.load(std::memory_order_acquire); });
  const auto frame = received_frame();
  long received = 0, expected = 0;
  std::uint64_t sum = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      co_await client.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      sum += static_cast<const std::uint8_t*>(buf.cdata().data())[6];
      buf.clear();
      ++received;
    }
  }, asio::detached);
  measure(state, [&] {
    far.send_batch(frame, batch);
    expected += batch;
    run_until(io, [&] { return received >= expected; });
  });
  benchmark::DoNotOptimize(sum);
  beast::get_lowest_layer(client).socket().close();
  io.run_for(std::chrono::milliseconds(50));
}

// The carrier's reader hands each datagram to a consumer that looks at its
// first byte, in the buffer it was read into (`buffers` true) or as a vector.
void carrier_receive(benchmark::State& state, bool buffers) {
  asio::io_context io;
  FarEnd far;
  auto carrier = connect_carrier(io, far);
  run_until(io, [&] { return far.ready.load(std::memory_order_acquire); });
  const auto frame = received_frame();
  long received = 0, expected = 0;
  std::uint64_t sum = 0;
  brindlet_reach::ws::Carrier* car = carrier.get();
  asio::co_spawn(io, [&, car]() -> asio::awaitable<void> {
    for (;;) {
      if (buffers) {
        auto d = co_await car->recv_datagram_buffer();
        if (!d) break;
        sum += d->bytes()[0];
      } else {
        auto d = co_await car->recv_datagram();
        if (!d) break;
        sum += (*d)[0];
      }
      ++received;
    }
  }, asio::detached);
  measure(state, [&] {
    far.send_batch(frame, batch);
    expected += batch;
    // A datagram dropped for a full queue would never arrive; count it out.
    run_until(io, [&] {
      return received >= expected - static_cast<long>(car->stats().datagrams_dropped_in.load());
    });
  });
  benchmark::DoNotOptimize(sum);
  state.counters["dropped"] = static_cast<double>(car->stats().datagrams_dropped_in.load());
  carrier.reset();
  io.run_for(std::chrono::milliseconds(50));
}

void BM_CarrierReceiveDatagramBuffers(benchmark::State& state) { carrier_receive(state, true); }
void BM_CarrierReceiveDatagramVectors(benchmark::State& state) { carrier_receive(state, false); }

}  // namespace

BENCHMARK(BM_RawBeastWrites)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CarrierSendDatagrams)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawBeastWritesOneByOne)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CarrierSendOneByOne)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawBeastReads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CarrierReceiveDatagramBuffers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CarrierReceiveDatagramVectors)->Unit(benchmark::kMicrosecond);
