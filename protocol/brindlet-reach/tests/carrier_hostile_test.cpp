// The carrier against hostile peers on 127.0.0.1: what each one may cost the
// process (resident memory, time) is measured against the figure it is bound by.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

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

// A peer floods one of the carrier's incoming queues without pause while the
// carrier's owner does not take from it; once the queue is full the carrier
// stops reading its socket, and TCP holds the peer back. Then one of three
// things happens: the consumer takes everything, the owner drops the carrier,
// or the peer goes away.
enum class Flooded : std::uint8_t {
  Primary,     // primary stream bytes; nobody calls recv
  Stream,      // one numbered stream, accepted and held but never read
  NewStreams,  // a new numbered stream per frame; nobody calls accept_stream
  Datagrams,   // datagrams; nobody calls recv_datagram
};
enum class Then : std::uint8_t { ConsumerReads, OwnerDrops, PeerGoes };

struct FloodThen {
  Flooded flooded;
  Then then;
};

std::string case_name(const FloodThen& c) {
  static const char* const flooded[] = {"primary stream", "one numbered stream", "new numbered streams", "datagrams"};
  static const char* const then[] = {"the consumer reads", "the owner drops the carrier", "the peer goes away"};
  return std::string(flooded[static_cast<int>(c.flooded)]) + ", then " + then[static_cast<int>(c.then)];
}

// What the queue flooded holds at most before the carrier stops taking in
// frames of that kind (datagrams past it are dropped instead).
std::uint64_t cap_of(Flooded f) {
  switch (f) {
    case Flooded::Primary: return 256;
    case Flooded::Stream: return 256;
    case Flooded::NewStreams: return 64;
    case Flooded::Datagrams: return 512;
  }
  return 0;
}

// Frame number `n` of a flood: its payload starts with n (4 bytes,
// little-endian) after the unit header where there is one.
Bytes flood_frame(Flooded f, std::uint32_t n, std::size_t payload_size, std::uint16_t streams = 1) {
  Bytes payload(payload_size, 0x6B);
  std::size_t at = 0;
  std::uint16_t id = 0;
  std::uint8_t kind = ws::kind_primary;
  switch (f) {
    case Flooded::Primary: break;
    case Flooded::Stream:
      id = static_cast<std::uint16_t>(5 + n % streams);
      kind = ws::kind_numbered_stream;
      break;
    case Flooded::NewStreams:
      id = static_cast<std::uint16_t>(1 + n % 60000);
      kind = ws::kind_numbered_stream;
      break;
    case Flooded::Datagrams:
      id = 9;
      kind = 3;
      payload[0] = 9;
      payload[1] = 0;
      payload[2] = kind;
      payload[3] = 0;
      at = 4;
      break;
  }
  for (int i = 0; i < 4; ++i) payload[at + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return ws::build_frame(id, kind, payload);
}

std::uint32_t sequence_of(Flooded f, const Bytes& payload) {
  const std::size_t at = f == Flooded::Datagrams ? 4 : 0;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(payload.at(at + i)) << (8 * i);
  return n;
}

// The peer's flood: sends frames without pause, each write waiting while the
// carrier does not read, until told to stop, the connection fails or `limit`.
struct Flood {
  std::uint64_t sent = 0;
  bool stop = false;
  bool done = false;
};

asio::awaitable<void> flood(WsServer& server, Flooded f, std::size_t payload_size, std::shared_ptr<Flood> state,
                            std::uint64_t limit, std::uint16_t streams = 1) {
  while (!state->stop && state->sent < limit) {
    auto frame = flood_frame(f, static_cast<std::uint32_t>(state->sent), payload_size, streams);
    const bool ok = co_await server.send_checked(std::move(frame));
    if (!ok) break;
    ++state->sent;
  }
  state->done = true;
}

// Waits until the carrier has taken in no frame for 300 ms after at least
// `at_least` frames: it has stopped reading (or, for datagrams, the flood is
// being dropped). False after 20 s.
asio::awaitable<bool> until_still(ws::Carrier& car, std::uint64_t at_least) {
  const auto start = Clock::now();
  std::uint64_t seen = car.stats().frames_in.load();
  auto still_since = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(20)) {
    co_await pause(std::chrono::milliseconds(20));
    const std::uint64_t now = car.stats().frames_in.load();
    if (now != seen) {
      seen = now;
      still_since = Clock::now();
    } else if (now >= at_least && Clock::now() - still_since >= std::chrono::milliseconds(300)) {
      co_return true;
    }
  }
  co_return false;
}

// Runs everything left on `io` until it has nothing more to do: true when that
// happens within `limit`, so no task of the carrier is left parked.
bool runs_out_of_work(asio::io_context& io, std::chrono::seconds limit) {
  const auto start = Clock::now();
  io.restart();
  io.run_for(limit);
  return Clock::now() - start < limit && io.stopped();
}

TEST(CarrierHostile, AFloodOfAQueueNobodyTakesFromParksTheReaderUntilTheConsumerTheOwnerOrThePeerMoves) {
  std::vector<FloodThen> cases;
  for (auto f : {Flooded::Primary, Flooded::Stream, Flooded::NewStreams, Flooded::Datagrams}) {
    for (auto t : {Then::ConsumerReads, Then::OwnerDrops, Then::PeerGoes}) cases.push_back({f, t});
  }
  // Far more than the queues and the sockets' buffers hold together.
  constexpr std::uint64_t flood_limit = 20000;
  constexpr std::size_t payload_size = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(case_name(c));
    const std::uint64_t cap = cap_of(c.flooded);
    std::optional<asio::io_context> io(std::in_place);
    std::optional<WsServer> server(std::in_place, *io, ServerOptions{});
    auto state = std::make_shared<Flood>();
    // What the consumer took, in order (the first payload of each new stream).
    std::vector<std::uint32_t> taken;
    bool ended_seen = false;
    std::optional<ws::StreamReceiver> held;
    run_task(*io, [&]() -> asio::awaitable<bool> {
      auto carrier = co_await connect_to(*server);
      EXPECT_TRUE(carrier);
      if (!carrier) co_return false;
      auto car = std::move(*carrier);
      auto ex = co_await asio::this_coro::executor;
      if (c.flooded == Flooded::Stream) {
        // Accepted at once and then held, never read.
        asio::co_spawn(ex, [car, &held]() -> asio::awaitable<void> {
          auto s = co_await car->accept_stream();
          if (s) held.emplace(std::move(s->receiver));
        }, asio::detached);
      }
      asio::co_spawn(ex, flood(*server, c.flooded, payload_size, state, flood_limit), asio::detached);

      const bool still = co_await until_still(*car, cap + 1);
      EXPECT_TRUE(still) << "frames in: " << car->stats().frames_in.load();
      if (!still) co_return false;
      std::printf("[ measured ] %s: %llu frames taken in of %llu sent when the carrier held still\n",
                  case_name(c).c_str(), static_cast<unsigned long long>(car->stats().frames_in.load()),
                  static_cast<unsigned long long>(state->sent));
      EXPECT_FALSE(car->has_ended());
      if (c.flooded == Flooded::Datagrams) {
        // Nothing parks: the reader goes on and drops what does not fit.
        EXPECT_GT(car->stats().datagrams_dropped_in.load(), 0u);
      } else {
        // Parked with the queue full: the frame that did not fit is the last read.
        EXPECT_LE(car->stats().frames_in.load(), cap + 2);
        EXPECT_LT(car->stats().frames_in.load(), state->sent);
      }

      // Takes the next payload the consumer of this flood sees, or nothing at the end.
      std::optional<ws::StreamReceiver> current;
      auto take = [&]() -> asio::awaitable<std::optional<Bytes>> {
        switch (c.flooded) {
          case Flooded::Primary: co_return co_await car->recv();
          case Flooded::Stream: co_return co_await held->recv();
          case Flooded::Datagrams: co_return co_await car->recv_datagram();
          case Flooded::NewStreams: {
            auto s = co_await car->accept_stream();
            if (!s) co_return std::nullopt;
            auto first = co_await s->receiver.recv();
            co_return first;
          }
        }
        co_return std::nullopt;
      };

      switch (c.then) {
        case Then::ConsumerReads: {
          state->stop = true;
          const auto start = Clock::now();
          while (Clock::now() - start < std::chrono::seconds(20)) {
            if (state->done && car->stats().frames_in.load() == state->sent &&
                taken.size() + car->stats().datagrams_dropped_in.load() == state->sent) {
              break;
            }
            auto got = co_await take();
            if (!got) break;
            taken.push_back(sequence_of(c.flooded, *got));
          }
          EXPECT_TRUE(state->done);
          EXPECT_FALSE(car->has_ended());
          EXPECT_EQ(car->stats().frames_in.load(), state->sent);
          EXPECT_EQ(taken.size() + car->stats().datagrams_dropped_in.load(), state->sent);
          break;
        }
        case Then::OwnerDrops: {
          const std::size_t open = open_descriptors();
          car.reset();
          // The carrier closes: the peer sees its close message or the end of TCP.
          state->stop = true;
          const auto m = co_await server->recv();
          EXPECT_TRUE(m.kind == Message::Kind::Closed || m.kind == Message::Kind::Failed);
          const auto start = Clock::now();
          while (open_descriptors() >= open && Clock::now() - start < std::chrono::seconds(10)) {
            co_await pause(std::chrono::milliseconds(10));
          }
          EXPECT_LT(open_descriptors(), open);
          break;
        }
        case Then::PeerGoes: {
          state->stop = true;
          server->drop();
          // What was taken in is still there to take, then the end.
          const auto start = Clock::now();
          while (Clock::now() - start < std::chrono::seconds(20)) {
            auto got = co_await take();
            if (!got) {
              ended_seen = true;
              break;
            }
            taken.push_back(sequence_of(c.flooded, *got));
          }
          EXPECT_TRUE(ended_seen);
          co_await car->ended();
          EXPECT_TRUE(car->has_ended());
          break;
        }
      }
      co_return true;
    }(), std::chrono::seconds(60));

    // In order, with no gap, from the first frame on (datagrams: the first
    // 512, then whatever was not dropped, still in order).
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (c.flooded == Flooded::Datagrams && i >= cap) {
        ASSERT_GT(taken[i], taken[i - 1]) << i;
      } else {
        ASSERT_EQ(taken[i], i);
      }
    }
    if (c.then == Then::ConsumerReads || (c.then == Then::PeerGoes && c.flooded != Flooded::Datagrams)) {
      EXPECT_GE(taken.size(), cap);
    }
    // Nothing of the carrier is left waiting once the peer is gone, even
    // while a consumer still holds a stream it does not read: the runtime runs
    // out of work.
    server.reset();
    EXPECT_TRUE(runs_out_of_work(*io, std::chrono::seconds(15)));
    if (held && c.then == Then::OwnerDrops) {
      // The stream gives what it was given, then ends.
      run_task(*io, [&]() -> asio::awaitable<bool> {
        for (;;) {
          auto got = co_await held->recv();
          if (!got) break;
          taken.push_back(sequence_of(c.flooded, *got));
        }
        co_return true;
      }(), std::chrono::seconds(10));
      EXPECT_EQ(taken.size(), cap);
      for (std::size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(taken[i], i);
    }
    held.reset();
    EXPECT_TRUE(runs_out_of_work(*io, std::chrono::seconds(15)));
  }
}

// How long the peers of the next test flood; BRINDLET_FLOOD_SECONDS sets it
// (1 to 300).
std::chrono::seconds flood_time() {
  const char* text = std::getenv("BRINDLET_FLOOD_SECONDS");
  const long seconds = text ? std::strtol(text, nullptr, 10) : 30;
  return std::chrono::seconds(std::clamp(seconds, 1L, 300L));
}

// Three carriers on one runtime are flooded by their peers at once, with
// 16 KiB frames, while their owners never read: one on the primary stream,
// one on three numbered streams, one with datagrams. Their queues fill to
// their caps and stay there; the process grows by no more than what the caps
// hold plus 16 MiB; and a fourth carrier on the same runtime goes on
// answering its peer within a second, every 100 ms, throughout.
TEST(CarrierHostile, FloodedCarriersHoldTheirCapsAndTheirNeighbourIsServedThroughout) {
  const auto how_long = flood_time();
  constexpr std::size_t payload = ws::max_frame_payload;
  constexpr std::uint16_t streams = 3;
  // What the flooded queues may hold: the primary queue's 256 payloads, three
  // numbered streams of 256 payloads (under the 16 MiB all streams may hold),
  // the 512 datagrams waiting in the inbox with the read buffers kept for
  // reuse, and one payload held by each reader that waits for room.
  constexpr std::size_t caps = (256 + streams * 256 + 512 + 64 + 2) * (payload + ws::frame_header_size);
  static_assert(streams * 256 * payload <= ws::max_stream_bytes);
  constexpr std::size_t slack = std::size_t{16} << 20;
  // AddressSanitizer puts a red zone beside every block, rounds the whole up
  // to its size class (16 KiB payloads land in 20 KiB classes) and shadows it:
  // what the caps hold costs it about half again. The optimised build is held
  // to the caps themselves.
  constexpr double sanitizer_cost = sanitized ? 1.5 : 1.0;
  const auto bound = static_cast<std::size_t>(static_cast<double>(caps) * sanitizer_cost) + slack;
  const Flooded kinds[] = {Flooded::Primary, Flooded::Stream, Flooded::Datagrams};

  asio::io_context io;
  std::vector<std::unique_ptr<WsServer>> servers;
  for (int i = 0; i < 4; ++i) servers.push_back(std::make_unique<WsServer>(io, ServerOptions{}));
  std::vector<std::shared_ptr<Flood>> floods;
  std::vector<ws::StreamReceiver> held;
  std::size_t growth = 0;
  Clock::duration slowest{};
  std::size_t answered = 0;
  run_task(io, [&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<ws::Carrier>> flooded;
    for (int i = 0; i < 3; ++i) {
      auto carrier = co_await connect_to(*servers[i]);
      EXPECT_TRUE(carrier);
      if (!carrier) co_return false;
      flooded.push_back(*carrier);
    }
    auto neighbour_connected = co_await connect_to(*servers[3]);
    EXPECT_TRUE(neighbour_connected);
    if (!neighbour_connected) co_return false;
    auto neighbour = *neighbour_connected;
    // The streams are accepted and held, never read.
    asio::co_spawn(ex, [car = flooded[1], &held]() -> asio::awaitable<void> {
      for (;;) {
        auto s = co_await car->accept_stream();
        if (!s) break;
        held.push_back(std::move(s->receiver));
      }
    }, asio::detached);
    // The neighbour's owner sends back every payload its peer sends.
    asio::co_spawn(ex, [neighbour]() -> asio::awaitable<void> {
      for (;;) {
        auto got = co_await neighbour->recv();
        if (!got) break;
        auto echoed = co_await neighbour->write_stream(*got);
        if (!echoed) break;
      }
    }, asio::detached);

    const std::size_t before = resident_bytes();
    std::size_t peak = before;
    for (int i = 0; i < 3; ++i) {
      floods.push_back(std::make_shared<Flood>());
      asio::co_spawn(ex, flood(*servers[i], kinds[i], payload, floods.back(), ~std::uint64_t{0}, streams),
                     asio::detached);
    }
    const auto start = Clock::now();
    auto next_ping = start;
    while (Clock::now() - start < how_long) {
      peak = std::max(peak, resident_bytes());
      if (Clock::now() < next_ping) {
        co_await pause(std::chrono::milliseconds(20));
        continue;
      }
      next_ping += std::chrono::milliseconds(100);
      // One round trip through the neighbour, timed from the peer's side.
      const auto sent_at = Clock::now();
      co_await servers[3]->send(ws::build_frame(0, ws::kind_primary, Bytes(64, 0x21)));
      const auto answer = co_await servers[3]->recv();
      EXPECT_EQ(answer.kind, Message::Kind::Binary);
      if (answer.kind != Message::Kind::Binary) break;
      slowest = std::max(slowest, Clock::now() - sent_at);
      ++answered;
    }
    peak = std::max(peak, resident_bytes());
    growth = peak > before ? peak - before : 0;
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(static_cast<int>(kinds[i]));
      // Still open and holding still: nothing ended, and no more was taken in
      // than the queue holds (datagrams past it are dropped instead).
      EXPECT_FALSE(flooded[i]->has_ended());
      const auto in = flooded[i]->stats().frames_in.load();
      switch (kinds[i]) {
        case Flooded::Primary: EXPECT_EQ(in, 257u); break;
        case Flooded::Stream: EXPECT_EQ(in, streams * 256u + 1); break;
        default:
          // Read on all along, and dropped whatever found the inbox full.
          EXPECT_GT(in, 512u);
          EXPECT_EQ(in - flooded[i]->stats().datagrams_dropped_in.load(), 512u);
          break;
      }
    }
    for (auto& f : floods) f->stop = true;
    co_return true;
  }(), how_long + std::chrono::seconds(60));

  std::printf("[ measured ] %lld s of floods on three carriers: %llu frames sent, resident growth %.1f MiB (caps %.1f MiB"
              "%s + 16 MiB); the neighbour answered %zu times, the slowest after %.2f ms\n",
              static_cast<long long>(how_long.count()),
              static_cast<unsigned long long>(floods.empty() ? 0 : floods[0]->sent + floods[1]->sent + floods[2]->sent),
              static_cast<double>(growth) / (1 << 20), static_cast<double>(caps) / (1 << 20),
              sanitized ? " x 1.5 under AddressSanitizer" : "", answered,
              static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()) / 1000);
  EXPECT_LE(growth, bound);
  EXPECT_LT(slowest, std::chrono::seconds(1));
  // One answer every 100 ms, give or take a loaded machine.
  EXPECT_GE(answered, static_cast<std::size_t>(how_long / std::chrono::milliseconds(100)) * 8 / 10);

  // The peers go away; every carrier ends and nothing is left waiting.
  held.clear();
  for (auto& server : servers) server->drop();
  EXPECT_TRUE(runs_out_of_work(io, std::chrono::seconds(15)));
}

}  // namespace
