// What steady datagram sending and receiving cost the carrier's runtime thread
// in memory allocations: the far end runs on a thread of its own, and
// allocations are counted per thread, so only the carrier's side is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_reach/ws.hpp"
#include "support/ws_server.hpp"

namespace {
// Allocations made so far by the calling thread.
thread_local std::uint64_t allocations = 0;
}  // namespace

// This binary's replacements of the global allocation functions: counted, then
// passed on to malloc and free.
void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace asio = boost::asio;
namespace ws = brindlet_reach::ws;
using reach_test::Message;
using reach_test::ServerOptions;
using reach_test::WsServer;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A WebSocket server on a thread of its own that counts the messages it
// receives, and once it has `want` of them wakes the carrier's side by
// cancelling `wake` (on the carrier's runtime): the side under test then waits
// without polling, so that only the carrier's own allocations are counted.
struct FarEnd {
  explicit FarEnd(asio::io_context& carrier_io) : server(io, ServerOptions{}), work(io.get_executor()) {
    asio::co_spawn(io, [this, &carrier_io]() -> asio::awaitable<void> {
      if (!co_await server.accept()) co_return;
      accepted.store(true);
      for (;;) {
        const Message m = co_await server.recv();
        if (m.kind != Message::Kind::Binary) break;
        if (received.fetch_add(1) + 1 == want.load()) {
          asio::post(carrier_io, [this] { if (wake) wake->cancel(); });
        }
      }
    }, asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~FarEnd() {
    work.reset();
    io.stop();
    thread.join();
  }

  // Sends `n` copies of `message`, `gap` apart, on the far end's thread.
  void send_burst(const Bytes& message, int n, std::chrono::microseconds gap) {
    asio::post(io, [this, &message, n, gap] {
      asio::co_spawn(io, [this, &message, n, gap]() -> asio::awaitable<void> {
        asio::steady_timer pause(io);
        for (int i = 0; i < n; ++i) {
          if (i != 0 && gap.count() != 0) {
            pause.expires_after(gap);
            co_await pause.async_wait(asio::use_awaitable);
          }
          co_await server.send(message);
        }
      }, asio::detached);
    });
  }

  asio::io_context io;
  WsServer server;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::atomic<bool> accepted{false};
  std::atomic<long> received{0};
  std::atomic<long> want{0};
  asio::steady_timer* wake = nullptr;  // the carrier's runtime only
  std::thread thread;
};

Bytes media_datagram(std::size_t size) {
  Bytes d(size, 0x5A);
  d[0] = 3;
  d[1] = 0;
  d[2] = 1;  // media data: the bulk queue
  d[3] = 0;
  return d;
}

// How datagrams are sent in a burst: all at once, or each once the far end has
// the one before (every datagram then wakes the writer).
enum class Pace { Burst, OneByOne };

// Sends `bursts` bursts of `burst` datagrams from the runtime's thread, each
// once the far end has the one before; how many allocations the runtime's
// thread made per datagram over all but the first two bursts (which warm up
// the pools), or a negative number when the far end did not get everything in time.
double allocations_per_datagram(std::size_t datagram_size, int burst, int bursts, Pace pace = Pace::Burst) {
  asio::io_context io;
  FarEnd far(io);
  double result = -1;
  asio::steady_timer wake(io), guard(io);
  bool timed_out = false;
  // A loaded machine may take a while; only the count matters.
  guard.expires_after(std::chrono::seconds(60));
  guard.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;
    timed_out = true;
    wake.cancel();
  });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto connected = co_await ws::Carrier::connect(far.server.url());
    if (!connected) co_return;
    auto carrier = std::move(*connected);
    far.wake = &wake;
    const Bytes d = media_datagram(datagram_size);
    long sent = 0;
    std::uint64_t counted_from = 0;
    for (int b = 0; b < bursts; ++b) {
      if (b == 2) counted_from = allocations;
      const int steps = pace == Pace::Burst ? 1 : burst;
      const int per_step = pace == Pace::Burst ? burst : 1;
      for (int step = 0; step < steps; ++step) {
        sent += per_step;
        far.want.store(sent);
        for (int i = 0; i < per_step; ++i) (void)carrier->send_datagram(d);
        // Nothing is written before this waits: the writer runs on this thread.
        wake.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (timed_out || far.received.load() < sent) co_return;
      }
    }
    const auto made = allocations - counted_from;
    result = static_cast<double>(made) / static_cast<double>(burst * (bursts - 2));
    guard.cancel();
    EXPECT_EQ(carrier->stats().datagrams_dropped_out.load(), 0u);
  }, asio::detached);
  // One run of the runtime throughout, as a program's runtime thread has: Asio
  // keeps the memory of finished operations for reuse only while it runs.
  io.run();
  return result;
}

// The far end sends `bursts` bursts of `burst` datagrams, `gap` apart, each
// once the carrier's consumer has taken the one before in the buffer it was
// read into; allocations of the runtime's thread per datagram, counted as above.
double receive_allocations_per_datagram(std::size_t datagram_size, int burst, int bursts,
                                        std::chrono::microseconds gap) {
  asio::io_context io;
  FarEnd far(io);
  double result = -1;
  asio::steady_timer guard(io);
  std::shared_ptr<ws::Carrier> carrier;
  guard.expires_after(std::chrono::seconds(60));
  guard.async_wait([&](const boost::system::error_code& ec) {
    // Ends the consumer's wait: the carrier's reader stops on the closed socket.
    if (!ec && carrier) carrier.reset();
  });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto connected = co_await ws::Carrier::connect(far.server.url());
    if (!connected) co_return;
    carrier = std::move(*connected);
    ws::Carrier* c = carrier.get();
    while (!far.accepted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Bytes message = *ws::datagram_frame(media_datagram(datagram_size));
    std::uint64_t counted_from = 0;
    std::uint64_t sum = 0;
    for (int b = 0; b < bursts; ++b) {
      if (b == 2) counted_from = allocations;
      far.send_burst(message, burst, gap);
      for (int i = 0; i < burst; ++i) {
        auto got = co_await c->recv_datagram_buffer();
        if (!got) co_return;
        sum += got->bytes()[0] + got->size();
      }
    }
    const auto made = allocations - counted_from;
    result = static_cast<double>(made) / static_cast<double>(burst * (bursts - 2));
    guard.cancel();
    EXPECT_EQ(sum, static_cast<std::uint64_t>(burst) * bursts * (3 + datagram_size));
    EXPECT_EQ(c->stats().datagrams_dropped_in.load(), 0u);
    carrier.reset();
  }, asio::detached);
  io.run();
  return result;
}

TEST(CarrierAllocations, SteadySendingAllocatesNothingPerDatagram) {
  struct Case {
    std::size_t size;
    int burst;
    Pace pace;
  };
  // Small, usual and largest datagrams, in bursts that fit the bulk queue, and
  // datagrams sent one by one, each waking the writer.
  const Case cases[] = {{100, 64, Pace::Burst},    {1200, 64, Pace::Burst},   {1200, 8, Pace::Burst},
                        {16384, 8, Pace::Burst},   {1200, 32, Pace::OneByOne}, {100, 32, Pace::OneByOne}};
  for (const auto& c : cases) {
    const char* how = c.pace == Pace::Burst ? " in bursts of " : " one by one, per group of ";
    SCOPED_TRACE(::testing::Message() << c.size << "-byte datagrams" << how << c.burst);
    const int bursts = 12;
    const double per = allocations_per_datagram(c.size, c.burst, bursts, c.pace);
    ASSERT_GE(per, 0) << "the far end did not receive every datagram";
    std::printf("[ measured ] %zu-byte datagrams%s%d: %.3f allocations per datagram\n", c.size, how, c.burst, per);
    // A write through Beast's own stream made about one allocation per
    // datagram, and a writer woken for every datagram a few more; what may be
    // left is a few per burst or group (the test's own waits), however many
    // datagrams it holds.
    EXPECT_LE(per * c.burst, 4.0);
  }
}

TEST(CarrierAllocations, SteadyReceivingAllocatesNothingPerDatagram) {
  struct Case {
    std::size_t size;
    int burst;
    std::chrono::microseconds gap;  // between the far end's sends
  };
  // Datagrams queued faster than the consumer takes them, and datagrams that
  // each find the consumer waiting.
  const Case cases[] = {{1200, 64, std::chrono::microseconds(0)},
                        {16384, 8, std::chrono::microseconds(0)},
                        {100, 32, std::chrono::microseconds(300)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << "-byte datagrams in bursts of " << c.burst << ", "
                                    << c.gap.count() << " us apart");
    const double per = receive_allocations_per_datagram(c.size, c.burst, 12, c.gap);
    ASSERT_GE(per, 0) << "the consumer did not receive every datagram";
    std::printf("[ measured ] receiving %zu-byte datagrams in bursts of %d, %lld us apart: %.3f allocations per "
                "datagram\n",
                c.size, c.burst, static_cast<long long>(c.gap.count()), per);
    // Each datagram's wait and hand-over allocated about four times; what may
    // be left is a few per burst (asking the far end for it).
    EXPECT_LE(per * c.burst, 4.0);
  }
}

}  // namespace
