// The replica's side of a connection's life: what it asks for when a connection comes
// up, how long it lets a domain stay behind on the replica clock, and how commands in
// flight end when the link goes or the commands track is configured anew.
#include "brindlet_model/replica.hpp"

#include "support/scenario.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace brindlet_model {
namespace {

using namespace std::chrono_literals;
using testing::map_of;

// An absent number prints as "-", so a missing since or epoch reads differently from a real 0.
std::string replica_wanted_opt(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : "-"; }

// The outbox as text, one Open per entry.
std::vector<std::string> outbox_text(const Replica& r) {
    std::vector<std::string> out;
    for (const ModelRecord& record : r.outbox) {
        const auto* open = record.get_if<ModelRecord::Open>();
        // Entries of another kind keep their place as a kind number, so a test also sees stray
        // records and where they stand. The continue keeps the null pointer from being used below.
        if (open == nullptr) {
            out.push_back("kind " + std::to_string(record.kind()));
            continue;
        }
        std::string paths;
        // The quotes make the empty path visible: the list {""} prints as [''], while an empty
        // list prints as [].
        for (const std::string& p : open->paths) paths += (paths.empty() ? "" : ",") + ("'" + p + "'");
        out.push_back("Open " + open->domain + " [" + paths + "] since=" + replica_wanted_opt(open->since) +
                      " epoch=" + replica_wanted_opt(open->epoch) + (open->fresh ? " fresh" : ""));
    }
    return out;
}

using Texts = std::vector<std::string>;

TEST(ReplicaWanted, FirstConnectionWantsTheSessionAndTheShareStateAndAsksForThem) {
    Replica r;
    r.want_defaults(false);
    EXPECT_EQ(r.open_paths.at("session"), Texts{""});
    EXPECT_EQ(r.open_paths.at("host"), Texts{"share.state"});
    // Neither a Domains record nor a copy has come yet, so the Opens have no epoch and no since to
    // carry. The order of the two is part of the check.
    EXPECT_EQ(outbox_text(r), (Texts{"Open host ['share.state'] since=- epoch=-",
                                     "Open session [''] since=- epoch=-"}));
}

TEST(ReplicaWanted, ReconnectKeepsTheWantedPathsAndDropsEveryAwaitedRevision) {
    Replica r;
    r.want_defaults(false);
    // The changed host path tells a kept list from one filled in again: a reset would bring back
    // share.state.
    r.set_wanted("host", "share");
    r.awaited_revisions["host"] = AwaitedRevision{9, 100, 1};
    r.awaited_revisions["session"] = AwaitedRevision{4, 100, 0};
    r.outbox.clear();
    r.want_defaults(true);
    EXPECT_TRUE(r.awaited_revisions.empty());
    EXPECT_EQ(r.open_paths.at("host"), Texts{"share"});
    EXPECT_EQ(outbox_text(r), (Texts{"Open host ['share'] since=- epoch=-", "Open session [''] since=- epoch=-"}));
}

TEST(ReplicaWanted, SetWantedReplacesTheWholeList) {
    Replica r;
    r.open_paths["host"] = {"share", "people"};
    r.set_wanted("host", "clips");
    EXPECT_EQ(r.open_paths.at("host"), Texts{"clips"});
    // Setting the wanted paths queues nothing by itself; the new list reaches the outbox with a
    // later want_defaults or reopen_wanted.
    EXPECT_TRUE(r.outbox.empty());
}

// The held paths are compared with the wanted ones as lists, order included. On a match the Open
// takes since from the copy, 12 here, and epoch from the Domains record, 77; on a mismatch it
// carries neither.
TEST(ReplicaWanted, ReopenCarriesSinceOnlyForACopyOfExactlyTheWantedPaths) {
    struct Case {
        const char* name;
        Texts held_paths;
        Texts wanted;
        std::string expect;
    };
    const Case cases[] = {
        {"same list", {"share", "people"}, {"share", "people"}, "Open host ['share','people'] since=12 epoch=77"},
        {"same texts in another order", {"people", "share"}, {"share", "people"},
         "Open host ['share','people'] since=- epoch=-"},
        {"one path more", {"share"}, {"share", "people"}, "Open host ['share','people'] since=- epoch=-"},
        {"one path fewer", {"share", "people"}, {"share"}, "Open host ['share'] since=- epoch=-"},
        {"a copy never opened", {}, {""}, "Open host [''] since=- epoch=-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Replica r;
        r.domains_header = ModelRecord::Domains{77, {}};
        r.open_paths["host"] = c.wanted;
        r.domains["host"] = ReplicaDomain{c.held_paths, Value(Map{}), 12};
        r.reopen_wanted();
        EXPECT_EQ(outbox_text(r), Texts{c.expect});
    }
    // Without a Domains record there is no epoch to give, but `since` still goes.
    Replica r;
    r.open_paths["session"] = {""};
    r.domains["session"] = ReplicaDomain{{""}, Value(Map{}), 3};
    r.reopen_wanted();
    EXPECT_EQ(outbox_text(r), Texts{"Open session [''] since=3 epoch=-"});
}

// --- stalls on a test clock -------------------------------------------------------------

struct ReplicaStalls : ::testing::Test {
    Replica r;
    // The offset of 1000 hours leaves room before the start, so a time of t0 minus 5000 ms still
    // lies after the clock's own zero.
    Replica::Clock::time_point t0 = Replica::Clock::time_point{} + 1000h;

    void SetUp() override {
        r.start = t0;
        r.want_defaults(false);
        // Both default domains are wanted from here on, but the Snapshot gives only host a copy,
        // at revision 3. The Opens are cleared so that a later one can only come from a stall.
        r.outbox.clear();
        (void)r.apply_now(ModelRecord::Snapshot{"host", 3, Shared<Value>(Value(Map{}))}, t0);
    }
    std::vector<RenewalNote> revs_at(std::chrono::milliseconds at, std::initializer_list<std::pair<const char*, Value>> e) {
        return r.apply_now(ModelRecord::Fact{"model.revs", map_of(e)}, t0 + at).renewals;
    }
};

// Host is held at 3 while 5 is announced at 1000 ms. At 8999 the wait is 7999 ms; at 9000 it is
// 8000, and the first note comes with a fresh Open. The next note is due another 8000 ms later, at
// 17000, and the newer revision 6 announced at that moment does not restart the wait.
TEST_F(ReplicaStalls, BehindFor8000MsReportsOnceAndAsksAgainThenAsksToRenewTheLink) {
    EXPECT_TRUE(revs_at(1000ms, {{"host", Value(5)}}).empty());
    EXPECT_TRUE(revs_at(8999ms, {{"host", Value(5)}}).empty());
    EXPECT_EQ(revs_at(9000ms, {{"host", Value(5)}}), (std::vector<RenewalNote>{{"host", false, 3, 5}}));
    EXPECT_EQ(outbox_text(r), Texts{"Open host ['share.state'] since=- epoch=- fresh"});
    EXPECT_EQ(revs_at(17000ms, {{"host", Value(6)}}), (std::vector<RenewalNote>{{"host", true, 3, 6}}));
    EXPECT_EQ(outbox_text(r).size(), 1u) << "no second Open: the link is renewed instead";
    EXPECT_EQ(r.renewals, 2u);
}

TEST_F(ReplicaStalls, BehindFor7999MsReportsNothing) {
    EXPECT_TRUE(revs_at(0ms, {{"session", Value(2)}}).empty());
    EXPECT_TRUE(revs_at(7999ms, {{"session", Value(2)}}).empty());
    EXPECT_TRUE(r.outbox.empty());
    EXPECT_EQ(r.renewals, 0u);
}

// Session is wanted but no Snapshot of it has come, so the note has no held revision to give.
TEST_F(ReplicaStalls, ADomainNotHeldIsReportedWithoutAHeldRevision) {
    EXPECT_TRUE(revs_at(0ms, {{"session", Value(2)}}).empty());
    EXPECT_EQ(revs_at(8000ms, {{"session", Value(2)}}), (std::vector<RenewalNote>{{"session", false, std::nullopt, 2}}));
}

TEST_F(ReplicaStalls, ADomainNotWantedIsNeverAwaited) {
    EXPECT_TRUE(revs_at(0ms, {{"social", Value(9)}}).empty());
    EXPECT_TRUE(revs_at(20000ms, {{"social", Value(9)}}).empty());
    // Social is not among the open paths, so its revision is not even noted, however long it stays
    // announced.
    EXPECT_FALSE(r.awaited_revisions.contains("social"));
    EXPECT_TRUE(r.outbox.empty());
}

TEST_F(ReplicaStalls, TheClockNeverRunsBeforeTheSessionStart) {
    EXPECT_TRUE(revs_at(-5000ms, {{"host", Value(4)}}).empty());
    // A moment 5000 ms before the start counts as 0, so the wait is over at 8000 ms and not at
    // 3000.
    EXPECT_EQ(r.awaited_revisions.at("host").since, 0);
    EXPECT_EQ(revs_at(8000ms, {{"host", Value(4)}}).size(), 1u);
}

// --- commands in flight ---------------------------------------------------------------

struct ReplicaInFlight : ::testing::Test {
    Replica r;

    void SetUp() override {
        // The copy holds the same path list as the wanted one, so an Open of session can carry
        // since=5.
        r.domains["session"] = ReplicaDomain{{""}, map_of({{"me", map_of({{"level", Value("watch_only")}})}}), 5};
        r.open_paths["session"] = {""};
        // Three watched commands (7 and 9 with overrides), one nobody watches, and an
        // override of an answered command waiting for revision 6.
        for (std::uint64_t id : {9u, 7u, 8u, 10u}) r.awaiting_answers[id] = AwaitedAnswer{id != 8, "session"};
        // Ids go in as 9, 7, 8, while the tests expect the answers as 7, 8, 9. The action's kind
        // repeats the id, so each answer shows which command it belongs to.
        for (std::uint64_t id : {9u, 7u, 8u}) {
            r.watched_commands.push_back(WatchedCommand{id, WatchedAction{std::uint8_t(id), 0, 0}});
        }
        // The first item is the revision an override waits for, absent until its command is
        // answered; the last is the command's id.
        r.pending_overrides = {
            PendingOverride{std::nullopt, "session", Path{"me", "level"}, Value("controller"), 7},
            PendingOverride{std::nullopt, "session", Path{"me", "level"}, Value("mouse_and_keys"), 9},
            PendingOverride{6, "session", Path{"me", "level"}, Value("controller"), 3},
        };
        r.outbox.push_back(ModelRecord::Command{7, "session.ask", Value(Map{}), std::nullopt});
    }
};

std::vector<std::string> answers_text(const std::vector<WatchedAnswer>& answers) {
    std::vector<std::string> out;
    for (const WatchedAnswer& a : answers) out.push_back(std::to_string(a.action.kind) + " " + a.error.value_or("ok"));
    return out;
}

TEST_F(ReplicaInFlight, LinkLossAnswersEveryWatchedCommandLostOnceAndForgetsTheRest) {
    EXPECT_EQ(answers_text(r.link_lost()), (Texts{"7 lost", "8 lost", "9 lost"}));
    EXPECT_TRUE(r.outbox.empty());
    EXPECT_TRUE(r.pending_overrides.empty());
    EXPECT_TRUE(r.awaiting_answers.empty());
    EXPECT_TRUE(r.link_lost().empty());
    // A late answer from the old link finds nothing waiting.
    EXPECT_EQ(r.apply(ModelRecord::Answer{9, 6, Value(Map{})}, 0), Applied{});
    // What is wanted, and the copy, survive for the next connection.
    EXPECT_EQ(r.open_paths.at("session"), Texts{""});
    EXPECT_TRUE(r.domains.contains("session"));
}

TEST_F(ReplicaInFlight, RenewedCommandsTrackLosesTheCommandsAndTheirOverridesThenAsksAgain) {
    r.awaited_revisions["session"] = AwaitedRevision{8, 0, 1};
    EXPECT_EQ(answers_text(r.renewed(true)), (Texts{"7 lost", "8 lost", "9 lost"}));
    ASSERT_EQ(r.pending_overrides.size(), 1u);
    EXPECT_EQ(r.pending_overrides[0].command_id, 3u) << "an answered command's override waits for its revision";
    EXPECT_TRUE(r.awaiting_answers.empty());
    EXPECT_TRUE(r.awaited_revisions.empty());
    EXPECT_EQ(outbox_text(r), (Texts{"kind 32", "Open session [''] since=5 epoch=-"}));
    EXPECT_TRUE(r.renewed(true).empty());
}

// With false the commands are left alone: the four awaited answers, 7 to 10, and the three
// overrides stay, and session is asked for again.
TEST_F(ReplicaInFlight, RenewedStateTrackOnlyAsksAgain) {
    EXPECT_TRUE(r.renewed(false).empty());
    EXPECT_EQ(r.awaiting_answers.size(), 4u);
    EXPECT_EQ(r.pending_overrides.size(), 3u);
    EXPECT_EQ(outbox_text(r), (Texts{"kind 32", "Open session [''] since=5 epoch=-"}));
}

}  // namespace
}  // namespace brindlet_model
