// Gate::admit of passes, view links, visits and visit-status asks: what the
// Player sends is admitted with the right standing, and forged or replayed
// inputs are refused with the right code, recording nothing but failures.
#include "brindlet_admission/base64url.hpp"
#include "brindlet_admission/gate.hpp"
#include "support/pass_signer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brindlet_admission {
namespace {

using namespace brindlet_msp;
using Json = nlohmann::json;
using testing::PassSigner;

// Times are in milliseconds and passed in by each test, so no result depends on the real clock.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::string_view kComputer = "comp-1";
// Sixteen characters long, which the tests rely on when they swap the pin inside a link token.
constexpr std::string_view kPin = "0123456789abcdef";
// Lower case on purpose: a pass whose cert_sha256 is in upper case is refused further down.
const std::string kClientCert(64, 'c');

// The widest settings, hosting for everyone and reachable from anywhere, so that a refusal comes
// from what the test itself changes.
GateConfig config(const PassKey& key, Scope scope = Scope::Everyone) {
  GateConfig c;
  c.computer_id = std::string(kComputer);
  c.link_pin = std::string(kPin);
  c.instance = "instance";
  c.cert_sha256 = "aa";
  c.link_address = "192.168.1.5:48300";
  c.page_origin = "http://127.0.0.1:1";
  c.pass_keys = {key};
  c.scope = scope;
  c.reach = ReachMode::Anywhere;
  return c;
}

// Presents kClientCert by default, so a pass pinned to that certificate admits unless a test
// changes identity.
PeerFacts peer(std::string address = "192.168.1.20:5000", AddressClass where = AddressClass::local_network) {
  PeerFacts p;
  p.address = std::move(address);
  p.address_class = where;
  p.identity = kClientCert;
  return p;
}

// Needs a text that holds "/v/" and, after it, a "#", as the result of make_link does. Only the
// "#" has to be replaced, because the id and the pin are already joined by a dot.
std::string link_token(std::string_view text) {
  // "<scheme>://<address>/v/<id>.<pin>#<secret>" -> "<id>.<pin>.<secret>"
  const auto v = text.find("/v/");
  std::string token(text.substr(v + 3));
  token[token.find('#')] = '.';
  return token;
}

// The span borrows the characters, so the string has to outlive its use.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Each test gets a new fixture and with it a new gate, so used pass ids, failures and visits do
// not carry over from one test to the next.
class GatePass : public ::testing::Test {
 protected:
  // Declared before gate, because members are initialised in order and the gate's configuration
  // takes its key from the signer.
  PassSigner signer;
  Gate gate{config(signer.key())};

  // A pass id admits once per gate, so a test that needs several passes gives each its own id.
  std::string friend_pass(std::string id, std::string person = "alice", std::int64_t iat = kNow) const {
    return signer.pass(testing::friend_claims(id, person, kComputer, iat));
  }
  std::expected<AdmissionResult, GateRefusal> admit(Auth auth, const PeerFacts& p = peer(), std::int64_t now = kNow) {
    return gate.admit(auth, p, now);
  }
  std::expected<AdmissionResult, GateRefusal> admit_pass(const std::string& pass, const PeerFacts& p = peer(),
                                                         std::int64_t now = kNow) {
    return admit(Auth{AuthPass{pass}}, p, now);
  }
};

// The launch cases of the Player: each auth admitted with its standing.
TEST_F(GatePass, WhatThePlayerSendsIsAdmitted) {
  // Set before the pass is presented, since a person with no level set is admitted as WatchOnly.
  gate.set_level("alice", Level::Controller);
  // Friend's computer: a guest at the owner's level for the friend, "f:" + id.
  auto f = admit_pass(friend_pass("pf"));
  ASSERT_TRUE(f.has_value()) << f.error().code;
  EXPECT_EQ(f->person_key, "f:alice");
  EXPECT_EQ(f->admission.grant.standing, Grant::Standing::guest);
  EXPECT_EQ(f->admission.level, Level::Controller);
  EXPECT_FALSE(f->admission.fixed);
  EXPECT_EQ(f->admission.came_by, CameBy::Friend);
  // The admission remembers the pass id, the name of the signing key and the issue time; the issue
  // time is what later revocations are compared with.
  EXPECT_EQ(f->admission.kind, AdmissionKind(PassKind{"pf", "k1", kNow}));
  EXPECT_FALSE(f->returning);

  // Own computer: full, or while waiting full_after and watch only.
  auto own = admit_pass(signer.pass(testing::own_device_claims("po", "dev", kComputer, kNow)));
  // The same kind of pass gives two standings: without a waiting time the device is ready and has
  // full control at once.
  ASSERT_TRUE(own.has_value()) << own.error().code;
  EXPECT_EQ(own->person_key, "d:dev");
  EXPECT_EQ(own->admission.grant, (Grant{Grant::Standing::full, 0}));
  EXPECT_EQ(own->admission.level, Level::MouseAndKeys);
  EXPECT_EQ(own->admission.device.kind, DeviceStanding::Kind::ready);
  auto waiting = admit_pass(signer.pass(testing::own_device_claims("pw", "dev2", kComputer, kNow, kNow + 5000)));
  ASSERT_TRUE(waiting.has_value()) << waiting.error().code;
  // The grant carries the end of the waiting period, kNow + 5000, so the reader of the admission
  // knows when full control begins.
  EXPECT_EQ(waiting->admission.grant, (Grant{Grant::Standing::full_after, kNow + 5000}));
  EXPECT_EQ(waiting->admission.level, Level::WatchOnly);
  EXPECT_TRUE(waiting->admission.fixed);

  // Squad share: watch only, fixed; another share is "not_sharing" {squad}.
  (void)gate.set_squad_share(std::string("owner-id"));
  // The gate's share was set to "owner-id" just before, and this pass names the same share, so it
  // is admitted.
  auto q = admit_pass(signer.pass(testing::squad_claims("pq", "bob", "sq1", "owner-id", kComputer, kNow)));
  ASSERT_TRUE(q.has_value()) << q.error().code;
  EXPECT_EQ(q->person_key, "q:bob");
  EXPECT_EQ(q->admission.level, Level::WatchOnly);
  EXPECT_TRUE(q->admission.fixed);
  EXPECT_EQ(q->admission.squad, (AdmissionSquad{"sq1", "Squad", "owner-id"}));
  // The refusal carries the squad's id and not the share that failed to match.
  EXPECT_EQ(admit_pass(signer.pass(testing::squad_claims("pq2", "bob", "sq1", "other", kComputer, kNow))).error(),
            GateRefusal::make("not_sharing").with_text("squad", "sq1"));

  // A pasted view link: watch only, "l:…"; the link's fifth visitor is "link_full" {max}.
  const auto made = gate.make_link(kNow);
  ASSERT_TRUE(made.has_value());
  const std::string token = link_token(made->text);
  // The same token is used each time: unlike a pass, a link admits repeatedly, and each use takes
  // one of its four places.
  for (int i = 0; i < 4; ++i) {
    auto l = admit(Auth{AuthLink{token}});
    ASSERT_TRUE(l.has_value()) << i << " " << l.error().code;
    EXPECT_TRUE(l->person_key.starts_with("l:"));
    // Two characters for "l:" and eleven for the rest of the key.
    EXPECT_EQ(l->person_key.size(), 2u + 11u);
    EXPECT_EQ(l->admission.level, Level::WatchOnly);
    // The guest's time ends one hour after the link was made, which here is also the moment of the
    // admission.
    EXPECT_EQ(l->admission.expires_at, kNow + 3'600'000);
    EXPECT_EQ(l->admission.came_by, CameBy::Link);
  }
  EXPECT_EQ(admit(Auth{AuthLink{token}}).error(), GateRefusal::make("link_full").with_int("max", 4));

  // No ticket.
  EXPECT_EQ(admit(Auth{AuthCert{}}).error(), GateRefusal::make("not_admitted"));

  // Reconnect: the same admission, returning.
  auto again = admit(Auth{AuthVisit{f->visit_id, f->visit_secret}});
  // The pass was used up by the first admission, so coming back rests on the visit id and its
  // secret.
  ASSERT_TRUE(again.has_value()) << again.error().code;
  // Compares the whole admission, so level, grant, kind and issue time all have to survive the
  // reconnect.
  EXPECT_EQ(again->admission, f->admission);
  EXPECT_EQ(again->person_key, "f:alice");
  EXPECT_TRUE(again->returning);
}

TEST_F(GatePass, UnderOnlyMeFriendsAreNotHostingAndWaitingDevicesTooNew) {
  (void)gate.set_scope(Scope::OnlyMe, kNow);
  // Under OnlyMe a friend's device is not one of the owner's own, which gives not_hosting rather
  // than a time to wait for.
  EXPECT_EQ(admit_pass(friend_pass("p1")).error(), GateRefusal::make("not_hosting"));
  // A waiting device is one of the owner's own, so it learns when to try again.
  EXPECT_EQ(admit_pass(signer.pass(testing::own_device_claims("p2", "dev", kComputer, kNow, kNow + 9))).error(),
            GateRefusal::make("device_too_new").with_int("until", kNow + 9));
  // A waiting period that ends exactly now is over.
  EXPECT_TRUE(admit_pass(signer.pass(testing::own_device_claims("p3", "dev", kComputer, kNow - 1000, kNow))));
}

// An own device admitted while still waiting is ready once its waiting period
// is over: under only_me its visit token admits it again, and neither the
// re-check nor a scope change takes it for a device that is too new.
TEST_F(GatePass, AKeptDeviceWhoseWaitingEndedIsReady) {
  // The three moments used below are kNow, when the device waits, until - 1, the last millisecond
  // of waiting, and later, one minute after the end.
  const std::int64_t until = kNow + 5'000;
  auto own = admit_pass(signer.pass(testing::own_device_claims("pw", "dev", kComputer, kNow, until)));
  ASSERT_TRUE(own.has_value()) << own.error().code;
  ASSERT_EQ(own->admission.device.kind, DeviceStanding::Kind::waiting);
  const Auth visit{AuthVisit{own->visit_id, own->visit_secret}};
  const std::int64_t later = until + 60'000;
  // An empty result means the scope change cut nothing: the stored standing is still waiting, but
  // until has passed by later.
  EXPECT_TRUE(gate.set_scope(Scope::OnlyMe, later).empty());
  // A copy, so the same record can be checked at two different times whatever the gate does to its
  // own.
  const VisitRecord record = gate.visits().at(own->visit_id);
  EXPECT_EQ(gate.recheck(record, false, AddressClass::local_network, later), std::nullopt);
  // One millisecond before the end the same record is still refused, which shows that the time
  // passed in decides and not a change to the record.
  EXPECT_EQ(gate.recheck(record, false, AddressClass::local_network, until - 1),
            GateRefusal::make("device_too_new").with_int("until", until));
  auto back = admit(visit, peer(), later);
  ASSERT_TRUE(back.has_value()) << back.error().code;
  // Returning shows that the visit was found among the live ones and not built anew.
  EXPECT_TRUE(back->returning);
  // Hosting off still cuts it like any other device.
  EXPECT_EQ(gate.set_scope(Scope::Off, later), std::vector<std::string>{own->visit_id});
}

// Forged and replayed inputs, each on a gate of its own: the refusal, nothing
// recorded but the failure (a refused visit of a replaced link is forgotten),
// and only "not_admitted" counting toward the address's limit.
TEST_F(GatePass, ForgedAndReplayedInputsAreRefused) {
  // Shared by several cases; it is fresh in each of them because every case runs on its own gate.
  const std::string good = friend_pass("good");
  const std::string sig_part = good.substr(good.rfind('.') + 1);
  auto flipped_sig = *base64url_decode(sig_part);
  // The byte is changed after decoding and then encoded again, so the text stays well formed and
  // the refusal comes from the signature, not from the decoder.
  flipped_sig[0] ^= 0x80;
  // The change is made before signing, so these passes carry a valid signature and are refused for
  // the changed claim alone.
  const auto claims = [](auto change) {
    Json c = testing::friend_claims("x", "alice", kComputer, kNow);
    change(c);
    return c;
  };
  // The same claims printed with indentation, so the meaning is equal but the bytes differ. Joined
  // with the original signature, this shows that the signature covers the bytes as sent.
  const std::string reencoded = testing::friend_claims("good", "alice", kComputer, kNow).dump(1);
  // Signs with a key the gate was never given, under a name it does not know.
  PassSigner stranger("k9");
  // Captures the text by value, because the returned function runs later, when the argument is
  // gone.
  const auto pass = [](std::string text) { return [text](Gate&) { return Auth{AuthPass{text}}; }; };
  // Throws when the setup fails: the ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  const auto admitted = [](Gate& g, const Auth& auth, const PeerFacts& p = peer()) {
    auto out = g.admit(auth, p, kNow);
    if (!out) throw std::runtime_error("setup refused: " + out.error().code);
    return *out;
  };
  // Each call makes a new link, so calling it twice on one gate replaces the first link.
  const auto link_of = [](Gate& g) { return link_token(g.make_link(kNow)->text); };
  // Picks a letter that differs from the last one, so the secret is wrong but keeps its length.
  const auto flip_last = [](std::string text) {
    text.back() = text.back() == 'A' ? 'B' : 'A';
    return text;
  };
  const std::string pinned = signer.pass(claims([](Json& c) {
    c["id"] = "pinned";
    c["cert_sha256"] = kClientCert;
  }));
  PeerFacts other_cert = peer();
  other_cert.identity = std::string(64, 'e');
  // Issued at kNow - 10, so that the cases below can place a revocation exactly at that time or
  // after it.
  const std::string at_revocation = friend_pass("rv", "rita", kNow - 10);

  const struct {
    const char* what;
    // Runs on the case's own gate, before the visits and used ids are counted, so what the setup
    // admits is part of the baseline.
    std::function<Auth(Gate&)> prepare;  // sets the gate up, gives what is presented
    GateRefusal refusal;
    PeerFacts from = peer();
    // True only where the refused visit belongs to a replaced link, which the gate forgets on the
    // attempt.
    bool drops_visit = false;
  } cases[] = {
      {"unknown key", pass(stranger.pass(testing::friend_claims("u", "alice", kComputer, kNow, "k9"))),
       GateRefusal::make("not_admitted")},
      {"flipped signature byte", pass(good.substr(0, good.rfind('.') + 1) + base64url_encode(flipped_sig)),
       GateRefusal::make("not_admitted")},
      {"payload re-encoded", pass("pp1." + base64url_encode(bytes(reencoded)) + "." + sig_part),
       GateRefusal::make("not_admitted")},
      {"4097 bytes", pass(good + std::string(4097 - good.size(), 'A')), GateRefusal::make("not_admitted")},
      {"= in a part", pass(good + "="), GateRefusal::make("not_admitted")},
      {"v 2", pass(signer.pass(claims([](Json& c) { c["v"] = 2; }))), GateRefusal::make("not_admitted")},
      {"exp - iat 120001", pass(signer.pass(claims([](Json& c) { c["exp"] = kNow + 120'001; }))),
       GateRefusal::make("not_admitted")},
      {"upper-case cert_sha256", pass(signer.pass(claims([](Json& c) { c["cert_sha256"] = std::string(64, 'C'); }))),
       GateRefusal::make("not_admitted")},
      {"a pass used twice",
       [&](Gate& g) {
         (void)admitted(g, Auth{AuthPass{good}});
         // The same pass again: the first use stored its id, and the signature and times are still
         // good.
         return Auth{AuthPass{good}};
       },
       GateRefusal::make("not_admitted")},
      {"a link with a wrong secret", [&](Gate& g) { return Auth{AuthLink{flip_last(link_of(g))}}; },
       GateRefusal::make("not_admitted")},
      {"a visit with a wrong secret",
       [&](Gate& g) {
         const auto v = admitted(g, Auth{AuthPass{good}});
         return Auth{AuthVisit{v.visit_id, flip_last(v.visit_secret)}};
       },
       GateRefusal::make("not_admitted")},
      {"a replaced link's token",
       [&](Gate& g) {
         // Both links carry the same pin, so the old token gets past the computer check and fails
         // because its link was replaced.
         const std::string old = link_of(g);
         (void)link_of(g);
         return Auth{AuthLink{old}};
       },
       GateRefusal::make("not_admitted")},
      {"a replaced link's visit",
       [&](Gate& g) {
         const auto v = admitted(g, Auth{AuthLink{link_of(g)}});
         (void)link_of(g);
         // The secret is right here; the visit fails because the link it came by is gone.
         return Auth{AuthVisit{v.visit_id, v.visit_secret}};
       },
       GateRefusal::make("not_admitted"), peer(), true},
      {"another computer's pass", pass(signer.pass(claims([](Json& c) { c["computer"] = "comp-2"; }))),
       GateRefusal::make("wrong_computer").with_text("computer", "comp-2")},
      {"a link with another pin",
       [&](Gate& g) { return Auth{AuthLink{link_of(g).replace(12, 16, "fedcba9876543210")}}; },
       GateRefusal::make("wrong_computer").with_text("computer", "fedcba9876543210")},
      {"exp = now", pass(signer.pass(claims([](Json& c) { c["iat"] = kNow - 60'000; c["exp"] = kNow; }))),
       GateRefusal::make("expired")},
      {"iat now + 31 s", pass(signer.pass(claims([](Json& c) { c["iat"] = kNow + 31'000; c["exp"] = kNow + 90'000; }))),
       GateRefusal::make("expired")},
      {"a pinned pass from another certificate", pass(pinned), GateRefusal::make("wrong_certificate"), other_cert},
      {"a pinned pass's visit from another certificate",
       [&](Gate& g) {
         // Admitted from the default peer, whose certificate matches the pin; the visit is then
         // presented from other_cert.
         const auto v = admitted(g, Auth{AuthPass{pinned}});
         return Auth{AuthVisit{v.visit_id, v.visit_secret}};
       },
       GateRefusal::make("wrong_certificate"), other_cert},
      {"issued at a revocation",
       [&](Gate& g) {
         // The stamp equals the issue time, and equal counts as revoked.
         g.revoke("p:rita", static_cast<std::uint64_t>(kNow - 10));
         return Auth{AuthPass{at_revocation}};
       },
       GateRefusal::make("revoked")},
      {"issued before a revocation",
       [&](Gate& g) {
         // The stamp is 10 ms after the issue time.
         g.revoke("p:rita", static_cast<std::uint64_t>(kNow));
         return Auth{AuthPass{at_revocation}};
       },
       GateRefusal::make("revoked")},
      {"the 11th not_admitted in 60 s",
       [&](Gate& g) {
         // Ten failures 59 s ago still lie within the 60 s window. They come from port 7000 and
         // the pass from port 5000, so the count has to ignore the port.
         for (int i = 0; i < 10; ++i) (void)g.admit(Auth{AuthCert{}}, peer("192.168.1.20:7000"), kNow - 59'000);
         return Auth{AuthPass{good}};
       },
       GateRefusal::make("too_many_failures").with_text("address", "192.168.1.20")},
  };
  for (const auto& c : cases) {
    Gate fresh(config(signer.key()));
    const Auth auth = c.prepare(fresh);
    // Taken after prepare, so the comparison below sees only what the refused attempt changed.
    const std::size_t visits = fresh.visit_count();
    const std::size_t used = fresh.used_pass_ids().size();
    const auto out = fresh.admit(auth, c.from, kNow);
    ASSERT_FALSE(out.has_value()) << c.what;
    EXPECT_EQ(out.error(), c.refusal) << c.what;
    EXPECT_EQ(fresh.visit_count(), c.drops_visit ? visits - 1 : visits) << c.what;
    // A refused pass is not used up, and a refusal after setup leaves earlier ids in place.
    EXPECT_EQ(fresh.used_pass_ids().size(), used) << c.what;
    // This case has reached the limit already, so the counting below could tell nothing.
    if (c.refusal.code == "too_many_failures") continue;
    // Nine more failures from the same machine: the next join is blocked
    // only when the refusal above counted as the tenth.
    for (int i = 0; i < 9; ++i) (void)fresh.admit(Auth{AuthCert{}}, c.from, kNow + 1);
    // If the refusal above counted, it and the nine make ten and this attempt is blocked. If it
    // did not, this is only the tenth failure and gets not_admitted.
    EXPECT_EQ(fresh.admit(Auth{AuthCert{}}, c.from, kNow + 2).error().code == "too_many_failures",
              c.refusal.code == "not_admitted")
        << c.what;
  }
  // Issued 29 s ahead still admits.
  EXPECT_TRUE(admit_pass(signer.pass(claims([](Json& c) {
    c["id"] = "ahead";
    // 29 s ahead is accepted here and 31 s is refused in the table, so the limit lies between
    // them. The pass lasts 61 s, well below the lifetime refused there.
    c["iat"] = kNow + 29'000;
    c["exp"] = kNow + 90'000;
  }))));
}

TEST_F(GatePass, APassAdmitsOnceAndItsIdIsKeptUntil30sAfterItsExpiry) {
  const std::string pass = friend_pass("once");
  // This first use records the id; the refusal that follows is for the repeat and not for the pass
  // itself.
  ASSERT_TRUE(admit_pass(pass).has_value());
  EXPECT_EQ(admit_pass(pass).error(), GateRefusal::make("not_admitted"));
  // The id has to outlast the pass: if it were dropped while the pass could still be accepted, the
  // same pass would admit a second time.
  EXPECT_TRUE(gate.used_pass_ids().contains("once"));
  // A later admit prunes it once exp + 30 s has passed.
  (void)gate.admit(Auth{AuthCert{}}, peer("10.0.0.1:1"), kNow + 60'000 + 30'000);
  EXPECT_FALSE(gate.used_pass_ids().contains("once"));
}

TEST_F(GatePass, RevocationsRefusePassesIssuedAtOrBeforeThemAndGoAfter24h) {
  gate.revoke("p:alice", static_cast<std::uint64_t>(kNow));
  // Issued in the same millisecond as the revocation, which counts as before it.
  EXPECT_EQ(admit_pass(friend_pass("r1", "alice", kNow)).error(), GateRefusal::make("revoked"));
  // One millisecond later is enough, so a revoked friend can be let in again with a new pass.
  EXPECT_TRUE(admit_pass(friend_pass("r2", "alice", kNow + 1)).has_value());
  gate.revoke("d:dev", static_cast<std::uint64_t>(kNow));
  // Device revocations use the "d:" prefix and person revocations "p:", so the two cannot be
  // mistaken for each other.
  EXPECT_EQ(admit_pass(signer.pass(testing::own_device_claims("r3", "dev", kComputer, kNow - 5))).error(),
            GateRefusal::make("revoked"));
  // device_revoked follows the same border as the passes: equal is revoked, one later is not.
  EXPECT_TRUE(gate.device_revoked(kNow, "dev"));
  EXPECT_FALSE(gate.device_revoked(kNow + 1, "dev"));
  // 86'400'000 ms is 24 hours, the age at which the next admit clears both revocations. That admit
  // is itself refused, so the clearing does not depend on a success.
  const std::int64_t later = kNow + 86'400'000;
  (void)gate.admit(Auth{AuthCert{}}, peer("10.0.0.1:1"), later);
  EXPECT_FALSE(gate.revoked_at("p:alice").has_value());
  EXPECT_EQ(gate.revocation_count(), 0u);
}

TEST_F(GatePass, TheEleventhNotAdmittedWithinAMinuteIsTooManyFailuresAndOtherRefusalsDoNotCount) {
  const auto from = peer("192.168.1.20:6000");
  // Ten refusals of another kind come first. If they counted, the loop after this one would meet
  // too_many_failures at its first attempt.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(admit_pass(signer.pass(testing::friend_claims("e" + std::to_string(i), "a", "comp-2", kNow)), from)
                  .error()
                  .code,
              "wrong_computer");
  }
  // All ten lie within 10 ms, and each still gets the ordinary answer; the block begins with the
  // attempt after the tenth.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(admit(Auth{AuthCert{}}, from, kNow + i).error().code, "not_admitted");
  // The pass is good, so this refusal comes from the address alone. The text names the address
  // without its port.
  EXPECT_EQ(admit_pass(friend_pass("late"), from, kNow + 20).error(),
            GateRefusal::make("too_many_failures").with_text("address", "192.168.1.20"));
  // A new source port does not start a new count; another machine does.
  EXPECT_EQ(admit_pass(friend_pass("late"), peer("192.168.1.20:6001"), kNow + 21).error().code, "too_many_failures");
  // An IPv6 address in brackets, whose own colons must not be taken for the start of the port.
  EXPECT_EQ(admit(Auth{AuthCert{}}, peer("[fd00::5]:6001"), kNow + 22).error().code, "not_admitted");
  // The neighbouring address is not affected by the block on 192.168.1.20.
  EXPECT_TRUE(admit_pass(friend_pass("other"), peer("192.168.1.21:6000"), kNow + 23).has_value());
}

TEST_F(GatePass, VisitsCheckTheirSecretTheirLinkAndTheirCertificate) {
  const auto made = gate.make_link(kNow);
  ASSERT_TRUE(made);
  auto l = admit(Auth{AuthLink{link_token(made->text)}});
  ASSERT_TRUE(l.has_value());
  std::string wrong = l->visit_secret;
  // Chooses a letter that differs from the first one, so the secret is certain to be wrong.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(admit(Auth{AuthVisit{l->visit_id, wrong}}).error(), GateRefusal::make("not_admitted"));
  // A wrong secret leaves the visit in place, so someone who knows only the id cannot end it.
  EXPECT_EQ(gate.visit_count(), 1u);
  // The status ask names the visit by id alone, with no secret.
  EXPECT_EQ(gate.visit_status("visit:" + l->visit_id, kNow), std::nullopt);
  // A replaced link: its visits are refused and forgotten, and the status ask
  // says so before the visit is tried.
  ASSERT_TRUE(gate.make_link(kNow + 1));
  // The status already tells of the refusal, though the visit is still stored.
  EXPECT_EQ(gate.visit_status("visit:" + l->visit_id, kNow), "not_admitted");
  // Asking removes nothing; the real attempt on the next line is what forgets the visit.
  EXPECT_EQ(gate.visit_count(), 1u);
  EXPECT_EQ(admit(Auth{AuthVisit{l->visit_id, l->visit_secret}}).error(), GateRefusal::make("not_admitted"));
  EXPECT_EQ(gate.visit_count(), 0u);
  // The old link itself no longer admits.
  EXPECT_EQ(admit(Auth{AuthLink{link_token(made->text)}}).error(), GateRefusal::make("not_admitted"));

  // A pinned pass's visit from another certificate.
  const auto pinned = admit_pass(signer.pass([] {
    Json c = testing::friend_claims("pin", "carol", kComputer, kNow);
    c["cert_sha256"] = kClientCert;
    return c;
  }()));
  ASSERT_TRUE(pinned.has_value()) << pinned.error().code;
  PeerFacts other = peer();
  // A 64-character value like kClientCert but made of another letter, so only the comparison can
  // fail.
  other.identity = std::string(64, 'e');
  EXPECT_EQ(admit(Auth{AuthVisit{pinned->visit_id, pinned->visit_secret}}, other).error(),
            GateRefusal::make("wrong_certificate"));
  // The refusal for the wrong certificate did not end the visit: its rightful holder still comes
  // back.
  EXPECT_TRUE(admit(Auth{AuthVisit{pinned->visit_id, pinned->visit_secret}}).has_value());
}

TEST_F(GatePass, LinkRefusals) {
  const auto made = gate.make_link(kNow);
  ASSERT_TRUE(made);
  const std::string token = link_token(made->text);
  std::string other_pin = token;
  // A token is 11 characters of id, a dot at index 11, the pin at 12 to 27, a dot at 28 and the
  // secret from 29. Replacing 16 characters at 12 swaps the pin and nothing else.
  other_pin.replace(12, 16, "fedcba9876543210");
  EXPECT_EQ(admit(Auth{AuthLink{other_pin}}).error(),
            GateRefusal::make("wrong_computer").with_text("computer", "fedcba9876543210"));
  std::string wrong_secret = token;
  wrong_secret.back() = wrong_secret.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(admit(Auth{AuthLink{wrong_secret}}).error(), GateRefusal::make("not_admitted"));
  // One hour after it was made the link is over; the border itself counts as expired.
  EXPECT_EQ(admit(Auth{AuthLink{token}}, peer(), kNow + 3'600'000).error(), GateRefusal::make("expired"));
  (void)gate.set_reach(ReachMode::Nowhere);
  // The default peer is on the local network, which Nowhere does not admit.
  EXPECT_EQ(admit(Auth{AuthLink{token}}).error(), GateRefusal::make("out_of_reach"));
  // Nowhere still leaves this computer, so the same link admits from there.
  EXPECT_TRUE(admit(Auth{AuthLink{token}}, peer("127.0.0.1:9", AddressClass::this_computer)).has_value());
  (void)gate.set_reach(ReachMode::ThisNetwork);
  PeerFacts relayed = peer();
  // The address class stays local_network, so the relay alone causes the refusal.
  relayed.relayed = true;
  EXPECT_EQ(admit(Auth{AuthLink{token}}, relayed).error(), GateRefusal::make("out_of_reach"));
  (void)gate.set_scope(Scope::OnlyMe, kNow);
  // Leaving Everyone also removed the link, yet the answer is not_hosting and not not_admitted:
  // the scope is what the guest is told about.
  EXPECT_EQ(admit(Auth{AuthLink{token}}).error(), GateRefusal::make("not_hosting"));
}

// A link guest let in on this network cannot use its visit token to come back
// from elsewhere; from this network the same token still admits it.
TEST_F(GatePass, ALinkGuestsVisitTokenKeepsToTheReach) {
  (void)gate.set_reach(ReachMode::ThisNetwork);
  const auto made = gate.make_link(kNow);
  ASSERT_TRUE(made);
  auto l = admit(Auth{AuthLink{link_token(made->text)}});
  ASSERT_TRUE(l.has_value()) << l.error().code;
  // One token for all the attempts below, so only the place they come from differs.
  const Auth visit{AuthVisit{l->visit_id, l->visit_secret}};
  PeerFacts relayed = peer("198.51.100.7:4000", AddressClass::elsewhere);
  relayed.relayed = true;
  EXPECT_EQ(admit(visit, relayed).error(), GateRefusal::make("out_of_reach"));
  // Not relayed this time, so the address class is enough for the refusal.
  EXPECT_EQ(admit(visit, peer("198.51.100.7:4001", AddressClass::elsewhere)).error(),
            GateRefusal::make("out_of_reach"));
  // A refusal for the place keeps the visit, which is why the next attempt from this network can
  // succeed.
  EXPECT_EQ(gate.visit_count(), 1u);
  auto back = admit(visit);
  ASSERT_TRUE(back.has_value()) << back.error().code;
  EXPECT_TRUE(back->returning);
}

TEST_F(GatePass, TheVisitLimitIs256WithHeldOutRecordsCounted) {
  // Puts records in with hold_visit, which skips admit and its checks, so the limit can be reached
  // without hundreds of signed passes.
  const auto fill = [&](Gate& g, int visits) {
    for (int i = 0; i < visits; ++i) {
      VisitRecord r;
      r.admission.kind = PassKind{"x", "k1", kNow};
      // A person of its own for each visit, so that remove_person takes out exactly one.
      r.person_key = "f:p" + std::to_string(i);
      g.hold_visit("v" + std::to_string(i), r);
    }
  };
  {
    Gate g(config(signer.key()));
    fill(g, 255);
    // 255 stored visits and this one make 256, the last that fits.
    EXPECT_TRUE(g.admit(Auth{AuthPass{friend_pass("a")}}, peer(), kNow).has_value());
    EXPECT_EQ(g.admit(Auth{AuthPass{friend_pass("b")}}, peer(), kNow).error(), GateRefusal::make("full"));
    // A pass refused for lack of room is not used up, so its holder can try it again.
    EXPECT_FALSE(g.used_pass_ids().contains("b"));
  }
  {
    Gate g(config(signer.key()));
    fill(g, 256);
    // remove_person takes the bare id: "p0" matches the stored "f:p0" because the prefix is
    // stripped before comparing.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(g.remove_person("p" + std::to_string(i), kNow).size(), 1u);
    ASSERT_EQ(g.visit_count(), 250u);
    // 250 live and 6 held out are 256 together. Counting only the live ones would admit the next
    // pass and leave no room for those who may be invited back.
    ASSERT_EQ(g.held_out().size(), 6u);
    EXPECT_EQ(g.admit(Auth{AuthPass{friend_pass("c")}}, peer(), kNow).error(), GateRefusal::make("full"));
  }
}

TEST_F(GatePass, ARemovedPersonsHeldOutVisitAndItsStatus) {
  gate.set_level("alice", Level::MouseAndKeys);
  auto f = admit_pass(friend_pass("h1"));
  ASSERT_TRUE(f.has_value());
  // The visit moves to the held-out records with its id and secret, so the token the friend holds
  // still identifies it.
  ASSERT_EQ(gate.remove_person("alice", kNow).size(), 1u);
  const Auth status{AuthVisitStatus{f->visit_id, f->visit_secret}};
  const Auth visit{AuthVisit{f->visit_id, f->visit_secret}};
  // Kept out for two minutes; the status says when and whether it could.
  EXPECT_EQ(admit(visit).error(), GateRefusal::make("held_out"));
  // The status answers with a refusal even for the right secret, since it never admits. rejoin_at
  // is the end of the two-minute kick, and can_join is false until then unless the friend is
  // invited.
  EXPECT_EQ(admit(status).error(), GateRefusal::make("removed_status")
                                       .with_int("rejoin_at", kNow + 120'000)
                                       .with_bool("scope_allows", true)
                                       .with_bool("invited", false)
                                       .with_bool("can_join", false));
  // A wrong secret learns nothing.
  EXPECT_EQ(admit(Auth{AuthVisitStatus{f->visit_id, "x"}}).error(), GateRefusal::make("not_admitted"));
  // The owner lowered the friend's level meanwhile: coming back takes the smaller.
  gate.set_level("alice", Level::Controller);
  // The invitation comes 1 ms after the removal, so it is the flag and not the passing of time
  // that ends the kick.
  ASSERT_TRUE(gate.invite_back("alice", kNow + 1));
  // The same status ask, repeated at kNow, now says yes although the two minutes are not over.
  EXPECT_TRUE(admit(status).error().params.at("can_join") == RefusalValue{true});
  auto back = admit(visit, peer(), kNow + 2);
  ASSERT_TRUE(back.has_value()) << back.error().code;
  // Coming back after a removal is a new arrival and not a reconnect, even though the visit token
  // is the same.
  EXPECT_FALSE(back->returning);
  // The removal level was MouseAndKeys and the level now is Controller, so the smaller is
  // Controller.
  EXPECT_EQ(back->admission.level, Level::Controller);
  // The record went back to the live visits and is not kept in both places.
  EXPECT_TRUE(gate.held_out().empty());
  EXPECT_EQ(gate.visit_count(), 1u);
}

TEST_F(GatePass, AReturningFriendIsCappedAtTheRemovalLevel) {
  gate.set_level("alice", Level::MouseAndKeys);
  ASSERT_TRUE(admit_pass(friend_pass("c1")).has_value());
  // Lowers only the live visit; the level set for alice stays MouseAndKeys. The removal record
  // therefore holds WatchOnly.
  gate.set_person_level("alice", Level::WatchOnly);
  ASSERT_EQ(gate.remove_person("alice", kNow).size(), 1u);
  ASSERT_TRUE(gate.invite_back("alice", kNow));
  // A fresh pass of the same person meets the same rejoin entry (as a squad watcher too).
  auto f = admit_pass(friend_pass("c2", "alice", kNow + 1), peer(), kNow + 1);
  ASSERT_TRUE(f.has_value()) << f.error().code;
  // Going by alice's own level this would be MouseAndKeys; WatchOnly can come only from the
  // removal record.
  EXPECT_EQ(f->admission.level, Level::WatchOnly);
}

TEST_F(GatePass, VisitStatusAnswersWithoutChangingAnything) {
  const std::string pass = friend_pass("s1");
  // No answer means nothing stands in the way of the pass.
  EXPECT_EQ(gate.visit_status(pass, kNow), std::nullopt);
  EXPECT_EQ(gate.visit_status(pass, kNow), std::nullopt);  // asking does not use it up
  auto f = admit_pass(pass);
  ASSERT_TRUE(f.has_value());
  // The pass was used by the admission in between, so the same question now gets another answer.
  EXPECT_EQ(gate.visit_status(pass, kNow), "not_admitted");
  EXPECT_EQ(gate.visit_status("visit:" + f->visit_id, kNow), std::nullopt);
  (void)gate.set_scope(Scope::Off, kNow);
  // The visit was cut by the scope change, so it is unknown now.
  EXPECT_EQ(gate.visit_status("visit:" + f->visit_id, kNow), "not_admitted");
  (void)gate.set_scope(Scope::Everyone, kNow);

  const auto made = gate.make_link(kNow);
  ASSERT_TRUE(made);
  const std::string token = link_token(made->text);
  // The first 28 characters are the id, the dot and the pin. The ask works on this reference, so
  // the secret need not be sent.
  const std::string reference = token.substr(0, 28);
  EXPECT_EQ(gate.visit_status(reference, kNow), std::nullopt);
  // The id is real and only the pin is foreign, so the answer comes from the pin.
  EXPECT_EQ(gate.visit_status(token.substr(0, 12) + "fedcba9876543210", kNow), "wrong_computer");
  EXPECT_EQ(gate.visit_status("nodots", kNow), "not_admitted");
  // The id itself is known or was; it is the prefix that this ask does not take.
  EXPECT_EQ(gate.visit_status("visit-status:" + f->visit_id, kNow), "not_admitted");
  EXPECT_EQ(gate.visit_status(signer.pass(testing::friend_claims("s2", "a", "comp-9", kNow)), kNow),
            "wrong_computer");
  (void)gate.set_reach(ReachMode::ThisNetwork);
  EXPECT_EQ(gate.visit_status(reference, kNow), "out_of_reach");
  // The only visit was cut by the scope change, and the asks since then have added none.
  EXPECT_EQ(gate.visit_count(), 0u);
  // Only "s1" was used. The ask about "s2" was answered without recording its id.
  EXPECT_EQ(gate.used_pass_ids().size(), 1u);
}

TEST_F(GatePass, AnAdmittedPassVisitStaysKnownWhateverTheScope) {
  auto own = admit_pass(signer.pass(testing::own_device_claims("o1", "dev", kComputer, kNow)));
  ASSERT_TRUE(own.has_value());
  (void)gate.set_scope(Scope::OnlyMe, kNow);
  // A ready device of the owner's passes OnlyMe, so the scope change left its visit and the status
  // finds no reason to refuse.
  EXPECT_EQ(gate.visit_status("visit:" + own->visit_id, kNow), std::nullopt);
}

TEST_F(GatePass, TheOtherKindsAreRefusedByNameAndCounted) {
  // Five kinds, presented twice below, make the ten failures that the last line needs.
  const Auth kinds[] = {Auth{AuthCert{}}, Auth{AuthTicket{"t"}}, Auth{AuthGuest{"g", "s"}}, Auth{AuthInvite{"i"}},
                        Auth{AuthAccount{}}};
  const auto from = peer("192.168.1.30:1");
  for (const auto& auth : kinds) EXPECT_EQ(admit(auth, from).error(), GateRefusal::make("not_admitted"));
  // The second round brings the count to ten and still gets the ordinary answer; the eleventh
  // attempt is the first to be blocked.
  for (const auto& auth : kinds) EXPECT_EQ(admit(auth, from).error(), GateRefusal::make("not_admitted"));
  EXPECT_EQ(admit(Auth{AuthCert{}}, from).error().code, "too_many_failures");
}


// No refusal carries a pass, a link or visit secret, or a part of one: the
// door turns params into messages and problem reports.
TEST_F(GatePass, NoRefusalCarriesASecret) {
  const auto made = gate.make_link(kNow);
  ASSERT_TRUE(made);
  const std::string token = link_token(made->text);
  // The secret starts at 29, after the id, the pin and their two dots.
  const std::string link_secret = token.substr(29);
  auto visit = admit(Auth{AuthLink{token}});
  ASSERT_TRUE(visit.has_value());
  const std::string pinned = signer.pass([] {
    Json c = testing::friend_claims("pinned", "dan", kComputer, kNow);
    // The default peer presents another certificate, so this pass is pinned to someone else.
    c["cert_sha256"] = std::string(64, 'f');
    return c;
  }());
  const std::string foreign = signer.pass(testing::friend_claims("far", "erin", "comp-2", kNow));
  std::string other_pin = token;
  other_pin.replace(12, 16, "fedcba9876543210");
  // Each ask is paired with the texts that must not show up in its refusal. For a pass these are
  // the whole pass and its signature part, so a refusal that repeats only the signature is caught
  // as well.
  const std::vector<std::pair<Auth, std::vector<std::string>>> asks = {
      {Auth{AuthPass{pinned}}, {pinned, pinned.substr(pinned.rfind('.') + 1)}},
      {Auth{AuthPass{foreign}}, {foreign, foreign.substr(foreign.rfind('.') + 1)}},
      {Auth{AuthLink{other_pin}}, {link_secret}},
      {Auth{AuthLink{token}}, {link_secret}},  // expired below
      {Auth{AuthVisit{visit->visit_id, visit->visit_secret + "x"}}, {visit->visit_secret}},
      {Auth{AuthVisitStatus{visit->visit_id, visit->visit_secret}}, {visit->visit_secret}},
  };
  for (const auto& [auth, secrets] : asks) {
    // One hour later, so even the asks with a correct token or secret are refused. Six asks stay
    // below the ten failures that would hide the other refusals behind too_many_failures.
    const auto out = gate.admit(auth, peer(), kNow + 3'600'000);
    ASSERT_FALSE(out.has_value());
    for (const auto& [name, value] : out.error().params) {
      const auto* text = std::get_if<std::string>(&value);
      // Numbers and flags are passed over, because the secrets looked for are text.
      if (text == nullptr) continue;
      for (const auto& secret : secrets) {
        // Looks for the secret anywhere inside the value, so one embedded in a longer text is
        // found too.
        EXPECT_EQ(text->find(secret), std::string::npos) << out.error().code << " " << name;
      }
    }
  }
}

}  // namespace
}  // namespace brindlet_admission
