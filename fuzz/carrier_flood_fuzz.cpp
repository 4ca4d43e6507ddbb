// A peer that never stops sending and an owner that never takes anything: the
// carrier's reader against a real WebSocket peer on 127.0.0.1.
//
// The input's first byte chooses what happens once everything holds still:
// the consumer then takes everything, the owner drops the carrier, or the peer
// goes away. The rest is a script of frames, 6 bytes each: kind, id (2 bytes,
// little-endian), payload length (2 bytes; 16385 makes a frame the carrier must
// refuse) and a fill byte (bit 7: one byte too many; bit 6: a datagram whose
// unit header disagrees with its frame; bit 5: numbered stream bytes whose id
// grows with every frame sent, so each opens a new stream). The peer sends the script over and
// over until it has sent 3000 frames or 24 MiB, or its writes fail; primary
// stream payloads of 4 bytes or more carry the number of the frame.
//
// Checked: nothing crashes; while nothing is taken, the carrier takes in at
// most 256 payloads of the primary stream and of each numbered stream and
// announces at most 64 new streams (each plus the one its reader holds while it
// waits for room), and it holds still with frames unread only when one of those
// queues is full; the primary stream gives exactly what the peer sent on it, in
// order (a prefix of it when the carrier ended); and once the peer is gone and
// the carrier released, nothing is left waiting on the runtime.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <thread>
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

namespace ws = brindlet_reach::ws;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A failed check names itself before the abort, so a report says which.
#define FLOOD_CHECK(cond)                                              \
  do {                                                                 \
    if (!(cond)) {                                                     \
      std::fprintf(stderr, "carrier flood: %s failed (line %d)\n", #cond, __LINE__); \
      std::abort();                                                    \
    }                                                                  \
  } while (false)

constexpr std::uint64_t max_frames = 3000;
constexpr std::size_t max_bytes = std::size_t{24} << 20;

struct Record {
  std::uint8_t kind = 0;
  std::uint16_t id = 0;
  std::size_t len = 0;  // 16385: too long
  std::uint8_t fill = 0;
};

bool valid(const Record& r) { return r.len <= ws::max_frame_payload && !(r.fill & 0x80); }

std::uint16_t id_of(const Record& r, std::uint64_t n) {
  if (r.kind == ws::kind_numbered_stream && (r.fill & 0x20)) return static_cast<std::uint16_t>(r.id + n);
  return r.id;
}

// Message `n` of the flood: script record n mod its size.
Bytes message(const std::vector<Record>& script, std::uint64_t n) {
  const Record& r = script[n % script.size()];
  const std::uint16_t id = id_of(r, n);
  Bytes payload(r.len, r.fill);
  if (ws::is_datagram_kind(r.kind) && r.len >= 4 && !(r.fill & 0x40)) {
    payload[0] = static_cast<std::uint8_t>(r.id);
    payload[1] = static_cast<std::uint8_t>(r.id >> 8);
    payload[2] = r.kind;
    payload[3] = 0;
  }
  if (r.kind == ws::kind_primary && r.len >= 4) {
    for (int i = 0; i < 4; ++i) payload[i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  Bytes m;
  if (r.len <= ws::max_frame_payload) {
    m = ws::build_frame(id, r.kind, payload);
  } else {
    m = {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8), r.kind, 0,
         static_cast<std::uint8_t>(r.len), static_cast<std::uint8_t>(r.len >> 8)};
    m.insert(m.end(), payload.begin(), payload.end());
  }
  if (r.fill & 0x80) m.push_back(0);
  return m;
}

// What the first `count` messages put on the carrier's queues when nothing is
// taken, as its reader routes them.
struct Taken {
  std::uint64_t primary = 0;
  std::map<std::uint16_t, std::uint64_t> per_stream;
  Bytes primary_bytes;
};

Taken taken_by(const std::vector<Record>& script, std::uint64_t count) {
  Taken t;
  for (std::uint64_t n = 0; n < count; ++n) {
    const Record& r = script[n % script.size()];
    if (!valid(r)) break;
    if (r.kind == ws::kind_primary && r.id == 0) {
      ++t.primary;
      const Bytes m = message(script, n);
      t.primary_bytes.insert(t.primary_bytes.end(), m.begin() + ws::frame_header_size, m.end());
    } else if (r.kind == ws::kind_numbered_stream) {
      ++t.per_stream[id_of(r, n)];
    }
  }
  return t;
}

// The peer: one WebSocket connection, accepted with the carrier's subprotocol.
struct Peer {
  explicit Peer(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // Goes away at once: a reset, so no closing handshake holds anything.
  void drop() {
    if (!ws) return;
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(*ws).socket();
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  tcp::acceptor acceptor;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
  std::uint64_t sent = 0;
  bool accepted = false;
};

asio::awaitable<void> accept(Peer& peer) {
  boost::system::error_code ec;
  tcp::socket socket = co_await peer.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  peer.ws = std::make_unique<websocket::stream<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)));
  peer.ws->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(beast::http::field::sec_websocket_protocol, "msp-tcp.1");
  }));
  peer.ws->read_message_max(ws::message_limit);
  co_await peer.ws->async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  peer.ws->binary(true);
  peer.accepted = true;
}

// Never stops of its own accord: only its limits or a failed write end it.
asio::awaitable<void> flood(Peer& peer, const std::vector<Record>& script) {
  std::size_t bytes = 0;
  while (peer.sent < max_frames && bytes < max_bytes) {
    Bytes m = message(script, peer.sent);
    boost::system::error_code ec;
    co_await peer.ws->async_write(asio::buffer(m), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    ++peer.sent;
    bytes += m.size();
  }
}

// Runs the runtime until nothing is ready at three looks 5 ms apart. False
// after 20 s of activity. Each look polls: a timed run that begins after its
// time is up, as on a machine where the process waits its turn for a CPU, ends
// without looking at all, and would read as quiet while work is ready.
bool settle(asio::io_context& io) {
  const auto start = std::chrono::steady_clock::now();
  int quiet = 0;
  while (quiet < 3) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) return false;
    if (io.stopped()) io.restart();
    if (io.poll() == 0) {
      ++quiet;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      quiet = 0;
    }
  }
  return true;
}

// Runs the runtime until `done` holds. False after 20 s. For what settling
// cannot wait for: work that is not the runtime's own, as the resolver's thread
// looking up the peer's address, which on a loaded machine may not run for a
// while.
template <class Done>
bool run_until(asio::io_context& io, Done done) {
  const auto start = std::chrono::steady_clock::now();
  while (!done()) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) return false;
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Takes everything the carrier gives, on every queue, until it has ended.
struct Consumer {
  Bytes primary;
};

asio::awaitable<void> read_stream(ws::StreamReceiver r) {
  for (;;) {
    auto got = co_await r.recv();
    if (!got) break;
  }
}

void consume(asio::io_context& io, std::shared_ptr<ws::Carrier> car, std::shared_ptr<Consumer> out) {
  asio::co_spawn(io, [car, out]() -> asio::awaitable<void> {
    for (;;) {
      auto got = co_await car->recv();
      if (!got) break;
      out->primary.insert(out->primary.end(), got->begin(), got->end());
    }
  }, asio::detached);
  asio::co_spawn(io, [car]() -> asio::awaitable<void> {
    for (;;) {
      auto s = co_await car->accept_stream();
      if (!s) break;
      asio::co_spawn(co_await asio::this_coro::executor, read_stream(std::move(s->receiver)), asio::detached);
    }
  }, asio::detached);
  asio::co_spawn(io, [car]() -> asio::awaitable<void> {
    for (;;) {
      auto d = co_await car->recv_datagram();
      if (!d) break;
    }
  }, asio::detached);
}

bool is_prefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Nothing may be taken in past a full queue, and the reader may hold still
// with frames unread only because a queue is full.
void check_held_still(const std::vector<Record>& script, const ws::Carrier& car, std::uint64_t sent, bool& reason) {
  const std::uint64_t in = car.stats().frames_in.load();
  FLOOD_CHECK(in <= sent);
  const Taken t = taken_by(script, in);
  FLOOD_CHECK(t.primary <= 257);
  std::uint64_t streams_full = 0;
  for (const auto& [id, count] : t.per_stream) {
    FLOOD_CHECK(count <= 257);
    if (count == 257) ++streams_full;
  }
  // Announced: the 65th waits with its first payload.
  FLOOD_CHECK(t.per_stream.size() <= 65);
  reason = t.primary == 257 || streams_full > 0 || t.per_stream.size() == 65;
}

int run(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  const int ending = data[0] % 3;
  std::vector<Record> script;
  for (std::size_t at = 1; at + 6 <= size && script.size() < 64; at += 6) {
    Record r;
    r.kind = data[at];
    r.id = static_cast<std::uint16_t>(data[at + 1] | (data[at + 2] << 8));
    r.len = static_cast<std::size_t>(data[at + 3] | (data[at + 4] << 8)) % (ws::max_frame_payload + 2);
    r.fill = data[at + 5];
    script.push_back(r);
  }

  asio::io_context io;
  Peer peer(io);
  std::shared_ptr<ws::Carrier> car;
  const auto url = "ws://127.0.0.1:" + std::to_string(peer.acceptor.local_endpoint().port()) + "/flood";
  asio::co_spawn(io, accept(peer), asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto connected = co_await ws::Carrier::connect(url);
    if (connected) car = *connected;
  }, asio::detached);
  FLOOD_CHECK(run_until(io, [&] { return car && peer.accepted; }));
  FLOOD_CHECK(settle(io));

  asio::co_spawn(io, flood(peer, script), asio::detached);
  FLOOD_CHECK(settle(io));
  if (!car->has_ended()) {
    bool reason = false;
    check_held_still(script, *car, peer.sent, reason);
    // Holding still with frames unread and no queue full: give a loaded
    // machine a moment more before calling it a fault.
    if (!reason && car->stats().frames_in.load() < peer.sent) {
      for (int i = 0; i < 40 && !reason && !car->has_ended(); ++i) {
        io.restart();
        io.run_for(std::chrono::milliseconds(50));
        check_held_still(script, *car, peer.sent, reason);
      }
      FLOOD_CHECK(reason || car->has_ended() || car->stats().frames_in.load() >= peer.sent);
    }
  }

  auto consumer = std::make_shared<Consumer>();
  switch (ending) {
    case 0: {
      // The consumer takes everything: the carrier reads on to the peer's end.
      consume(io, car, consumer);
      FLOOD_CHECK(settle(io));
      const std::uint64_t in = car->stats().frames_in.load();
      const Taken t = taken_by(script, in);
      if (!car->has_ended()) {
        FLOOD_CHECK(in == peer.sent);
        FLOOD_CHECK(consumer->primary == t.primary_bytes);
      } else {
        FLOOD_CHECK(is_prefix(consumer->primary, t.primary_bytes));
      }
      peer.drop();
      break;
    }
    case 1: {
      // A consumer takes the new streams and holds them unread; then the owner
      // drops the carrier while its reader waits. Once the peer is gone too,
      // nothing of the carrier may wait on, though streams are still held.
      auto held = std::make_shared<std::vector<ws::StreamReceiver>>();
      asio::co_spawn(io, [weak = std::weak_ptr<ws::Carrier>(car), held]() -> asio::awaitable<void> {
        for (;;) {
          auto strong = weak.lock();
          if (!strong) break;
          auto next = strong->accept_stream();
          strong.reset();
          auto s = co_await std::move(next);
          if (!s) break;
          held->push_back(std::move(s->receiver));
        }
      }, asio::detached);
      FLOOD_CHECK(settle(io));
      car.reset();
      FLOOD_CHECK(settle(io));
      peer.drop();
      FLOOD_CHECK(settle(io));
      if (!io.stopped()) {
        io.restart();
        io.run_for(std::chrono::seconds(2));
        FLOOD_CHECK(io.stopped());
      }
      held->clear();
      break;
    }
    case 2: {
      // The peer goes away; what was taken in is still given, then the end.
      peer.drop();
      FLOOD_CHECK(settle(io));
      consume(io, car, consumer);
      FLOOD_CHECK(settle(io));
      FLOOD_CHECK(car->has_ended());
      const Taken t = taken_by(script, car->stats().frames_in.load());
      FLOOD_CHECK(is_prefix(consumer->primary, t.primary_bytes));
      break;
    }
  }
  car.reset();
  FLOOD_CHECK(settle(io));
  // Nothing of the carrier is left: no reader waiting for room, no timer, no
  // operation on a socket.
  if (!io.stopped()) {
    io.restart();
    io.run_for(std::chrono::seconds(2));
    FLOOD_CHECK(io.stopped());
  }
  return 0;
}

}  // namespace

// The work lives outside the C entry point: g++ gives coroutine lambdas
// written inside an extern "C" function the same assembler name twice.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return run(data, size); }
