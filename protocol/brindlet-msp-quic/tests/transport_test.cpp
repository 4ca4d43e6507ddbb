// Per-peer transport settings, and what the handshake limit does on a
// connection.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "brindlet_msp_quic/sockets.hpp"
#include "brindlet_msp_quic/transport.hpp"
#include "support/quic_fixture.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::test_support;
using boost::asio::ip::make_address;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(TransportFor, MtuUpperBoundDependsOnThePeer) {
  const std::pair<const char*, int> cases[] = {
      {"100.100.1.1", 1252},        {"100.64.0.0", 1252},       {"100.127.255.255", 1252},
      {"::ffff:100.100.1.1", 1252}, {"100.128.0.1", 1452},      {"100.63.255.255", 1452},
      {"192.168.1.2", 1452},        {"::ffff:192.168.1.2", 1452}, {"64:ff9b::6464:101", 1452},
  };
  for (const auto& [peer, bound] : cases) {
    SCOPED_TRACE(peer);
    EXPECT_EQ(server::transport_for(nullptr, make_address(peer)).mtu_upper_bound, bound);
  }
  EXPECT_EQ(server::transport_for(nullptr, std::nullopt).mtu_upper_bound, 1452);
}

TEST(TransportFor, SettingsOfEveryConnection) {
  auto rate = std::make_shared<brindlet_netctl::SharedSendRate>();
  const auto t = server::transport_for(rate, make_address("192.0.2.1"));
  // Shared pointers compare by address, so the settings must hold this very object and not a copy
  // of it.
  EXPECT_EQ(t.rate, rate);
  EXPECT_EQ(t.idle_timeout, std::chrono::seconds(10));
  EXPECT_EQ(t.handshake_timeout, std::chrono::seconds(10));
  EXPECT_EQ(t.keep_alive, std::chrono::seconds(2));
  EXPECT_EQ(t.initial_rtt, std::chrono::milliseconds(50));
  EXPECT_EQ(t.initial_mtu, 1232);
  EXPECT_EQ(t.max_bidi_streams, 1u);
  EXPECT_EQ(t.max_uni_streams, 64u);
  EXPECT_EQ(t.datagram_receive_buffer, 4'194'304u);
  EXPECT_EQ(t.datagram_send_buffer, 2'097'152u);
  EXPECT_EQ(t.stream_receive_window, 1'250'000u);
  EXPECT_EQ(t.send_window, 10'000'000u);
}

// The handshake has a limit of its own, apart from the idle limit: a server
// that never answers ends the client's attempt at the handshake limit.
TEST(TransportSettings, AHandshakeEndsAtItsOwnLimitNotTheIdleOne) {
  boost::asio::io_context io;
  // The socket stays bound although nobody reads it: the system accepts the client's packets, so
  // the client meets silence and not a port reported as unreachable.
  auto silent = server::bind_udp(boost::asio::ip::make_address("127.0.0.1"), 0);  // never read
  ASSERT_TRUE(silent);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // Port 0 let the system choose, so the real port is asked for here; it comes in network byte
  // order, hence `ntohs` below.
  ASSERT_EQ(::getsockname(silent->get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  auto client = client_endpoint(io);
  quic::ClientOptions options;
  options.alpn = "msp/2";
  // Any pin of the right length will do, since no certificate ever arrives to be compared with it.
  options.pin = std::string(64, 'a');
  options.transport = server::transport_for(nullptr, std::nullopt);
  // 600 ms is far below the idle limit of 10 s, and the wait of 4 s below lies between the two, so
  // a close within that wait cannot come from the idle limit.
  options.transport.handshake_timeout = milliseconds(600);
  ASSERT_EQ(options.transport.idle_timeout, std::chrono::seconds(10));
  auto c = client->connect({boost::asio::ip::make_address("127.0.0.1"), ntohs(bound.sin_port)}, options);
  ASSERT_TRUE(c);
  std::optional<quic::CloseInfo> closed;
  quic::ConnectionHandlers handlers;
  handlers.on_close = [&](const quic::CloseInfo& info) { closed = info; };
  (*c)->set_handlers(std::move(handlers));
  const auto start = Clock::now();
  ASSERT_TRUE(run_until(io, [&] { return closed.has_value(); }, milliseconds(4000)))
      << "the attempt outlived its handshake limit";
  // The clock starts only after `connect`, so the time measured can be a little under 600 ms; the
  // lower bound allows 50 ms for that.
  EXPECT_GE(Clock::now() - start, milliseconds(550));
  // Running out of handshake time is also reported as `Idle`; `after_handshake` is what tells it
  // from a connection that went quiet later.
  EXPECT_EQ(closed->kind, quic::CloseInfo::Kind::Idle);
  EXPECT_FALSE(closed->after_handshake);
  client->close();
}
