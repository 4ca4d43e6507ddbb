/*
 * Checks what the People functions do to the host state when someone leaves, is cut or is removed,
 * and what each change sends out. A fixture sets up three people and two participants; a test then
 * calls one function and compares the scenario's text lines, the sessions the program was told to
 * end, and the outcomes queued in the state. Leaving renders the model at once, while cutting
 * sends moments, ends sessions and queues outcomes without rendering. The clipboard test needs no
 * scenario and questions a bare HostState.
 */
#include "brindlet_model/people.hpp"

#include "support/scenario.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brindlet_model {
namespace {

using testing::grant_of;
using testing::open_of;
using testing::Scenario;
using testing::TestProgram;
using Lines = std::vector<std::string>;

PersonRow person(std::string id, CameBy came_by, Level level = Level::WatchOnly) {
    PersonRow row;
    row.id = id;
    row.name = "Name " + id;
    row.came_by = came_by;
    row.level = level;
    return row;
}

// Keeps the queue's order but drops what each outcome carries, so a test can check the sequence
// here and compare the contents of single outcomes separately.
std::vector<std::string> outcome_names(const Outcomes& outcomes) {
    std::vector<std::string> names;
    for (const Outcome& outcome : outcomes) names.emplace_back(outcome.name());
    return names;
}

/// A host with three people, the owner's participant (1, all moments, the whole host
/// domain open) and a guest's participant (2, acting for f1) that hears its own
/// session's moments.
struct PeopleFixture {
    Scenario s;
    // Refers into s, so s must stay declared above it. A copied fixture would still refer to the
    // state of the one it was copied from.
    HostState& state = s.program.state;

    PeopleFixture() {
        // Tests index into this order: people[0] is f1, people[1] is l1, and a row appended later
        // lands at index 3.
        state.people = {person("f1", CameBy::Friend), person("l1", CameBy::Link), person("l2", CameBy::Link)};
        s.join(1, grant_of("owner", {{"host", {"people.*.name"}}}, {}, {"*"}));
        // person.left is not in this list, so only participant 1 hears that a row went, even when
        // the row is f1's own.
        s.join(2, grant_of("f1", {}, {}, {"session.ended", "session.removed"}));
        // The output of joining and opening is thrown away right after this, so the expected lines
        // of a test begin with what the test itself caused.
        s.send(1, open_of("host", {""}));
        (void)s.out();
    }
};

// A person's row and their kept session are independent here. Losing the row produces the moment
// and the patch, while a session without a row is dropped silently but still causes a render.
TEST(PeopleTest, LeaveTakesTheRowOutAndTellsTheOwner) {
    struct Case {
        const char* name;
        std::string id;
        bool visit;
        bool view_link;
        std::uint32_t viewers;
        Lines expected;
        std::uint32_t viewers_after;
    };
    // The viewer count falls only for a link guest while a view link exists: l1 takes it from 2 to
    // 1, the friend f1 leaves it at 2, and l1 without a view link leaves it at 2 as well.
    const Case cases[] = {
        {"a friend with a visit", "f1", true, true, 2,
         {"p1 Moment 1 person.left at=1000 {id:\"f1\",name:\"Name f1\",why:\"left\"} durable", "p1 Patch host@2 remove people.f1"}, 2},
        {"a link guest lowers the viewer count", "l1", false, true, 2,
         {"p1 Moment 1 person.left at=1000 {id:\"l1\",name:\"Name l1\",why:\"left\"} durable", "p1 Patch host@2 remove people.l1"}, 1},
        {"the count stays at 0", "l1", false, true, 0,
         {"p1 Moment 1 person.left at=1000 {id:\"l1\",name:\"Name l1\",why:\"left\"} durable", "p1 Patch host@2 remove people.l1"}, 0},
        {"no view link: the count is left alone", "l1", false, false, 2,
         {"p1 Moment 1 person.left at=1000 {id:\"l1\",name:\"Name l1\",why:\"left\"} durable", "p1 Patch host@2 remove people.l1"}, 2},
        {"only a visit: refreshed, nobody told", "v9", true, true, 2, {}, 2},
        {"neither row nor visit: nothing", "x9", false, true, 2, {}, 2},
    };
    for (const Case& c : cases) {
        PeopleFixture f;
        if (c.visit) f.state.kept_sessions.emplace(c.id, SessionEntry{c.id});
        if (c.view_link) f.state.view_link.reach = ReachMode::Anywhere;
        f.state.view_link.viewers = c.viewers;
        // Renders the edits made above and discards their output before the call under test, so
        // neither the lines nor the render count below include them.
        f.s.refresh();
        (void)f.s.out();
        const int renders = f.s.program.renders;

        People::leave(f.s.program, c.id, 1000);
        EXPECT_EQ(f.s.out(), c.expected) << c.name;
        // The count is unsigned, so lowering it from 0 would wrap to a huge number; the case that
        // starts at 0 guards that edge.
        EXPECT_EQ(f.state.view_link.viewers, c.viewers_after) << c.name;
        EXPECT_FALSE(f.state.kept_sessions.contains(c.id)) << c.name;
        EXPECT_EQ(f.state.find_person(c.id), nullptr) << c.name;
        // One render covers both changes: f1 loses a row and a session and still counts 1. v9
        // expects no lines but had a session, so it also counts 1, and x9 counts 0.
        EXPECT_EQ(f.s.program.renders - renders, c.visit || c.expected.size() > 0 ? 1 : 0) << c.name;
        // Leaving queues no outcome, unlike a cut, which queues EndSessions and ScopeChanged.
        EXPECT_TRUE(f.state.outcomes.empty()) << c.name;
    }
}

// A cut removes the listed rows, ends their sessions and reports the new scope. Any scope under
// Everyone also retires the view link, and Off additionally empties the recently removed list.
TEST(PeopleTest, CutEndsSessionsAndRetiresTheViewLinkBelowEveryone) {
    struct Case {
        const char* name;
        Scope scope;
        std::vector<std::string> ids;
        bool view_link;
        std::vector<std::string> outcomes;
        bool link_kept;
        bool recently_removed_kept;
    };
    const Case cases[] = {
        {"everyone keeps the view link", Scope::Everyone, {"f1"}, true, {"EndSessions", "ScopeChanged"}, true, true},
        {"only_me retires it", Scope::OnlyMe, {"f1", "l1"}, true, {"EndSessions", "ViewLinkRetired", "ScopeChanged"}, false, true},
        {"off also forgets the recently removed", Scope::Off, {"l2"}, true,
         {"EndSessions", "ViewLinkRetired", "ScopeChanged"}, false, false},
        {"no view link, nobody cut", Scope::OnlyMe, {}, false, {"ScopeChanged"}, false, true},
    };
    for (const Case& c : cases) {
        PeopleFixture f;
        // An address alone is enough for the view link to count as existing; other tests set its
        // reach instead.
        if (c.view_link) f.state.view_link.address = "https://example.test/v";
        RecentlyRemoved removed;
        removed.id = "r1";
        f.state.recently_removed.push_back(removed);
        const Cut cut = People::cut(f.s.program, Cut{c.ids, c.scope}, 77);
        EXPECT_EQ(cut, (Cut{c.ids, c.scope})) << c.name;
        // The order matters: EndSessions comes first, then ViewLinkRetired, then ScopeChanged.
        // EndSessions is left out when nobody is cut, and ViewLinkRetired when there was no link.
        EXPECT_EQ(outcome_names(f.state.outcomes), c.outcomes) << c.name;
        EXPECT_EQ(f.state.outcomes.back(), Outcome(outcome::ScopeChanged{c.scope})) << c.name;
        // With no ids the first outcome is ScopeChanged, so there is no EndSessions to compare.
        if (!c.ids.empty()) {
            EXPECT_EQ(f.state.outcomes.front(), Outcome(outcome::EndSessions{c.ids, EndReason::HostingChanged})) << c.name;
        }
        EXPECT_EQ(f.state.view_link.exists(), c.link_kept) << c.name;
        EXPECT_EQ(f.state.recently_removed.empty(), !c.recently_removed_kept) << c.name;
        // Only the listed ids lose their rows. Off with {"l2"} leaves 3 - 1 = 2 people, and l1 is
        // one of them although it came by link and the link was retired.
        EXPECT_EQ(f.state.people.size(), 3 - c.ids.size()) << c.name;
        // Stops the test on a wrong count, because the loop below indexes ended by the position in
        // ids.
        ASSERT_EQ(f.s.program.ended.size(), c.ids.size()) << c.name;
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            // The false says the link did not end the session. It holds for link guests too, since
            // a cut gives hosting_changed as the reason for all of them.
            EXPECT_EQ(f.s.program.ended[i], (TestProgram::Ended{c.ids[i], EndReason::HostingChanged, false, 77})) << c.name;
        }
    }
}

TEST(PeopleTest, CutTellsEachPersonInOrder) {
    PeopleFixture f;
    // "gone" has no row, so it produces no person.left line, yet it stays in the ids whose
    // sessions are to end.
    People::cut(f.s.program, Cut{{"f1", "l1", "gone"}, Scope::OnlyMe}, 5);
    // The rows go first, each told to the owner, then the sessions end in order; the
    // model is not rendered by the cut itself.
    EXPECT_EQ(f.s.out(), (Lines{
                             "p1 Moment 1 person.left at=5 {id:\"f1\",name:\"Name f1\",why:\"hosting_changed\"} durable",
                             "p1 Moment 2 person.left at=5 {id:\"l1\",name:\"Name l1\",why:\"hosting_changed\"} durable",
                             "p2 Moment 1 session.ended at=5 {code:\"hosting_changed\"}",
                         }));
    EXPECT_EQ(f.state.outcomes.front(), Outcome(outcome::EndSessions{{"f1", "l1", "gone"}, EndReason::HostingChanged}));
}

TEST(PeopleTest, EndSessionsSaysWhetherTheLinkEndedIt) {
    PeopleFixture f;
    const std::vector<std::string> ids = {"f1", "l1"};
    const std::vector<std::string> link_ids = {"l1"};
    // Only ids also found in link_ids are marked as ended by the link, so f1 gets false and l1
    // gets true for the same reason.
    People::end_sessions(f.s.program, ids, EndReason::Removed, link_ids, 9);
    EXPECT_EQ(f.s.program.ended, (std::vector<TestProgram::Ended>{{"f1", EndReason::Removed, false, 9},
                                                                  {"l1", EndReason::Removed, true, 9}}));
    // No person.left appears because ending sessions leaves the rows alone. Participant 2 acts for
    // f1 and hears session.removed with an empty body, where other endings send session.ended with
    // a code.
    EXPECT_EQ(f.s.out(), (Lines{"p2 Moment 1 session.removed at=9 {}"}));
    ASSERT_EQ(f.state.outcomes.size(), 1u);
    EXPECT_EQ(f.state.outcomes[0], Outcome(outcome::EndSessions{ids, EndReason::Removed}));

    // An empty id list queues nothing, so the single outcome from the call above is still the only
    // one.
    People::end_sessions(f.s.program, {}, EndReason::Idle, {}, 9);
    EXPECT_EQ(f.state.outcomes.size(), 1u);

    // The link flag changes the code only for Removed; an idle session stays "idle" even with the
    // flag set.
    EXPECT_EQ(end_code(EndReason::Removed, true), "link_ended");
    EXPECT_EQ(end_code(EndReason::Idle, true), "idle");
    EXPECT_EQ(end_code(EndReason::HostEnded, false), "host_ended");
}

TEST(PeopleTest, RetiringTheViewLinkRemovesEveryoneWhoCameByLink) {
    // Link guests are removed whether or not a link is still set; only the ViewLinkRetired outcome
    // depends on it.
    for (const bool view_link : {true, false}) {
        PeopleFixture f;
        if (view_link) f.state.view_link.reach = ReachMode::ThisNetwork;
        // Returns the removed ids in row order. No EndSessions outcome is queued, so ending those
        // sessions is left to the caller.
        const std::vector<std::string> removed = People::retire_view_link(f.s.program, 3);
        EXPECT_EQ(removed, (std::vector<std::string>{"l1", "l2"}));
        EXPECT_EQ(f.s.out(), (Lines{
                                 "p1 Moment 1 person.left at=3 {id:\"l1\",name:\"Name l1\",why:\"removed\"} durable",
                                 "p1 Moment 2 person.left at=3 {id:\"l2\",name:\"Name l2\",why:\"removed\"} durable",
                             }));
        EXPECT_FALSE(f.state.view_link.exists());
        ASSERT_EQ(f.state.people.size(), 1u);
        EXPECT_EQ(f.state.people[0].id, "f1");
        EXPECT_EQ(outcome_names(f.state.outcomes), view_link ? std::vector<std::string>{"ViewLinkRetired"}
                                                             : std::vector<std::string>{});
    }
}

TEST(PeopleTest, RemoveToldForEveryReason) {
    const std::pair<LeftWhy, const char*> whys[] = {
        {LeftWhy::Left, "left"}, {LeftWhy::Removed, "removed"}, {LeftWhy::HostingChanged, "hosting_changed"}, {LeftWhy::Idle, "idle"}};
    for (const auto& [why, text] : whys) {
        PeopleFixture f;
        // "x" is not among the fixture's people, which shows that the moment is made from the row
        // passed in and not looked up in the state.
        People::remove(f.s.program, person("x", CameBy::Squad), why, 12);
        EXPECT_EQ(f.s.out(), (Lines{std::string("p1 Moment 1 person.left at=12 {id:\"x\",name:\"Name x\",why:\"") + text + "\"} durable"}));
        // Pending moments are stored under the name given in the grant, "owner", and not under
        // participant number 1.
        EXPECT_EQ(f.s.model().moment_store().pending("owner").size(), 1u) << "person.left is kept until acknowledged";
    }
}

TEST(PeopleTest, FlagsAndRightsChanges) {
    PeopleFixture f;
    f.state.people.push_back(person("f1", CameBy::Friend));  // a second row with the same id
    // Only the first row with a matching id changes; the duplicate at index 3 keeps its flag off.
    ASSERT_TRUE(People::set_flag(f.state.people, "f1", true).has_value());
    EXPECT_TRUE(f.state.people[0].clipboard);
    EXPECT_FALSE(f.state.people[3].clipboard);
    const auto unknown = People::set_flag(f.state.people, "nobody", true);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), (CommandError{"unknown_person", Map{{"id", Value("nobody")}}}));

    f.state.people[1].level = Level::MouseAndKeys;
    f.state.people[1].point_and_draw = true;
    // Reports the rights as they stand in the row, so the row must be changed before this call. An
    // unknown id, as on the next line, queues nothing.
    People::rights_changed(f.state, "l1");
    People::rights_changed(f.state, "nobody");
    ASSERT_EQ(f.state.outcomes.size(), 1u);
    EXPECT_EQ(f.state.outcomes[0], Outcome(outcome::PersonRights{"l1", Level::MouseAndKeys, true, false}));
}


// Who may exchange the clipboard: the computer's sharing switch, the person's own
// switch, and an own device or mouse and keys, outside an own device's waiting period.
TEST(PeopleTest, ClipboardAllowedTable) {
    constexpr std::int64_t now = 1'000'000;
    struct Case {
        const char* name;
        std::optional<bool> sharing;  // the settings' clipboard; none: no settings loaded
        CameBy came_by;
        Level level;
        bool own_switch;
        std::optional<std::int64_t> waiting_until;
        bool allowed;
    };
    // The waiting period excludes its own end: with now at 1000000, a limit of 1000001 still
    // refuses and a limit of 1000000 already allows.
    const std::vector<Case> cases = {
        {"an own device with its switch on", true, CameBy::OwnDevice, Level::WatchOnly, true, std::nullopt, true},
        {"mouse and keys with its switch on", true, CameBy::Friend, Level::MouseAndKeys, true, std::nullopt, true},
        {"a link visitor given mouse and keys", true, CameBy::Link, Level::MouseAndKeys, true, std::nullopt, true},
        {"a squad member with mouse and keys", true, CameBy::Squad, Level::MouseAndKeys, true, std::nullopt, true},
        {"the switch alone is no grant: a controller", true, CameBy::Friend, Level::Controller, true, std::nullopt,
         false},
        {"the switch alone is no grant: watching", true, CameBy::Link, Level::WatchOnly, true, std::nullopt, false},
        {"the person's switch off", true, CameBy::OwnDevice, Level::MouseAndKeys, false, std::nullopt, false},
        {"the computer's sharing off", false, CameBy::OwnDevice, Level::MouseAndKeys, true, std::nullopt, false},
        {"no settings loaded", std::nullopt, CameBy::OwnDevice, Level::MouseAndKeys, true, std::nullopt, false},
        {"an own device in its waiting period", true, CameBy::OwnDevice, Level::WatchOnly, true, now + 1, false},
        {"an own device whose waiting period ends now", true, CameBy::OwnDevice, Level::WatchOnly, true, now, true},
    };
    for (const Case& c : cases) {
        HostState state;
        // Settings stay absent for the nullopt case, which must refuse just as sharing set to
        // false does.
        if (c.sharing) {
            state.settings.emplace();
            state.settings->clipboard = *c.sharing;
        }
        PersonRow row = person("p1", c.came_by, c.level);
        row.clipboard = c.own_switch;
        row.waiting_until = c.waiting_until;
        state.people.push_back(row);
        EXPECT_EQ(state.clipboard_allowed(row, now), c.allowed) << c.name;
        // The lookup by id has to agree with the overload that takes the row, and it refuses an id
        // that has no row.
        EXPECT_EQ(state.clipboard_allowed("p1", now), c.allowed) << c.name << ", by id";
        EXPECT_FALSE(state.clipboard_allowed("p2", now)) << c.name << ": nobody has that id";
    }
}

}  // namespace
}  // namespace brindlet_model
