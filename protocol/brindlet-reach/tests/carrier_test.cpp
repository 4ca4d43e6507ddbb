// The carrier against a real WebSocket server on 127.0.0.1, plain and over TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_reach/wire.hpp"
#include "brindlet_reach/ws.hpp"
#include "support/cert.hpp"
#include "support/run.hpp"
#include "support/ws_server.hpp"

namespace asio = boost::asio;
namespace ws = brindlet_reach::ws;
using reach_test::Message;
using reach_test::run_task;
using reach_test::settle;
using reach_test::ServerOptions;
using reach_test::WsServer;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Connected = std::expected<std::shared_ptr<ws::Carrier>, ws::CarrierError>;

// Takes the frame from the production builder and then overwrites header byte 3, so a test can
// send a value there that build_frame has no argument for, such as the 0xEE further down.
Bytes frame(std::uint16_t id, std::uint8_t kind, const Bytes& payload, std::uint8_t zero = 0) {
  auto f = ws::build_frame(id, kind, payload);
  f[3] = zero;
  return f;
}

// Fills the whole buffer first and then writes the 4-byte unit header over it, without a size
// check, so size must be at least 4. The track is little-endian: datagram(4, 3, 20) starts 4, 0,
// 3, 0 and goes on with 16 fill bytes.
Bytes datagram(std::uint16_t track, std::uint8_t kind, std::size_t size, std::uint8_t fill = 0x5A) {
  Bytes d(size, fill);
  d[0] = static_cast<std::uint8_t>(track);
  d[1] = static_cast<std::uint8_t>(track >> 8);
  d[2] = kind;
  d[3] = 0;
  return d;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Connects a carrier to `server`, which accepts at the same time.
asio::awaitable<Connected> carrier_connect_to(WsServer& server, std::optional<std::string> pin = std::nullopt,
                                      bool* accepted = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  // Shared rather than a plain local: the wait below is bounded, so the detached accept coroutine
  // may set the flag after this frame is gone.
  auto done = std::make_shared<bool>(false);
  // The accept has to run beside the connect, since both ends of the handshake live on one
  // io_context. The server and the accepted flag are captured by reference and must outlive this
  // coroutine.
  asio::co_spawn(ex, [&server, accepted, done]() -> asio::awaitable<void> {
    const bool ok = co_await server.accept();
    if (accepted) *accepted = ok;
    *done = true;
  }, asio::detached);
  auto result = co_await ws::Carrier::connect(server.url(), std::move(pin));
  // The server's side of the handshake finishes too before the test goes on.
  for (int i = 0; i < 1000 && !*done; ++i) {
    // Yields to the io_context so that the accept can make progress. 1000 rounds of 5 ms bound the
    // wait at about 5 seconds, after which the result is returned anyway.
    asio::steady_timer pause(ex, std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return result;
}

struct CarrierTest : ::testing::Test {
  // As a fixture member the context outlives the servers and carriers that a test body creates on
  // it.
  asio::io_context io;
};

TEST_F(CarrierTest, TheAnswerMustNameTheSubprotocolExactly) {
  struct Case {
    std::optional<std::string> answer;
    bool accepted;
  };
  // The comparison takes neither another letter case, nor a longer name, nor another version. An
  // empty optional is a server that answers without naming a subprotocol.
  const Case cases[] = {
      {std::nullopt, false},
      {std::string("MSP-TCP.1"), false},
      {std::string("msp-tcp.1x"), false},
      {std::string("msp-tcp.2"), false},
      {std::string("msp-tcp.1"), true},
  };
  for (const auto& c : cases) {
    WsServer server(io, ServerOptions{c.answer, std::nullopt});
    auto got = run_task(io, carrier_connect_to(server));
    EXPECT_EQ(server.requested_subprotocol(), "msp-tcp.1");
    if (c.accepted) {
      // The streamed message is evaluated only when the assertion fails, which is why error() may
      // be called here on a result that normally holds a carrier.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_FALSE((*got)->encrypted());
      EXPECT_TRUE((*got)->peer().has_value());
    } else {
      ASSERT_FALSE(got) << c.answer.value_or("(none)");
      EXPECT_EQ(got.error().message(), "the server did not accept subprotocol msp-tcp.1");
    }
  }
}

TEST_F(CarrierTest, PlainTextOnlyToLoopback) {
  struct Case {
    const char* url;
    const char* starts_with;
  };
  // No server is started for these. The two refused hosts come from ranges reserved for
  // documentation, and the IPv6 one is reported without its URL brackets.
  const Case cases[] = {
      {"ws://192.0.2.1:9/api/v2/relay/x", "websocket: plain ws:// is refused for 192.0.2.1"},
      {"ws://[2001:db8::1]/relay", "websocket: plain ws:// is refused for 2001:db8::1"},
      {"http://127.0.0.1/relay", "websocket: URL scheme not supported"},
      {"ws:///relay", "websocket: URL names no host"},
  };
  for (const auto& c : cases) {
    auto got = run_task(io, ws::Carrier::connect(c.url));
    ASSERT_FALSE(got) << c.url;
    EXPECT_TRUE(got.error().message().starts_with(c.starts_with)) << got.error().message();
  }
}

// A coroutine on another executor than the io_context's own (here a strand of
// it) is told so, before anything is opened.
TEST_F(CarrierTest, AConnectFromAStrandIsRefusedWithAReason) {
  WsServer server(io, {});
  // The outer optional tells a connect that never completed from one that completed with an error.
  std::optional<Connected> got;
  // Spawned by hand because the point is the executor: the coroutine must run on the strand, and
  // the completion handler carries its result out.
  asio::co_spawn(asio::make_strand(io), ws::Carrier::connect(server.url()),
                 [&](std::exception_ptr e, Connected result) {
                   // An exception leaves the handler through run_for and so fails the test instead
                   // of being lost.
                   if (e) std::rethrow_exception(e);
                   got = std::move(result);
                 });
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(),
            "websocket: a carrier is opened from a coroutine on an io_context's executor");
}

TEST_F(CarrierTest, StreamsAndDatagramsTravelBothWays) {
  WsServer server(io, {});
  // The closure is a temporary, but it lives until the end of the full expression, and run_task
  // drives the coroutine to its result within that, so the captured references stay valid.
  run_task(io, [&]() -> asio::awaitable<bool> {
    auto carrier = co_await carrier_connect_to(server);
    EXPECT_TRUE(carrier);
    // The ASSERT macros contain a plain return, which a coroutine may not have. Here and in the
    // other coroutines a failed EXPECT is followed by an explicit co_return.
    if (!carrier) co_return false;
    auto& c = **carrier;

    // Client to server: 3000 primary bytes as 1200/1200/600, a datagram, a numbered stream.
    Bytes primary(3000);
    // The bytes count up modulo 256. As 1200 is no multiple of 256, the second chunk starts at 176
    // and not at 0, so chunks that change places would be noticed.
    for (std::size_t i = 0; i < primary.size(); ++i) primary[i] = static_cast<std::uint8_t>(i);
    EXPECT_TRUE(co_await c.write_stream(primary));
    EXPECT_EQ(c.send_datagram(datagram(4, 3, 20)).value(), ws::DatagramSent::Queued);
    EXPECT_TRUE(co_await c.write_chunked(7, Bytes(2500, 7)));
    // The datagram was queued after the primary frames but leaves no later than
    // the first primary frame the writer had not taken yet.
    std::vector<std::pair<std::uint8_t, std::size_t>> seen;
    Bytes received_primary;
    // Seven messages are due: 3 primary frames, 1 datagram and 3 numbered frames, as 2500 bytes
    // split into 1200, 1200 and 100. How the kinds interleave depends on the writer, so the order
    // is checked within a kind but not between kinds.
    for (int i = 0; i < 7; ++i) {
      auto m = co_await server.recv();
      EXPECT_EQ(m.kind, Message::Kind::Binary);
      auto f = ws::parse_frame(m.bytes);
      EXPECT_TRUE(f);
      if (!f) co_return false;
      seen.emplace_back(f->kind, f->payload.size());
      if (f->kind == 0) received_primary.insert(received_primary.end(), f->payload.begin(), f->payload.end());
      if (f->kind == 6) {
        EXPECT_EQ(f->id, 7);
      } else if (f->kind == 3) {
        EXPECT_EQ(f->id, 4);
      }
    }
    EXPECT_EQ(received_primary, primary);
    std::vector<std::size_t> primary_sizes, numbered_sizes;
    for (const auto& entry : seen) {
      if (entry.first == 0) primary_sizes.push_back(entry.second);
      if (entry.first == 6) numbered_sizes.push_back(entry.second);
    }
    EXPECT_EQ(primary_sizes, (std::vector<std::size_t>{1200, 1200, 600}));
    EXPECT_EQ(numbered_sizes, (std::vector<std::size_t>{1200, 1200, 100}));

    // Server to client, with frames the reader must ignore in between.
    const std::vector<Bytes> incoming = {
        frame(3, 0, bytes_of("kind 0 with id 3")),
        frame(0, 9, bytes_of("kind 9")),
        frame(5, 4, datagram(6, 4, 10)),  // track number differs from the id
        frame(6, 4, Bytes{6, 0, 4}),      // 3 bytes: shorter than a unit header
        frame(6, 5, datagram(6, 4, 10)),  // kind byte differs from the frame's
        Bytes{},                          // stands for a text message
        frame(0, 0, bytes_of("hello"), 0xEE),  // the zero byte is not looked at
        frame(0, 0, {}),                       // len 0 is valid
        frame(6, 3, datagram(6, 3, 12)),
        frame(9, 6, bytes_of("stream nine")),
        frame(9, 6, {}),
    };
    const std::string text = "a text message";
    // An empty entry marks the place where the text message goes out, so that it too arrives
    // before the frames that count.
    for (const auto& m : incoming) {
      if (m.empty()) {
        co_await server.send_text(text);
      } else {
        co_await server.send(m);
      }
    }
    const Bytes hello = bytes_of("hello"), nine = bytes_of("stream nine"), again_bytes = bytes_of("again");
    const Bytes lost_frame = frame(9, 6, bytes_of("lost")), again_frame = frame(9, 6, again_bytes);

    // Getting "hello" first shows that the five odd frames and the text message before it were
    // skipped without ending the carrier or leaving anything in the primary stream.
    auto p1 = co_await c.recv();
    EXPECT_EQ(p1, std::optional<Bytes>(hello));
    // A frame with length 0 arrives as an empty value. That is not the same as nullopt, which
    // stands for the end of the stream.
    auto p2 = co_await c.recv();
    EXPECT_EQ(p2, std::optional<Bytes>(Bytes{}));
    auto d = co_await c.recv_datagram();
    EXPECT_EQ(d, std::optional<Bytes>(datagram(6, 3, 12)));
    // There is no separate opening message: the first kind 6 frame with a new id creates the
    // stream, and its payload is already the first thing to receive.
    auto s = co_await c.accept_stream();
    EXPECT_TRUE(s.has_value());
    if (!s) co_return false;
    EXPECT_EQ(s->id, 9);
    EXPECT_EQ(co_await s->receiver.recv(), std::optional<Bytes>(nine));
    EXPECT_EQ(co_await s->receiver.recv(), std::optional<Bytes>(Bytes{}));

    // A dropped stream: the next frame with its id opens a fresh one.
    { auto dropped = std::move(*s); }
    // This frame finds its receiver gone and its payload reaches nobody. The one after it opens
    // the new stream, which therefore begins with "again" and not with "lost".
    co_await server.send(lost_frame);
    co_await server.send(again_frame);
    auto again = co_await c.accept_stream();
    EXPECT_TRUE(again.has_value());
    if (!again) co_return false;
    EXPECT_EQ(again->id, 9);
    EXPECT_EQ(co_await again->receiver.recv(), std::optional<Bytes>(again_bytes));

    EXPECT_EQ(c.stats().frames_out.load(), 7u);
    // Ten binary frames from the list plus the lost and the again frame make 12; the text message
    // is left out.
    EXPECT_EQ(c.stats().frames_in.load(), 12u);  // binary messages only, ignored ones included
    EXPECT_FALSE(c.has_ended());
    co_return true;
  }());
}

TEST_F(CarrierTest, ABadMessageEndsTheCarrier) {
  // Sets the length field, little-endian at bytes 4 and 5, apart from the real payload size so
  // that the two can disagree. 16385 becomes the bytes 0x01, 0x40. The other header bytes stay 0.
  auto with_len = [](std::size_t len, std::size_t payload) {
    Bytes m(6 + payload, 0);
    m[4] = static_cast<std::uint8_t>(len);
    m[5] = static_cast<std::uint8_t>(len >> 8);
    return m;
  };
  struct Case {
    Bytes message;
    const char* reason;
  };
  // One case for each check on a message: too short for a header, too large, and a length field
  // that does not match. 16385 is one byte more than the largest datagram that another test here
  // gets through.
  const Case cases[] = {
      {Bytes(5, 0), "bad frame from the peer: message of 5 bytes is shorter than the 6-byte frame header"},
      {with_len(16385, 16385), "bad frame from the peer: message too large: 16385 bytes"},
      {with_len(10, 17), "bad frame from the peer: frame length 10 but 17 payload bytes"},
  };
  for (const auto& c : cases) {
    WsServer server(io, {});
    run_task(io, [&]() -> asio::awaitable<bool> {
      auto carrier = co_await carrier_connect_to(server);
      EXPECT_TRUE(carrier);
      if (!carrier) co_return false;
      auto& car = **carrier;
      const Bytes before = bytes_of("before");
      const Bytes first = frame(0, 0, before), second = frame(2, 3, datagram(2, 3, 8));
      co_await server.send(first);
      co_await server.send(second);
      co_await server.send(c.message);
      // Waiting for the end first makes the checks below run against a carrier that has already
      // stopped, so what they receive must have been queued before.
      co_await car.ended();
      // With no reason recorded, value_or supplies the closed error, and the comparison fails
      // instead of reading an empty optional.
      EXPECT_EQ(car.end_reason().value_or(ws::CarrierError::closed()).message(), c.reason);
      // What arrived before is still there, then the end.
      EXPECT_EQ(co_await car.recv(), std::optional<Bytes>(before));
      EXPECT_EQ(co_await car.recv(), std::nullopt);
      EXPECT_EQ(co_await car.recv_datagram(), std::optional<Bytes>(datagram(2, 3, 8)));
      EXPECT_EQ(co_await car.recv_datagram(), std::nullopt);
      EXPECT_FALSE((co_await car.accept_stream()).has_value());
      const Bytes x = bytes_of("x");
      // A late write reports that the carrier is closed, not the bad frame that ended it; the
      // cause is available from end_reason().
      auto w = co_await car.write_stream(x);
      EXPECT_FALSE(w);
      if (!w) {
        EXPECT_EQ(w.error().message(), "the carrier is closed");
      }
      // For datagrams a closed carrier is an ordinary status and not an error. An error is what a
      // datagram too short for its header gets, as the release test shows.
      EXPECT_EQ(car.send_datagram(datagram(1, 3, 4)).value(), ws::DatagramSent::Closed);
      co_return true;
    }());
  }
}

TEST_F(CarrierTest, AFullIncomingDatagramQueueDropsTheNewest) {
  WsServer server(io, {});
  run_task(io, [&]() -> asio::awaitable<bool> {
    auto carrier = co_await carrier_connect_to(server);
    EXPECT_TRUE(carrier);
    if (!carrier) co_return false;
    auto& c = **carrier;
    // The queue holds 512, so the last of these 513 finds it full. The fill byte is the index
    // modulo 256.
    for (int i = 0; i < 513; ++i) {
      co_await server.send(frame(1, 3, datagram(1, 3, 8, static_cast<std::uint8_t>(i))));
    }
    const Bytes after = bytes_of("after");
    const Bytes after_frame = frame(0, 0, after);
    co_await server.send(after_frame);
    // This was sent after the datagrams, so once it is here they have all been read and the drop
    // counter is final. It also shows that a full datagram queue does not hold up the primary
    // stream.
    EXPECT_EQ(co_await c.recv(), std::optional<Bytes>(after));
    EXPECT_EQ(c.stats().datagrams_dropped_in.load(), 1u);
    auto first = co_await c.recv_datagram();
    // Byte 4 is the first one after the unit header. It is 0 for the first datagram sent; had the
    // oldest been dropped to make room, it would be 1.
    EXPECT_TRUE(first && (*first)[4] == 0);
    co_return true;
  }(), std::chrono::seconds(30));
}

TEST_F(CarrierTest, DatagramsAreHandedOverInTheBuffersTheyWereReadInto) {
  WsServer server(io, {});
  // Declared outside the coroutine so that the buffers are still held after the carrier is
  // released.
  std::vector<ws::DatagramBuffer> held;
  run_task(io, [&]() -> asio::awaitable<bool> {
    auto carrier = co_await carrier_connect_to(server);
    EXPECT_TRUE(carrier);
    if (!carrier) co_return false;
    // Moving the pointer out leaves c as the test's one reference, so the reset at the end really
    // lets go of the carrier.
    auto c = std::move(*carrier);
    // Held together, with stream bytes read in between: each stays as it came.
    const std::vector<Bytes> sent = {datagram(1, 3, 4, 1), datagram(2, 1, 1200, 2), datagram(3, 2, 16384, 3),
                                     datagram(4, 127, 77, 4)};
    const Bytes between = bytes_of("between");
    for (const auto& d : sent) {
      // The frame id must equal the datagram's track or the frame is ignored. Byte 0 alone is
      // enough for it because the tracks used here are below 256.
      co_await server.send(frame(static_cast<std::uint16_t>(d[0]), d[2], d));
      co_await server.send(frame(0, 0, between));
    }
    for (const auto& d : sent) {
      auto got = co_await c->recv_datagram_buffer();
      EXPECT_TRUE(got.has_value());
      if (!got) co_return false;
      EXPECT_EQ(got->size(), d.size());
      held.push_back(std::move(*got));
      EXPECT_EQ(co_await c->recv(), std::optional<Bytes>(between));
    }
    // Compared after everything has been read: a buffer reused while still held would show the
    // bytes of a later message.
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_TRUE(std::ranges::equal(held[i].bytes(), sent[i])) << "datagram " << i;
    }
    // A buffer given back is read into again: one sent after it has gone, and
    // after the buffer the reader took when handing it over has been used, lands
    // where the first one was.
    auto one_by_one = [&](std::uint8_t fill) -> asio::awaitable<const std::uint8_t*> {
      const Bytes d = datagram(5, 3, 1200, fill);
      co_await server.send(frame(5, 3, d));
      auto got = co_await c->recv_datagram_buffer();
      EXPECT_TRUE(got && std::ranges::equal(got->bytes(), d));
      // The buffer goes back when this coroutine ends, so the returned address is good for
      // comparing but must not be read through.
      co_return got ? got->bytes().data() : nullptr;
    };
    const auto* first = co_await one_by_one(10);
    const auto* second = co_await one_by_one(11);
    const auto* third = co_await one_by_one(12);
    // The reader had already taken another buffer when it handed over the first, so the second
    // datagram lands elsewhere and the third comes back to the first address.
    EXPECT_NE(first, second);
    EXPECT_EQ(first, third);
    // The vector form gives the same bytes.
    const Bytes last = datagram(6, 4, 300, 13);
    co_await server.send(frame(6, 4, last));
    EXPECT_EQ(co_await c->recv_datagram(), std::optional<Bytes>(last));
    c.reset();
    co_return true;
  }(), std::chrono::seconds(30));
  // Datagrams may outlive their carrier and its runtime's work.
  settle(io);
  EXPECT_TRUE(std::ranges::equal(held[2].bytes(), datagram(3, 2, 16384, 3)));
  // Buffers are given back here with the carrier already gone, which has to work as well.
  held.clear();
}

TEST_F(CarrierTest, ReleasingTheCarrierFlushesStreamsThenCloses) {
  WsServer server(io, {});
  run_task(io, [&]() -> asio::awaitable<bool> {
    auto carrier = co_await carrier_connect_to(server);
    EXPECT_TRUE(carrier);
    if (!carrier) co_return false;
    auto c = std::move(*carrier);
    // All of this is queued before the writer runs again.
    EXPECT_EQ(c->send_datagram(datagram(1, 3, 16)).value(), ws::DatagramSent::Queued);
    EXPECT_TRUE(co_await c->write_chunked(5, Bytes(1300, 5)));
    EXPECT_TRUE(co_await c->write_stream(Bytes(1300, 1)));
    EXPECT_EQ(c->send_datagram(datagram(1, 1, 16)).value(), ws::DatagramSent::Queued);
    // 64 more priority datagrams: the oldest queued one makes room and is counted.
    for (int i = 0; i < 64; ++i) (void)c->send_datagram(datagram(1, 3, 16));
    // Kind 3 was queued 1 + 64 = 65 times by now, and one datagram had to go.
    EXPECT_EQ(c->stats().datagrams_dropped_out.load(), 1u);
    // Three bytes cannot hold the 4-byte unit header, so this is an error and not a DatagramSent
    // status.
    auto short_one = c->send_datagram(Bytes{1, 0, 3});
    EXPECT_FALSE(short_one);
    c.reset();

    std::vector<std::uint8_t> kinds;
    // Reads until the close arrives. Byte 2 of a frame is its kind.
    while (true) {
      auto m = co_await server.recv();
      if (m.kind != Message::Kind::Binary) {
        EXPECT_EQ(m.kind, Message::Kind::Closed);
        break;
      }
      kinds.push_back(m.bytes[2]);
    }
    // Both 1300-byte writes went out as two frames, 1200 and 100. The primary ones come first
    // although the numbered stream was written earlier, and the datagrams still queued are
    // discarded rather than flushed.
    EXPECT_EQ(kinds, (std::vector<std::uint8_t>{0, 0, 6, 6}));
    co_return true;
  }());
}

TEST_F(CarrierTest, ControlFramesSplitOverChunksComeOutOnce) {
  WsServer server(io, {});
  run_task(io, [&]() -> asio::awaitable<bool> {
    auto carrier = co_await carrier_connect_to(server);
    EXPECT_TRUE(carrier);
    if (!carrier) co_return false;
    brindlet_reach::wire::Framed channel(*carrier);
    Bytes body(3000, 0x42);
    // One control frame of 3004 bytes sent as chunks of 1000, 1000, 1004, then a small one.
    Bytes whole{static_cast<std::uint8_t>(3002 & 0xff), static_cast<std::uint8_t>(3002 >> 8), 9, 1};
    whole.insert(whole.end(), body.begin(), body.end());
    // A second control frame directly behind the first: length 2 covers just kind 7 and flags 0,
    // so the body is empty. The length field counts kind, flags and body but not itself, hence
    // 3002 for a body of 3000.
    whole.insert(whole.end(), {2, 0, 7, 0});
    co_await server.send(frame(0, 0, Bytes(whole.begin(), whole.begin() + 1000)));
    co_await server.send(frame(0, 0, Bytes(whole.begin() + 1000, whole.begin() + 2000)));
    // This chunk has 1008 bytes: the last 1004 of the first control frame and the 4 of the second.
    // The channel must keep what is left over for the next read.
    co_await server.send(frame(0, 0, Bytes(whole.begin() + 2000, whole.end())));
    auto first = co_await brindlet_reach::wire::read_control(channel);
    // Two layers: the outer one is false on an error, the inner one when the stream has ended.
    EXPECT_TRUE(first && *first);
    if (!first || !*first) co_return false;
    EXPECT_EQ((*first)->kind, 9);
    EXPECT_EQ((*first)->flags, 1);
    EXPECT_EQ((*first)->body, body);
    auto second = co_await brindlet_reach::wire::read_control(channel);
    EXPECT_TRUE(second && *second && (*second)->kind == 7 && (*second)->body.empty());

    // Writing goes through the carrier's primary stream.
    const Bytes braces = bytes_of("{}");
    EXPECT_TRUE(co_await brindlet_reach::wire::write_control(channel, 3, 0, braces));
    auto m = co_await server.recv();
    // Length 4 is kind, flags and the two body bytes, and the whole control frame travels in a
    // single primary frame.
    EXPECT_EQ(m.bytes, frame(0, 0, Bytes{4, 0, 3, 0, '{', '}'}));
    co_await server.close();
    // A close between two control frames is a normal end, a success without a frame, and not an
    // error.
    auto end = co_await brindlet_reach::wire::read_control(channel);
    EXPECT_TRUE(end && !*end);
    co_return true;
  }());
}

struct TlsCase {
  std::string pin;
  bool accepted;
  const char* what;
};

TEST_F(CarrierTest, PinnedTls) {
  const auto cert = reach_test::make_cert();
  const auto expired = reach_test::make_cert(true);
  std::string upper = cert.sha256_hex;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string wrong = cert.sha256_hex;
  // Changes one digit to another valid one, so the pin fails because it does not match and not
  // because it is malformed.
  wrong[10] = wrong[10] == '0' ? '1' : '0';
  // Length matters as well as content: the full 64 digits and a 16-digit prefix pass, while
  // prefixes of 17 and 63 digits are refused even though they match the certificate.
  const TlsCase cases[] = {
      {cert.sha256_hex, true, "lower-case pin"},
      {upper, true, "upper-case pin"},
      {cert.sha256_hex.substr(0, 16), true, "16-digit prefix"},
      {cert.sha256_hex.substr(0, 17), false, "17-digit prefix"},
      {cert.sha256_hex.substr(0, 63), false, "63-digit prefix"},
      {wrong, false, "wrong pin"},
      {"", false, "empty pin"},
  };
  for (const auto& c : cases) {
    // Passing a certificate makes the server speak TLS; the plain tests leave it empty.
    WsServer server(io, ServerOptions{std::string("msp-tcp.1"), cert});
    bool accepted = false;
    auto got = run_task(io, carrier_connect_to(server, c.pin, &accepted));
    if (c.accepted) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_TRUE((*got)->encrypted());
      run_task(io, [&]() -> asio::awaitable<bool> {
        auto& car = **got;
        const Bytes hi = bytes_of("over tls");
        EXPECT_TRUE(co_await car.write_stream(hi));
        auto m = co_await server.recv();
        EXPECT_EQ(m.bytes, frame(0, 0, hi));
        co_return true;
      }());
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(got.error().message().starts_with("websocket: ")) << got.error().message();
    }
  }

  // An expired certificate is accepted when it is the pinned one.
  WsServer old_server(io, ServerOptions{std::string("msp-tcp.1"), expired});
  auto got = run_task(io, carrier_connect_to(old_server, expired.sha256_hex));
  EXPECT_TRUE(got) << got.error().message();
}

TEST_F(CarrierTest, WithoutAPinTheRootsDecide) {
  const auto cert = reach_test::make_cert();
  const std::string roots = ::testing::TempDir() + "reach_roots.pem";
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // connect reads it.
  std::ofstream(roots) << cert.cert_pem;
  const std::string empty = ::testing::TempDir() + "reach_no_roots.pem";
  std::ofstream(empty) << "";
  struct Case {
    std::string file;
    bool accepted;
  };
  for (const auto& c : {Case{roots, true}, Case{empty, false}}) {
    ::setenv("SSL_CERT_FILE", c.file.c_str(), 1);
    // The variable is set before the connect because that is when the roots matter. Both rounds
    // use the same certificate, so the roots file alone makes the difference.
    WsServer server(io, ServerOptions{std::string("msp-tcp.1"), cert});
    auto got = run_task(io, carrier_connect_to(server));
    // EXPECT lets the loop run on to the unsetenv below. An ASSERT would return early and leave
    // the variable set for later tests in the process.
    EXPECT_EQ(got.has_value(), c.accepted) << c.file;
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
