// The Player's join against the test host in this process: the native door,
// the program's session hooks and a gate double that admits every join. The
// Player races the door with the QUIC layer's door arm and joins with a plain
// Hello, labelled "lan" on loopback. The host's runtime is turned on the
// test's thread between turns of the Player's.
#include <gtest/gtest.h>

#include "native_host.hpp"

#include "brindlet_player/net/connect.hpp"
#include "session/acceptor_doubles.hpp"
#include "support/door_plan.hpp"

namespace {

namespace net = brindlet_player::net;
using namespace std::chrono_literals;

TEST(NativePlayerJoin, DoorJoinIsWelcomedViaLan) {
  auto gate = std::make_shared<brindlet_app_host::session::testing::GateDouble>();
  gate->answer = brindlet_app_host::session::testing::shell_admission();
  brindlet_app_host::test_support::NativeHostOptions options;
  options.gate = gate;
  brindlet_app_host::test_support::NativeHost host(options);

  const auto player = brindlet_msp_quic::test_support::make_identity("player");
  const auto plan = player_test::door_plan(host.pin(), host.port(),
                                           brindlet_reach::tls::ClientIdentity{player.chain, player.key.der});

  boost::asio::io_context io;
  auto joined = player_test::start_join(io, plan);
  auto& result = *joined;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!result && std::chrono::steady_clock::now() < limit) {
    io.restart();
    io.poll();
    host.io.restart();
    host.io.poll();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(result) << "the join did not end";
  ASSERT_TRUE(*result) << result->error().reason << ": " << result->error().message.value_or("");
  EXPECT_EQ((*result)->via, "lan");
  EXPECT_EQ((*result)->welcome.host_name, "studio");
  ASSERT_TRUE((*result)->connection);
  EXPECT_FALSE((*result)->winner.control->sealed());
  EXPECT_EQ(gate->asked.size(), 1u);
  (*result)->connection->close(0, "done");
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < end && host.live_sessions() > 0) {
    io.restart();
    io.poll();
    host.io.restart();
    host.io.poll();
    std::this_thread::sleep_for(1ms);
  }
  result.reset();
  io.restart();
  io.poll();
}

}  // namespace
