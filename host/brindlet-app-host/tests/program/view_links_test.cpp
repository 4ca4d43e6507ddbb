// The program's view links over the real gate and restart memory: the link
// text's form and scheme, what the restart memory keeps, re-addressing, and
// the relay legs' ask check answering from the gate's visit status.
#include "brindlet_admission/base64url.hpp"
#include "brindlet_app_host/program/relay_parts.hpp"
#include "brindlet_app_host/program/view_links.hpp"
#include "brindlet_msp_quic/handshake_gate.hpp"
#include "brindlet_msp_quic/relay_leg.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <memory>
#include <string>

namespace brindlet_app_host {
namespace {

using brindlet_admission::GateConfig;
using brindlet_admission::SharedGate;
using brindlet_model::ReachMode;
using brindlet_model::Scope;

constexpr std::int64_t kT = 1'700'000'000'000;

std::int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<SharedGate> gate_with(Scope scope, std::string address = "192.168.1.20:48300") {
  GateConfig c;
  c.computer_id = "comp";
  c.link_pin = "0123456789abcdef";
  c.link_address = std::move(address);
  c.scope = scope;
  c.reach = ReachMode::Anywhere;
  return std::make_shared<SharedGate>(c);
}

TEST(ViewLinks, MakingALinkUnderOnlyMeOpensHostingAndKeepsTheLinkForTheRestart) {
  auto gate = gate_with(Scope::OnlyMe);
  auto memory = std::make_shared<restart::RestartState>();
  ViewLinks links(gate, memory);
  const auto made = links.make(kT);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->expires_at, kT + 3'600'000);
  EXPECT_EQ(made->max_viewers, 4u);
  EXPECT_EQ(made->reach, ReachMode::Anywhere);
  ASSERT_TRUE(made->address.starts_with("http://192.168.1.20:48300/v/")) << "an IPv4 address with its port";
  const std::string tail = made->address.substr(made->address.find("/v/") + 3);
  EXPECT_EQ(tail.size(), 61u);
  EXPECT_EQ(tail.substr(11, 18), ".0123456789abcdef#");
  {
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->gate.scope(), Scope::Everyone);
    ASSERT_TRUE(gate->gate.link().has_value());
    EXPECT_EQ(gate->gate.link()->id, tail.substr(0, 11));
  }
  std::lock_guard lock(memory->mutex);
  EXPECT_EQ(memory->scope, Scope::Everyone);
  ASSERT_TRUE(memory->link.has_value());
  EXPECT_EQ(memory->link->address, made->address);
  EXPECT_EQ(memory->link->id, tail.substr(0, 11));
  // The secret hash is of the secret's text, not of the bytes it encodes.
  std::array<std::uint8_t, 32> hash{};
  const std::string secret = tail.substr(29);
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), hash.data());
  EXPECT_EQ(memory->link->secret_hash, hash);
}

// The memory's copy of the scope is told of changes after the gate has them:
// a copy still saying "only me" when the link is made under everyone is stale,
// and the link is kept with the gate's scope (a restart used to lose it).
TEST(ViewLinks, TheRestartMemoryTakesTheGatesScopeOverItsOwnStaleCopy) {
  for (const Scope stale : {Scope::OnlyMe, Scope::Off}) {
    auto gate = gate_with(Scope::Everyone);
    auto memory = std::make_shared<restart::RestartState>();
    memory->scope = stale;
    ViewLinks links(gate, memory);
    ASSERT_TRUE(links.make(kT).has_value());
    std::lock_guard lock(memory->mutex);
    EXPECT_EQ(memory->scope, Scope::Everyone);
    EXPECT_TRUE(memory->link.has_value());
  }
}

// A change of the hosting scope: the memory follows the gate, keeping its link
// while hosting stays open to everyone and dropping it when it closes.
TEST(ViewLinks, TheRestartMemoryFollowsTheGatesScopeAfterAChange) {
  auto gate = gate_with(Scope::Everyone);
  auto memory = std::make_shared<restart::RestartState>();
  ViewLinks links(gate, memory);
  ASSERT_TRUE(links.make(kT).has_value());
  links.follow_scope();
  {
    std::lock_guard lock(memory->mutex);
    EXPECT_EQ(memory->scope, Scope::Everyone);
    EXPECT_TRUE(memory->link.has_value()) << "still open to everyone";
  }
  {
    std::lock_guard lock(gate->mutex);
    (void)gate->gate.set_scope(Scope::OnlyMe, kT);
  }
  links.follow_scope();
  std::lock_guard lock(memory->mutex);
  EXPECT_EQ(memory->scope, Scope::OnlyMe);
  EXPECT_FALSE(memory->link.has_value());
}

TEST(ViewLinks, BehindTheRelayTheLinkIsHttpsAndKeptTextsAreReaddressed) {
  auto gate = gate_with(Scope::Everyone);
  ViewLinks links(gate, std::make_shared<restart::RestartState>());
  const auto direct = links.make(kT);
  ASSERT_TRUE(direct);
  // Neither address holds a "/": the text comes back as it is; so does a text that is no link.
  EXPECT_EQ(links.address(direct->address), direct->address);
  EXPECT_EQ(links.address("not a link"), "not a link");
  {
    std::lock_guard lock(gate->mutex);
    gate->gate.set_link_address_override(std::string("relay.example.net/h/my-mac"));
  }
  const std::string moved = links.address(direct->address);
  EXPECT_EQ(moved, "https://relay.example.net/h/my-mac" + direct->address.substr(direct->address.find("/v/")));
  const auto relayed = links.make(kT);
  ASSERT_TRUE(relayed);
  EXPECT_TRUE(relayed->address.starts_with("https://relay.example.net/h/my-mac/v/")) << relayed->address;
}

// The relay's ask for a viewer is answered from the gate's visit status: the
// link's "id.pin" is fine while the reach is anywhere, "out_of_reach" under
// this_network, "wrong_computer" with another pin; asking records nothing.
TEST(ViewLinks, TheRelayAskCheckAnswersFromTheGate) {
  namespace rl = brindlet_msp_quic::relay_leg;
  auto gate = gate_with(Scope::Everyone);
  ViewLinks links(gate, std::make_shared<restart::RestartState>());
  const auto made = links.make(wall_now());
  ASSERT_TRUE(made);
  const std::string reference = made->address.substr(made->address.find("/v/") + 3, 28);
  const auto check = relay_visit_check(std::make_shared<brindlet_admission::VisitStatusCheck>(gate));
  auto handshakes = brindlet_msp_quic::HandshakeGate::make();
  const auto ask = [&](std::string token) {
    rl::RelayLegAsk a;
    a.v = 1;
    a.leg = 7;
    a.token = std::move(token);
    a.address = "203.0.113.9:4000";
    return rl::decide(a, *handshakes, check).answer;
  };
  EXPECT_TRUE(ask(reference).ok);
  EXPECT_EQ(ask(reference.substr(0, 12) + "fedcba9876543210").code, "wrong_computer");
  EXPECT_EQ(ask("visit:AAAAAAAAAAA").code, "not_admitted");
  EXPECT_EQ(ask("visit-status:AAAAAAAAAAA").code, "not_admitted");
  EXPECT_EQ(ask("pp1.e30.AAAA").code, "not_admitted");
  {
    std::lock_guard lock(gate->mutex);
    (void)gate->gate.set_reach(ReachMode::ThisNetwork);
  }
  const auto refused = ask(reference);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.code, "out_of_reach");
  EXPECT_EQ(refused.to_json(), R"({"v":1,"leg":7,"ok":false,"code":"out_of_reach"})");
  std::lock_guard lock(gate->mutex);
  EXPECT_EQ(gate->gate.visit_count(), 0u);
}

}  // namespace
}  // namespace brindlet_app_host
