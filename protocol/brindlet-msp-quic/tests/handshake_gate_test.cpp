// Limits of handshakes in progress.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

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

// A full gate: a newcomer takes the place of the oldest handshake that may give
// way, of the address holding the most places; places held without a give-way
// action (the relay legs') never give way, and a newcomer whose own address is
// full is refused rather than ending anyone.
TEST(HandshakeGate, WhenFullTheOldestOfTheFullestAddressGivesWay) {
  auto gate = HandshakeGate::make({3, 6});
  std::vector<std::string> ended;
  std::vector<HandshakePermit> held;
  auto enter = [&](const char* a, bool may_give_way) {
    std::function<void()> give_way;
    if (may_give_way) give_way = [&ended, a, n = held.size()] { ended.push_back(fmt::format("{}#{}", a, n)); };
    auto permit = gate->enter(make_address(a), AddressProof::proven, give_way);
    if (permit) held.push_back(std::move(*permit));
    return permit.has_value();
  };
  ASSERT_TRUE(enter("10.0.0.1", false));  // #0, a relay leg
  ASSERT_TRUE(enter("10.0.0.2", true));   // #1
  ASSERT_TRUE(enter("10.0.0.1", true));   // #2
  ASSERT_TRUE(enter("10.0.0.3", true));   // #3
  ASSERT_TRUE(enter("10.0.0.1", true));   // #4
  ASSERT_TRUE(enter("10.0.0.2", true));   // #5
  EXPECT_EQ(gate->total(), 6u);

  EXPECT_FALSE(enter("10.0.0.1", true)) << "its own address is full";
  EXPECT_TRUE(ended.empty());
  ASSERT_TRUE(enter("10.0.0.9", true));  // 10.0.0.1 holds the most; its relay leg stays
  EXPECT_EQ(ended, std::vector<std::string>{"10.0.0.1#2"});
  EXPECT_EQ(gate->count(make_address("10.0.0.1")), 2u);
  ASSERT_TRUE(enter("10.0.0.8", true));  // 10.0.0.1 and .2 hold two each: the oldest is #1
  EXPECT_EQ(ended, (std::vector<std::string>{"10.0.0.1#2", "10.0.0.2#1"}));
  EXPECT_EQ(gate->total(), 6u);
  EXPECT_EQ(gate->given_way(), 2u);

  // A place that gave way is gone: dropping its permit frees nothing more.
  held.erase(held.begin() + 2);
  held.erase(held.begin() + 1);
  EXPECT_EQ(gate->total(), 6u);
  EXPECT_EQ(gate->count(make_address("10.0.0.2")), 1u);

  // Nothing left that may give way: refused.
  auto only_legs = HandshakeGate::make({4, 2});
  auto a = only_legs->enter(make_address("10.0.0.1"));
  auto b = only_legs->enter(make_address("10.0.0.2"));
  EXPECT_FALSE(only_legs->enter(make_address("10.0.0.3"), AddressProof::proven, [] {}));
  held.clear();
  EXPECT_EQ(gate->total(), 0u);
}
