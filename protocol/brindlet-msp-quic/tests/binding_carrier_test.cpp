// The binding over the WebSocket carrier, against a WebSocket test server on
// 127.0.0.1 that sees every carrier frame.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_reach/ws.hpp"
#include "support/run.hpp"
#include "support/ws_server.hpp"

using namespace brindlet_msp_quic;
namespace asio = boost::asio;
namespace ws = brindlet_reach::ws;
using reach_test::Message;
using reach_test::run_task;
using reach_test::settle;
using reach_test::WsServer;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Joins a real carrier to the test server on one io_context and wraps it as link_. Tests act
// through the link and look at or send raw frames on the server side.
class BindingCarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<WsServer>(io_, reach_test::ServerOptions{});
    bool accepted = false;
    // The accept has to run beside the connect, since each side of the handshake waits for the
    // other on the same io_context.
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { accepted = co_await server_->accept(); }, asio::detached);
    auto got = run_task(io_, ws::Carrier::connect(server_->url()));
    ASSERT_TRUE(got) << got.error().message();
    carrier_ = *got;
    // The client can finish connecting before the accept has returned. Waiting for the flag makes
    // the server ready for use and keeps this local alive until the coroutine has written to it.
    run_task(io_, [&]() -> asio::awaitable<bool> {
      while (!accepted) co_await asio::steady_timer(io_, std::chrono::milliseconds(5)).async_wait(asio::use_awaitable);
      co_return true;
    }());
    link_ = binding::carrier_link(carrier_);
  }

  void TearDown() override {
    // The link and carrier go first, while io_ and the server still exist to run whatever their
    // release sets off.
    link_.reset();
    carrier_.reset();
    settle(io_);
  }

  void send_frame(Bytes frame) {
    run_task(io_, [&]() -> asio::awaitable<bool> {
      co_await server_->send(std::move(frame));
      co_return true;
    }());
  }

  // Starts a server read that a test can look at later.
  std::shared_ptr<std::optional<Message>> server_recv() {
    // The result is shared with the detached coroutine, so it stays valid even when a test
    // replaces its pointer before a frame arrives. It is empty until then.
    auto out = std::make_shared<std::optional<Message>>();
    asio::co_spawn(io_, [this, out]() -> asio::awaitable<void> { *out = co_await server_->recv(); }, asio::detached);
    return out;
  }

  // Declared first and so destroyed last, after the objects that run on it.
  asio::io_context io_;
  std::unique_ptr<WsServer> server_;
  std::shared_ptr<ws::Carrier> carrier_;
  std::shared_ptr<binding::Link> link_;
};

TEST_F(BindingCarrierTest, AStreamSendsNothingUntilItsTrackNumberIsKnownAndFinishingSendsNothing) {
  auto send = run_task(io_, link_->open_uni());
  ASSERT_TRUE(send);
  auto at_server = server_recv();
  // One byte is only half of the two-byte track number, so the stream cannot yet be named in a
  // frame.
  EXPECT_TRUE(run_task(io_, send->write_all(Bytes{0x05})));
  settle(io_, std::chrono::milliseconds(200));
  EXPECT_FALSE(at_server->has_value()) << "one byte sends nothing";

  EXPECT_TRUE(run_task(io_, send->write_all(Bytes{0x01})));
  run_task(io_, [&]() -> asio::awaitable<bool> {
    while (!at_server->has_value()) {
      co_await asio::steady_timer(io_, std::chrono::milliseconds(5)).async_wait(asio::use_awaitable);
    }
    co_return true;
  }());
  auto frame = ws::parse_frame((*at_server)->bytes);
  ASSERT_TRUE(frame);
  // The number is read low byte first: 0x05, 0x01 gives 0x0105.
  EXPECT_EQ(frame->id, 0x0105);
  EXPECT_EQ(frame->kind, ws::kind_numbered_stream);
  // The number's own bytes stay in the payload; the frame id repeats them and does not replace
  // them.
  EXPECT_EQ(Bytes(frame->payload.begin(), frame->payload.end()), (Bytes{0x05, 0x01}));

  // Later bytes go straight out as frames of the same stream.
  at_server = server_recv();
  // 1300 bytes do not fit one frame: the first takes chunk_size and the second the last 100.
  EXPECT_TRUE(run_task(io_, send->write(Bytes(1300, 0x22))));
  run_task(io_, [&]() -> asio::awaitable<bool> {
    while (!at_server->has_value()) {
      co_await asio::steady_timer(io_, std::chrono::milliseconds(5)).async_wait(asio::use_awaitable);
    }
    co_return true;
  }());
  frame = ws::parse_frame((*at_server)->bytes);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->id, 0x0105);
  EXPECT_EQ(frame->payload.size(), ws::chunk_size);
  auto rest = run_task(io_, server_->recv());
  EXPECT_EQ(ws::parse_frame(rest.bytes)->payload.size(), 100u);

  // Neither finishing an outgoing stream nor stopping an incoming one sends a frame.
  at_server = server_recv();
  run_task(io_, [&]() -> asio::awaitable<bool> {
    co_await send->finish();
    co_return true;
  }());
  send_frame(ws::build_frame(9, ws::kind_numbered_stream, Bytes{9, 0}));
  auto incoming = run_task(io_, link_->accept_uni());
  ASSERT_TRUE(incoming);
  incoming->stop(3);
  settle(io_, std::chrono::milliseconds(200));
  EXPECT_FALSE(at_server->has_value());
}

TEST_F(BindingCarrierTest, ReadsTakeChunksPieceByPieceAndPendingBytesComeBeforeTheEnd) {
  // Two frames on one stream number make two chunks of a single incoming stream.
  send_frame(ws::build_frame(9, ws::kind_numbered_stream, Bytes{9, 0, 'a', 'b', 'c', 'd'}));
  send_frame(ws::build_frame(9, ws::kind_numbered_stream, Bytes{'e', 'f', 'g'}));
  auto recv = run_task(io_, link_->accept_uni());
  ASSERT_TRUE(recv);
  std::array<std::uint8_t, 4> buf{};
  auto read = [&] {
    auto n = run_task(io_, recv->read(buf));
    EXPECT_TRUE(n) << n.error();
    // A failed read is reported above and then looks like an end, because both give no bytes.
    return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value_or(0)));
  };
  EXPECT_EQ(read(), (Bytes{9, 0, 'a', 'b'}));  // a buffer shorter than the chunk
  // The read returns two bytes although "efg" follows: one read does not join two chunks.
  EXPECT_EQ(read(), (Bytes{'c', 'd'}));        // the rest of that chunk
  // Two bytes of room take "ef" and leave "g" pending for the close below.
  std::array<std::uint8_t, 2> two{};
  auto n = run_task(io_, recv->read(two));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  // The carrier ends while "g" is still pending: "g" first, then the end.
  run_task(io_, [&]() -> asio::awaitable<bool> {
    co_await server_->close();
    co_return true;
  }());
  // Waiting until the link itself has seen the end makes the next read prove that pending bytes
  // outlive it.
  run_task(io_, [&]() -> asio::awaitable<bool> {
    co_await link_->closed();
    co_return true;
  }());
  EXPECT_TRUE(link_->is_closed());
  EXPECT_EQ(read(), (Bytes{'g'}));
  // With nothing pending on an ended carrier, a read gives zero bytes, which means the end and not
  // an error.
  EXPECT_EQ(read(), Bytes{});
}

TEST_F(BindingCarrierTest, AReadThatTimesOutLeavesTheNextChunkForTheNextRead) {
  send_frame(ws::build_frame(4, ws::kind_numbered_stream, Bytes{4, 0}));
  auto recv = run_task(io_, link_->accept_uni());
  ASSERT_TRUE(recv);
  std::array<std::uint8_t, 8> buf{};
  // This takes the chunk with the track number, so the next read finds nothing and must run into
  // its deadline.
  ASSERT_EQ(run_task(io_, recv->read(buf)).value_or(0), 2u);
  auto timed = run_task(io_, recv->read(buf, Clock::now() + std::chrono::milliseconds(100)));
  EXPECT_EQ(timed.status, brindlet_reach::wire::StreamRead::Status::TimedOut);
  // Were the timed-out read still waiting inside, it would swallow this chunk and the later read
  // would time out too.
  send_frame(ws::build_frame(4, ws::kind_numbered_stream, Bytes{7, 7, 7}));
  auto later = run_task(io_, recv->read(buf, Clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(later.status, brindlet_reach::wire::StreamRead::Status::Data);
  EXPECT_EQ(later.size, 3u);
}

TEST_F(BindingCarrierTest, DatagramsKeepTheirUnitHeaderAndNeedNoPrefix) {
  EXPECT_EQ(link_->kind(), binding::Link::Kind::Carrier);
  EXPECT_EQ(link_->peer().port(), server_->port());
  // The four header bytes are the number 3 and the kind 32, low byte first. The frame's kind is
  // taken from them, while the payload keeps the datagram whole.
  const Bytes d{3, 0, 32, 0, 1, 2, 3};
  EXPECT_EQ(link_->send_datagram(d), binding::DatagramSent::Queued);
  auto m = run_task(io_, server_->recv());
  auto f = ws::parse_frame(m.bytes);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, 32);
  EXPECT_EQ(Bytes(f->payload.begin(), f->payload.end()), d);
  EXPECT_EQ(link_->send_datagram(Bytes{1, 2}), binding::DatagramSent::TooLarge) << "shorter than its header";

  // The way back is the same: the header arrives as part of the datagram.
  send_frame(ws::build_frame(3, 33, Bytes{3, 0, 33, 0, 9}));
  auto got = run_task(io_, link_->recv_datagram());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Bytes{3, 0, 33, 0, 9}));
}

TEST_F(BindingCarrierTest, ClosedCompletesOnceTheCarrierEndsAndAtOnceAfterwards) {
  bool closed = false;
  // The wait starts while the carrier is open, so its completion has to come from the close and
  // not from a state already reached.
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    co_await link_->closed();
    closed = true;
  }, asio::detached);
  // A quiet 100 ms shows that the wait does not complete early.
  settle(io_, std::chrono::milliseconds(100));
  EXPECT_FALSE(closed);
  run_task(io_, [&]() -> asio::awaitable<bool> {
    co_await server_->close();
    co_return true;
  }());
  run_task(io_, [&]() -> asio::awaitable<bool> {
    while (!closed) co_await asio::steady_timer(io_, std::chrono::milliseconds(5)).async_wait(asio::use_awaitable);
    co_return true;
  }());
  // Already closed: a new wait completes without waiting, and nothing opens.
  const auto start = Clock::now();
  run_task(io_, [&]() -> asio::awaitable<bool> {
    co_await link_->closed();
    co_return true;
  }());
  // The bound is generous for slow machines but still fails if the wait needs another event.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  // On a closed link, opening and accepting complete with null, so callers have to test the
  // pointer.
  EXPECT_EQ(run_task(io_, link_->open_uni()), nullptr);
  EXPECT_EQ(run_task(io_, link_->accept_uni()), nullptr);
}

TEST_F(BindingCarrierTest, ClosingHereStopsSendingAndEndsTheWait) {
  bool closed = false;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    co_await link_->closed();
    closed = true;
  }, asio::detached);
  settle(io_, std::chrono::milliseconds(50));
  link_->close(426, "sealed_path");  // no code or reason travels on a carrier
  settle(io_, std::chrono::milliseconds(50));
  // The server did nothing here: the local close alone has to wake the waiter.
  EXPECT_TRUE(closed);
  EXPECT_TRUE(link_->is_closed());
  // The datagram has a full header, so the result is Closed and cannot be TooLarge.
  EXPECT_EQ(link_->send_datagram(Bytes{3, 0, 32, 0}), binding::DatagramSent::Closed);
  EXPECT_EQ(run_task(io_, link_->open_uni()), nullptr);
}

}  // namespace
