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

// Proven and unproven handshakes of one address are counted apart: forged
// Initials that fill the unproven places leave the proven ones free, and both
// count toward the total.
TEST(HandshakeGate, UnprovenHandshakesDoNotTakeTheProvenPlaces) {
  auto gate = HandshakeGate::make();
  std::vector<HandshakePermit> held;
  for (int i = 0; i < 4; ++i) held.push_back(*gate->enter(make_address("127.0.0.2"), AddressProof::unproven));
  EXPECT_FALSE(gate->enter(make_address("::ffff:127.0.0.2"), AddressProof::unproven));
  EXPECT_EQ(gate->count(make_address("127.0.0.2"), AddressProof::unproven), 4u);
  EXPECT_EQ(gate->count(make_address("127.0.0.2")), 0u);
  for (int i = 0; i < 4; ++i) {
    auto permit = gate->enter(make_address("127.0.0.2"), AddressProof::proven);
    ASSERT_TRUE(permit) << i;
    EXPECT_EQ(permit->proof(), AddressProof::proven);
    held.push_back(std::move(*permit));
  }
  EXPECT_FALSE(gate->enter(make_address("127.0.0.2")));
  EXPECT_EQ(gate->total(), 8u);
  // Giving back an unproven place frees an unproven place, not a proven one.
  held.erase(held.begin());
  EXPECT_EQ(gate->count(make_address("127.0.0.2"), AddressProof::unproven), 3u);
  EXPECT_FALSE(gate->enter(make_address("127.0.0.2")));
  EXPECT_TRUE(gate->enter(make_address("127.0.0.2"), AddressProof::unproven));
  held.clear();
  EXPECT_EQ(gate->total(), 0u);
  EXPECT_EQ(gate->count(make_address("127.0.0.2"), AddressProof::unproven), 0u);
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
