#include "brindlet_app_host/session/acceptor.hpp"

#include "brindlet_app_host/session/person_key.hpp"
#include "brindlet_media_host/input.hpp"
#include "session/acceptor_doubles.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <thread>

namespace brindlet_app_host::session {
namespace {

namespace bp = brindlet_pipeline;
namespace ba = brindlet_admission;
namespace mq = brindlet_msp_quic;
using namespace std::chrono_literals;
using testing::GateDouble;
using testing::Join;
using testing::ReportsDouble;

struct AcceptorFixture : ::testing::Test {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  std::shared_ptr<brindlet_media_host::TrackTable> table =
      std::make_shared<brindlet_media_host::TrackTable>(std::make_shared<bp::TrackGate>());
  std::shared_ptr<GateDouble> gate = std::make_shared<GateDouble>();
  std::shared_ptr<ReportsDouble> reports = std::make_shared<ReportsDouble>();
  std::vector<bp::Role> offered_roles;

  AcceptorParts parts() {
    AcceptorParts p;
    p.table = table;
    p.reports = reports;
    p.offer = [this](bp::Role role, const brindlet_msp::Caps&, const brindlet_msp::Hello&) {
      offered_roles.push_back(role);
      return std::optional<std::vector<brindlet_msp::TrackOffer>>();
    };
    p.clock.now = [this] { return now; };
    p.clock.wall_ms = [] { return std::int64_t{1'700'000'000'000}; };
    p.clock.clock_us = [] { return std::uint64_t{41}; };
    return p;
  }
  std::shared_ptr<Acceptor> make(bool with_gate = true) {
    auto acceptor = Acceptor::make(parts());
    if (with_gate) acceptor->set_gate(gate);
    return acceptor;
  }
  const bp::SessionEntry* entry(std::uint16_t number) {
    return table->with([&](bp::Tracks& t) { return t.session(bp::SessionId{number}); });
  }
  std::size_t admissions(Acceptor& a) {
    std::lock_guard lock(a.admissions()->mutex);
    return a.admissions()->by_key.size();
  }
};

const mq::Admitted& admitted(const mq::JoinOutcome& outcome) {
  const auto* a = std::get_if<mq::Admitted>(&outcome);
  if (!a) throw std::runtime_error("the join was not admitted");
  return *a;
}
const brindlet_msp::Refuse& refused(const mq::JoinOutcome& outcome) {
  const auto* r = std::get_if<brindlet_msp::Refuse>(&outcome);
  if (!r) throw std::runtime_error("the join was not refused");
  return *r;
}

TEST_F(AcceptorFixture, WithNoGateYetEveryJoinIsRefusedStartingAndReported) {
  auto acceptor = make(false);
  Join join;
  const auto r = refused(acceptor->accept(join.request()));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.error, "starting");
  EXPECT_EQ(r.message, "");
  ASSERT_EQ(reports->reports.size(), 1u);
  EXPECT_EQ(reports->reports[0], (Report{"join_failed", "starting", "door", "this_computer"}));
  EXPECT_EQ(entry(1), nullptr);
}

TEST_F(AcceptorFixture, GateRefusalsBecomeRefusesWithTheirStatus) {
  struct Case {
    ba::GateRefusal refusal;
    std::uint16_t status;
    std::string message;
    bool reported;
  };
  const std::vector<Case> cases{
      {ba::GateRefusal::make("not_admitted"), 401, "", true},
      {ba::GateRefusal::make("Not_Admitted"), 403, "", true},
      {ba::GateRefusal::make("not_our_shell"), 403, "", true},
      {ba::GateRefusal::make("removed_status")
           .with_int("rejoin_at", 1700000060000)
           .with_bool("scope_allows", true)
           .with_bool("invited", false)
           .with_text("can_join", "later"),
       403, R"({"can_join":"later","invited":false,"rejoin_at":1700000060000,"scope_allows":true})", false},
      // A text that is not UTF-8 (a join's own bytes) is still one JSON object.
      {ba::GateRefusal::make("removed_status").with_text("address", "a\xdd\xdd" "b"),
       403, "{\"address\":\"a\xef\xbf\xbd\xef\xbf\xbd" "b\"}", false},
      // Keys are ordered as they are written, after their repair.
      {ba::GateRefusal::make("removed_status").with_text("\x9d\x9d", "y").with_text("\x9f" "k", "x"),
       403, "{\"\xef\xbf\xbd" "k\":\"x\",\"\xef\xbf\xbd\xef\xbf\xbd\":\"y\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal.code);
    reports->reports.clear();
    gate->answer = std::unexpected(c.refusal);
    auto acceptor = make();
    Join join;
    const auto r = refused(acceptor->accept(join.request()));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, c.refusal.code);
    EXPECT_EQ(r.message, c.message);
    ASSERT_EQ(reports->reports.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(reports->reports[0].reason, c.refusal.code == "Not_Admitted" ? "other" : c.refusal.code);
      EXPECT_EQ(reports->reports[0].path, "this_computer");
    }
    EXPECT_EQ(acceptor->pending_count(), 0u);
  }
}

TEST(RefusalStatus, EachCodeOfTheTableAndAnythingElseIs403) {
  const std::vector<std::pair<std::string, std::uint16_t>> cases{
      {"busy", 503},         {"server_full", 503},  {"invite_full", 503}, {"unpaired", 401},
      {"unauthorized", 401}, {"not_hosting", 409},  {"not_sharing", 409}, {"bad_request", 400},
      {"rate_limited", 429}, {"forbidden", 403},    {"not_admitted", 403}, {"Busy", 403},
      {"RATE_LIMITED", 403}, {"busy ", 403},        {"", 403}};
  for (const auto& [code, status] : cases) EXPECT_EQ(refusal_status(code), status) << code;
}

TEST_F(AcceptorFixture, TheShellIsAdmittedAsTheOwnerAndWaitsForItsSessionTask) {
  gate->answer = testing::shell_admission("visit-1");
  auto acceptor = make();
  Join join;
  join.hello.client.name = "laptop";
  const auto a = admitted(acceptor->accept(join.request()));
  EXPECT_EQ(a.session_number, 1);
  EXPECT_EQ(a.permissions, 31u);
  EXPECT_EQ(a.role, bp::Role::owner);
  EXPECT_FALSE(a.mic);
  ASSERT_TRUE(a.visit.has_value());
  EXPECT_EQ(a.visit->id, "visit-1");
  EXPECT_EQ(a.visit->secret, "secret-1");
  EXPECT_EQ(offered_roles, std::vector<bp::Role>{bp::Role::owner});
  EXPECT_TRUE(reports->reports.empty());

  const auto* e = entry(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->phase, bp::SessionPhase::Admitted);
  EXPECT_EQ(e->permissions, 31u);
  EXPECT_EQ(e->person, std::nullopt) << "no account, certificate or guest: no person key";
  EXPECT_EQ(admissions(*acceptor), 1u);
  EXPECT_EQ(acceptor->door_admissions().record(bp::SessionId{1}),
            (DoorSessionRecord{42, AdmissionStanding::owner, true}));

  auto pending = acceptor->take_pending(bp::SessionId{1});
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->admission.visit_id, "visit-1");
  EXPECT_EQ(pending->at, now);
  EXPECT_EQ(pending->link, e->link);
  EXPECT_FALSE(acceptor->take_pending(bp::SessionId{1}).has_value()) << "taken once";

  // A second join gets the next number; the same key replaces the kept admission.
  const auto b = admitted(acceptor->accept(join.request()));
  EXPECT_EQ(b.session_number, 2);
  EXPECT_EQ(admissions(*acceptor), 1u);
}

TEST_F(AcceptorFixture, TheAnswerCarriesTheRoleAndPermissionsTheTableGaveTheSession) {
  struct Case {
    std::string name;
    ba::AdmissionKind kind;
    ba::Grant::Standing standing;
    ba::Level level;
    bp::Role role;
    bp::Permissions permissions;
  };
  using S = ba::Grant::Standing;
  using L = ba::Level;
  const std::vector<Case> cases{
      {"friend watching", ba::PassKind{}, S::full, L::WatchOnly, bp::Role::owner, 2},
      {"link controller", ba::LinkKind{"l"}, S::guest, L::Controller, bp::Role::player, 6},
      {"guest pass watching", ba::PassKind{}, S::guest, L::WatchOnly, bp::Role::viewer, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ba::AdmissionResult r = testing::shell_admission("v-" + c.name);
    r.admission.kind = c.kind;
    r.admission.person = ba::AdmissionPerson{"p1", "Pat", std::nullopt};
    r.admission.grant.standing = c.standing;
    r.admission.level = c.level;
    r.person_key = "f:p1";
    gate->answer = r;
    auto acceptor = make();
    Join join;
    const auto a = admitted(acceptor->accept(join.request()));
    EXPECT_EQ(a.role, c.role);
    EXPECT_EQ(a.permissions, c.permissions);
    const auto* e = entry(a.session_number);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->role, c.role);
    EXPECT_EQ(e->permissions, c.permissions);
    EXPECT_EQ(offered_roles.back(), c.role);
  }
}

TEST_F(AcceptorFixture, ThePeerAsTheGateSeesItAndThePathOfItsReport) {
  struct Case {
    std::string ip;
    std::uint16_t port;
    std::optional<std::string> relay_address;
    std::string address;
    ba::AddressClass address_class;
    std::string path;
  };
  const std::vector<Case> cases{
      {"127.0.0.1", 5000, {}, "127.0.0.1:5000", ba::AddressClass::this_computer, "this_computer"},
      {"10.1.2.3", 1, {}, "10.1.2.3:1", ba::AddressClass::local_network, "lan"},
      {"172.31.0.1", 1, {}, "172.31.0.1:1", ba::AddressClass::local_network, "lan"},
      {"192.168.1.1", 1, {}, "192.168.1.1:1", ba::AddressClass::local_network, "lan"},
      {"169.254.9.9", 1, {}, "169.254.9.9:1", ba::AddressClass::local_network, "lan"},
      {"100.100.1.1", 1, {}, "100.100.1.1:1", ba::AddressClass::local_network, "lan"},
      {"100.128.0.1", 1, {}, "100.128.0.1:1", ba::AddressClass::elsewhere, "public"},
      {"172.32.0.1", 1, {}, "172.32.0.1:1", ba::AddressClass::elsewhere, "public"},
      {"203.0.113.7", 1, {}, "203.0.113.7:1", ba::AddressClass::elsewhere, "public"},
      {"0.0.0.0", 0, {}, "0.0.0.0:0", ba::AddressClass::elsewhere, "public"},
      {"::1", 9, {}, "[::1]:9", ba::AddressClass::this_computer, "this_computer"},
      {"::ffff:192.168.0.5", 9, {}, "[::ffff:192.168.0.5]:9", ba::AddressClass::local_network, "lan"},
      {"fd00::1", 9, {}, "[fd00::1]:9", ba::AddressClass::local_network, "lan"},
      {"fe80::1", 9, {}, "[fe80::1]:9", ba::AddressClass::local_network, "lan"},
      {"2001:db8::1", 9, {}, "[2001:db8::1]:9", ba::AddressClass::elsewhere, "public"},
      {"127.0.0.1", 5000, "198.51.100.4:777", "198.51.100.4:777", ba::AddressClass::this_computer, "relay"},
  };
  gate->answer = std::unexpected(ba::GateRefusal::make("not_admitted"));
  auto acceptor = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    reports->reports.clear();
    gate->asked.clear();
    Join join;
    join.peer = {boost::asio::ip::make_address(c.ip), c.port};
    join.relay_address = c.relay_address;
    join.via_relay = c.relay_address.has_value();
    (void)refused(acceptor->accept(join.request()));
    ASSERT_EQ(gate->asked.size(), 1u);
    EXPECT_EQ(gate->asked[0].address, c.address);
    EXPECT_EQ(gate->asked[0].address_class, c.address_class);
    EXPECT_EQ(gate->asked[0].relayed, join.via_relay);
    ASSERT_EQ(reports->reports.size(), 1u);
    EXPECT_EQ(reports->reports[0].path, c.path);
  }
  EXPECT_EQ(gate->asked_at.back(), 1'700'000'000'000);
}

TEST_F(AcceptorFixture, NothingOfOneJoinsPeerReachesTheGateWithTheNext) {
  gate->answer = std::unexpected(ba::GateRefusal::make("not_admitted"));
  auto acceptor = make();
  Join first;
  first.peer = {boost::asio::ip::make_address("203.0.113.200"), 65535};
  first.identity = std::string(64, 'F');
  first.origin = "https://example.test";
  first.relay_address = "198.51.100.4:777";
  first.via_relay = true;
  Join second;
  second.peer = {boost::asio::ip::make_address("10.0.0.1"), 2};
  Join third;
  third.identity = "AB";
  for (const Join* join : {&first, &second, &third}) (void)refused(acceptor->accept(join->request()));
  ASSERT_EQ(gate->asked.size(), 3u);
  EXPECT_EQ(gate->asked[0].address, "198.51.100.4:777");
  EXPECT_EQ(gate->asked[0].identity, std::string(64, 'f'));
  EXPECT_EQ(gate->asked[0].origin, "https://example.test");
  EXPECT_TRUE(gate->asked[0].relayed);
  EXPECT_EQ(gate->asked[1].address, "10.0.0.1:2");
  EXPECT_EQ(gate->asked[1].identity, std::nullopt);
  EXPECT_EQ(gate->asked[1].origin, std::nullopt);
  EXPECT_FALSE(gate->asked[1].relayed);
  EXPECT_EQ(gate->asked[1].address_class, ba::AddressClass::local_network);
  EXPECT_EQ(gate->asked[2].address, "127.0.0.1:40000");
  EXPECT_EQ(gate->asked[2].identity, "ab");
}

// The device number the input family keys by: one own device's joins share
// one, another device has another, and the shell or a visitor has none.
TEST_F(AcceptorFixture, EveryJoinTellsTheDeviceItsPassNamedOrThatThereIsNone) {
  auto devices = std::make_shared<brindlet_media_host::input::SessionDevices>();
  auto p = parts();
  p.devices = devices;
  auto acceptor = Acceptor::make(std::move(p));
  acceptor->set_gate(gate);
  const auto join_as = [&](ba::DeviceStanding::Kind kind, std::string id) {
    auto answer = testing::shell_admission("visit-1");
    answer.admission.device.kind = kind;
    answer.admission.device.id = std::move(id);
    gate->answer = answer;
    return admitted(acceptor->accept(Join{}.request())).session_number;
  };
  const auto first = join_as(ba::DeviceStanding::Kind::ready, "phone");
  const auto second = join_as(ba::DeviceStanding::Kind::waiting, "phone");
  const auto other = join_as(ba::DeviceStanding::Kind::ready, "tablet");
  ASSERT_TRUE(devices->of(first).has_value());
  EXPECT_EQ(devices->of(second), devices->of(first));
  ASSERT_TRUE(devices->of(other).has_value());
  EXPECT_NE(devices->of(other), devices->of(first));

  const auto shell = join_as(ba::DeviceStanding::Kind::owner, "");
  const auto visitor = join_as(ba::DeviceStanding::Kind::not_own, "phone");
  EXPECT_EQ(devices->of(shell), std::nullopt);
  EXPECT_EQ(devices->of(visitor), std::nullopt);
}

TEST(PersonKey, FnvOfPrefixAndIdInOrderOfPreference) {
  EXPECT_EQ(fnv1a64("", "a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("", ""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("cert:", "ab"), fnv1a64("", "cert:ab"));
  const std::optional<std::string> none;
  const std::optional<std::string> empty = "";
  EXPECT_EQ(person_key("acc", "ff", "g"), fnv1a64("cloud:", "acc"));
  EXPECT_EQ(person_key(empty, "ff", "g"), fnv1a64("cert:", "ff"));
  EXPECT_EQ(person_key(none, empty, "g"), fnv1a64("guest:", "g"));
  EXPECT_EQ(person_key(none, none, empty), std::nullopt);
  EXPECT_EQ(person_key(none, "ABCdef", none), fnv1a64("cert:", "abcdef")) << "one certificate is one person";
}

TEST_F(AcceptorFixture, AnUpperCaseFingerprintReachesTheGateAndThePersonKeyInLowerCase) {
  gate->answer = testing::shell_admission();
  auto acceptor = make();
  Join join;
  join.identity = "ABCDEF0123";
  (void)admitted(acceptor->accept(join.request()));
  ASSERT_EQ(gate->asked.size(), 1u);
  EXPECT_EQ(gate->asked[0].identity, "abcdef0123");
  const auto* e = entry(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->person, fnv1a64("cert:", "abcdef0123"));
}

// Rights by the admission's kind: the owner only through the shell.
TEST(DoorAdmissionRights, RoleAndPermissionsByStandingAndLevel) {
  EXPECT_EQ((std::vector<bp::Permissions>{permissions_for_level(0), permissions_for_level(1), permissions_for_level(2),
                                          permissions_for_level(3)}),
            (std::vector<bp::Permissions>{2, 6, 30, 1}));
  EXPECT_EQ((std::vector<bp::Role>{guest_role_for_level(0), guest_role_for_level(1), guest_role_for_level(2),
                                   guest_role_for_level(3)}),
            (std::vector<bp::Role>{bp::Role::viewer, bp::Role::player, bp::Role::player, bp::Role::owner}));

  struct Case {
    std::string name;
    ba::AdmissionKind kind;
    bool person;
    ba::Grant::Standing standing;
    ba::Level level;
    bp::Permissions permissions;
    bp::Role role;
    bool guest;
  };
  using S = ba::Grant::Standing;
  using L = ba::Level;
  const std::vector<Case> cases{
      {"shell", ba::ShellKind{"i"}, false, S::full, L::MouseAndKeys, 31, bp::Role::owner, false},
      {"pass friend watch", ba::PassKind{}, true, S::full, L::WatchOnly, 2, bp::Role::owner, false},
      {"pass friend controller", ba::PassKind{}, true, S::full, L::Controller, 6, bp::Role::owner, false},
      {"pass friend keys", ba::PassKind{}, true, S::full_after, L::MouseAndKeys, 30, bp::Role::owner, false},
      {"link watch", ba::LinkKind{"l"}, true, S::guest, L::WatchOnly, 2, bp::Role::viewer, true},
      {"link controller", ba::LinkKind{"l"}, true, S::guest, L::Controller, 6, bp::Role::player, true},
      {"link without person", ba::LinkKind{"l"}, false, S::full, L::MouseAndKeys, 30, bp::Role::player, true},
      {"pass as guest", ba::PassKind{}, true, S::guest, L::WatchOnly, 2, bp::Role::viewer, true},
      {"pass without person", ba::PassKind{}, false, S::full, L::WatchOnly, 2, bp::Role::viewer, true},
      // A level beyond the known three would make a guest the owner by the table alone.
      {"link at level 3", ba::LinkKind{"l"}, true, S::guest, static_cast<L>(3), 1, bp::Role::viewer, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ba::AdmissionResult r;
    r.admission.kind = c.kind;
    if (c.person) r.admission.person = ba::AdmissionPerson{"p1", "Pat", std::nullopt};
    r.admission.grant.standing = c.standing;
    r.admission.level = c.level;
    r.visit_id = "v";
    r.person_key = "l:abc";
    const auto admit = admit_for(r);
    EXPECT_EQ(admit.permissions, c.permissions);
    EXPECT_EQ(admit.role, c.role);
    ASSERT_EQ(admit.guest != nullptr, c.guest);
    if (c.guest) {
      EXPECT_EQ(*admit.guest, (bp::GuestRecord{"l:abc", "v", std::nullopt}));
    }
  }
}

TEST(DoorAdmissionsDecide, RefusesWhatTheDoorDidNotAdmitAndRecordsWhatItDid) {
  auto shared = std::make_shared<SharedAdmissions>();
  DoorAdmissions door(shared, [] { return std::uint64_t{0}; });
  const auto refusal_of = [](const bp::SessionEvent& e) {
    const auto* r = std::get_if<bp::session_event::Refuse>(&e);
    return r ? std::optional<bp::Refusal>(r->refusal) : std::nullopt;
  };
  const bp::Refusal expected{"not_admitted", "not admitted at the door", {}};
  EXPECT_EQ(refusal_of(door.decide(bp::SessionId{1}, SessionRecord{"n", {}, {}, AdmittedAtDoor{"k"}, "n", {}})),
            expected);
  shared->by_key["k"] = testing::shell_admission("k");
  EXPECT_EQ(refusal_of(door.decide(bp::SessionId{2}, SessionRecord{"n", {}, {}, OtherSource{}, "n", {}})), expected);
  EXPECT_FALSE(door.record(bp::SessionId{2}).has_value());
  const auto event = door.decide(bp::SessionId{3}, SessionRecord{"n", {}, {}, AdmittedAtDoor{"k"}, "n", {}});
  ASSERT_TRUE(std::holds_alternative<bp::session_event::Admit>(event));
  EXPECT_EQ(door.record(bp::SessionId{3}), (DoorSessionRecord{1, AdmissionStanding::owner, true}))
      << "a clock at 0 still records 1";
}

TEST_F(AcceptorFixture, APendingAdmissionOfExactlyTheLimitSurvivesOneNanosecondMoreExpires) {
  gate->answer = testing::shell_admission("first");
  auto acceptor = make();
  Join join;
  (void)admitted(acceptor->accept(join.request()));
  gate->answer = std::unexpected(ba::GateRefusal::make("not_admitted"));

  now += 10s;
  (void)refused(acceptor->accept(join.request()));
  EXPECT_EQ(acceptor->pending_count(), 1u);
  ASSERT_NE(entry(1), nullptr);
  EXPECT_TRUE(gate->forgotten.empty());

  now += 1ns;
  (void)refused(acceptor->accept(join.request()));
  EXPECT_EQ(acceptor->pending_count(), 0u);
  EXPECT_EQ(entry(1), nullptr) << "the session ended in the track table";
  EXPECT_EQ(admissions(*acceptor), 0u);
  EXPECT_EQ(gate->forgotten, std::vector<std::string>{"first"});
}

TEST_F(AcceptorFixture, TakingTheOldestAdmissionLeavesTheNextToExpireAtItsOwnTime) {
  auto acceptor = make();
  Join join;
  gate->answer = testing::shell_admission("first");
  (void)admitted(acceptor->accept(join.request()));
  now += 5s;
  gate->answer = testing::shell_admission("second");
  (void)admitted(acceptor->accept(join.request()));
  ASSERT_TRUE(acceptor->take_pending(bp::SessionId{1}).has_value());
  gate->answer = std::unexpected(ba::GateRefusal::make("not_admitted"));

  now += 5s + 1ns;
  (void)refused(acceptor->accept(join.request()));
  EXPECT_EQ(acceptor->pending_count(), 1u);
  EXPECT_NE(entry(1), nullptr) << "a taken session is its task's to end";
  EXPECT_TRUE(gate->forgotten.empty());

  now += 5s;
  (void)refused(acceptor->accept(join.request()));
  EXPECT_EQ(acceptor->pending_count(), 0u);
  EXPECT_EQ(entry(2), nullptr);
  EXPECT_NE(entry(1), nullptr);
  EXPECT_EQ(gate->forgotten, std::vector<std::string>{"second"});
}

TEST(AcceptorTimer, AStalePendingAdmissionExpiresWithNoFurtherJoin) {
  boost::asio::io_context io;
  auto table = std::make_shared<brindlet_media_host::TrackTable>(std::make_shared<bp::TrackGate>());
  auto gate = std::make_shared<GateDouble>();
  gate->answer = testing::shell_admission("alone");
  AcceptorParts parts;
  parts.table = table;
  parts.executor = io.get_executor();
  parts.pending_limit = 200ms;
  auto acceptor = Acceptor::make(std::move(parts));
  acceptor->set_gate(gate);
  Join join;
  const auto started = std::chrono::steady_clock::now();
  (void)admitted(acceptor->accept(join.request()));
  ASSERT_EQ(acceptor->pending_count(), 1u);

  const auto deadline = started + 20s;
  while (acceptor->pending_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    io.restart();  // a run that found no work stops the context
    io.run_for(50ms);
  }
  EXPECT_EQ(acceptor->pending_count(), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(table->with([](bp::Tracks& t) { return t.session(bp::SessionId{1}); }), nullptr);
  EXPECT_EQ(gate->forgotten, std::vector<std::string>{"alone"});
}

TEST(AcceptorTimer, EachStaleAdmissionExpiresAtItsOwnTimeWithNoFurtherJoin) {
  boost::asio::io_context io;
  auto table = std::make_shared<brindlet_media_host::TrackTable>(std::make_shared<bp::TrackGate>());
  auto gate = std::make_shared<GateDouble>();
  AcceptorParts parts;
  parts.table = table;
  parts.executor = io.get_executor();
  parts.pending_limit = 1s;
  auto acceptor = Acceptor::make(std::move(parts));
  acceptor->set_gate(gate);
  Join join;
  const auto run_until = [&](std::size_t pending, std::chrono::steady_clock::time_point deadline) {
    while (acceptor->pending_count() > pending && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(20ms);
    }
  };

  gate->answer = testing::shell_admission("older");
  const auto first = std::chrono::steady_clock::now();
  (void)admitted(acceptor->accept(join.request()));
  io.run_for(300ms);  // time passes with the timer waiting
  gate->answer = testing::shell_admission("newer");
  const auto second = std::chrono::steady_clock::now();
  (void)admitted(acceptor->accept(join.request()));
  ASSERT_EQ(acceptor->pending_count(), 2u) << "nothing expires before its limit";

  run_until(1, first + 20s);
  EXPECT_GE(std::chrono::steady_clock::now() - first, 1s);
  EXPECT_EQ(gate->forgotten, std::vector<std::string>{"older"});
  run_until(0, first + 20s);
  EXPECT_EQ(acceptor->pending_count(), 0u) << "the timer was set again for the newer one";
  EXPECT_GE(std::chrono::steady_clock::now() - second, 1s);
  EXPECT_EQ(gate->forgotten, (std::vector<std::string>{"older", "newer"}));
}

TEST(ReportPath, OnlyKnownWordsAreKept) {
  for (const char* word : {"this_computer", "lan", "public", "tailscale", "relay", "relay-tcp", "doors", "doors+relay"}) {
    EXPECT_EQ(Report{}.with_path(word).path, word);
  }
  for (const char* word : {"", "LAN", "relay_tcp", "elsewhere"}) EXPECT_EQ(Report{}.with_path(word).path, std::nullopt);
}

}  // namespace
}  // namespace brindlet_app_host::session
