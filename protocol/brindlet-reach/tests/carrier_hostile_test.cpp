// The carrier against hostile peers on 127.0.0.1: what each one may cost the
// process (resident memory, time) is measured against the figure it is bound by.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_reach/ws.hpp"
#include "support/run.hpp"
#include "support/ws_server.hpp"

namespace asio = boost::asio;
namespace ws = brindlet_reach::ws;
using reach_test::Message;
using reach_test::run_task;
using reach_test::ServerOptions;
using reach_test::WsServer;
using Clock = std::chrono::steady_clock;

// Resident memory is what these tests measure: blocks freed by the test's own
// sending side must be reused, not held in AddressSanitizer's quarantine.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

using Bytes = std::vector<std::uint8_t>;
using Connected = std::expected<std::shared_ptr<ws::Carrier>, ws::CarrierError>;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  asio::steady_timer t(co_await asio::this_coro::executor, how_long);
  co_await t.async_wait(asio::use_awaitable);
}

// Takes every payload of one stream until the carrier ends.
asio::awaitable<void> read_all(ws::StreamReceiver r) {
  // Results of awaited calls are named first: g++ 12 mishandles temporaries there.
  for (;;) {
    auto got = co_await r.recv();
    if (!got) break;
  }
}

// The server never reads: writes stream bytes until the carrier's writer is
// stuck in a write with both stream queues full, for at least 300 ms. False when
// that did not happen within 20 s.
asio::awaitable<bool> fill_until_stuck(ws::Carrier& car) {
  const Bytes chunk(ws::chunk_size, 7);
  auto& q = car.queues();
  auto full_since = Clock::now();
  bool full = false;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(20)) {
    if (q.primary_size() < ws::CarrierQueues::stream_frames) {
      EXPECT_TRUE(co_await car.write_stream(chunk));
      full = false;
    } else if (q.numbered_size() < ws::CarrierQueues::stream_frames) {
      EXPECT_TRUE(co_await car.write_chunked(3, chunk));
      full = false;
    } else {
      if (!full) full_since = Clock::now();
      full = true;
      if (Clock::now() - full_since > std::chrono::milliseconds(300)) co_return true;
      co_await pause(std::chrono::milliseconds(10));
    }
  }
  co_return false;
}

asio::awaitable<Connected> connect_to(WsServer& server) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(ex, [&server, done]() -> asio::awaitable<void> {
    co_await server.accept();
    *done = true;
  }, asio::detached);
  auto result = co_await ws::Carrier::connect(server.url());
  for (int i = 0; i < 1000 && !*done; ++i) co_await pause(std::chrono::milliseconds(5));
  co_return result;
}

// Numbered streams: how the peer floods them and what the consumer does.
struct FloodCase {
  const char* what;
  std::size_t payload;       // bytes per kind-6 frame
  std::uint16_t ids;         // ids 1..ids, round after round
  bool consumer_reads;       // takes every payload, else only accepts the streams
  const char* reason;        // why the carrier ends
  std::uint64_t passing;     // the number of the frame that passes the cap
  std::size_t memory_bound;  // resident growth allowed, bytes
};

TEST(CarrierHostile, AStreamFloodIsEndedWithinASecondAndBoundedInMemory) {
  constexpr std::size_t few_mb = std::size_t{8} << 20;
  const FloodCase cases[] = {
      {"16 KiB frames on ids 1-65535, streams held unread", 16384, 65535, false,
       "bad frame from the peer: more than 256 numbered streams open", 257, 256 * 16384 + few_mb},
      {"16 KiB frames on ids 1-65535, streams read", 16384, 65535, true,
       "bad frame from the peer: more than 256 numbered streams open", 257, few_mb},
      {"16 KiB frames on ids 1-8, streams held unread", 16384, 8, false,
       "bad frame from the peer: numbered streams hold more than 16777216 bytes", ws::max_stream_bytes / 16384 + 1,
       ws::max_stream_bytes + few_mb},
  };
  // What the flood may send at most, should the carrier never end it.
  constexpr std::size_t flood_limit = std::size_t{96} << 20;
  // The first case runs once more first, unchecked: what the process grows by
  // only once (code paged in, the sanitizer's and the allocator's own pools) is
  // not held by the carrier, and is not charged to whichever case runs first.
  std::vector<std::pair<const FloodCase*, bool>> runs{{&cases[0], false}};
  for (const auto& c : cases) runs.emplace_back(&c, true);
  for (const auto& run : runs) {
    const FloodCase& c = *run.first;
    const bool checked = run.second;
    SCOPED_TRACE(c.what);
    asio::io_context io;
    WsServer server(io, {});
    // Released before the runtime: the tasks below only borrow it.
    std::shared_ptr<ws::Carrier> owner;
    std::vector<ws::StreamReceiver> held;
    run_task(io, [&]() -> asio::awaitable<bool> {
      auto carrier = co_await connect_to(server);
      EXPECT_TRUE(carrier);
      if (!carrier) co_return false;
      owner = *carrier;
      ws::Carrier* car = owner.get();
      auto ex = co_await asio::this_coro::executor;

      asio::co_spawn(ex, [car, &held, &c]() -> asio::awaitable<void> {
        for (;;) {
          auto s = co_await car->accept_stream();
          if (!s) break;
          if (c.consumer_reads) {
            asio::co_spawn(co_await asio::this_coro::executor, read_all(std::move(s->receiver)), asio::detached);
          } else {
            held.push_back(std::move(s->receiver));
          }
        }
      }, asio::detached);

      const std::size_t before = resident_bytes();
      std::size_t peak = before;
      const auto start = Clock::now();
      std::optional<Clock::time_point> passed;
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        Bytes payload(c.payload, 0x33);
        std::size_t sent = 0;
        while (!car->has_ended() && sent < flood_limit) {
          for (std::uint32_t id = 1; id <= c.ids && !car->has_ended() && sent < flood_limit; ++id) {
            auto f = ws::build_frame(static_cast<std::uint16_t>(id), ws::kind_numbered_stream, payload);
            co_await server.send(std::move(f));
            sent += c.payload;
          }
        }
      }, asio::detached);
      while (!car->has_ended() && Clock::now() - start < std::chrono::seconds(20)) {
        if (!passed && car->stats().frames_in.load() >= c.passing) passed = Clock::now();
        peak = std::max(peak, resident_bytes());
        co_await pause(std::chrono::milliseconds(2));
      }
      const auto ended_at = Clock::now();
      // How long the flood ran depends on how fast this machine moves it; how
      // long the carrier took once it had read the frame passing the cap is what
      // it bounds. Polled, so within a few milliseconds.
      if (!passed && car->stats().frames_in.load() >= c.passing) passed = ended_at;
      const auto took = ended_at - passed.value_or(start);
      // The streams still held keep what they were given.
      peak = std::max(peak, resident_bytes());
      const std::size_t growth = peak > before ? peak - before : 0;
      auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
      if (!checked) co_return true;
      std::printf("[ measured ] %s: flood ran %lld ms, ended %lld ms after the frame passing the cap, resident growth %.1f MiB "
                  "(bound %.1f MiB)\n", c.what, ms(ended_at - start), ms(took),
                  static_cast<double>(growth) / (1 << 20), static_cast<double>(c.memory_bound) / (1 << 20));
      EXPECT_TRUE(car->has_ended());
      EXPECT_TRUE(passed.has_value());
      // Nothing past that frame was taken in.
      EXPECT_EQ(car->stats().frames_in.load(), c.passing);
      // The goal is one second; the margin is for a loaded machine under sanitizers.
      EXPECT_LT(took, std::chrono::seconds(2));
      EXPECT_LE(growth, c.memory_bound);
      EXPECT_EQ(car->end_reason().value_or(ws::CarrierError::closed()).message(), c.reason);
      co_return true;
    }(), std::chrono::seconds(60));
  }
}

TEST(CarrierHostile, UpTo256StreamsOfAnHonestPeerAreServed) {
  asio::io_context io;
  WsServer server(io, {});
  run_task(io, [&]() -> asio::awaitable<bool> {
    auto carrier = co_await connect_to(server);
    EXPECT_TRUE(carrier);
    if (!carrier) co_return false;
    auto car = *carrier;
    // 256 streams, each opened by a chunk of 1200 bytes that is read.
    for (std::uint32_t id = 1; id <= ws::max_open_streams; ++id) {
      co_await server.send(ws::build_frame(static_cast<std::uint16_t>(id), ws::kind_numbered_stream, Bytes(1200, 1)));
    }
    std::vector<ws::StreamReceiver> streams;
    for (std::size_t i = 0; i < ws::max_open_streams; ++i) {
      auto s = co_await car->accept_stream();
      EXPECT_TRUE(s.has_value());
      if (!s) co_return false;
      auto first = co_await s->receiver.recv();
      EXPECT_TRUE(first.has_value());
      streams.push_back(std::move(s->receiver));
    }
    // A stream its consumer dropped no longer counts: one more id may open,
    // and the next one is one too many.
    streams.pop_back();
    co_await server.send(ws::build_frame(1000, ws::kind_numbered_stream, Bytes(10, 3)));
    auto newcomer = co_await car->accept_stream();
    EXPECT_TRUE(newcomer.has_value());
    if (!newcomer) co_return false;
    EXPECT_EQ(newcomer->id, 1000);
    auto payload = co_await newcomer->receiver.recv();
    EXPECT_EQ(payload, std::optional<Bytes>(Bytes(10, 3)));
    EXPECT_FALSE(car->has_ended());
    co_await server.send(ws::build_frame(1001, ws::kind_numbered_stream, Bytes(10, 4)));
    co_await car->ended();
    EXPECT_EQ(car->end_reason().value_or(ws::CarrierError::closed()).message(),
              "bad frame from the peer: more than 256 numbered streams open");
    co_return true;
  }(), std::chrono::seconds(60));
}

// WebSocket frames a server must never send, each with a peer that then keeps
// TCP open without answering the carrier's close.
struct Violation {
  const char* what;
  Bytes bytes;
};

TEST(CarrierHostile, AProtocolViolationEndsTheCarrierAtOnce) {
  Bytes ping200{0x89, 126, 0x00, 200};
  ping200.resize(4 + 200, 0x50);
  const Violation cases[] = {
      {"masked server frame", {0x82, 0x86, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2}},
      {"RSV1 set", {0xC2, 0x06, 0, 0, 0, 0, 0, 0}},
      {"200-byte ping", ping200},
      {"invalid UTF-8 text", {0x81, 0x02, 0xC3, 0x28}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    WsServer server(io, {});
    run_task(io, [&]() -> asio::awaitable<bool> {
      auto carrier = co_await connect_to(server);
      EXPECT_TRUE(carrier);
      if (!carrier) co_return false;
      auto car = *carrier;
      const auto start = Clock::now();
      co_await server.send_raw(c.bytes);
      while (!car->has_ended() && Clock::now() - start < std::chrono::seconds(15)) {
        co_await pause(std::chrono::milliseconds(2));
      }
      const auto took = Clock::now() - start;
      std::printf("[ measured ] %s: ended after %lld ms\n", c.what,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
      EXPECT_TRUE(car->has_ended());
      // "At once": well inside the close deadline, margin for a loaded machine.
      EXPECT_LT(took, std::chrono::seconds(2));
      // The connection is over for the peer too.
      auto m = co_await server.recv();
      EXPECT_TRUE(m.kind == Message::Kind::Closed || m.kind == Message::Kind::Failed);
      co_return true;
    }(), std::chrono::seconds(30));
  }
}

// The peer stops reading until the carrier's writer is stuck in a write with
// every buffer full, then sends a frame that asks for an answer. The answer
// cannot be written while the stuck write holds the connection, so a close that
// is owed (a protocol violation, or the peer's own close) is bounded by the
// close deadline; a pong that is owed is what an honest peer that pauses
// reading may wait for, and the carrier stays open.
struct OwedAnswer {
  const char* what;
  Bytes bytes;
  bool ends;
};

TEST(CarrierHostile, AnAnswerOwedBehindAStuckWriteIsBoundedOnlyForACloseOwed) {
  const OwedAnswer cases[] = {
      {"RSV1 set", {0xC2, 0x06, 0, 0, 0, 0, 0, 0}, true},
      {"the peer's close message", {0x88, 0x02, 0x03, 0xE8}, true},
      {"a ping", {0x89, 0x00}, false},
  };
  const auto bound = ws::close_deadline + std::chrono::seconds(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    WsServer server(io, ServerOptions{std::string("msp-tcp.1"), std::nullopt, 4096});
    run_task(io, [&]() -> asio::awaitable<bool> {
      auto carrier = co_await connect_to(server);
      EXPECT_TRUE(carrier);
      if (!carrier) co_return false;
      auto car = *carrier;
      const bool stuck = co_await fill_until_stuck(*car);
      EXPECT_TRUE(stuck);
      if (!stuck) co_return false;
      // Named first: g++ 12 may destroy a temporary in a co_await expression twice.
      Bytes frame = c.bytes;
      const auto start = Clock::now();
      co_await server.send_raw(frame);
      while (!car->has_ended() && Clock::now() - start < bound) co_await pause(std::chrono::milliseconds(10));
      const auto took = Clock::now() - start;
      std::printf("[ measured ] %s behind a stuck write: %s after %lld ms (close deadline %lld s)\n", c.what,
                  car->has_ended() ? "ended" : "still open",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                  static_cast<long long>(ws::close_deadline.count()));
      EXPECT_EQ(car->has_ended(), c.ends);
      if (c.ends) {
        EXPECT_LT(took, bound);
        // Not before the close deadline: a close owed gets that long to go out.
        EXPECT_GE(took, ws::close_deadline);
      } else {
        // Once the peer reads again, what was queued arrives.
        auto m = co_await server.recv();
        EXPECT_EQ(m.kind, Message::Kind::Binary);
        EXPECT_FALSE(car->has_ended());
      }
      co_return true;
    }(), std::chrono::seconds(90));
  }
}

TEST(CarrierHostile, AReleasedCarrierWhosePeerStopsReadingClosesItsSocket) {
  asio::io_context io;
  WsServer server(io, ServerOptions{std::string("msp-tcp.1"), std::nullopt, 4096});
  run_task(io, [&]() -> asio::awaitable<bool> {
    auto carrier = co_await connect_to(server);
    EXPECT_TRUE(carrier);
    if (!carrier) co_return false;
    auto car = std::move(*carrier);
    EXPECT_TRUE(co_await fill_until_stuck(*car));
    const std::size_t open = open_descriptors();
    const auto released = Clock::now();
    car.reset();
    while (open_descriptors() >= open && Clock::now() - released < std::chrono::seconds(30)) {
      co_await pause(std::chrono::milliseconds(10));
    }
    const auto took = Clock::now() - released;
    std::printf("[ measured ] socket closed %lld ms after release (flush deadline %lld s)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                static_cast<long long>(ws::flush_deadline.count()));
    EXPECT_LT(open_descriptors(), open);
    EXPECT_LT(took, ws::flush_deadline + std::chrono::seconds(3));
    co_return true;
  }(), std::chrono::seconds(90));
}

}  // namespace
