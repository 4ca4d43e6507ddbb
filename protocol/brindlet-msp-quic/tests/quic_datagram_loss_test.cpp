// A connection that sends mostly datagrams keeps sending after a loss burst
// that took every packet it had in flight. Packets of DATAGRAM frames alone
// start no probe timeout in the QUIC library, so such a burst could leave the
// congestion window full of packets never declared lost: the media stopped for
// good while the connection stayed up. The window keeps room for stream bytes,
// and a server's datagram packets carry a token now and then that arms the
// probe timeout; either has the lost packets declared lost.
#include <gtest/gtest.h>

#include "quic/internal.hpp"
#include "support/quic_fixture.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::test_support;

namespace {

// A client and a server on loopback, the server's packets through a socket that
// can drop them: true once the handshake is done and has settled (nothing of
// it left in flight).
bool open_dropping(boost::asio::io_context& io, LoopbackPair& pair, std::shared_ptr<quic::Connection>& server,
                   std::shared_ptr<DroppingSocket>& path) {
  pair = connect_loopback(io, io, [&](std::shared_ptr<quic::Connection> c) { server = c; });
  path = put_dropping_socket(*pair.server);
  if (!run_until(io, [&] { return pair.client->handshake_complete() && server; })) return false;
  run_until(io, [] { return false; }, std::chrono::milliseconds(300));
  return true;
}

}  // namespace

TEST(QuicDatagramLoss, DatagramsFlowAgainAfterABurstTookAllInFlight) {
  boost::asio::io_context io;
  std::shared_ptr<quic::Connection> server;
  auto pair = connect_loopback(io, io, [&](std::shared_ptr<quic::Connection> c) { server = c; });
  auto path = put_dropping_socket(*pair.server);
  ASSERT_TRUE(run_until(io, [&] { return pair.client->handshake_complete() && server; }));
  // The server's reports go on a stream of its own, as the host's do.
  auto reports = server->open_stream(false, 0);
  ASSERT_TRUE(reports);
  ASSERT_TRUE(server->write(*reports, std::vector<std::uint8_t>(20, 1)));
  // Everything of the handshake settles first: nothing probe-eliciting stays in flight.
  ASSERT_TRUE(run_until(io, [&] { return server->unacked_bytes(*reports) == 0; }));
  run_until(io, [] { return false; }, std::chrono::milliseconds(300));

  // The burst: more datagrams than the window holds, every packet lost.
  const std::vector<std::uint8_t> payload(1000, 9);
  path->drop = true;
  for (int i = 0; i < 200; ++i) ASSERT_EQ(server->send_datagram(payload), quic::DatagramSend::Queued);
  run_until(io, [] { return false; }, std::chrono::milliseconds(500));
  ASSERT_GT(path->dropped, 0u);
  const auto during = server->stats();
  ASSERT_GT(during.bytes_in_flight, 0u);
  // The window holds all it takes of the lost packets and one packet's room.
  EXPECT_FALSE(quic::datagram_room(during.congestion_window - std::min(during.congestion_window,
                                                                       during.bytes_in_flight),
                                   during.max_udp_payload));
  EXPECT_LT(during.bytes_in_flight, during.congestion_window);

  // The path is clear again; the server reports now and then, as the host does.
  path->drop = false;
  while (pair.client->take_datagram()) {
  }
  std::size_t received = 0;
  for (int report = 0; report < 10 && received < 20; ++report) {
    ASSERT_TRUE(server->write(*reports, std::vector<std::uint8_t>(40, 2)));
    run_until(io, [&] {
      while (pair.client->take_datagram()) ++received;
      return received >= 20;
    }, std::chrono::milliseconds(300));
  }
  EXPECT_GE(received, 20u) << "the window never reopened: in flight " << server->stats().bytes_in_flight
                           << " of " << server->stats().congestion_window;
  pair.client_endpoint->close();
  pair.server->close();
}

// The same burst with no stream bytes to follow it, as on a host that sends
// only its picture and sound: the window full of lost packets used to stay
// full for good, since nothing armed the probe timeout. The token that goes
// with a write's last datagram packet arms it, and the probe's acknowledgement
// has the lost packets declared lost.
TEST(QuicDatagramLoss, DatagramsAloneFlowAgainAfterABurstTookAllInFlight) {
  boost::asio::io_context io;
  std::shared_ptr<quic::Connection> server;
  LoopbackPair pair;
  std::shared_ptr<DroppingSocket> path;
  ASSERT_TRUE(open_dropping(io, pair, server, path));

  const std::vector<std::uint8_t> picture(1000, 9), sound(120, 5);
  path->drop = true;
  for (int i = 0; i < 200; ++i) ASSERT_EQ(server->send_datagram(picture), quic::DatagramSend::Queued);
  run_until(io, [] { return false; }, std::chrono::milliseconds(500));
  ASSERT_GT(path->dropped, 0u);
  ASSERT_GT(server->stats().bytes_in_flight, 0u);
  // The full window holds the queued datagrams back, and the wait counts
  // while it goes on.
  EXPECT_GE(server->stats().longest_datagram_wait, std::chrono::milliseconds(300));

  // The path is clear again. Sound goes every 20 ms, and nothing else.
  path->drop = false;
  while (pair.client->take_datagram()) {
  }
  std::size_t received = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (received < 20 && std::chrono::steady_clock::now() < until) {
    (void)server->send_datagram(sound, quic::DatagramLane::Ahead);
    run_until(io, [&] {
      while (pair.client->take_datagram()) ++received;
      return false;
    }, std::chrono::milliseconds(20));
  }
  EXPECT_GE(received, 20u) << "the window never reopened: in flight " << server->stats().bytes_in_flight
                           << " of " << server->stats().congestion_window;
  EXPECT_GT(server->stats().probe_tokens_sent, 0u);
  pair.client_endpoint->close();
  pair.server->close();
}

// The rule itself: a datagram packet only while a full packet's room stays
// after it, which the library's smallest window (two full packets) allows.
TEST(QuicDatagramLoss, DatagramPacketsLeaveOnePacketsRoom) {
  const std::tuple<std::uint64_t, std::size_t, bool> cases[] = {
      {2 * 1200, 1200, true}, {2 * 1200 - 1, 1200, false}, {0, 1200, false}, {100'000, 1452, true}, {1452, 1452, false}};
  for (const auto& [left, mtu, room] : cases) EXPECT_EQ(quic::datagram_room(left, mtu), room) << left << " " << mtu;
}

// A small datagram (a sound packet) needs only its own packet's room besides
// the full packet kept free: it still leaves where the window is too full for
// a picture's datagram, as during a loss burst's wait for its acknowledgements.
TEST(QuicDatagramLoss, ASmallDatagramNeedsOnlyItsOwnPacketsRoomBesideTheKeptOne) {
  struct Case {
    std::uint64_t left;
    std::size_t mtu;
    std::size_t size;
    bool room;
  };
  const Case cases[] = {
      {2183, 1452, 300, true},    // a window too full for a picture's datagram
      {2183, 1452, 1200, false},  // the picture's datagram waits
      {1452 + 300 + quic::datagram_packet_overhead, 1452, 300, true},
      {1452 + 300 + quic::datagram_packet_overhead - 1, 1452, 300, false},
      {2 * 1200, 1200, 1200 - quic::datagram_packet_overhead, true},  // a full packet: as before
      {2 * 1200 - 1, 1200, 1200 - quic::datagram_packet_overhead, false},
      {2 * 1200 - 1, 1200, 1150, false},  // near full size: counted as a full packet
      {1200, 1200, 10, false},            // the kept packet's room alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quic::datagram_room(c.left, c.mtu, c.size), c.room) << c.left << " " << c.mtu << " " << c.size;
  }
}

// The connection's rate record counts the bytes of the datagrams the library
// declares lost and the congestion events, and nothing on a path that loses
// nothing; the connection's figures say the same, and how long queued
// datagrams waited.
TEST(QuicDatagramLoss, LostDatagramsAreCountedInBytesAndEvents) {
  for (const bool lossy : {false, true}) {
    SCOPED_TRACE(lossy ? "a burst lost" : "nothing lost");
    boost::asio::io_context io;
    std::shared_ptr<quic::Connection> server;
    LoopbackPair pair;
    std::shared_ptr<DroppingSocket> path;
    ASSERT_TRUE(open_dropping(io, pair, server, path));
    const auto& rate = server->rate();
    ASSERT_TRUE(rate);
    ASSERT_EQ(rate->lost_bytes.load(), 0u);

    const std::vector<std::uint8_t> picture(1000, 9);
    path->drop = lossy;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(server->send_datagram(picture), quic::DatagramSend::Queued);
    run_until(io, [] { return false; }, std::chrono::milliseconds(200));
    const std::size_t dropped = path->dropped;
    path->drop = false;
    // Datagrams after the burst, whose acknowledgements have the lost ones
    // declared lost; as many over the same time on the path that lost nothing.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until && rate->loss_events.load() == 0) {
      (void)server->send_datagram(picture);
      run_until(io, [&] {
        while (pair.client->take_datagram()) {
        }
        return false;
      }, std::chrono::milliseconds(20));
    }
    if (lossy) {
      ASSERT_GT(dropped, 0u);
      EXPECT_GT(rate->loss_events.load(), 0u);
      EXPECT_GE(rate->lost_bytes.load(), picture.size());
      // Never more than what the path took.
      EXPECT_LE(rate->lost_bytes.load(), 20 * picture.size());
      EXPECT_EQ(rate->loss_events.load(), server->stats().congestion_events);
    } else {
      EXPECT_EQ(rate->lost_bytes.load(), 0u);
      EXPECT_EQ(rate->loss_events.load(), 0u);
      // Nothing held the datagrams back for long (a loaded machine's pauses aside).
      EXPECT_LT(server->stats().longest_datagram_wait, std::chrono::milliseconds(250));
    }
    EXPECT_EQ(server->stats().datagram_bytes_lost, rate->lost_bytes.load());
    EXPECT_GE(server->stats().datagrams_sent, 20u);
    pair.client_endpoint->close();
    pair.server->close();
  }
}

// The room a connection may fill: the library's window room, within the bound
// on bytes in flight, whichever is less.
TEST(QuicDatagramLoss, SendRoomIsTheWindowsRoomWithinTheBound) {
  struct Case {
    std::uint64_t cwnd_left, in_flight, bound, room;
  };
  const Case cases[] = {
      {50'000, 10'000, 2'097'152, 50'000},           // the library's window is the smaller
      {5'000'000, 1'000'000, 2'097'152, 1'097'152},  // a window grown past the bound
      {5'000'000, 2'097'152, 2'097'152, 0},          // at the bound
      {5'000'000, 3'000'000, 2'097'152, 0},          // past it (the bound fell with the rate)
      {0, 10'000, 2'097'152, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quic::send_room(c.cwnd_left, c.in_flight, c.bound), c.room)
        << c.cwnd_left << " " << c.in_flight << " " << c.bound;
  }
}
