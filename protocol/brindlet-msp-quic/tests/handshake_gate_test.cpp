// Limits of handshakes in progress.
#include <gtest/gtest.h>

#include <vector>

#include "brindlet_msp_quic/handshake_gate.hpp"

using namespace brindlet_msp_quic;
using boost::asio::ip::make_address;

TEST(HandshakeGate, FourPerAddressMappedFormIncluded) {
  auto gate = HandshakeGate::make();
  std::vector<HandshakePermit> held;
  for (const char* a : {"127.0.0.1", "::ffff:127.0.0.1", "127.0.0.1", "::ffff:127.0.0.1"}) {
    auto permit = gate->enter(make_address(a));
    ASSERT_TRUE(permit) << a;
    EXPECT_EQ(permit->key(), make_address("127.0.0.1"));
    held.push_back(std::move(*permit));
  }
  EXPECT_FALSE(gate->enter(make_address("127.0.0.1")));
  EXPECT_FALSE(gate->enter(make_address("::ffff:127.0.0.1")));
  EXPECT_TRUE(gate->enter(make_address("127.0.0.2")));  // another address, released at once
  EXPECT_EQ(gate->total(), 4u);
  held.pop_back();
  EXPECT_EQ(gate->count(make_address("127.0.0.1")), 3u);
  EXPECT_TRUE(gate->enter(make_address("127.0.0.1")));
}

TEST(HandshakeGate, SixtyFourInAll) {
  auto gate = HandshakeGate::make();
  std::vector<HandshakePermit> held;
  for (int i = 0; i < 64; ++i) {
    auto permit = gate->enter(make_address("10.0.0." + std::to_string(i / 4 + 1)));
    ASSERT_TRUE(permit) << i;
    held.push_back(std::move(*permit));
  }
  EXPECT_EQ(gate->total(), 64u);
  EXPECT_FALSE(gate->enter(make_address("10.1.0.1")));
  held.clear();
  EXPECT_EQ(gate->total(), 0u);
  EXPECT_EQ(gate->count(make_address("10.0.0.1")), 0u);
}

TEST(HandshakeGate, PermitKeepsTheGateAliveAndMovesOnce) {
  std::optional<HandshakePermit> permit;
  std::weak_ptr<HandshakeGate> weak;
  {
    auto gate = HandshakeGate::make();
    weak = gate;
    permit = gate->enter(make_address("::1"));
  }
  ASSERT_FALSE(weak.expired());
  HandshakePermit moved = std::move(*permit);
  permit.reset();
  EXPECT_EQ(weak.lock()->total(), 1u);
  { HandshakePermit gone = std::move(moved); }
  EXPECT_TRUE(weak.expired());
}
