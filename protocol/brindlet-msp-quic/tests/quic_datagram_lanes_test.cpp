// Datagrams queued `Ahead` leave before the `Behind` ones already waiting.
// The send queue drains only as fast as the congestion window lets packets
// out, and a picture's datagrams can queue far more than a window: a sound
// datagram queued behind them would reach the viewer that much later.
#include <gtest/gtest.h>

#include <vector>

#include "quic/internal.hpp"
#include "support/quic_fixture.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::test_support;

TEST(QuicDatagramLanes, AheadDatagramsOvertakeTheBacklogAndKeepTheirOwnOrder) {
  boost::asio::io_context io;
  std::shared_ptr<quic::Connection> server;
  auto pair = connect_loopback(io, io, [&](std::shared_ptr<quic::Connection> c) { server = c; });
  ASSERT_TRUE(run_until(io, [&] { return pair.client->handshake_complete() && server; }));

  // A backlog of many windows' worth of bulk datagrams, then three sound ones
  // (numbered in their second byte), all queued before the connection writes.
  constexpr int bulk = 400;
  std::vector<std::uint8_t> behind(1000, 0);
  for (int i = 0; i < bulk; ++i) ASSERT_EQ(server->send_datagram(behind), quic::DatagramSend::Queued);
  for (std::uint8_t n = 0; n < 3; ++n) {
    const std::vector<std::uint8_t> ahead{1, n, 7, 7};
    ASSERT_EQ(server->send_datagram(ahead, quic::DatagramLane::Ahead), quic::DatagramSend::Queued);
  }

  // Both lanes count as waiting until their packets are written.
  EXPECT_EQ(server->queued_datagram_bytes(), bulk * behind.size() + 3 * 4);

  std::vector<std::size_t> ahead_at;  // where the sound datagrams came among all that arrived
  std::vector<std::uint8_t> order;
  std::size_t total = 0;
  run_until(io, [&] {
    while (auto d = pair.client->take_datagram()) {
      if (d->size() == 4 && (*d)[0] == 1) {
        ahead_at.push_back(total);
        order.push_back((*d)[1]);
      }
      ++total;
    }
    return total >= bulk + 3;
  }, std::chrono::seconds(20));

  ASSERT_EQ(ahead_at.size(), 3u) << total << " datagrams arrived";
  // The three left with the connection's first packets, in the order queued,
  // though queued last.
  EXPECT_EQ(order, (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_LT(ahead_at.back(), 10u) << "the sound waited behind the backlog";
  EXPECT_EQ(total, bulk + 3u);
  EXPECT_EQ(server->queued_datagram_bytes(), 0u);
  pair.client_endpoint->close();
  pair.server->close();
}
