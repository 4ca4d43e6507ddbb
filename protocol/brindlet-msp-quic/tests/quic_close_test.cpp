// An application close travels with its own code and reason, code 0 included
// (the relay legs close with 0 and a reason). An endpoint that closes keeps
// its socket open for the closing period, so its close reaches a peer on a
// lossy or slow path.
#include <gtest/gtest.h>

#include "brindlet_msp_quic/impair.hpp"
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

// The server endpoint closes while its close cannot reach the client at once:
// held back by the path's delay, or lost outright (the client then sends
// again, and the close is repeated in answer). Either way the client reads
// code 2 long before its 10 s idle timeout, and the endpoint's socket closes
// within its closing limit.
TEST(QuicClose, AClosingEndpointsCloseReachesAPeerOnAnImpairedPath) {
  enum class Path { Delayed, FirstCloseLost };
  for (const Path path : {Path::Delayed, Path::FirstCloseLost}) {
    const char* name = path == Path::Delayed ? "delayed" : "first close lost";
    boost::asio::io_context io;
    std::shared_ptr<quic::Connection> accepted;
    auto pair = connect_loopback(io, io, [&](std::shared_ptr<quic::Connection> c) { accepted = c; });
    auto gate = std::make_shared<DroppingSocket>();
    if (path == Path::Delayed) {
      impair::impair_endpoint(io, *pair.server, *impair::parse_specs("delay=150"));
    } else {
      pair.server->send_through([&](std::shared_ptr<DatagramSocket> plain) -> std::shared_ptr<DatagramSocket> {
        gate->inner = std::move(plain);
        return gate;
      });
    }
    std::optional<quic::CloseInfo> seen;
    quic::ConnectionHandlers h;
    h.on_close = [&](const quic::CloseInfo& info) { seen = info; };
    pair.client->set_handlers(std::move(h));
    ASSERT_TRUE(run_until(io, [&] { return pair.client->handshake_complete() && accepted; })) << name;

    bool socket_closed = false;
    const auto closing = std::chrono::steady_clock::now();
    gate->drop = true;
    pair.server->close();
    gate->drop = false;
    pair.server->when_closed([&] { socket_closed = true; });
    EXPECT_TRUE(pair.server->is_closed()) << name;
    if (path == Path::FirstCloseLost) {
      ASSERT_GT(gate->dropped, 0u) << name;
      // Anything the client sends now is answered with the close.
      auto stream = pair.client->open_stream(true, 0);
      ASSERT_TRUE(stream) << name;
      ASSERT_TRUE(pair.client->write(*stream, std::vector<std::uint8_t>{1, 2, 3}));
    }
    // Well inside the client's idle timeout: a close that never came fails here.
    ASSERT_TRUE(run_until(io, [&] { return seen.has_value(); }, std::chrono::seconds(8))) << name;
    EXPECT_EQ(seen->kind, quic::CloseInfo::Kind::Application) << name;
    EXPECT_EQ(seen->code, 2u) << name;
    // The socket closes by itself, within the limit (with room for a loaded machine).
    ASSERT_TRUE(run_until(io, [&] { return socket_closed; }, std::chrono::seconds(10))) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - closing, quic::Endpoint::closing_limit + std::chrono::seconds(4))
        << name;
    EXPECT_EQ(pair.server->connection_count(), 0u) << name;
  }
}
