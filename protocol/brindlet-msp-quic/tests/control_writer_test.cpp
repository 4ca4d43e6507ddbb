// The control writer over a real QUIC stream of our layer on loopback. The
// client runs on its own io_context so that a test can make it fall silent.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/control.hpp"
#include "brindlet_msp_quic/quic_streams.hpp"
#include "brindlet_msp_quic/transport.hpp"
#include "support/quic_fixture.hpp"

using namespace brindlet_msp_quic;
namespace wire = brindlet_reach::wire;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

Bytes control_writer_frame(std::uint8_t kind, std::size_t body_size, std::uint8_t fill = 0x41) {
  Bytes out(4 + body_size, fill);
  brindlet_msp::store_u16(out.data(), static_cast<std::uint16_t>(body_size + 2));
  out[2] = kind;
  out[3] = 0;
  return out;
}

class ControlWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = test_support::connect_loopback(io_, client_io_, [this](std::shared_ptr<quic::Connection> c) {
      hub_ = binding::QuicStreams::attach(std::move(c));
    });
    server_ = pair.server;
    client_ep_ = pair.client_endpoint;
    client_ = pair.client;
    bool up = false;
    quic::ConnectionHandlers h;
    h.on_handshake = [&] { up = true; };
    h.on_stream_data = [this](std::int64_t, std::span<const std::uint8_t> d, bool fin) {
      received_.insert(received_.end(), d.begin(), d.end());
      fin_ = fin_ || fin;
    };
    client_->set_handlers(h);
    ASSERT_TRUE(pump([&] { return up && hub_; }));
    auto s = client_->open_stream(true, 0);
    ASSERT_TRUE(s);
    ASSERT_TRUE(client_->write(*s, Bytes{2, 0, 1, 0}));  // a first frame opens the stream at the host
    std::optional<std::optional<std::int64_t>> got;
    boost::asio::co_spawn(io_, [&]() -> wire::Task<void> {
      got = co_await hub_->accept_bidi(Clock::now() + std::chrono::seconds(20));
    }, boost::asio::detached);
    ASSERT_TRUE(pump([&] { return got.has_value(); }));
    ASSERT_TRUE(*got);
    const std::int64_t stream = **got;
    channel_ = std::make_shared<wire::Framed>(hub_->send(stream), hub_->recv(stream));
    wake_ = std::make_shared<Wakeup>(io_.get_executor());
    queue_ = std::make_shared<brindlet_msp::ControlQueue>([w = wake_] { w->notify(); });
    closed_ = std::make_shared<Signal>();
    auto hub = hub_;
    boost::asio::co_spawn(io_,
                          control_writer({queue_, wake_, channel_,
                                          [hub, stream]() -> wire::Task<void> {
                                            co_await hub->finish_and_wait(stream, std::chrono::seconds(2));
                                          },
                                          closed_}),
                          boost::asio::detached);
  }

  // Runs the host, and the client unless it is silent, until `done` or 20 s.
  bool pump(const std::function<bool()>& done, bool client_silent = false,
            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = Clock::now() + limit;
    while (!done() && Clock::now() < end) {
      io_.run_for(std::chrono::milliseconds(2));
      if (!client_silent) client_io_.poll();
    }
    return done();
  }

  boost::asio::io_context io_, client_io_;
  std::shared_ptr<quic::Endpoint> server_, client_ep_;
  std::shared_ptr<quic::Connection> client_;
  std::shared_ptr<binding::QuicStreams> hub_;
  std::shared_ptr<wire::Framed> channel_;
  std::shared_ptr<Wakeup> wake_;
  std::shared_ptr<brindlet_msp::ControlQueue> queue_;
  std::shared_ptr<Signal> closed_;
  Bytes received_;
  bool fin_ = false;
};

TEST_F(ControlWriterTest, PlainFramesInQueueOrderThenTheCloseEndsTheStream) {
  const Bytes a = control_writer_frame(9, 0), b = control_writer_frame(14, 300, 7), close = control_writer_frame(0x7F, 1, 4);
  ASSERT_TRUE(queue_->offer(a));
  ASSERT_TRUE(queue_->offer(b));
  ASSERT_TRUE(queue_->offer(close));
  ASSERT_TRUE(queue_->offer(control_writer_frame(9, 5)));  // after the close: never written
  ASSERT_TRUE(pump([&] { return closed_->raised() && fin_; }));
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), close.begin(), close.end());
  EXPECT_EQ(received_, want);
}

TEST_F(ControlWriterTest, AClosedQueueEndsTheWriter) {
  queue_->close();
  wake_->notify();
  ASSERT_TRUE(pump([&] { return closed_->raised(); }));
  EXPECT_TRUE(received_.empty());
}

TEST_F(ControlWriterTest, SealedBodiesUpToTheLimitGoOutAndOneBeyondEndsTheWriter) {
  std::array<std::uint8_t, brindlet_msp::SessionSecret::size> bytes{};
  bytes[0] = 9;
  brindlet_msp::SessionSecret secret(bytes);
  channel_->install_seal(brindlet_msp::SessionSeal::create(secret));
  channel_->set_sealed(true);
  // The queue keeps its plain limit here, so that a frame over the sealed limit
  // reaches the writer, as one from a writer that skipped the check would.

  ASSERT_TRUE(queue_->offer(control_writer_frame(14, 16356)));
  ASSERT_TRUE(pump([&] { return received_.size() >= 2 + 16384; }));
  EXPECT_EQ(received_.size(), 2u + 16384u);
  EXPECT_EQ(brindlet_msp::load_u16(received_.data()), 16384);
  EXPECT_EQ(received_[2], 0x74);
  auto client_seal = brindlet_msp::SessionSeal::create_client(secret);
  auto opened = client_seal->receiving.open_control(received_[2], received_[3], std::span(received_).subspan(4));
  ASSERT_TRUE(opened);

  // One byte more cannot be sealed: dropped before anything is written, and the
  // writer ends as if the session had closed its control stream.
  ASSERT_TRUE(queue_->offer(control_writer_frame(14, 16357)));
  ASSERT_TRUE(pump([&] { return closed_->raised(); }));
  pump([] { return false; }, false, std::chrono::milliseconds(200));  // nothing else arrives
  EXPECT_EQ(received_.size(), 2u + 16384u);
}

TEST_F(ControlWriterTest, ACloseToASilentPeerEndsWithinTwoSeconds) {
  ASSERT_TRUE(queue_->offer(control_writer_frame(0x7F, 1, 4)));
  const auto start = Clock::now();
  ASSERT_TRUE(pump([&] { return closed_->raised(); }, /*client_silent=*/true));
  const auto waited = Clock::now() - start;
  // The peer acknowledges nothing, so the writer waits out its limit.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::milliseconds(4000));  // 2 s with room for a loaded machine
}

}  // namespace
