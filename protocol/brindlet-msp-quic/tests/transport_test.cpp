// Per-peer transport settings, and what the handshake limit and the
// acknowledgement settings do on a connection.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <iostream>

#include "brindlet_msp_quic/impair.hpp"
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

namespace {

// Counts the packets an endpoint sends.
class CountingSocket final : public DatagramSocket {
 public:
  std::shared_ptr<DatagramSocket> inner;
  std::size_t packets = 0;
  SendStatus send(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data,
                  std::size_t segment) override {
    const auto status = inner->send(to, data, segment);
    if (status == SendStatus::Sent) packets += segment == 0 ? 1 : (data.size() + segment - 1) / segment;
    return status;
  }
  void wait_writable(std::function<void(bool)> handler) override { inner->wait_writable(std::move(handler)); }
};

}  // namespace

// The receiver of a stream of media acknowledges it after every 16 packets
// or within 5 ms, not after every second one: the acknowledgements cost the
// path, and the sender's controller follows its delivery rate either way.
// The packets come one by one, so that each read has one to acknowledge, over
// a 40 ms path (the library waits at most an eighth of the round trip).
TEST(TransportSettings, MediaIsAcknowledgedEverySixteenPacketsOrFiveMilliseconds) {
  boost::asio::io_context io;
  std::shared_ptr<quic::Connection> server;
  auto pair = connect_loopback(io, io, [&](std::shared_ptr<quic::Connection> c) { server = c; });
  impair::impair_endpoint(io, *pair.server, *impair::parse_specs("delay=40"));
  auto counting = std::make_shared<CountingSocket>();
  pair.client_endpoint->send_through([&](std::shared_ptr<DatagramSocket> plain) -> std::shared_ptr<DatagramSocket> {
    counting->inner = std::move(plain);
    return counting;
  });
  ASSERT_TRUE(run_until(io, [&] { return pair.client->handshake_complete() && server; }));
  run_until(io, [] { return false; }, milliseconds(300));

  const std::size_t before = counting->packets;
  const std::vector<std::uint8_t> payload(1100, 3);
  std::size_t received = 0;
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(server->send_datagram(payload), quic::DatagramSend::Queued);
    const auto until = Clock::now() + std::chrono::microseconds(500);
    while (Clock::now() < until) {
      io.restart();
      io.poll();
    }
    while (pair.client->take_datagram()) ++received;
  }
  run_until(io, [&] {
    while (pair.client->take_datagram()) ++received;
    return received == 400;
  }, milliseconds(2000));
  const std::size_t acks = counting->packets - before;
  std::cout << received << " packets received, " << acks << " sent back\n";
  EXPECT_EQ(received, 400u);
  EXPECT_LE(acks * 6, received) << "acknowledged more often than every 6 packets";
  pair.client_endpoint->close();
  pair.server->close();
}

// The handshake has a limit of its own, apart from the idle limit: a server
// that never answers ends the client's attempt at the handshake limit.
TEST(TransportSettings, AHandshakeEndsAtItsOwnLimitNotTheIdleOne) {
  boost::asio::io_context io;
  auto silent = server::bind_udp(boost::asio::ip::make_address("127.0.0.1"), 0);  // never read
  ASSERT_TRUE(silent);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(silent->get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  auto client = client_endpoint(io);
  quic::ClientOptions options;
  options.alpn = "msp/2";
  options.pin = std::string(64, 'a');
  options.transport = server::transport_for(nullptr, std::nullopt);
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
  EXPECT_GE(Clock::now() - start, milliseconds(550));
  EXPECT_EQ(closed->kind, quic::CloseInfo::Kind::Idle);
  EXPECT_FALSE(closed->after_handshake);
  client->close();
}
