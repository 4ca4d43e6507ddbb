// The QUIC layer between two of our endpoints on loopback.
#include <gtest/gtest.h>

#include <numeric>

#include "brindlet_msp_quic/quic.hpp"
#include "quic/internal.hpp"
#include "support/quic_fixture.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::quic;
using test_support::run_until;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

namespace {

// Each test gets its own loop, server identity and list of accepted connections. The loop turns
// only inside run_until, so whatever a test does between two such calls happens with no packet
// handled in between.
class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override { server_identity_ = test_support::make_identity("server"); }

  // Chain and key are always replaced by the fixture's identity, while the ALPN and on_connection
  // are filled in only where the caller left them empty. A test can therefore pass just an admit
  // rule and still find its connections in accepted_.
  std::shared_ptr<Endpoint> serve(ServerOptions options = {}) {
    options.chain = server_identity_.chain;
    options.key = server_identity_.key;
    if (options.alpn.empty()) options.alpn = {"msp/2"};
    if (!options.on_connection) {
      options.on_connection = [this](std::shared_ptr<Connection> c) { accepted_.push_back(c); };
    }
    // Port 0 has the system pick a free port, so clients must ask the endpoint for local_port().
    auto fd = server::bind_udp(make_address("127.0.0.1"), 0);
    EXPECT_TRUE(fd);
    auto ep = Endpoint::serve(io_, std::move(*fd), std::move(options));
    EXPECT_TRUE(ep) << ep.error().text();
    return *ep;
  }

  // The pin is the fingerprint of the identity made in SetUp, and the ALPN matches the default in
  // serve().
  ClientOptions client_options() {
    ClientOptions o;
    o.alpn = "msp/2";
    o.pin = server_identity_.fingerprint();
    o.transport = server::transport_for(nullptr, std::nullopt);
    return o;
  }

  // Declared first, so destroyed last: the connections held in accepted_ are released while the
  // loop still exists.
  boost::asio::io_context io_;
  Identity server_identity_;
  std::vector<std::shared_ptr<Connection>> accepted_;
};

// Records what one connection reports. The handlers capture this object's address, so it must stay
// in place for as long as they can be called.
struct Watch {
  bool handshake = false;
  std::optional<CloseInfo> closed;
  std::vector<std::uint8_t> received;
  bool fin = false;
  ConnectionHandlers handlers() {
    ConnectionHandlers h;
    h.on_handshake = [this] { handshake = true; };
    h.on_close = [this](const CloseInfo& info) { closed = info; };
    // The stream id is ignored, so bytes of several streams would run together; a test should use
    // one stream per Watch. Once set, fin stays set whatever chunks follow.
    h.on_stream_data = [this](std::int64_t, std::span<const std::uint8_t> d, bool f) {
      received.insert(received.end(), d.begin(), d.end());
      fin = fin || f;
    };
    return h;
  }
};

TEST_F(QuicTest, StreamAndDatagramBetweenOurEndpoints) {
  auto server = serve();
  auto client_ep = test_support::client_endpoint(io_);
  auto client = client_ep->connect(udp::endpoint(make_address("127.0.0.1"), server->local_port()), client_options());
  ASSERT_TRUE(client) << client.error();
  Watch cw, sw;
  (*client)->set_handlers(cw.handlers());
  // Waiting for either outcome lets a failed handshake end the wait at once, and the next check
  // then prints its close code.
  ASSERT_TRUE(run_until(io_, [&] { return cw.handshake || cw.closed; }));
  ASSERT_TRUE(cw.handshake) << (cw.closed ? cw.closed->code : 0);
  EXPECT_EQ((*client)->alpn(), "msp/2");
  ASSERT_EQ(accepted_.size(), 1u);
  // The server's handlers go on before the client writes anything, so sw misses no stream bytes.
  accepted_[0]->set_handlers(sw.handlers());
  EXPECT_TRUE(accepted_[0]->peer_certificates().empty());

  // 3 MB on one stream: more than the stream window, so flow control and the
  // kept send buffers both take part.
  std::vector<std::uint8_t> payload(3'000'000);
  // The values wrap at 256, so the byte at 100'000, where the second write starts, is 160 and not
  // 0. Swapped or repeated chunks would show in the comparison.
  std::iota(payload.begin(), payload.end(), 0);
  auto stream = (*client)->open_stream(true, 3);
  ASSERT_TRUE(stream);
  for (std::size_t at = 0; at < payload.size(); at += 100'000) {
    // The last of the 30 writes starts at 2'900'000, where at + 100'000 equals the size and sets
    // the fin. The payload must stay a multiple of 100'000, or no write would carry the fin and
    // the last subspan would run past the end.
    ASSERT_TRUE((*client)->write(*stream, std::span(payload).subspan(at, 100'000), at + 100'000 == payload.size()));
  }
  ASSERT_TRUE(run_until(io_, [&] { return sw.fin; }));
  EXPECT_EQ(sw.received, payload);
  // The fin at the receiver does not mean that its acknowledgements are back, so the sender's
  // count is waited for separately.
  ASSERT_TRUE(run_until(io_, [&] { return (*client)->unacked_bytes(*stream) == 0; }));
  // The rate controller follows the transport's round-trip samples, away from
  // its 50 ms start.
  EXPECT_NE((*client)->impl().controller.rtt(), std::chrono::milliseconds(50));
  EXPECT_GT((*client)->stats().smoothed_rtt.count(), 0);

  ASSERT_GT((*client)->max_datagram_payload(), 1000u);
  const std::vector<std::uint8_t> dgram(1000, 7);
  EXPECT_EQ((*client)->send_datagram(dgram), DatagramSend::Queued);
  EXPECT_EQ((*client)->send_datagram(std::vector<std::uint8_t>(5000)), DatagramSend::TooLarge);
  std::optional<std::vector<std::uint8_t>> got;
  ASSERT_TRUE(run_until(io_, [&] {
    if (!got) got = accepted_[0]->take_datagram();
    return got.has_value();
  }));
  EXPECT_EQ(*got, dgram);

  accepted_[0]->close(3, "kicked");
  ASSERT_TRUE(run_until(io_, [&] { return cw.closed.has_value(); }));
  EXPECT_EQ(cw.closed->kind, CloseInfo::Kind::Application);
  EXPECT_EQ(cw.closed->code, 3u);
  EXPECT_EQ(cw.closed->reason, "kicked");
  // The side that calls close() hears of it through its own on_close as well, as Local, while the
  // peer sees Application.
  ASSERT_TRUE(sw.closed);
  EXPECT_EQ(sw.closed->kind, CloseInfo::Kind::Local);
}

TEST_F(QuicTest, WrongPinFailsTheHandshake) {
  auto server = serve();
  auto client_ep = test_support::client_endpoint(io_);
  auto options = client_options();
  // The only option changed, so the pin alone decides the failure.
  options.pin = std::string(64, '0');
  auto client = client_ep->connect(udp::endpoint(make_address("127.0.0.1"), server->local_port()), options);
  ASSERT_TRUE(client);
  Watch cw;
  (*client)->set_handlers(cw.handlers());
  ASSERT_TRUE(run_until(io_, [&] { return cw.handshake || cw.closed; }));
  EXPECT_FALSE(cw.handshake);
  EXPECT_EQ(cw.closed->kind, CloseInfo::Kind::Transport);
  // The mask drops the low byte, which holds the alert number: 0x12a gives 0x100, so the test
  // accepts whichever alert was sent.
  EXPECT_EQ(cw.closed->code & 0xff00, 0x100u);  // a TLS alert
}

TEST_F(QuicTest, RetryThenAcceptWithTheProvenAddress) {
  std::vector<bool> asked;
  ServerOptions options;
  // The first ask comes with an unproven address and is answered with Retry; the client's second
  // attempt comes back validated and is accepted. The exact list checked below also shows that
  // admit ran once for each step.
  options.admit = [&](const udp::endpoint&, bool validated) {
    asked.push_back(validated);
    Admission a;
    a.kind = validated ? Admission::Kind::Accept : Admission::Kind::Retry;
    a.transport = server::transport_for(nullptr, std::nullopt);
    return a;
  };
  auto server = serve(std::move(options));
  auto client_ep = test_support::client_endpoint(io_);
  auto client = client_ep->connect(udp::endpoint(make_address("127.0.0.1"), server->local_port()), client_options());
  ASSERT_TRUE(client);
  Watch cw;
  (*client)->set_handlers(cw.handlers());
  ASSERT_TRUE(run_until(io_, [&] { return cw.handshake || cw.closed; }));
  EXPECT_TRUE(cw.handshake);
  EXPECT_EQ((*client)->stats().retries_received, 1u);
  EXPECT_EQ(asked, (std::vector<bool>{false, true}));
}

TEST_F(QuicTest, RefusalClosesWithConnectionRefusedAndKeepsNothing) {
  ServerOptions options;
  // A default Admission refuses. The client learns this from a close, without waiting for a
  // timeout.
  options.admit = [](const udp::endpoint&, bool) { return Admission{}; };
  auto server = serve(std::move(options));
  auto client_ep = test_support::client_endpoint(io_);
  auto client = client_ep->connect(udp::endpoint(make_address("127.0.0.1"), server->local_port()), client_options());
  ASSERT_TRUE(client);
  Watch cw;
  (*client)->set_handlers(cw.handlers());
  ASSERT_TRUE(run_until(io_, [&] { return cw.closed.has_value(); }));
  EXPECT_EQ(cw.closed->kind, CloseInfo::Kind::Transport);
  EXPECT_EQ(cw.closed->code, 0x2u);  // CONNECTION_REFUSED
  EXPECT_EQ(server->connection_count(), 0u);
}

TEST_F(QuicTest, GarbageAndUnknownConnectionsLeaveNoState) {
  auto server = serve();
  const udp::endpoint from(make_address("127.0.0.1"), 9);
  std::vector<std::uint8_t> junk(1200);
  for (int i = 0; i < 200; ++i) {
    // Each round builds on the last one's bytes, so the junk varies yet is the same on every run:
    // the bytes after the first are 7 in round 0 and 7 * 31 + 1 + 7 = 225 in round 1.
    for (auto& b : junk) b = static_cast<std::uint8_t>(b * 31 + i + 7);
    // Odd rounds set the top two bits (i = 1 gives 0xc1), even ones only the second (i = 2 gives
    // 0x42); the low six bits follow i.
    junk[0] = static_cast<std::uint8_t>(i % 2 ? 0xc0 | (i & 0x3f) : 0x40 | (i & 0x3f));  // long and short headers
    server->receive(junk, from);
    // Lengths run from 0 to 59, so an empty packet is tried too, at i = 0, 60, 120 and 180.
    server->receive(std::span(junk).first(static_cast<std::size_t>(i % 60)), from);  // truncated
  }
  EXPECT_EQ(server->connection_count(), 0u);
}

TEST_F(QuicTest, UnknownConnectionGetsAStatelessReset) {
  auto server = serve();
  auto client_ep = test_support::client_endpoint(io_);
  auto client = client_ep->connect(udp::endpoint(make_address("127.0.0.1"), server->local_port()), client_options());
  ASSERT_TRUE(client);
  Watch cw;
  (*client)->set_handlers(cw.handlers());
  ASSERT_TRUE(run_until(io_, [&] { return cw.handshake; }));
  // The server forgets the connection without telling the client (as after a
  // restart with the same secret); the client's next packet is answered with a
  // reset.
  ASSERT_EQ(accepted_.size(), 1u);
  // A call to close() would send the client a close, and it would then report Application instead
  // of Reset.
  accepted_[0]->impl().finish({});
  accepted_.clear();
  auto stream = (*client)->open_stream(true, 0);
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*client)->write(*stream, std::vector<std::uint8_t>(100, 1)));
  ASSERT_TRUE(run_until(io_, [&] { return cw.closed.has_value(); }));
  EXPECT_EQ(cw.closed->kind, CloseInfo::Kind::Reset);
}

}  // namespace
