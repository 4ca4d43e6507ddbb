/*
 * Drives the model core through joins, opens, rights changes and new domain values, and compares
 * the records it queues with literal text lines. In the tests built on Scenario, a discarded out()
 * marks the point where setup ends, because out() drains the outbox and the next call returns only
 * newer records. Two randomized tests go further: they put a long run of seeded edits through the
 * model and check its incremental patches against projections computed from scratch. The helpers
 * above them make those edits, keeping the domain in plain fields or in one Value that carries
 * over from step to step. The later tests cover the Domains record, moments, facts, watched paths
 * and registration.
 */
#include "brindlet_model/core.hpp"

#include "support/scenario.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace brindlet_model {
namespace {

using testing::close_of;
using testing::grant_of;
using testing::map_of;
using testing::open_of;
using testing::Scenario;
using Lines = std::vector<std::string>;

TEST(ModelCoreTest, SetValueRaisesTheRevisionOnlyForARealChange) {
    Scenario s;
    s.join(1, grant_of("owner", {{"host", {"*"}}}));
    s.send(1, open_of("host", {""}));
    (void)s.out();

    const Value mac = map_of({{"name", "Mac"}});
    // The domain is already open, so this first value arrives as a patch at revision 1, with one
    // set for each new top-level key.
    s.model().set_value("host", map_of({{"a", 1}, {"computer", mac}}));
    EXPECT_EQ(s.out(), (Lines{"p1 Patch host@1 set a=1; set computer={name:\"Mac\"}"}));

    struct Case {
        const char* name;
        Value value;
    };
    // Both values must compare equal to the stored one. The second adds computer.secret, which the
    // host domain lists as absent, so it is stripped before the comparison and cannot cause a
    // revision of its own.
    const Case unchanged[] = {
        {"equal value", map_of({{"a", 1}, {"computer", mac}})},
        {"differs only in an absent path", map_of({{"a", 1}, {"computer", map_of({{"name", "Mac"}, {"secret", "x"}})}})},
    };
    for (const Case& c : unchanged) {
        s.model().set_value("host", c.value);
        EXPECT_EQ(s.model().domain("host")->rev, 1u) << c.name;
        // One change has made one history entry, so the state before the first set_value is not
        // counted in the history.
        EXPECT_EQ(s.model().domain("host")->history.size(), 1u) << c.name;
        EXPECT_TRUE(s.out().empty()) << c.name;
    }

    // The stored value never holds an absent path, even beside a real change.
    s.model().set_value("host", map_of({{"a", 2}, {"computer", map_of({{"secret", "x"}, {"name", "Mac"}})}}));
    // Of the two differences only a is reported. The other one, secret placed before name, leaves
    // computer equal to what was sent at revision 1.
    EXPECT_EQ(s.out(), (Lines{"p1 Patch host@2 set a=2"}));
    EXPECT_EQ(s.model().domain("host")->value->at_path(Path{"computer", "secret"}), nullptr);

    // Setting a domain that was never registered is ignored: it creates nothing and queues
    // nothing.
    s.model().set_value("nowhere", map_of({{"a", 1}}));
    EXPECT_TRUE(s.out().empty());
}

TEST(ModelCoreTest, HistoryKeepsTheLast64Revisions) {
    Scenario s;
    // Each i differs from the one before, so every call is a real change and the revision ends at
    // 70.
    for (int i = 1; i <= 70; ++i) s.model().set_value("host", map_of({{"n", i}}));
    const Domain& host = *s.model().domain("host");
    ASSERT_EQ(host.rev, 70u);
    ASSERT_EQ(host.history.size(), 64u);
    // The history drops its oldest entries first: with revisions 1 to 70 and room for 64, the
    // front is 70 - 64 + 1 = 7. Each entry pairs a revision with the value at that revision, which
    // the next line checks with n=7.
    EXPECT_EQ(host.history.front().first, 7u);
    EXPECT_EQ(*host.history.front().second, map_of({{"n", 7}}));
    EXPECT_EQ(host.history.back().first, 70u);
    EXPECT_EQ(host.history.back().second, host.value);  // shared, not copied
}

TEST(ModelCoreTest, OnlyParticipantsWhoseViewChangedGetAPatch) {
    Scenario s;
    s.join(1, grant_of("owner", {{"host", {"*"}}}));
    s.join(2, grant_of("p2", {{"host", {"share"}}}));
    s.join(3, grant_of("p3", {{"host", {"*"}}}));  // never opens the domain
    s.send(1, open_of("host", {""}));
    s.send(2, open_of("host", {""}));
    (void)s.out();

    // Participant 1 sees the whole domain and participant 2 only share. This change lies inside
    // both views, so both get the same patch.
    s.model().set_value("host", map_of({{"share", map_of({{"state", "live"}})}}));
    EXPECT_EQ(s.out(), (Lines{"p1 Patch host@1 set share={state:\"live\"}", "p2 Patch host@1 set share={state:\"live\"}"}));
    // Here share stays equal and marks is outside the grant of participant 2. Its view does not
    // change, so it gets no record and its own revision stays at 1 while the domain moves to 2.
    s.model().set_value("host", map_of({{"share", map_of({{"state", "live"}})}, {"marks", 1}}));
    EXPECT_EQ(s.out(), (Lines{"p1 Patch host@2 set marks=1"}));
    EXPECT_EQ(s.model().rev_for(1, "host"), 2u);
    EXPECT_EQ(s.model().rev_for(2, "host"), 1u);  // the newest state it received
    EXPECT_EQ(s.model().rev_for(3, "host"), 2u);  // no view: the domain's revision
    // Participant 9 never joined and is answered like one without a view, with the domain's
    // revision. An unknown domain gives 0 instead.
    EXPECT_EQ(s.model().rev_for(9, "host"), 2u);
    EXPECT_EQ(s.model().rev_for(1, "nowhere"), 0u);
}

TEST(ModelCoreTest, ARowComesAndGoesInAViewOfIdsByFieldsOutsideIt) {
    // Whether a row is in a view that opened only its id depends on whether a granted
    // field of it survives, though no granted field is in the open paths.
    Scenario s;
    s.join(1, grant_of("p1", {{"host", {"people.*.name"}}}));
    s.join(2, grant_of("p2", {{"host", {"people.*.name"}}}));
    (void)s.out();
    // Builds a host value with one person row. The id is there in both forms, so the name alone
    // decides whether a field granted by people.*.name survives.
    const auto row = [](bool named) {
        Value fields = map_of({{"id", "p1"}});
        if (named) fields.as_map().emplace("name", "N");
        Rows people;
        people.push("p1", fields);
        return map_of({{"people", Value(std::move(people))}});
    };
    s.model().set_value("host", row(true));
    // The grant covers only the name, yet the id is shown: a row that is kept for a granted field
    // brings its id along. Participant 1 therefore sees the id alone and participant 2 both
    // fields.
    s.send(1, open_of("host", {"people.*.id"}));
    s.send(2, open_of("host", {""}));
    EXPECT_EQ(s.out(), (Lines{"p1 Snapshot host@1 {people:<p1:{id:\"p1\"}>}",
                              "p2 Snapshot host@1 {people:<p1:{id:\"p1\",name:\"N\"}>}"}));
    // The row is still stored with its id, but no granted field of it is left, so it leaves both
    // views. For participant 1 this happens although the field that went was never visible to it.
    s.model().set_value("host", row(false));
    EXPECT_EQ(s.out(), (Lines{"p1 Patch host@2 remove people.p1", "p2 Patch host@2 remove people.p1"}));
    // The name is back, so the row returns as an insert at index 0 and not as a field change,
    // since neither copy holds the row any more.
    s.model().set_value("host", row(true));
    EXPECT_EQ(s.out(), (Lines{"p1 Patch host@3 insert people p1@0={id:\"p1\"}",
                              "p2 Patch host@3 insert people p1@0={id:\"p1\",name:\"N\"}"}));
}

// A host domain made of a few people rows (with nested device rows), a share map and
// a count, changed one small edit at a time so that most changes touch a few places.
struct RandomHost {
    // An empty optional means that the field is left out of the row, not that it is stored as a
    // null.
    struct Person {
        std::string id;
        std::optional<std::string> name;
        std::optional<std::string> level;
        std::vector<std::pair<std::string, bool>> devices;
    };
    std::vector<Person> people;
    std::optional<std::string> share_state;
    std::optional<std::int64_t> n;
    std::string computer = "desk";

    // Builds the whole domain anew from the plain fields, so the model has to find out by itself
    // what an edit changed. Empty collections are omitted: removing the last person drops the
    // people key, and removing a person's last device drops devices. Both turn a small edit into
    // the removal of a larger place.
    Value value() const {
        Rows rows;
        for (const Person& p : people) {
            Map fields;
            fields.emplace("id", Value(p.id));
            if (p.name) fields.emplace("name", Value(*p.name));
            if (p.level) fields.emplace("level", Value(*p.level));
            if (!p.devices.empty()) {
                Rows devices;
                for (const auto& [id, on] : p.devices) devices.push(id, map_of({{"id", Value(id)}, {"on", on}}));
                fields.emplace("devices", Value(std::move(devices)));
            }
            rows.push(p.id, Value(std::move(fields)));
        }
        Map root;
        if (!rows.empty()) root.emplace("people", Value(std::move(rows)));
        if (share_state) root.emplace("share", map_of({{"state", Value(*share_state)}, {"sources", 2}}));
        if (n) root.emplace("n", Value(*n));
        // The secret goes in every time although host lists computer.secret as absent, so every
        // set_value in the random test also has to strip it.
        root.emplace("computer", map_of({{"name", Value(computer)}, {"secret", "s"}}));
        return Value(std::move(root));
    }

    template <typename Rng>
    void edit(Rng& rng) {
        // Gives an index from 0 to n - 1. n must not be zero, which is why callers check for an
        // empty list or pass size() + 1.
        auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
        auto text = [&](std::initializer_list<const char*> options) {
            return std::optional<std::string>(*(options.begin() + pick(options.size())));
        };
        // Points into people, so it is good only until the vector is changed. The cases that use
        // it do so before or as part of their single change; case 1 turns it back into an index by
        // subtracting data().
        Person* someone = people.empty() ? nullptr : &people[pick(people.size())];
        switch (pick(9)) {
            case 0:
                // At most five people exist, with ids from p0 to p5. An id already in use is
                // skipped, which keeps row ids unique and means that an edit may change nothing.
                if (people.size() < 5) {
                    std::string id = "p" + std::to_string(pick(6));
                    if (std::none_of(people.begin(), people.end(), [&](const Person& p) { return p.id == id; })) {
                        // The position is picked from size() + 1 values, so the new person can
                        // also land behind the last one.
                        people.insert(people.begin() + static_cast<std::ptrdiff_t>(pick(people.size() + 1)),
                                      Person{id, pick(2) ? text({"Ann", "Bo"}) : std::nullopt, std::nullopt, {}});
                    }
                }
                break;
            case 1:
                if (someone) people.erase(people.begin() + (someone - people.data()));
                break;
            case 2:
                // Reorders rows without changing their content. Both picks may give the same
                // index, and then nothing changes.
                if (people.size() > 1) std::swap(people[pick(people.size())], people[pick(people.size())]);
                break;
            case 3:
                if (someone) someone->name = pick(3) ? text({"Ann", "Bo", "Cy"}) : std::nullopt;
                break;
            case 4:
                if (someone) someone->level = pick(3) ? text({"watch_only", "controller"}) : std::nullopt;
                break;
            case 5:
                // A person has at most two devices. Removal is from the back, so a list of one
                // always holds d1 and the next one added can be called d2 without a duplicate.
                // When nothing is added, an existing device is removed or the first one is
                // switched.
                if (someone && someone->devices.size() < 2 && pick(2)) {
                    someone->devices.emplace_back(someone->devices.empty() ? "d1" : "d2", pick(2) == 0);
                } else if (someone && !someone->devices.empty()) {
                    if (pick(2)) {
                        someone->devices.pop_back();
                    } else {
                        someone->devices[0].second = !someone->devices[0].second;
                    }
                }
                break;
            case 6: share_state = pick(3) ? text({"live", "paused"}) : std::nullopt; break;
            // Gives 0, 1 or 2 in two cases out of three and otherwise drops the field, so the same
            // number often comes up again and leaves the value equal.
            case 7: n = pick(3) ? std::optional<std::int64_t>(static_cast<std::int64_t>(pick(3))) : std::nullopt; break;
            default: computer = pick(2) ? "desk" : "lap"; break;
        }
    }
};

TEST(ModelCoreTest, EveryCopyEqualsAFreshProjectionAfterEveryChange) {
    // Six participants with random grants and open paths follow a host domain through
    // random small edits, opens, closes, rights changes and reconnections that resume
    // their copies. After every step the scenario rebuilds each copy from what it was
    // sent and compares it with the view the model holds and a fresh projection.
    const std::vector<const char*> pattern_texts = {
        "",           "people",       "people.*.name", "people.*.id", "people.p1",   "people.p2.name",
        "people.*.devices.*.on", "people.*.devices", "people.*.level", "share", "share.state", "computer", "n", "people.p3"};
    // The seed is constant, so a failure repeats with the seed, round and step that the assertion
    // prints.
    const std::uint64_t seed = 20261214;
    std::mt19937_64 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // Gives one to three patterns. Repeats and overlaps such as people with people.p1 are
    // possible, and the empty text stands for the whole domain.
    auto some_patterns = [&] {
        std::vector<std::string> out;
        for (std::size_t i = 1 + pick(3); i > 0; --i) out.emplace_back(pattern_texts[pick(pattern_texts.size())]);
        return out;
    };
    // The person is the same for everyone and only the paths vary. The parse result is
    // dereferenced unchecked, so each text in the table has to be a valid pattern.
    auto some_grant = [&] {
        Grant grant = grant_of("owner", {});
        std::vector<Pattern> patterns;
        for (const std::string& text : some_patterns()) patterns.push_back(*Pattern::parse(text));
        grant.paths.emplace_back("host", std::move(patterns));
        return grant;
    };
    constexpr ParticipantId participants = 6;
    for (int round = 0; round < 12; ++round) {
        Scenario s;
        RandomHost host;
        // Remembers the list each participant opened last, so that a close can name one of its
        // patterns and a reconnection can ask for the same list again.
        std::map<ParticipantId, std::vector<std::string>> opened;
        for (ParticipantId id = 1; id <= participants; ++id) {
            s.join(id, some_grant());
            opened[id] = some_patterns();
            s.send(id, open_of("host", opened[id]));
        }
        (void)s.out();
        for (int step = 0; step < 150; ++step) {
            const ParticipantId who = 1 + pick(participants);
            // Out of 20 values, 11 edit the host (0 to 10), 3 open a new list (11 to 13), 1 closes
            // a pattern (14), 2 change the rights (15 and 16) and 3 reconnect (17 to 19).
            const std::size_t action = pick(20);
            if (action < 11) {
                host.edit(rng);
                s.model().set_value("host", host.value());
            } else if (action < 14) {
                opened[who] = some_patterns();
                s.send(who, open_of("host", opened[who], {}, {}, pick(4) == 0));
            } else if (action < 15) {
                // The remembered list is not shortened. A later close may therefore name a pattern
                // that is no longer open, and a reconnection opens the closed one again.
                s.send(who, close_of("host", {opened[who][pick(opened[who].size())]}));
            } else if (action < 17) {
                s.model().rights_changed(who, some_grant());
            } else {
                // Reconnect: the participant goes, comes back with the same grant and
                // resumes its copy, with the same paths or (now and then) others.
                const Grant grant = s.model().participant(who)->grant;
                // The grant, the copy and its revision are taken as values before the participant
                // leaves, because afterwards the model no longer has the participant to read them
                // from.
                const Value kept = s.copy(who, "host");
                const std::uint64_t rev = s.model().rev_for(who, "host");
                s.leave(who);
                // In one reconnection out of three the host is edited during the absence, so the
                // revision offered on return can be older than the domain's.
                if (pick(3) == 0) {
                    host.edit(rng);
                    s.model().set_value("host", host.value());
                }
                s.join(who, grant);
                (void)s.out();
                // The kept copy has to be in place before the open is sent, because the answer to
                // a resume may be a patch that builds on it.
                s.set_copy(who, "host", kept);
                if (pick(3) == 0) opened[who] = some_patterns();
                // Resuming names both the revision of the copy and the epoch of the grant it was
                // made under. The grant is unchanged here, so the epoch still matches even when
                // the paths do not.
                s.send(who, open_of("host", opened[who], rev, Grant::epoch(0, grant)));
            }
            (void)s.out();
            // Turns a failure from any check during this step into a stop, so the first bad step
            // is reported and not the many that would follow from it.
            ASSERT_FALSE(::testing::Test::HasFailure()) << "seed " << seed << ", round " << round << ", step " << step;
        }
    }
}

// One to three small edits of a session domain whose entries are maps keyed by
// person: fields set and dropped, nested maps and rows below an entry, entries that
// come, go or become numbers, and now and then the entries' place replaced by rows, a
// number or nothing.
void edit_session(Value& root, std::mt19937_64& rng) {
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    static const char* const ids[] = {"p1", "p2", "p3", "p4", "p9"};
    Map& top = root.as_map();
    // Four of the twelve picks act on the top level and return: sessions is dropped, becomes a
    // number or becomes rows, or count is set. The other eight go on to a single entry.
    switch (pick(12)) {
        case 0:
            top.erase("sessions");
            return;
        case 1:
            top["sessions"] = Value(std::int64_t{7});
            return;
        case 2: {
            Rows rows;
            // The row id equals a key used in the map form, so the path sessions.p1 still leads
            // somewhere, now through rows instead of a map.
            rows.push("p1", map_of({{"id", "p1"}, {"delay_ms", 1}}));
            top["sessions"] = Value(std::move(rows));
            return;
        }
        case 3:
            top["count"] = Value(static_cast<std::int64_t>(pick(3)));
            return;
        default:
            break;
    }
    Value& sessions = top["sessions"];
    // A number or rows left by an earlier edit is replaced by an empty map here, so one later edit
    // can both restore the place and fill an entry.
    if (!sessions.is_map()) sessions = Value(Map{});
    const std::string id = ids[pick(std::size(ids))];
    switch (pick(10)) {
        case 0:
            sessions.as_map().erase(id);
            return;
        case 1:
            sessions.as_map()[id] = Value(static_cast<std::int64_t>(pick(2)));
            return;
        default:
            break;
    }
    Value& entry = sessions.as_map()[id];
    // Creates the entry if it is missing and replaces a number by a map. If the field edit below
    // then only erases something, the entry stays behind as an empty map.
    if (!entry.is_map()) entry = Value(Map{});
    Map& fields = entry.as_map();
    switch (pick(7)) {
        case 0: fields["state"] = Value(pick(2) ? "playing" : "paused"); break;
        case 1: fields["delay_ms"] = Value(static_cast<std::int64_t>(pick(4))); break;
        case 2:
            if (fields.contains("level")) {
                fields.erase("level");
            } else {
                fields["level"] = map_of({{"name", pick(2) ? "watch_only" : "controller"}});
            }
            break;
        case 3: {
            // Works with or without an existing level, so level may hold since without name, or
            // both.
            Value& level = fields["level"];
            if (!level.is_map()) level = Value(Map{});
            level.as_map()["since"] = Value(static_cast<std::int64_t>(pick(3)));
            break;
        }
        case 4: {
            Value& marks = fields["marks"];
            if (!marks.is_rows()) marks = Value(Rows{});
            Rows& rows = marks.as_rows();
            const std::string mark = "m" + std::to_string(pick(3));
            // A mark that exists is removed or has its on field written, possibly with the value
            // it already had. Removing the last mark leaves empty rows in place; only case 5 drops
            // the marks key itself.
            if (Value* held = rows.find(mark)) {
                if (pick(2)) {
                    std::erase_if(rows.items(), [&](const Row& row) { return row.id == mark; });
                } else {
                    held->as_map()["on"] = Value(pick(2) == 0);
                }
            } else {
                rows.items().insert(rows.items().begin() + static_cast<std::ptrdiff_t>(pick(rows.size() + 1)),
                                    Row{mark, map_of({{"id", Value(mark)}, {"on", true}})});
            }
            break;
        }
        case 5: fields.erase(pick(2) ? "state" : "marks"); break;
        // Any entry can get a secret, but the test lists only sessions.p2.secret as absent. The
        // same edit is thus visible below p1 and must produce nothing below p2.
        default: fields["secret"] = Value(pick(2) ? "a" : "b"); break;
    }
}

TEST(ModelCoreTest, PatchesOfOneEntryEqualTheDifferenceOfFreshProjections) {
    // Guests that see only their own entry of a session domain get their patches from
    // the change's own operations below that entry; every record must be what
    // projecting before and after the change and diffing gives. Beside them: a guest
    // sharing its grant with another, guests whose open paths or patterns do not
    // cover one whole entry, a deeper literal place, and the owner. Now and then a
    // participant asks for a fresh snapshot that waits in the outbox while the next
    // change is made.
    struct Who {
        const char* person;
        std::vector<const char*> granted;
        std::vector<std::string> opened;
    };
    // The position decides the participant id: entry i joins as i + 1, and later code goes back
    // with who[id - 1].
    const std::vector<Who> who = {
        {"p1", {"sessions.p1"}, {""}},
        {"p2", {"sessions.p2"}, {""}},
        {"p3", {"sessions.p3"}, {"sessions"}},
        {"p4", {"sessions.p4"}, {"sessions.p4"}},
        {"p1", {"sessions.p1"}, {""}},
        {"p3", {"sessions.p3"}, {"sessions.p3.state"}},
        {"p2", {"sessions.p2.level"}, {""}},
        {"owner", {""}, {""}},
        {"p9", {"sessions.p9"}, {""}},
        {"p4", {"sessions.p4", "sessions.p1"}, {""}},
    };
    for (const std::uint64_t seed : {20261214u, 7u, 99u}) {
        std::mt19937_64 rng(seed);
        Model model;
        DomainSpec spec;
        spec.name = "session";
        spec.version = 1;
        spec.absent = {Path{"sessions", "p2", "secret"}};
        model.register_domain(std::move(spec));
        Value current = map_of({});
        // Holds the view of each participant as projected after the last step, which is the
        // "before" side of the next difference.
        std::map<ParticipantId, Value> seen;
        // Computes the view from the stored value, the grant and the open paths, without using the
        // view the model keeps. It is first called before any set_value, so it relies on a
        // registered domain already having a value.
        auto projection = [&](ParticipantId id) {
            const Participant* participant = model.participant(id);
            const Domain* domain = model.domain("session");
            return patch::project(*domain->value, participant->grant.paths, participant->open, "session",
                                  domain->absent);
        };
        for (std::size_t i = 0; i < who.size(); ++i) {
            const auto id = static_cast<ParticipantId>(i + 1);
            Grant grant = grant_of(who[i].person, {});
            std::vector<Pattern> granted;
            for (const char* text : who[i].granted) granted.push_back(*Pattern::parse(text));
            grant.paths.emplace_back("session", std::move(granted));
            model.add_participant(id, std::move(grant));
            model.open(id, ModelRecord::Open{"session", who[i].opened, {}, {}, false});
            seen[id] = projection(id);
        }
        (void)model.take_outbox();
        for (int step = 0; step < 400; ++step) {
            std::vector<Outgoing> expected;
            if (rng() % 8 == 0) {
                const auto id = static_cast<ParticipantId>(1 + rng() % who.size());
                model.open(id, ModelRecord::Open{"session", who[id - 1].opened, {}, {}, true});
                // The expected snapshot is recorded before the edits, with the old revision and
                // the old view. Although it is still queued when the value changes, it must not
                // pick up the new state, and the patch for the change has to follow it.
                expected.push_back(
                    Outgoing{id, ModelRecord::Snapshot{"session", model.domain("session")->rev, Shared<Value>(seen[id])}});
            }
            // The edits pile up in current, which is never reset, and reach the model in one
            // set_value. One patch may therefore combine up to three edits, or none if they cancel
            // out.
            for (std::size_t edits = 1 + rng() % 3; edits > 0; --edits) edit_session(current, rng);
            model.set_value("session", current);
            // The map runs in ascending id order, and the records are compared by position below,
            // so the model has to queue its patches in that order too.
            for (auto& [id, before] : seen) {
                Value now = projection(id);
                std::vector<PatchOp> ops;
                patch::diff(before, now, Path{}, ops);
                // A change outside this participant's view gives no operations, and then no patch
                // at all is expected, not an empty one.
                if (!ops.empty()) {
                    expected.push_back(
                        Outgoing{id, ModelRecord::Patch{"session", model.domain("session")->rev, std::move(ops)}});
                }
                // Checks the view the model keeps for its next difference as well. An error there
                // might not show in this step's patch but would spoil later ones.
                EXPECT_EQ(testing::value_text(*model.participant(id)->sent.at("session").view), testing::value_text(now))
                    << "p" << id;
                before = std::move(now);
            }
            const std::vector<Outgoing> out = model.take_outbox();
            std::vector<std::string> got_lines;
            std::vector<std::string> expected_lines;
            for (const Outgoing& o : out) got_lines.push_back(testing::describe(o));
            for (const Outgoing& o : expected) expected_lines.push_back(testing::describe(o));
            // The text is compared first because it reads well in a failure. The size check then
            // guards the indexing below, where the records themselves are compared in case the
            // text hides a difference.
            EXPECT_EQ(got_lines, expected_lines);
            ASSERT_EQ(out.size(), expected.size());
            for (std::size_t i = 0; i < out.size(); ++i) {
                EXPECT_EQ(out[i].participant, expected[i].participant);
                EXPECT_TRUE(out[i].record == expected[i].record) << expected_lines[i];
            }
            ASSERT_FALSE(::testing::Test::HasFailure()) << "seed " << seed << ", step " << step;
        }
    }
}

TEST(ModelCoreTest, DomainsRecordListsWhatTheGrantReaches) {
    struct Case {
        const char* name;
        std::vector<std::string> lacking;
        Grant grant;
        Lines expected;
    };
    // In the second case, lacking marks adds it to the absent paths and takes marks.set off the
    // list even though the grant allows every command. secret.reset is missing there too, because
    // hidden commands are not listed. In the third, host has an empty path list and no command, so
    // only device appears.
    const Case cases[] = {
        {"commands the grant lacks are missing",
         {},
         grant_of("p1", {{"host", {"people.*.name", "share"}}}, {"share.*", "marks.set"}, {"person.left"}),
         {"p1 Domains host{paths=people.*.name,share absent=computer.secret commands=share.set_source,marks.set "
          "moments=person.left}"}},
        {"a lacking part hides its commands whatever the grant allows",
         {"marks"},
         grant_of("owner", {{"host", {"*"}}}, {"*"}, {"*"}, {"*"}),
         {"p1 Domains device{commands=device.rename moments=device.seen} host{paths=* absent=computer.secret,marks "
          "commands=share.set_source,person.remove,probe.touch moments=person.left,session.ended,session.removed "
          "facts=facts.voice}"}},
        {"reached only through a command: empty paths",
         {},
         grant_of("p1", {{"host", {}}}, {"device.rename"}),
         {"p1 Domains device{commands=device.rename}"}},
        {"a hidden command reaches nothing", {}, grant_of("p1", {}, {"secret.reset"}), {"p1 Domains"}},
    };
    for (const Case& c : cases) {
        Scenario s(c.lacking);
        s.join(1, c.grant);
        EXPECT_EQ(s.out(), c.expected) << c.name;
        EXPECT_EQ(s.last().front().record.get_if<ModelRecord::Domains>()->epoch, Grant::epoch(0, c.grant)) << c.name;
    }
}

TEST(ModelCoreTest, MomentsGoToTheirPersonAndDurableOnesAreKept) {
    Scenario s;
    s.join(1, grant_of("owner", {}, {}, {"*"}));
    s.join(2, grant_of("owner", {}, {}, {"session.ended"}));
    s.join(3, grant_of("p3", {}, {}, {"*"}));
    (void)s.out();

    // Participants 1 and 2 are the same person but allow different kinds, so only the first gets
    // person.left. Participant 3 allows all kinds yet gets nothing, being another person.
    s.model().tell_moment("owner", "person.left", 50, map_of({{"id", "p3"}}));
    s.model().tell_moment("owner", "session.ended", 60, Value(Map{}));
    // A kind that no domain declares is still numbered and sent to those whose grant covers it,
    // but it is not durable.
    s.model().tell_moment("owner", "unknown.kind", 70, Value(Map{}));
    EXPECT_EQ(s.out(), (Lines{
                           "p1 Moment 1 person.left at=50 {id:\"p3\"} durable",
                           "p1 Moment 2 session.ended at=60 {}",
                           "p2 Moment 2 session.ended at=60 {}",
                           "p1 Moment 3 unknown.kind at=70 {}",
                       }));
    ASSERT_EQ(s.model().moment_store().pending("owner").size(), 1u);

    s.send(3, ModelRecord::Ack{"1"});  // another person's ack leaves the owner's moment
    EXPECT_EQ(s.model().moment_store().pending("owner").size(), 1u);
    // Participant 2 was never sent moment 1, but pending moments belong to the person, so its ack
    // clears it for participant 1 as well.
    s.send(2, ModelRecord::Ack{"1"});
    EXPECT_TRUE(s.model().moment_store().pending("owner").empty());
    EXPECT_TRUE(s.out().empty());
}

TEST(ModelCoreTest, FactsGoToEveryoneAllowedTheKind) {
    Scenario s;
    s.join(1, grant_of("owner", {}, {}, {}, {"*"}));
    s.join(2, grant_of("p2", {}, {}, {}, {"facts.voice"}));
    s.join(3, grant_of("p3", {}, {}, {}, {"facts.*"}));  // a prefix is only itself for kinds
    (void)s.out();
    s.model().broadcast_fact("facts.voice", map_of({{"level", 3}}));
    EXPECT_EQ(s.out(), (Lines{"p1 Fact facts.voice {level:3}", "p2 Fact facts.voice {level:3}"}));
}

TEST(ModelCoreTest, OneParticipantsFactsMomentsAndRefusedAnswers) {
    Scenario s;
    s.join(1, grant_of("owner", {}, {}, {"*"}, {"*"}));
    s.join(2, grant_of("owner", {}, {}, {"session.*"}, {"facts.*"}));
    (void)s.out();
    // This moment carries its own id, 9, which send_moment passes on as it is, unlike tell_moment,
    // which numbers the moments itself.
    const ModelRecord::Moment moment{"9", "session.ended", 5, Value(Map{}), false};
    EXPECT_TRUE(s.model().send_fact(1, "facts.voice", Value(1)));
    EXPECT_FALSE(s.model().send_fact(2, "facts.voice", Value(1)));
    // The result tells whether the record was queued: it is false for a kind the grant does not
    // allow and also for a participant that does not exist.
    EXPECT_FALSE(s.model().send_fact(7, "facts.voice", Value(1)));
    EXPECT_TRUE(s.model().send_moment(1, moment));
    EXPECT_FALSE(s.model().send_moment(2, moment));
    s.model().queue_answer(2, 4, std::unexpected(CommandError{"not_allowed", {}}));
    EXPECT_EQ(s.out(), (Lines{"p1 Fact facts.voice 1", "p1 Moment 9 session.ended at=5 {}", "p2 Answer #4@0 not_allowed"}));

    ASSERT_NE(s.model().command_domain("device.rename"), nullptr);
    EXPECT_EQ(s.model().command_domain("device.rename")->name, "device");
    EXPECT_EQ(s.model().command_domain("secret.reset")->name, "host") << "hidden commands are declared too";
    EXPECT_EQ(s.model().command_domain("nosuch.cmd"), nullptr);
}

TEST(ModelCoreTest, WatchingChangesOnlyAtTheFirstAndLastWatcher) {
    Scenario s;
    s.join(1, grant_of("owner", {{"host", {"*"}}}));
    s.join(2, grant_of("owner", {{"host", {"share"}}}));
    s.join(3, grant_of("p3", {{"host", {"people"}}}));  // its grant never reaches the sources
    s.send(3, open_of("host", {""}));
    EXPECT_TRUE(s.program.state.outcomes.empty());
    s.send(1, open_of("host", {"share.sources.screens"}));  // toward: still watches
    // share lies above the watched path and counts as well, making two watchers. The outcome was
    // already given for the first, so there is still only one.
    s.send(2, open_of("host", {"share"}));
    ASSERT_EQ(s.program.state.outcomes.size(), 1u);
    EXPECT_EQ(s.program.state.outcomes[0], Outcome(outcome::SourcesWatched{true}));

    // One watcher remains, so nothing is reported and the sources are kept until participant 2
    // leaves too.
    s.leave(1);
    EXPECT_EQ(s.program.state.outcomes.size(), 1u);
    EXPECT_EQ(s.program.sources_forgotten, 0);
    s.leave(2);
    ASSERT_EQ(s.program.state.outcomes.size(), 2u);
    EXPECT_EQ(s.program.state.outcomes[1], Outcome(outcome::SourcesWatched{false}));
    EXPECT_EQ(s.program.sources_forgotten, 1);
    EXPECT_EQ(s.model().domain("host")->watched[0].watchers, 0u);
}

TEST(ModelCoreTest, WatchEventsOfOtherPathsReachNoOutcome) {
    Scenario s;
    DomainSpec extra;
    extra.name = "extra";
    // The second path is the same as one that host watches, so an event has to be told apart by
    // its domain and not by its path alone.
    extra.watched = {Path{"a", "b"}, Path{"share", "sources"}};
    s.model().register_domain(extra);
    s.join(1, grant_of("owner", {{"extra", {"a"}}, {"host", {"share.sources"}}}));
    s.model().open(1, ModelRecord::Open{"extra", {"a.b.c", "share"}, {}, {}, false});  // the grant stops share
    EXPECT_EQ(s.model().take_watch_events(), (std::vector<WatchEvent>{{"extra", Path{"a", "b"}, true}}));
    // The new list replaces the old one, so a.b loses its only watcher and an event for that waits
    // until the next send takes it.
    s.model().open(1, ModelRecord::Open{"extra", {"a.x"}, {}, {}, false});
    s.send(1, open_of("host", {"share.sources"}));
    // The event of extra is taken and dropped; only host's share.sources is acted on.
    EXPECT_TRUE(s.model().take_watch_events().empty());
    EXPECT_EQ(s.program.state.outcomes, (Outcomes{outcome::SourcesWatched{true}}));
}

TEST(ModelCoreTest, TheListsOfProgramsGoWhenTheLastOneLookingLetsGo) {
    Scenario s;
    s.join(1, grant_of("owner", {{"host", {"*"}}}));
    s.join(2, grant_of("owner", {{"host", {"*"}}}));
    s.send(1, open_of("host", {"apps"}));
    s.send(2, open_of("host", {"apps.open"}));  // a part of it counts too
    // The lists are put into the program's state by hand, so the test depends only on when they
    // are dropped.
    s.program.state.apps = AppLists{{NamedApp{"XTerm", "XTerm"}}, {}};
    s.leave(1);
    EXPECT_TRUE(s.program.state.apps.has_value()) << "someone still looks";
    s.leave(2);
    EXPECT_FALSE(s.program.state.apps.has_value());
    EXPECT_TRUE(s.program.state.outcomes.empty()) << "the source list was never watched";
    EXPECT_EQ(s.program.sources_forgotten, 0);
}

TEST(ModelCoreTest, RightsChangeSendsDomainsBeforeTheViewsThatFollow) {
    Scenario s;
    const Grant wide = grant_of("p1", {{"host", {"*"}}}, {"share.*"});
    s.join(1, wide);
    s.send(1, open_of("host", {""}));
    s.model().set_value("host", map_of({{"share", 1}, {"people", 2}}));
    (void)s.out();

    // The same grant: the record again with the same epoch, and no patch.
    s.model().rights_changed(1, wide);
    EXPECT_EQ(s.out(), (Lines{"p1 Domains host{paths=* absent=computer.secret commands=share.set_source}"}));
    EXPECT_EQ(s.last().front().record.get_if<ModelRecord::Domains>()->epoch, Grant::epoch(0, wide));

    // The patch still carries revision 1: the view shrank because of the grant, while the domain's
    // value did not change. The share command is gone from the record as well.
    s.model().rights_changed(1, grant_of("p1", {{"host", {"share"}}}));
    EXPECT_EQ(s.out(), (Lines{"p1 Domains host{paths=share absent=computer.secret}", "p1 Patch host@1 remove people"}));

    s.model().rights_changed(7, wide);  // unknown participant
    EXPECT_TRUE(s.out().empty());
}

TEST(ModelCoreTest, RegisteringAKnownNameKeepsTheFirst) {
    Scenario s;
    DomainSpec again = testing::device_spec();
    again.name = "host";
    // The refused spec leaves nothing behind; the version read next is still that of the host
    // domain registered first.
    EXPECT_FALSE(s.model().register_domain(again));
    EXPECT_EQ(s.model().domain("host")->version, 3u);
}

}  // namespace
}  // namespace brindlet_model
