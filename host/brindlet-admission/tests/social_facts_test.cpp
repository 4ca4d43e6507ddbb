// Facts of the social domain written into the gate: pass keys, levels,
// revocations and the account, and the admissions they end.
#include "brindlet_admission/social_facts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlet_admission {
namespace {

using Keys = std::vector<std::string>;

VisitRecord person(std::string id, std::optional<std::int64_t> issued_at, std::optional<std::string> account = {}) {
  VisitRecord r;
  if (issued_at) {
    r.admission.kind = PassKind{"pass", "k", *issued_at};
  } else {
    r.admission.kind = LinkKind{"l"};  // a kind that carries no issue stamp
  }
  r.admission.person = AdmissionPerson{id, "n", std::nullopt};
  r.admission.account = std::move(account);
  r.person_key = "f:" + id;
  return r;
}

VisitRecord own_device(std::string device, std::string for_person, std::int64_t issued_at) {
  VisitRecord r = person(std::move(for_person), issued_at);
  r.admission.device = DeviceStanding{DeviceStanding::Kind::ready, device, "phone", 0};
  r.person_key = "d:" + device;
  return r;
}

SocialPassKey key(std::string id, std::uint8_t fill) {
  SocialPassKey k{std::move(id), {}};
  k.key.fill(fill);
  return k;
}

struct GateFixture : ::testing::Test {
  SharedGate shared{GateConfig{}};
  AppliedSocial applied;
  Gate& gate = shared.gate;

  Keys apply(const SocialSnapshot& facts) { return apply_social_facts(shared, facts, applied); }
};

TEST_F(GateFixture, ADuplicatePassKeyIdKeepsTheLastKeyAtTheLastPlace) {
  SocialSnapshot facts;
  facts.pass_keys = {key("a", 1), key("b", 2), key("a", 3)};
  apply(facts);
  ASSERT_EQ(gate.pass_keys().size(), 2u);
  EXPECT_EQ(gate.pass_keys()[0].name, "b");
  EXPECT_EQ(gate.pass_keys()[1].name, "a");
  EXPECT_EQ(gate.pass_keys()[1].key[0], 3);
  EXPECT_EQ(applied.pass_keys, facts.pass_keys);

  // The same list again leaves the gate's keys alone.
  gate.set_pass_keys({});
  apply(facts);
  EXPECT_TRUE(gate.pass_keys().empty());
}

TEST_F(GateFixture, LevelsAreReplacedWholeSoAFriendLeftOutFallsBackToWatchOnly) {
  SocialSnapshot facts;
  facts.levels = {{"x", Level::Controller}, {"y", Level::WatchOnly}};
  apply(facts);
  EXPECT_EQ(gate.level_of("x"), Level::Controller);
  facts.levels = {{"y", Level::MouseAndKeys}};
  apply(facts);
  EXPECT_EQ(gate.levels(), (std::map<std::string, Level, std::less<>>{{"y", Level::MouseAndKeys}}));
  EXPECT_EQ(gate.level_of("y"), Level::MouseAndKeys);
  EXPECT_EQ(gate.level_of("x"), Level::WatchOnly) << "a friend removed is no longer a controller";
  EXPECT_EQ(gate.level_of("nobody"), Level::WatchOnly);
}

// Keys enter the gate only as 32 decoded bytes: a row whose key decodes to
// another length, holds padding or is no base64url is skipped, and the rows
// around it keep their order.
TEST(PassKeyRows, OnlyKeysOfExactly32BytesAreKeptInRowOrder) {
  const std::string k32(43, 'A');           // 43 characters: 32 bytes
  const std::string k31(42, 'A');           // 31 bytes
  const std::string k33(44, 'A');           // 33 bytes
  const std::vector<brindlet_model::PassKey> rows{
      {"a", k32}, {"short", k31}, {"long", k33}, {"padded", k32.substr(0, 42) + "="}, {"b", "B" + k32.substr(1)},
      {"bad", std::string(42, 'A') + "*"}, {"c", k32}};
  const auto keys = pass_key_rows(rows);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].id, "a");
  EXPECT_EQ(keys[1].id, "b");
  EXPECT_EQ(keys[1].key[0], 0x04) << "the decoded bytes, not the text";
  EXPECT_EQ(keys[2].id, "c");
}

// A squad watcher stays while this computer is shared in the owner's squad and
// is taken out when the share goes (or names another owner).
TEST_F(GateFixture, ASquadWatcherIsTakenOutWhenTheShareGoes) {
  VisitRecord watcher = person("sq", 1);
  watcher.admission.squad = AdmissionSquad{"sq-1", "Squad", "owner-1"};
  gate.hold_visit("s1", watcher);
  SocialSnapshot facts;
  facts.squad_share = "owner-1";
  EXPECT_TRUE(apply(facts).empty());
  EXPECT_EQ(gate.squad_share(), "owner-1");
  facts.squad_share.reset();
  EXPECT_EQ(apply(facts), Keys{"s1"});
  EXPECT_FALSE(gate.squad_share().has_value());
}

TEST_F(GateFixture, ARevocationEndsThePersonsEarlierAdmissionsAndIsAppliedOnce) {
  gate.hold_visit("v1", person("abc", 100));
  gate.hold_visit("v2", own_device("dev", "abc", 150));
  gate.hold_visit("v3", person("abc", 501));      // issued after the revocation
  gate.hold_visit("v4", person("abc", std::nullopt));  // no issue stamp
  gate.hold_visit("v5", person("xyz", 100));

  SocialSnapshot facts;
  facts.revocations = {{false, "abc", "r1", 500}};
  EXPECT_EQ(apply(facts), (Keys{"v1", "v2", "v4"}));
  EXPECT_EQ(gate.revoked_at("p:abc"), 500u);

  // Seen again with another time: nothing changes.
  gate.hold_visit("v6", person("abc", 100));
  facts.revocations = {{false, "abc", "r1", 900}};
  EXPECT_TRUE(apply(facts).empty());
  EXPECT_EQ(gate.revoked_at("p:abc"), 500u);
  EXPECT_TRUE(gate.visits().contains("v6"));

  // A device revocation ends that device's admission only.
  gate.hold_visit("v7", own_device("dev", "abc", 100));
  facts.revocations = {{true, "dev", "r2", 200}};
  EXPECT_EQ(apply(facts), Keys{"v7"});
  EXPECT_EQ(gate.revoked_at("d:dev"), 200u);
  EXPECT_TRUE(gate.visits().contains("v6"));
}

TEST_F(GateFixture, AtTheCapTheSmallestStampGoesAndNoRevocationIsDroppedForNothing) {
  for (std::uint64_t i = 0; i < kMaxRevocations; ++i) gate.revoke("p:" + std::to_string(i), 1000 + (i % 7 == 3 ? 0 : i + 1));
  ASSERT_EQ(gate.revocation_count(), kMaxRevocations);
  // Stamp 1000 is shared by several keys; the first in key order goes.
  // "p:10" < "p:1003" < ... ; keys with i % 7 == 3 are 3, 10, 17, ...
  SocialSnapshot facts;
  facts.revocations = {{false, "new", "r-new", 1}};
  apply(facts);
  EXPECT_EQ(gate.revocation_count(), kMaxRevocations);
  EXPECT_FALSE(gate.revoked_at("p:10").has_value());
  EXPECT_TRUE(gate.revoked_at("p:3").has_value());
  // The revocation just applied stays, although its stamp is now the smallest.
  EXPECT_EQ(gate.revoked_at("p:new"), 1u);

  // A key already held pushes nothing out, and keeps the larger stamp.
  facts.revocations = {{false, "new", "r-new-2", 50}, {false, "5", "r-5", 2}};
  apply(facts);
  EXPECT_EQ(gate.revocation_count(), kMaxRevocations);
  EXPECT_EQ(gate.revoked_at("p:new"), 50u);
  EXPECT_EQ(gate.revoked_at("p:5"), 1006u);
  EXPECT_TRUE(gate.revoked_at("p:17").has_value());
}

TEST_F(GateFixture, AnAccountChangeEndsWhatWasAdmittedUnderAnotherAccount) {
  gate.hold_visit("a1", person("p1", 1, "acct-1"));
  gate.hold_visit("a2", person("p2", 1, "acct-2"));
  gate.hold_visit("a3", person("p3", 1));  // admitted under no account
  SocialSnapshot facts;
  facts.me = "acct-2";
  EXPECT_EQ(apply(facts), Keys{"a1"});
  EXPECT_EQ(gate.account(), "acct-2");
  EXPECT_TRUE(apply(facts).empty());  // unchanged: skipped

  facts.me.reset();
  EXPECT_EQ(apply(facts), Keys{"a2"});
  EXPECT_TRUE(gate.visits().contains("a3"));
}

}  // namespace
}  // namespace brindlet_admission
