// The idle leg on the TCP binding: QUIC that gets no answer gives way to the
// WebSocket carrier within the same attempt, the QUIC probe brings the leg
// back to QUIC, and a relay token never goes over plain ws:// beyond loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brindlet_msp_quic/relay_tasks.hpp"
#include "brindlet_reach/ws.hpp"
#include "support/fake_relay.hpp"
#include "support/log_capture.hpp"
#include "support/quic_fixture.hpp"
#include "support/ws_server.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::relay_leg;
using namespace brindlet_msp_quic::test_support;
namespace asio = boost::asio;
namespace ws = brindlet_reach::ws;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Runs the supervisor against a relay whose UDP port stays silent and, where a test asks for it, a
// WebSocket server that plays the relay's TCP side. All of it shares one io_context, driven by
// pump.
class RelayTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_identity_ = make_identity("host");
    relay_identity_ = make_identity("relay");
    fill_host_parts(parts_, host_identity_, relay_identity_);
    // QUIC is blackholed: the relay's UDP port is bound and never answers.
    auto hole = server::bind_udp(asio::ip::make_address("127.0.0.1"), 0);
    ASSERT_TRUE(hole);
    parts_.config.port = *server::bound_port(hole->get());
    // The socket has to stay open: while it is bound, packets to the port vanish without a reply.
    // Once closed, the port could be refused by ICMP or taken by another socket.
    blackhole_ = std::move(*hole);
  }

  // The WebSocket server outlives the 300 ms run because tcp_relay() may still be waiting on it.
  // After it goes, one more poll lets the handlers it cancelled finish while the fixture still
  // exists.
  void TearDown() override {
    if (!hosting_->closed()) hosting_->close();
    relay_.reset();
    run_until(io_, [] { return false; }, milliseconds(300));
    ws_.reset();
    io_.restart();
    io_.poll();
  }

  bool pump(const std::function<bool()>& done, milliseconds limit = seconds(20)) {
    return run_until(io_, done, limit);
  }

  void supervise() { asio::co_spawn(io_, relay_leg::supervise(parts_, hosting_), asio::detached); }

  // The WebSocket relay: accepts the carrier, reads the attach request from the
  // primary stream and answers it as attached.
  void serve_tcp() {
    ws_ = std::make_unique<reach_test::WsServer>(io_, reach_test::ServerOptions{});
    // The URL has to be in the config before supervise() is called, so tests call serve_tcp()
    // first.
    parts_.config.ws_url = ws_->url();
    asio::co_spawn(io_, tcp_relay(), asio::detached);
  }

  asio::awaitable<void> tcp_relay() {
    if (!co_await ws_->accept()) co_return;
    Bytes stream;
    for (;;) {
      auto m = co_await ws_->recv();
      // The host's frames are binary messages, so whatever else arrives is taken as the end of the
      // carrier, and the probe test waits for this flag.
      if (m.kind != reach_test::Message::Kind::Binary) {
        tcp_closed_ = true;
        co_return;
      }
      auto f = ws::parse_frame(m.bytes);
      if (!f || f->kind != ws::kind_primary) continue;
      // Payloads are collected because one control frame may arrive spread over several carrier
      // frames.
      stream.insert(stream.end(), f->payload.begin(), f->payload.end());
      // The first two bytes hold a length that counts everything after them, and the body starts
      // at offset 4. A 10-byte body thus has length 12 and is complete at 14 bytes. Testing for 4
      // bytes first keeps load_u16 and the offset within the buffer. Once the attach is stored, it
      // is not answered a second time.
      if (!tcp_attach_ && stream.size() >= 4 && stream.size() >= 2u + brindlet_msp::load_u16(stream.data())) {
        tcp_attach_ = std::string(stream.begin() + 4, stream.end());
        const auto answer = control_frame(113, R"({"v":1,"peer":false})");
        co_await ws_->send(ws::build_frame(0, ws::kind_primary, answer));
      }
    }
  }

  asio::io_context io_;
  Identity host_identity_, relay_identity_;
  RelayParts parts_;
  std::shared_ptr<HostingWatch> hosting_ = std::make_shared<HostingWatch>();
  OwnedFd blackhole_;
  std::unique_ptr<reach_test::WsServer> ws_;
  std::optional<std::string> tcp_attach_;
  bool tcp_closed_ = false;
  std::unique_ptr<FakeRelay> relay_;
};

TEST_F(RelayTcpTest, BlackholedQuicFallsBackToTcpThenTheProbeMovesBackToQuic) {
  serve_tcp();
  // Shortened so the probe runs within the test, yet long enough to check the state on TCP first.
  parts_.times.probe_wait = seconds(2);  // 300 s in the field
  LogCapture log(log_target);
  const auto start = Clock::now();
  supervise();
  ASSERT_TRUE(pump([&] { return parts_.status->attached.load(); }));
  const auto fell_back = Clock::now() - start;
  // QUIC gets its 3 s before the fallback, so attaching much sooner would mean it was not given
  // its full chance. The bound is slightly lower to allow for timer slack.
  EXPECT_GE(fell_back, milliseconds(2900));
  EXPECT_LT(fell_back, seconds(12));
  EXPECT_TRUE(parts_.status->over_tcp.load());
  EXPECT_EQ(parts_.status->attaches.load(), 1u);
  ASSERT_TRUE(tcp_attach_);
  EXPECT_EQ(*tcp_attach_, R"({"v":1,"slug":"studio-7","role":"host","token":"host-secret-token"})");
  // One copy of the log serves both searches, so the two positions can be compared.
  const std::string text = log.text();
  const auto fallback = text.find("relay: no answer over QUIC within 3s; the TCP binding instead");
  const auto attached = text.find("relay: idle leg attached relay=127.0.0.1 slug=studio-7 over=Tcp");
  ASSERT_NE(fallback, std::string::npos) << text;
  ASSERT_NE(attached, std::string::npos) << text;
  EXPECT_LT(fallback, attached);
  EXPECT_EQ(text.find("trying again"), std::string::npos) << "the fallback is part of the same attempt";

  // The relay answers QUIC again on the same port; the probe finds it.
  const std::uint16_t port = parts_.config.port;
  // The silent socket must release the port before the fake relay can bind it; the supervisor goes
  // on probing that same port.
  blackhole_.reset();
  relay_ = std::make_unique<FakeRelay>(io_, relay_identity_, port);
  // The flag shows the host's view and the list the relay's; the move is complete when both agree.
  ASSERT_TRUE(pump([&] { return !parts_.status->over_tcp.load() && !relay_->legs.empty(); }));
  EXPECT_TRUE(parts_.status->attached.load());
  EXPECT_EQ(parts_.status->attaches.load(), 1u) << "the probe's move is not an attach";
  EXPECT_NE(log.text().find("relay: idle leg attached over QUIC again relay=127.0.0.1 slug=studio-7"),
            std::string::npos)
      << log.text();
  // The old carrier is closed only as part of the move to QUIC, so its end is waited for and not
  // expected at once.
  ASSERT_TRUE(pump([&] { return tcp_closed_; })) << "the carrier is let go";
  EXPECT_EQ(log.text().find("host-secret-token"), std::string::npos);
}

TEST_F(RelayTcpTest, ARelayTokenNeverGoesOverPlainWebSocketBeyondLoopback) {
  parts_.config.ws_url = "ws://192.0.2.1:9/api/v2/relay/studio-7";  // TEST-NET: no such host
  // Cuts the wait on the silent QUIC port, so the attempt reaches the TCP binding quickly.
  parts_.times.quic_limit = milliseconds(300);
  LogCapture log(log_target);
  supervise();
  ASSERT_TRUE(pump([&] { return log.text().find("trying again") != std::string::npos; }, seconds(20)));
  const std::string text = log.text();
  EXPECT_NE(text.find("relay: not attached; trying again e=tcp: "), std::string::npos) << text;
  EXPECT_NE(text.find("wait=1s"), std::string::npos) << text;
  EXPECT_EQ(text.find("host-secret-token"), std::string::npos) << text;
  EXPECT_FALSE(parts_.status->attached.load());
}

}  // namespace
