// Gate::admit beyond the proof itself: the kinds it refuses, failure counting,
// and the shell coming back with its visit token.
#include "brindlet_admission/base64url.hpp"
#include "brindlet_admission/gate.hpp"
#include "brindlet_admission/shell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlet_admission {
namespace {

using namespace brindlet_msp;

// The same instance and certificate strings go into the gate's config and into the tag of every
// proof shell_auth makes, so proof and gate agree. Changing them in one place only would turn the
// good proofs below into bad ones.
constexpr std::string_view kInstance = "00112233445566778899aabbccddeeff";
constexpr std::string_view kCert = "aa";

GateConfig gate_config() {
  GateConfig c;
  c.instance = std::string(kInstance);
  c.cert_sha256 = std::string(kCert);
  c.page_origin = "http://127.0.0.1:1";
  return c;
}

// The defaults describe a peer on this computer, the place from which the shell proofs below are
// admitted. Tests set `relayed` or `origin` on the returned value when they need another place.
// The address includes the port, which matters for failure counting.
PeerFacts peer_at(std::string address, AddressClass cls = AddressClass::this_computer) {
  PeerFacts p;
  p.address = std::move(address);
  p.address_class = cls;
  return p;
}

// The seed fills all 16 nonce bytes, so equal seeds give equal nonces; tests that expect admission
// take a new seed for each proof. The tag is computed with the key of the gate passed in, so the
// proof fits that gate and no other.
Auth shell_auth(const Gate& gate, std::uint8_t seed) {
  std::vector<std::uint8_t> raw(16, seed);
  const std::string nonce = base64url_encode(raw);
  return Auth{AuthShell{std::string(kInstance), nonce,
                        base64url_encode(shell::tag(gate.gate_key(), kInstance, nonce, kCert))}};
}

// Names the right instance and has a nonce of the usual size, but its tag is 32 zero bytes instead
// of one computed with a gate key. No gate is needed to build it.
Auth bad_shell(std::uint8_t seed) {
  std::vector<std::uint8_t> raw(16, seed);
  return Auth{AuthShell{std::string(kInstance), base64url_encode(raw), base64url_encode(std::vector<std::uint8_t>(32))}};
}

// The page's address, in front of view links and clip links alike: plain http
// on an IP literal, https by a name (the relay's page).
TEST(Gate, ThePageAddressIsHttpOnAnIpLiteralAndHttpsByName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.20:48300", "http://192.168.1.20:48300"},
      {"[fd00::1]:48300", "http://[fd00::1]:48300"},
      {"relay.example.net/h/my-mac", "https://relay.example.net/h/my-mac"},
      {"studio.local:48300", "https://studio.local:48300"},
  };
  for (const auto& [address, page] : cases) EXPECT_EQ(Gate::page_address(address), page) << address;
  EXPECT_EQ(Gate::link_text("192.168.1.20:48300", "id", "pin", "secret"), "http://192.168.1.20:48300/v/id.pin#secret");
}

TEST(Gate, EveryOtherKindIsNotAdmittedWhenNothingIsKnown) {
  const std::vector<Auth> auths = {
      Auth{AuthCert{}},
      Auth{AuthTicket{"t"}},
      Auth{AuthGuest{"g", "s"}},
      Auth{AuthInvite{"i"}},
      Auth{AuthPass{"pp1.eyJ9.AAAA"}},
      Auth{AuthLink{"http://127.0.0.1:1/v/abc#def"}},
      Auth{AuthVisit{"AAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}},
      Auth{AuthVisitStatus{"AAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}},
      Auth{AuthAccount{}},
  };
  for (const auto& auth : auths) {
    // A new gate for each kind keeps failures from adding up, since every attempt comes from the
    // same address.
    Gate gate(gate_config());
    const auto out = gate.admit(auth, peer_at("127.0.0.1:9"), 5000);
    ASSERT_FALSE(out.has_value()) << auth_kind_word(auth.kind());
    // Comparing the whole refusal also proves that it carries no parameters that would tell one
    // kind from another.
    EXPECT_EQ(out.error(), GateRefusal::make("not_admitted")) << auth_kind_word(auth.kind());
  }
}

TEST(Gate, TenFailuresWithinAMinuteBlockTheAddress) {
  Gate gate(gate_config());
  const auto me = peer_at("127.0.0.1:40000");
  const std::int64_t t0 = 1'000'000;
  // The failures fall at t0 to t0 + 9. The tenth is itself still answered with not_admitted; the
  // block shows from the next attempt on.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(gate.admit(bad_shell(1), me, t0 + i).error().code, "not_admitted");
  // Whatever it carries now, even a good proof.
  const auto blocked = gate.admit(shell_auth(gate, 2), me, t0 + 59'999);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), GateRefusal::make("too_many_failures").with_text("address", "127.0.0.1:40000"));
  // Another source port is another address.
  EXPECT_TRUE(gate.admit(shell_auth(gate, 3), peer_at("127.0.0.1:40001"), t0 + 10).has_value());
  // The window ends 60 s after its first failure; the next failure starts a new count.
  EXPECT_TRUE(gate.admit(shell_auth(gate, 4), me, t0 + 60'000).has_value());
  // This failure opens the new window and the loop adds eight, making nine, one short of the
  // limit. Had the ten old failures still counted, the last admit would be refused.
  EXPECT_EQ(gate.admit(bad_shell(1), me, t0 + 60'001).error().code, "not_admitted");
  for (int i = 0; i < 8; ++i) gate.admit(bad_shell(1), me, t0 + 60'002 + i);
  EXPECT_TRUE(gate.admit(shell_auth(gate, 5), me, t0 + 60'100).has_value()) << "nine failures do not block";
}

TEST(Gate, OnlyNotAdmittedCounts) {
  Gate gate(gate_config());
  const auto far = peer_at("203.0.113.9:1", AddressClass::elsewhere);
  // The proof is good but the peer is elsewhere, so the place is what gets refused. Twenty such
  // refusals are twice the number that would block if they counted.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(gate.admit(shell_auth(gate, 1), far, 1000 + i).error().code, "not_our_shell");
  // Still not blocked: the next refusal is the proof's own.
  EXPECT_EQ(gate.admit(Auth{AuthCert{}}, far, 2000).error().code, "not_admitted");
}

TEST(Gate, TheShellComesBackWithItsVisitToken) {
  Gate gate(gate_config());
  const auto first = gate.admit(shell_auth(gate, 1), peer_at("127.0.0.1:1"), 1000);
  ASSERT_TRUE(first.has_value());
  // The token pair is all the shell keeps from its first admission. It is shown from other ports
  // below, so a visit is not tied to the address that opened it.
  const Auth visit{AuthVisit{first->visit_id, first->visit_secret}};

  const auto back = gate.admit(visit, peer_at("127.0.0.1:2"), 2000);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->returning);
  EXPECT_EQ(back->person_key, "owner");
  // Coming back continues the first admission rather than opening a new one.
  EXPECT_EQ(back->admission, first->admission);

  auto via_relay = peer_at("127.0.0.1:3");
  via_relay.relayed = true;
  // The token is still the good one here; only the relayed flag differs from the visit admitted
  // above.
  EXPECT_EQ(gate.admit(visit, via_relay, 3000).error(), GateRefusal::make("not_our_shell").with_text("origin", ""));
  auto foreign = peer_at("127.0.0.1:4");
  foreign.origin = "https://example.com";
  EXPECT_EQ(gate.admit(visit, foreign, 3000).error().code, "not_our_shell");
  EXPECT_EQ(gate.visit_count(), 1u) << "a refused place keeps the visit";

  // The visit id stands in for the secret: knowing the id alone does not admit.
  EXPECT_EQ(gate.admit(Auth{AuthVisit{first->visit_id, first->visit_id}}, peer_at("127.0.0.1:5"), 4000).error().code,
            "not_admitted");
  gate.forget_visit(first->visit_id);
  // Forgetting an id the gate does not hold must be harmless.
  gate.forget_visit("not-a-visit");
  EXPECT_EQ(gate.admit(visit, peer_at("127.0.0.1:6"), 5000).error().code, "not_admitted");
}

TEST(Gate, EachGateDrawsItsOwnKey) {
  Gate a(gate_config()), b(gate_config());
  // Both gates have equal configs, so the key cannot be derived from the config.
  EXPECT_NE(a.gate_key(), b.gate_key());
  EXPECT_EQ(a.visit_count(), 0u);
  EXPECT_EQ(a.shell_nonce_count(), 0u);
}

TEST(GateRefusal, BuildersReplaceAndKeepByteOrder) {
  const auto r = GateRefusal::make("removed_status")
                     .with_int("rejoin_at", 5)
                     .with_bool("scope_allows", true)
                     .with_bool("invited", false)
                     .with_bool("can_join", true)
                     .with_int("rejoin_at", 7);
  std::vector<std::string> names;
  for (const auto& [name, value] : r.params) names.push_back(name);
  // Five calls leave four names, because the second rejoin_at replaces the first: 7 stands and 5
  // is gone. The names come out sorted, not in call order.
  EXPECT_EQ(names, (std::vector<std::string>{"can_join", "invited", "rejoin_at", "scope_allows"}));
  EXPECT_EQ(r.params.at("rejoin_at"), RefusalValue{std::int64_t{7}});
}

}  // namespace
}  // namespace brindlet_admission

namespace brindlet_admission {
namespace {

// Whoever keeps the link beyond the process hears of every change of the
// living link, and of nothing else: made, replaced, dropped by a scope, set
// from outside, forgotten.
TEST(Gate, TheLinkObserverHearsEveryChangeOfTheLivingLink) {
  Gate gate(gate_config());
  std::vector<std::optional<ViewLink>> told;
  // The observer writes to `told` by reference, so `told` must be alive whenever the link changes.
  gate.on_link_change([&](const std::optional<ViewLink>& link) { told.push_back(link); });
  (void)gate.set_scope(Scope::Everyone, 1000);
  EXPECT_TRUE(told.empty()) << "opening the scope changes no link";
  const auto first = gate.make_link(1000);
  ASSERT_TRUE(first);
  const auto second = gate.make_link(2000);
  ASSERT_TRUE(second);
  (void)gate.set_reach(ReachMode::Anywhere);
  (void)gate.set_scope(Scope::OnlyMe, 3000);
  (void)gate.set_scope(Scope::Off, 3000);
  (void)gate.set_scope(Scope::Everyone, 4000);
  gate.set_link(first->record);
  gate.set_link(std::nullopt);
  // Making the second link reports only the new one, with no empty report between. The reach
  // change and the three scope changes after it add a single drop: with no link left there is
  // nothing more to tell, and opening the scope again does not bring the link back.
  EXPECT_EQ(told, (std::vector<std::optional<ViewLink>>{first->record, second->record, std::nullopt, first->record,
                                                       std::nullopt}));
}

}  // namespace
}  // namespace brindlet_admission
