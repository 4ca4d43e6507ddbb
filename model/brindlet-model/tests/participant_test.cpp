/*
 * Sends open, close and command records to a model as numbered participants and compares the
 * records it queues, each rendered as one line. An open is answered with a snapshot, a patch or
 * nothing, depending on what the participant already has and on the revision, epoch and paths it
 * names. A command is checked first, and if it runs, the resulting patches go out before its
 * answer. The scenario keeps a copy per participant, and reading out() empties the outbox, so
 * setup output must be drained before a comparison.
 */
#include "brindlet_model/core.hpp"

#include "support/scenario.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace brindlet_model {
namespace {

using testing::close_of;
using testing::command_of;
using testing::grant_of;
using testing::map_of;
using testing::open_of;
using testing::Scenario;
using Lines = std::vector<std::string>;

/// One step of a script and the records it must leave in the outbox, in order.
struct Step {
    std::function<void(Scenario&)> run;
    Lines expected;
};

// Steps share one scenario, so each starts from what the last one left.
void run_script(Scenario& s, const std::vector<Step>& script, const char* name) {
    for (std::size_t i = 0; i < script.size(); ++i) {
        script[i].run(s);
        // Reading the outbox drains it, so a step answers for its own records alone, and an empty
        // expected list asserts silence.
        EXPECT_EQ(s.out(), script[i].expected) << name << ", step " << i;
    }
}

/// Renders the host domain as {n: i} for i = first..last, one revision each.
void count(Scenario& s, int first, int last) {
    // Each value differs from the last, so count(s, 1, 3) on a new scenario ends at revision 3
    // with {n:3}.
    for (int i = first; i <= last; ++i) s.set_host(map_of({{"n", i}}));
}

const Grant owner = grant_of("owner", {{"host", {"*"}}, {"device", {"*"}}}, {"*"});
// A resuming open must name this epoch. It is computed from owner, so it has to stay below that
// definition: globals in one source file are initialised in the order they appear.
const std::uint64_t owner_epoch = Grant::epoch(0, owner);

// Captures copies of the id and record, so the step can sit in a table and run later.
std::function<void(Scenario&)> send(ParticipantId id, ModelRecord record) {
    return [id, record](Scenario& s) { s.send(id, record); };
}

/// An earlier connection of the owner (participant 9) that opened `paths` of the host
/// domain and went: the copies it made are the ones a later open may resume.
void earlier_connection(Scenario& s, std::vector<std::string> paths) {
    s.join(9, owner);
    // The paths matter as much as the grant: a later resume has to name this same list.
    s.send(9, open_of("host", std::move(paths)));
    (void)s.out();
    s.leave(9);
}

TEST(ParticipantRecordsTest, OpenChoosesSnapshotPatchOrNothing) {
    struct Case {
        const char* name;
        std::vector<Step> script;
    };
    // The host stands at revision 3. Resuming takes a revision from 1 to 3, the matching epoch and
    // an earlier copy made under the grant; lacking any of these, a domain not yet seen gets a
    // snapshot. Once a view is held, since and epoch no longer matter, and an open sends just the
    // difference between old and new paths, or a full snapshot when fresh is set. Unparsable paths
    // are skipped one by one and the good ones still count.
    const Case cases[] = {
        {"open, the same open again, fresh",
         {{send(1, open_of("host", {""})), {"p1 Snapshot host@3 {n:3}"}},
          {send(1, open_of("host", {""})), {}},
          {send(1, open_of("host", {""}, {}, {}, true)), {"p1 Snapshot host@3 {n:3}"}},
          {[](Scenario& s) { count(s, 4, 4); }, {"p1 Patch host@4 set n=4"}}}},
        {"fresh false still snapshots a domain not yet seen", {{send(1, open_of("host", {"n"})), {"p1 Snapshot host@3 {n:3}"}}}},
        {"since inside the history: one patch",
         {{[](Scenario& s) {
               // Without this connection the very same open would get a snapshot, as a later row
               // shows.
               earlier_connection(s, {""});
               // Gives participant 1 the copy it would have kept from revision 1, so the single
               // patch must bring {n:1} to {n:3}.
               s.set_copy(1, "host", map_of({{"n", 1}}));
               s.send(1, open_of("host", {""}, 1, owner_epoch));
           },
           {"p1 Patch host@3 set n=3"}}}},
        {"since at the current revision: nothing",
         {{[](Scenario& s) {
               earlier_connection(s, {""});
               // The revision named is the current one, so there is nothing to bring up to date.
               s.send(1, open_of("host", {""}, 3, owner_epoch));
           },
           {}}}},
        {"since inside the history, but no copy was ever made under the grant: snapshot",
         {{send(1, open_of("host", {""}, 1, owner_epoch)), {"p1 Snapshot host@3 {n:3}"}}}},
        {"since 0: snapshot", {{send(1, open_of("host", {""}, 0, owner_epoch)), {"p1 Snapshot host@3 {n:3}"}}}},
        {"since ahead of the domain: snapshot",
         {{send(1, open_of("host", {""}, 9, owner_epoch)), {"p1 Snapshot host@3 {n:3}"}}}},
        {"another epoch: snapshot", {{send(1, open_of("host", {""}, 2, owner_epoch + 1)), {"p1 Snapshot host@3 {n:3}"}}}},
        {"since without epoch: snapshot", {{send(1, open_of("host", {""}, 2)), {"p1 Snapshot host@3 {n:3}"}}}},
        {"a domain still at revision 0 has no history",
         {{send(1, open_of("device", {""}, 0, owner_epoch)), {"p1 Snapshot device@0 {}"}}}},
        {"since and epoch on a view already held: a re-open",
         {{send(1, open_of("host", {""})), {"p1 Snapshot host@3 {n:3}"}},
          {send(1, open_of("host", {""}, 1, owner_epoch)), {}}}},
        {"other paths: the difference from what was sent",
         {{send(1, open_of("host", {"n"})), {"p1 Snapshot host@3 {n:3}"}},
          {[](Scenario& s) { s.model().set_value("host", map_of({{"n", 3}, {"m", 1}})); }, {}},
          {send(1, open_of("host", {"m"})), {"p1 Patch host@4 remove n; set m=1"}}}},
        {"paths that do not parse are dropped",
         {{[](Scenario& s) { s.model().set_value("host", map_of({{"n", 3}, {"m", 1}})); }, {}},
          {send(1, open_of("host", {"m..x", "m", ".n", "n."})), {"p1 Snapshot host@4 {m:1}"}}}},
        {"unknown domain, unknown participant, a domain with no patterns granted",
         {{send(1, open_of("nowhere", {""})), {}},
          {send(5, open_of("host", {""})), {}},
          {[](Scenario& s) { s.join(2, grant_of("p2", {{"host", {}}}, {"*"})); }, {"p2 Domains device{commands=device.rename} host{absent=computer.secret commands=share.set_source,person.remove,probe.touch,marks.set,marks.clear}"}},
          {send(2, open_of("host", {""})), {}}}},
    };
    for (const Case& c : cases) {
        Scenario s;
        // The changes happen before the join, so the history exists although the participant saw
        // none of it.
        count(s, 1, 3);
        // Joining queues a Domains record, which is drained here so the script starts with an
        // empty outbox.
        s.join(1, owner);
        (void)s.out();
        run_script(s, c.script, c.name);
    }
}

TEST(ParticipantRecordsTest, OpenFarBehindTheHistoryGetsASnapshot) {
    Scenario s;
    // Seventy changes give revision 70.
    count(s, 1, 70);
    s.join(1, owner);
    (void)s.out();
    // Participant 1's open gets a snapshot and also makes the copy that participant 2, joining
    // later with the same grant, can resume from. Coming from revision 7, participant 2 gets one
    // patch with the final value, not 63 separate ones.
    run_script(s,
               {{send(1, open_of("host", {""}, 6, owner_epoch)), {"p1 Snapshot host@70 {n:70}"}},
                {[](Scenario& s) { s.leave(1); s.join(2, owner); }, {"p2 Domains device{paths=* commands=device.rename} host{paths=* absent=computer.secret commands=share.set_source,person.remove,probe.touch,marks.set,marks.clear}"}},
                {[](Scenario& s) {
                     // The copy has to match the revision named in the open, here {n:7} for 7,
                     // because the patch is applied on top of it.
                     s.set_copy(2, "host", map_of({{"n", 7}}));
                     s.send(2, open_of("host", {""}, 7, owner_epoch));
                 },
                 {"p2 Patch host@70 set n=70"}}},
               "history 7 to 70");
}

TEST(ParticipantRecordsTest, ResumeFromAnEarlierConnection) {
    struct Case {
        const char* name;
        Grant grant;
        int changes_while_away;
        Lines expected;
    };
    // Same name but fewer host paths, so the epoch of the old grant no longer fits and the old
    // copy cannot be patched.
    const Grant narrower = grant_of("owner", {{"host", {"share"}}}, {"*"});
    // The copy is from revision 3. Two changes away lead to revision 5 with n = 4 + 1 = 5, and one
    // patch carries both changed fields. The narrower row has one change, hence revision 4 and n =
    // 4.
    const Case cases[] = {
        {"behind by two revisions: one patch", owner, 2, {"p2 Patch host@5 set share.n=5; set share.state=\"paused\""}},
        {"nothing changed: nothing", owner, 0, {}},
        {"the grant changed: snapshot", narrower, 1, {"p2 Snapshot host@4 {share:{n:4,state:\"paused\"}}"}},
    };
    for (const Case& c : cases) {
        Scenario s;
        s.set_host(map_of({{"share", map_of({{"state", "live"}, {"n", 1}})}}));
        s.join(1, owner);
        s.send(1, open_of("host", {""}));
        s.set_host(map_of({{"share", map_of({{"state", "live"}, {"n", 2}})}}));
        s.set_host(map_of({{"share", map_of({{"state", "live"}, {"n", 3}})}}));
        (void)s.out();
        // The copy is taken before leaving and handed to participant 2 later, as a client that
        // reconnects under a new number would keep it.
        const Value kept = s.copy(1, "host");
        s.leave(1);
        for (int i = 0; i < c.changes_while_away; ++i) {
            s.set_host(map_of({{"share", map_of({{"state", "paused"}, {"n", 4 + i}})}}));
        }
        s.join(2, c.grant);
        (void)s.out();
        s.set_copy(2, "host", kept);
        s.send(2, open_of("host", {""}, 3, owner_epoch));
        EXPECT_EQ(s.out(), c.expected) << c.name;
        // Holds for the row without any record too: the model must note the resumed view as sent
        // even when it sends nothing.
        EXPECT_EQ(s.copy(2, "host"), *s.model().participant(2)->sent.at("host").view) << c.name;
    }
}

TEST(ParticipantRecordsTest, ResumeOnlyWithThePathsTheCopyWasMadeWith) {
    // The value is {a:1, b:5} at revision 1; the reconnecting participant kept {a:1}
    // and names revision 1 with the right epoch.
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> earlier;  // paths of each earlier connection
        std::vector<std::string> reopened;
        Lines expected;
    };
    // The revision never moves, so the paths alone decide. Equal paths in equal order can resume.
    // Once copies with two different lists exist, the revision no longer tells which one the
    // participant holds, so even a list used before gets a snapshot.
    const Case cases[] = {
        {"the same paths: nothing to send", {{"a"}}, {"a"}, {}},
        {"other paths: a snapshot", {{"a"}}, {"b"}, {"p2 Snapshot host@1 {b:5}"}},
        {"the same paths in another order: a snapshot", {{"a", "b"}}, {"b", "a"}, {"p2 Snapshot host@1 {a:1,b:5}"}},
        {"copies made with two sets of paths: a snapshot", {{"a"}, {"b"}}, {"a"}, {"p2 Snapshot host@1 {a:1}"}},
    };
    for (const Case& c : cases) {
        Scenario s;
        s.model().set_value("host", map_of({{"a", 1}, {"b", 5}}));
        // Earlier connections count up from 10, clear of participant 2, who reconnects.
        ParticipantId earlier = 10;
        for (const auto& paths : c.earlier) {
            s.join(earlier, owner);
            s.send(earlier, open_of("host", paths));
            (void)s.out();
            // Leaves with the current number, then moves on to the next.
            s.leave(earlier++);
        }
        s.join(2, owner);
        (void)s.out();
        s.set_copy(2, "host", map_of({{"a", 1}}));
        s.send(2, open_of("host", c.reopened, 1, owner_epoch));
        EXPECT_EQ(s.out(), c.expected) << c.name;
    }

    // A participant that changed its paths while connected made copies with both.
    Scenario s;
    s.model().set_value("host", map_of({{"a", 1}, {"b", 5}}));
    s.join(1, owner);
    // Both opens fall on revision 1 under one connection, so copies with b and copies with a share
    // the same revision and epoch.
    s.send(1, open_of("host", {"b"}));
    s.send(1, open_of("host", {"a"}));
    (void)s.out();
    s.leave(1);
    s.join(2, owner);
    (void)s.out();
    // Participant 2 holds {b:5} but asks for a. Sending nothing would leave it with the wrong
    // field, so a snapshot is due.
    s.set_copy(2, "host", map_of({{"b", 5}}));
    s.send(2, open_of("host", {"a"}, 1, owner_epoch));
    EXPECT_EQ(s.out(), (Lines{"p2 Snapshot host@1 {a:1}"}));
}

TEST(ParticipantRecordsTest, CloseNarrowsTheViewAndKeepsTheDomainSent) {
    Scenario s;
    s.model().set_value("host", map_of({{"n", 1}, {"m", 2}}));
    s.join(1, owner);
    (void)s.out();
    // Closing a path that is not open, does not parse or is not listed sends nothing. Closing n
    // sends its removal at the unchanged revision 1, since the view shrinks and the domain does
    // not change. After m is closed the view is empty, so the change to revision 2 stays silent,
    // and the last open patches n=5 onto that empty view.
    run_script(s,
               {{send(1, close_of("host", {"n"})), {}},  // never opened
                {send(1, open_of("host", {"n", "m"})), {"p1 Snapshot host@1 {m:2,n:1}"}},
                {send(1, close_of("host", {"x", "n.."})), {}},
                {send(1, close_of("host", {})), {}},
                {send(1, close_of("host", {"n"})), {"p1 Patch host@1 remove n"}},
                {send(1, close_of("host", {"m"})), {"p1 Patch host@1 remove m"}},
                {[](Scenario& s) { s.model().set_value("host", map_of({{"n", 5}})); }, {}},
                // still sent: a later open with since is a re-open, not a resume
                {send(1, open_of("host", {""}, 1, owner_epoch)), {"p1 Patch host@2 set n=5"}}},
               "close");
}

TEST(ParticipantRecordsTest, CommandCheckAndAnswers) {
    struct Case {
        const char* name;
        // Parts this scenario is built without; a command that needs one answers absent with the
        // part's path.
        std::vector<std::string> lacking;
        std::vector<std::string> commands;
        ModelRecord command;
        Lines expected;
    };
    // The grant is checked before the name, so a caller without rights learns nothing about which
    // commands exist. A hidden command answers just like an unknown one. The revision given must
    // equal the host's current 2, so both 1 and 3 are turned down. Refusals carry revision 0.
    const Case cases[] = {
        {"not granted", {}, {"share.*"}, command_of(7, "person.remove"), {"p1 Answer #7@0 not_allowed{what:\"person.remove\"}"}},
        {"not granted comes before unknown", {}, {"share.*"}, command_of(7, "nope.x"), {"p1 Answer #7@0 not_allowed{what:\"nope.x\"}"}},
        {"no grant entries", {}, {}, command_of(7, "share.set_source"), {"p1 Answer #7@0 not_allowed{what:\"share.set_source\"}"}},
        {"unknown", {}, {"*"}, command_of(7, "nope.x"), {"p1 Answer #7@0 unknown_command{name:\"nope.x\"}"}},
        {"hidden", {}, {"*"}, command_of(7, "secret.reset"), {"p1 Answer #7@0 unknown_command{name:\"secret.reset\"}"}},
        {"its part is lacking", {"marks"}, {"*"}, command_of(7, "marks.set"), {"p1 Answer #7@0 absent{path:\"marks\"}"}},
        {"a stale if_rev", {}, {"share.*"}, command_of(7, "share.set_source", 1), {"p1 Answer #7@0 changed{rev:2}"}},
        {"a later if_rev", {}, {"share.*"}, command_of(7, "share.set_source", 3), {"p1 Answer #7@0 changed{rev:2}"}},
        // Checked and run: the dispatcher has no handler for the probe, but the host
        // domain is rendered again and its change goes out before the answer.
        {"ran: patches before the answer", {}, {"*"}, command_of(7, "probe.touch", 2),
         {"p1 Patch host@3 set touched=true", "p1 Answer #7@3 unknown_command{name:\"probe.touch\"}"}},
    };
    for (const Case& c : cases) {
        Scenario s(c.lacking);
        // Brings the host to revision 2, the number the changed answers report.
        count(s, 1, 2);
        s.join(1, grant_of("owner", {{"host", {"*"}}}, c.commands));
        s.send(1, open_of("host", {""}));
        (void)s.out();
        // Changes the program behind the model without rendering it. A refused command must leave
        // this unseen; the one that runs renders the host again and sends it as a patch at
        // revision 3.
        s.program.extra.insert_or_assign("touched", Value(true));
        s.send(1, c.command);
        EXPECT_EQ(s.out(), c.expected) << c.name;
    }
}

TEST(ParticipantRecordsTest, AnswerCarriesTheRevisionTheCallerHasSeen) {
    Scenario s;
    s.set_host(map_of({{"x", 1}}));
    // This grant covers just people, so neither x nor touched is ever in participant 1's view.
    s.join(1, grant_of("owner", {{"host", {"people"}}}, {"*"}));
    s.join(2, owner);
    s.send(1, open_of("host", {""}));
    s.send(2, open_of("host", {""}));
    (void)s.out();
    s.program.extra.insert_or_assign("touched", Value(true));
    s.send(1, command_of(8, "probe.touch"));
    // The host moves to revision 2, but participant 1 gets no patch for it, so its answer names
    // revision 1, the last it has seen. Participant 2 sees the change although it sent nothing.
    EXPECT_EQ(s.out(), (Lines{"p2 Patch host@2 set touched=true", "p1 Answer #8@1 unknown_command{name:\"probe.touch\"}"}));
    s.send(9, command_of(9, "probe.touch"));  // an unknown participant is not allowed anything
    EXPECT_EQ(s.out(), (Lines{"p9 Answer #9@0 not_allowed{what:\"probe.touch\"}"}));
    // Participant 2 did get the patch, so an answer queued for it carries revision 2.
    s.model().queue_answer_rev(2, 10, "host", Value(Map{}));
    EXPECT_EQ(s.out(), (Lines{"p2 Answer #10@2 ok {}"}));
}

TEST(ParticipantRecordsTest, NothingOneParticipantSendsSpoilsAnotherView) {
    // A participant sends random records (paths good and bad, since and epoch right
    // and wrong, commands) while the domain changes; after every step each copy must
    // equal the view the model holds and the participant's current projection (the
    // scenario checks both).
    std::mt19937_64 rng(20261214);
    const std::vector<std::string> path_texts = {"", "*", "a", "a.*", "b.x", "people", "people.*.name", "x..y", ".", "a.b.c"};
    const std::vector<std::string> domains = {"host", "device", "nowhere"};
    for (int round = 0; round < 20; ++round) {
        Scenario s;
        // Participant 1 does all the sending, under a narrow grant. Participant 2 opens everything
        // once and then just receives, so damage to its view would come from the other's records
        // or the domain changes.
        s.join(1, grant_of("p1", {{"host", {"a", "people"}}, {"device", {"*"}}}, {"share.*", "probe.touch"}));
        s.join(2, owner);
        s.send(2, open_of("host", {""}));
        s.send(2, open_of("device", {""}));
        for (int step = 0; step < 60; ++step) {
            // Gives 0 to n - 1, so n must not be zero.
            auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
            std::vector<std::string> paths;
            for (std::size_t i = pick(4); i > 0; --i) paths.push_back(path_texts[pick(path_texts.size())]);
            const std::string& domain = domains[pick(domains.size())];
            switch (pick(6)) {
                case 0: {
                    std::optional<std::uint64_t> since;
                    std::optional<std::uint64_t> epoch;
                    // Ranges from 0 to one past the host's revision, so it covers too old, usable,
                    // current and ahead.
                    if (pick(2)) since = pick(static_cast<std::size_t>(s.model().domain("host")->rev + 2));
                    // When an epoch is given it is the right one half the time and otherwise 5;
                    // left out, since stands alone.
                    if (pick(2)) epoch = pick(2) ? Grant::epoch(0, s.model().participant(1)->grant) : 5;
                    s.send(1, open_of(domain, paths, since, epoch, pick(3) == 0));
                    break;
                }
                case 1: s.send(1, close_of(domain, paths)); break;
                case 2: s.send(1, command_of(step, pick(2) ? "probe.touch" : "share.set_source", pick(4))); break;
                case 3: {
                    Rows people;
                    for (std::size_t i = pick(4); i > 0; --i) {
                        const std::string id = "p" + std::to_string(pick(5));
                        // Ids come from five values and may repeat. A second row with the same id
                        // is skipped, so the list can be shorter than the count picked.
                        if (!people.find(id)) people.push(id, map_of({{"id", Value(id)}, {"name", Value(std::to_string(pick(3)))}}));
                    }
                    // Here a is a map, while the default case below stores a bare number under the
                    // same name, so open paths such as a.b.c see the shape beneath them change.
                    s.model().set_value("host", map_of({{"a", map_of({{"b", Value(static_cast<std::int64_t>(pick(3)))}})}, {"people", Value(people)}, {"c", 1}}));
                    break;
                }
                case 4: s.model().set_value("device", map_of({{"x", Value(static_cast<std::int64_t>(pick(3)))}})); break;
                // Changes the program only; participants see it once a command that runs has the
                // host rendered again.
                default: s.program.extra.insert_or_assign("a", Value(static_cast<std::int64_t>(pick(3)))); break;
            }
            (void)s.out();
            // The scenario's checks record failures without stopping, so this ends the test at the
            // first bad step and names it, before later steps pile further failures on top.
            ASSERT_FALSE(::testing::Test::HasFailure()) << "round " << round << " step " << step;
        }
    }
}

}  // namespace
}  // namespace brindlet_model
