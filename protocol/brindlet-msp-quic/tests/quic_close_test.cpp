// An application close travels with its own code and reason, code 0 included
// (the relay legs close with 0 and a reason).
#include <gtest/gtest.h>

#include "support/quic_fixture.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::test_support;

TEST(QuicClose, ApplicationCodesAndReasonsReachThePeer) {
  const std::pair<std::uint64_t, const char*> cases[] = {{0, "hosting off"}, {0, ""}, {5, "no key offer"}};
  for (const auto& [code, reason] : cases) {
    boost::asio::io_context io;
    std::shared_ptr<quic::Connection> accepted;
    std::optional<quic::CloseInfo> seen;
    auto pair = connect_loopback(io, io, [&](std::shared_ptr<quic::Connection> c) {
      accepted = c;
      quic::ConnectionHandlers h;
      h.on_close = [&](const quic::CloseInfo& info) { seen = info; };
      c->set_handlers(std::move(h));
    });
    ASSERT_TRUE(run_until(io, [&] { return pair.client->handshake_complete() && accepted; })) << reason;
    pair.client->close(code, reason);
    ASSERT_TRUE(run_until(io, [&] { return seen.has_value(); })) << reason;
    EXPECT_EQ(seen->kind, quic::CloseInfo::Kind::Application) << reason;
    EXPECT_EQ(seen->code, code) << reason;
    EXPECT_EQ(seen->reason, reason);
    pair.client_endpoint->close();
    pair.server->close();
    io.restart();
    io.poll();
  }
}

// A connection with writes still pending when its endpoint closes, and no turn
// of the loop after, is freed with the endpoint: nothing keeps the two alive.
TEST(QuicClose, AClosedEndpointFreesConnectionsWithPendingWrites) {
  for (const bool pending : {false, true}) {
    std::weak_ptr<quic::Connection> client_left;
    {
      boost::asio::io_context io;
      std::shared_ptr<quic::Connection> accepted;
      auto pair = connect_loopback(io, io, [&](std::shared_ptr<quic::Connection> c) { accepted = c; });
      ASSERT_TRUE(run_until(io, [&] { return pair.client->handshake_complete() && accepted; }));
      if (pending) {
        const std::vector<std::uint8_t> bytes(100, 7);
        ASSERT_EQ(pair.client->send_datagram(bytes), quic::DatagramSend::Queued);
      }
      client_left = pair.client;
      pair.client_endpoint->close();
      pair.server->close();
      pair.client.reset();
      pair.client_endpoint.reset();
      accepted.reset();
    }
    EXPECT_TRUE(client_left.expired()) << (pending ? "with a datagram queued" : "with nothing queued");
  }
}
