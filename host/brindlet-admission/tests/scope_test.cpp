// The gate's hosting scope and link reach, and what it keeps of removed people.
#include "brindlet_admission/gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlet_admission {
namespace {

using Keys = std::vector<std::string>;

// The owner's own admission, which the tests expect to survive even scope Off. check_hosting is
// handed only the admission, so its answer rests on the kind and device standing, not on
// person_key.
VisitRecord shell() {
  VisitRecord r;
  r.admission.kind = ShellKind{"i"};
  r.admission.device.kind = DeviceStanding::Kind::owner;
  r.person_key = "owner";
  return r;
}

// The prefix lets one id appear under two person keys: "f:abc" and "q:abc" differ as keys, yet the
// gate must treat them as one person.
VisitRecord friend_of(std::string id, Level level = Level::Controller, std::string prefix = "f:") {
  VisitRecord r;
  r.admission.kind = PassKind{"pass", "k", 1000};
  r.admission.level = level;
  r.admission.person = AdmissionPerson{id, "name", std::nullopt};
  r.person_key = prefix + id;
  return r;
}

// Starts from friend_of and replaces the person key, so the record still names the person "me" but
// is keyed by its device.
VisitRecord device(std::string id, DeviceStanding::Kind kind, std::int64_t until = 0) {
  VisitRecord r = friend_of("me");
  r.admission.device = DeviceStanding{kind, id, "laptop", until};
  r.person_key = "d:" + id;
  return r;
}

// These visitors share the key "l:x" and the link id "link" and differ only in route, so a test
// that needs one apart from the rest must change its key or link id.
VisitRecord link_visitor(AddressClass where) {
  VisitRecord r;
  r.admission.kind = LinkKind{"link"};
  r.person_key = "l:x";
  r.route = static_cast<std::uint8_t>(where);
  return r;
}

// Puts records straight into the gate through hold_visit, with no proof involved. It starts at
// Everyone and Anywhere, under which nothing is cut, so a later set_scope or set_reach is what
// takes visits out.
Gate gate_with(std::vector<std::pair<std::string, VisitRecord>> visits) {
  GateConfig config;
  config.scope = Scope::Everyone;
  config.reach = ReachMode::Anywhere;
  Gate gate(config);
  for (auto& [id, record] : visits) gate.hold_visit(id, record);
  return gate;
}

Keys held(const Gate& gate) {
  Keys keys;
  for (const auto& entry : gate.visits()) keys.push_back(entry.first);
  return keys;
}

TEST(GateScope, EachScopeTakesOutWhatItNoLongerLetsIn) {
  const struct {
    Scope scope;
    Keys cut;
  } cases[] = {
      {Scope::Everyone, {}},
      {Scope::OnlyMe, {"b-friend", "d-waiting", "e-link"}},
      {Scope::Off, {"b-friend", "c-ready", "d-waiting", "e-link"}},
  };
  for (const auto& c : cases) {
    Gate gate = gate_with({{"a-shell", shell()},
                           {"b-friend", friend_of("abc")},
                           {"c-ready", device("dev1", DeviceStanding::Kind::ready)},
                           {"d-waiting", device("dev2", DeviceStanding::Kind::waiting, 777)},
                           {"e-link", link_visitor(AddressClass::this_computer)}});
    gate.set_link(ViewLink{"link", {}, 1'700'000'000'000, 3, ReachMode::Anywhere});
    // With now at 0 the waiting device's until of 777 is still ahead, so OnlyMe cuts it while the
    // ready device stays. Off cuts the ready one too and leaves just the shell.
    EXPECT_EQ(gate.set_scope(c.scope, 0), c.cut) << word(c.scope);
    EXPECT_EQ(gate.scope(), c.scope);
    EXPECT_EQ(gate.link().has_value(), c.scope == Scope::Everyone) << word(c.scope);
    for (const auto& key : c.cut) EXPECT_FALSE(gate.visits().contains(key)) << key;
    // Held and cut visits must add up to the five put in, 2 + 3 under OnlyMe and 1 + 4 under Off,
    // so none can vanish unreported.
    EXPECT_EQ(held(gate).size() + c.cut.size(), 5u);
  }
}

TEST(GateScope, TheViewLinkCountsOnlyItsOwnHeldVisitors) {
  VisitRecord earlier = link_visitor(AddressClass::local_network);
  // Same kind and person key but another link id, so the count has to compare ids and not just
  // look for LinkKind.
  earlier.admission.kind = LinkKind{"old"};
  const struct {
    const char* what;
    bool with_link;
    std::size_t count;
  } cases[] = {{"no link", false, 0}, {"link", true, 2}};
  for (const auto& c : cases) {
    Gate gate = gate_with({{"a-shell", shell()},
                           {"b-friend", friend_of("abc")},
                           {"c-link", link_visitor(AddressClass::this_computer)},
                           {"d-link", link_visitor(AddressClass::elsewhere)},
                           {"e-old", earlier}});
    // A removed link visitor no longer counts against the link.
    VisitRecord gone = link_visitor(AddressClass::local_network);
    // Needs a key of its own: under "l:x" the removal would also take c-link, d-link and e-old and
    // return 4 visits instead of 1.
    gone.person_key = "l:gone";
    gate.hold_visit("f-removed", gone);
    ASSERT_EQ(gate.remove_person("l:gone", 0).size(), 1u);
    if (c.with_link) gate.set_link(ViewLink{"link", {}, 1'700'000'000'000, 3, ReachMode::Anywhere});
    EXPECT_EQ(gate.link_admission_count(), c.count) << c.what;
    EXPECT_EQ(gate.link().has_value(), c.with_link) << c.what;
  }
  Gate gate = gate_with({});
  // Without a link the limit is the configured one; once a link is set, its own limit of 3 takes
  // over.
  EXPECT_EQ(gate.link_max(), GateConfig{}.link_max);
  gate.set_link(ViewLink{"link", {}, 1'700'000'000'000, 3, ReachMode::Anywhere});
  EXPECT_EQ(gate.link()->id, "link");
  EXPECT_EQ(gate.link_max(), 3);
}

TEST(GateScope, OnlyMeRefusesAnotherPersonNotHostingAndANewDeviceWithItsUntil) {
  EXPECT_EQ(Gate::check_hosting(Scope::OnlyMe, friend_of("abc").admission), GateRefusal::make("not_hosting"));
  EXPECT_EQ(Gate::check_hosting(Scope::OnlyMe, device("d", DeviceStanding::Kind::waiting, 1'700'000'000'123).admission),
            GateRefusal::make("device_too_new").with_int("until", 1'700'000'000'123));
  EXPECT_EQ(Gate::check_hosting(Scope::OnlyMe, device("d", DeviceStanding::Kind::ready).admission), std::nullopt);
  // A waiting period that ends exactly now is over.
  Gate gate = gate_with({{"w1", device("d1", DeviceStanding::Kind::waiting, 500)},
                         {"w2", device("d2", DeviceStanding::Kind::waiting, 501)}});
  // At time 500 w1's until equals now and it stays, while w2's 501 is one step ahead and it is
  // cut.
  EXPECT_EQ(gate.set_scope(Scope::OnlyMe, 500), Keys{"w2"});
  EXPECT_EQ(Gate::check_hosting(Scope::Off, shell().admission), std::nullopt);
  EXPECT_EQ(Gate::check_hosting(Scope::Off, device("d", DeviceStanding::Kind::ready).admission),
            GateRefusal::make("not_hosting"));
}

TEST(GateScope, ReachTakesOutOnlyLinkVisitorsFromWhereItNoLongerReaches) {
  const struct {
    ReachMode reach;
    Keys cut;
  } cases[] = {
      {ReachMode::Anywhere, {}},
      {ReachMode::ThisNetwork, {"l-public"}},
      {ReachMode::Nowhere, {"l-lan", "l-public"}},
  };
  for (const auto& c : cases) {
    VisitRecord public_friend = friend_of("abc");
    // Gives the friend the same route as l-public, so only the admission kind can explain why one
    // stays and the other goes.
    public_friend.route = static_cast<std::uint8_t>(AddressClass::elsewhere);
    Gate gate = gate_with({{"f-public", public_friend},
                           {"l-here", link_visitor(AddressClass::this_computer)},
                           {"l-lan", link_visitor(AddressClass::local_network)},
                           {"l-public", link_visitor(AddressClass::elsewhere)}});
    EXPECT_EQ(gate.set_reach(c.reach), c.cut) << word(c.reach);
    EXPECT_EQ(gate.reach(), c.reach);
    EXPECT_TRUE(gate.visits().contains("f-public"));
    EXPECT_TRUE(gate.visits().contains("l-here"));
  }
  Gate empty = gate_with({});
  EXPECT_TRUE(empty.set_reach(ReachMode::Nowhere).empty());
  EXPECT_TRUE(empty.set_scope(Scope::Off, 0).empty());
}

TEST(GateRemovals, ARemovalKeepsThePersonOutForTwoMinutesAndOffersInviteBackForTen) {
  constexpr std::int64_t t = 1'000'000;
  Gate gate = gate_with({{"v1", friend_of("abc", Level::MouseAndKeys)},
                         {"v2", friend_of("abc", Level::Controller, "q:")},
                         {"v3", friend_of("xyz")}});
  // The call names the "f:" key but also ends the "q:" visit, because the gate matches the person
  // behind the key.
  EXPECT_EQ(gate.remove_person("f:abc", t), (Keys{"v1", "v2"}));
  ASSERT_TRUE(gate.rejoin().contains("abc"));
  // With t at 1,000,000 the person is kept out until 1,120,000 and can be invited back until
  // 1,600,000. The record is filed under the bare id and holds v2's Controller, not v1's
  // MouseAndKeys.
  EXPECT_EQ(gate.rejoin().at("abc"), (RemovalRecord{t + 120'000, t + 600'000, Level::Controller, false}));
  EXPECT_EQ(held(gate), Keys{"v3"});
  EXPECT_EQ(gate.held_out().size(), 2u);

  // The friend and the squad watcher are one person.
  EXPECT_TRUE(gate.held_back("f:abc", t + 119'999));
  EXPECT_TRUE(gate.held_back("q:abc", t + 1));
  // The end is exclusive: 119'999 after the removal the person is still held back, at 120'000 no
  // longer.
  EXPECT_FALSE(gate.held_back("f:abc", t + 120'000));
  EXPECT_FALSE(gate.held_back("f:xyz", t + 1));

  // Invite back: at 9 minutes it holds, at 11 it does not.
  Gate late = gate_with({{"v1", friend_of("abc")}});
  ASSERT_EQ(late.remove_person("f:abc", t).size(), 1u);
  // 11 minutes is 660,000, past the window of 600,000. The record still exists at that point, but
  // a failed invitation must not mark it.
  EXPECT_FALSE(late.invite_back("q:abc", t + 11 * 60'000));
  EXPECT_FALSE(late.rejoin().at("abc").invited_back);
  // 9 minutes is 540,000, inside the window, and the "q:" key finds the record written when
  // "f:abc" was removed.
  EXPECT_TRUE(gate.invite_back("q:abc", t + 9 * 60'000));
  EXPECT_TRUE(gate.rejoin().at("abc").invited_back);
  // Asked at t + 1, well within the two minutes, so only the invitation can have lifted the hold.
  EXPECT_FALSE(gate.held_back("f:abc", t + 1));
  EXPECT_FALSE(gate.invite_back("nobody", t));
}

TEST(GateRemovals, NoAdmissionOfThePersonWritesNoRecord) {
  Gate gate = gate_with({{"v3", friend_of("xyz")}});
  EXPECT_TRUE(gate.remove_person("f:abc", 5).empty());
  EXPECT_TRUE(gate.rejoin().empty());
  // An id of one character keys as itself.
  Gate one = gate_with({{"v", friend_of("a", Level::WatchOnly, "")}});
  EXPECT_EQ(one.remove_person("a", 5), Keys{"v"});
  EXPECT_TRUE(one.rejoin().contains("a"));
}

TEST(GateRemovals, HostingOffForgetsRemovedVisitsButKeepsAPersonJustRemovedOut) {
  constexpr std::int64_t t = 1'000'000;
  Gate gate = gate_with({{"v1", friend_of("abc")}, {"v2", friend_of("old")}, {"v3", friend_of("inv")}});
  // Removed at 800,000: the hold ended at 920,000, but the invite-back runs until 1,400,000. Off
  // forgets this record all the same, so an open invite-back alone does not preserve one.
  ASSERT_EQ(gate.remove_person("f:old", t - 200'000).size(), 1u);
  ASSERT_EQ(gate.remove_person("f:inv", t).size(), 1u);
  ASSERT_TRUE(gate.invite_back("f:inv", t));
  ASSERT_EQ(gate.remove_person("f:abc", t).size(), 1u);

  // No visits are held any more, so nothing is reported as cut, yet the call still clears
  // held_out() and prunes the rejoin records.
  EXPECT_TRUE(gate.set_scope(Scope::Off, t + 1000).empty());
  EXPECT_TRUE(gate.held_out().empty());
  // Off and on again: the person removed a second ago is still kept out.
  gate.set_scope(Scope::Everyone, t + 2000);
  EXPECT_TRUE(gate.held_back("f:abc", t + 3000));
  EXPECT_EQ(gate.rejoin().size(), 1u);
  // Only what no longer keeps anyone out was forgotten; the owner may still
  // invite the person back.
  EXPECT_TRUE(gate.invite_back("f:abc", t + 4000));
  EXPECT_FALSE(gate.held_back("f:abc", t + 5000));
}

TEST(GateRemovals, ARightsChangeSetsTheLevelOfEveryAdmissionOfThePerson) {
  Gate gate = gate_with({{"v1", friend_of("abc")}, {"v2", friend_of("abc", Level::WatchOnly, "q:")}, {"v3", friend_of("x")}});
  gate.set_person_level("f:abc", Level::MouseAndKeys);
  EXPECT_EQ(gate.visits().at("v1").admission.level, Level::MouseAndKeys);
  EXPECT_EQ(gate.visits().at("v2").admission.level, Level::MouseAndKeys);
  EXPECT_EQ(gate.visits().at("v3").admission.level, Level::Controller);
}

}  // namespace
}  // namespace brindlet_admission

namespace brindlet_admission {
namespace {

TEST(GateRemovals, RemovedAdmissionsPastTheirInviteBackAreForgotten) {
  Gate gate = gate_with({{"v1", friend_of("one")}, {"v2", friend_of("two")}, {"v3", friend_of("three")}});
  ASSERT_EQ(gate.remove_person("f:one", 0).size(), 1u);
  ASSERT_EQ(gate.remove_person("f:two", 600'000).size(), 1u);
  // The removal at 600'000 sweeps out v1 by itself; no separate cleanup call is made.
  EXPECT_EQ(gate.held_out().size(), 1u);  // one's invite-back ended at 600000
  EXPECT_TRUE(gate.held_out().contains("v2"));
  ASSERT_EQ(gate.remove_person("f:three", 600'001).size(), 1u);
  EXPECT_EQ(gate.held_out().size(), 2u);
}

TEST(GateRemovals, TheRecordsStayBoundedAndTheOneWhoseInviteBackEndsFirstGives) {
  Gate gate = gate_with({});
  // The <= makes kMaxRejoin + 1 removals, one more than fits. p0 is removed at 1,000,000 and the
  // others at 1, 2, 3 and so on, so p1's window, ending at 600,001, closes first.
  for (std::size_t i = 0; i <= kMaxRejoin; ++i) {
    const std::string id = "p" + std::to_string(i);
    gate.hold_visit("v" + std::to_string(i), friend_of(id));
    // The first person removed last of all, so their invite-back ends last.
    ASSERT_EQ(gate.remove_person("f:" + id, i == 0 ? 1'000'000 : static_cast<std::int64_t>(i)).size(), 1u);
  }
  EXPECT_EQ(gate.rejoin().size(), kMaxRejoin);
  EXPECT_TRUE(gate.rejoin().contains("p0"));
  EXPECT_FALSE(gate.rejoin().contains("p1"));
  EXPECT_TRUE(gate.rejoin().contains("p2"));
  // The admission held out for the one who gave way can never come back: it
  // goes at the next removal, before that removal's own record pushes out p2.
  EXPECT_TRUE(gate.held_out().contains("v1"));
  gate.hold_visit("w", friend_of("late"));
  // The new record ends at 600,003, so p2's 600,002 is the earliest and p2 gives way. v2 stays
  // held out for now, because the sweep ran while p2 still had its record.
  ASSERT_EQ(gate.remove_person("f:late", 3).size(), 1u);
  EXPECT_FALSE(gate.held_out().contains("v1"));
  EXPECT_TRUE(gate.held_out().contains("v2"));
  EXPECT_FALSE(gate.rejoin().contains("p2"));
}

}  // namespace
}  // namespace brindlet_admission
