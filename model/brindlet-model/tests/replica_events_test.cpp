// The shell's record rules on the replica: which record bytes pass the checks, what
// each record kind changes and reports as events, how answers settle the commands the
// shell sent, how a domain that stays behind is re-asked and then given up, and what
// ending a link fails.
#include "brindlet_model/cbor.hpp"
#include "brindlet_model/replica.hpp"

#include "support/scenario.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brindlet_model::replica_events {
namespace {

using testing::map_of;

using Bytes8 = std::vector<std::uint8_t>;

/// A record as a host stream delivers it: the 16-byte header (track, unit kind 4,
/// flags, record kind, schema, sequence, time) and the body.
Bytes8 framed(std::uint8_t kind, const Bytes8& body, std::uint16_t track = 1, std::uint8_t unit = 4) {
    Bytes8 out(16, 0);
    out[0] = static_cast<std::uint8_t>(track & 0xff);
    out[1] = static_cast<std::uint8_t>(track >> 8);
    out[2] = unit;
    out[4] = kind;
    out[5] = 1;
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Frames a correct record with its own kind byte; tests that need a mismatched kind or a damaged
// body use the overload above.
Bytes8 framed(const ModelRecord& record, std::uint16_t track = 1) {
    const auto encoded = record.encode();
    return framed(encoded.kind, encoded.body, track);
}

ModelRecord snap(std::string domain, std::uint64_t rev, Value value) {
    return ModelRecord::Snapshot{std::move(domain), rev, Shared<Value>(std::move(value))};
}

ModelRecord patch_of(std::string domain, std::uint64_t rev, std::vector<PatchOp> ops) {
    return ModelRecord::Patch{std::move(domain), rev, Shared<std::vector<PatchOp>>(std::move(ops))};
}

// The parse result is dereferenced unchecked, so the path text has to be valid.
PatchOp set(const char* path, Value value) { return PatchOp::Set{*Path::parse(path), std::move(value)}; }

// A fact that maps domain names to the revisions the host has reached; the replica compares these
// with its own copies.
ModelRecord revs(Value data) { return ModelRecord::Fact{"model.revs", std::move(data)}; }

Value host_value(const char* scope) { return map_of({{"hosting", map_of({{"scope", Value(scope)}})}}); }

// The paths the replica holds open for host. When it asks for the domain again, the new Open must
// repeat exactly this list.
const std::vector<std::string> kWanted = {"hosting", "people", "share", "clips", "rewind"};

/// A shell's replica holding `host` at rev 4, one command pending with an override.
Replica linked_replica() {
    Replica r;
    r.open_paths["host"] = kWanted;
    (void)r.take(snap("host", 4, host_value("everyone")), 0);
    // Command 1 is waiting for its answer. The label "hosting.set" is kept here because an answer
    // carries only the id, and the reported event needs the name.
    r.awaiting_answers[1] = AwaitedAnswer{true, std::string("host"), "hosting.set"};
    // The empty revision means no answer has arrived yet. Until one does, reading hosting.scope
    // gives "only_me" although the copy says "everyone".
    r.pending_overrides.push_back(PendingOverride{std::nullopt, "host", Path{"hosting", "scope"}, Value("only_me"), 1});
    // Id 1 is already taken by the pending command above.
    r.next_command_id = 2;
    return r;
}

/// Everything a record could change, compared whole.
void expect_same(const Replica& a, const Replica& b) {
    EXPECT_EQ(a.domains, b.domains);
    EXPECT_EQ(a.domains_header, b.domains_header);
    EXPECT_EQ(a.outbox, b.outbox);
    EXPECT_EQ(a.pending_overrides, b.pending_overrides);
    EXPECT_EQ(a.awaiting_answers, b.awaiting_answers);
    EXPECT_EQ(a.seen_durable_ids, b.seen_durable_ids);
    EXPECT_EQ(a.awaited_revisions, b.awaited_revisions);
}

ReplicaEvent changed(const char* domain) { return ReplicaEvent{ReplicaEvent::Changed{domain}}; }
// Takes a record that must hold a Fact; std::get throws for any other kind.
ReplicaEvent fact(ModelRecord record) {
    auto& f = std::get<ModelRecord::Fact>(record.variant());
    return ReplicaEvent{ReplicaEvent::Fact{f.kind, f.data}};
}

TEST(ReplicaEvents, RecordsFailingACheckChangeNothing) {
    // Revision 7 is ahead of the held revision 4 and the scope differs, so a damaged variant that
    // slipped through would visibly change the copy.
    const ModelRecord good = snap("host", 7, host_value("off"));
    const Bytes8 good_body = good.encode().body;
    const Bytes8 whole = framed(good);
    Bytes8 trailing = good_body;
    trailing.push_back(0x00);
    Map no_rev;
    no_rev["domain"] = Value("host");
    no_rev["value"] = host_value("off");

    struct Case {
        const char* name;
        Bytes8 bytes;
    };
    // Each case spoils one check: the header length at 15 of 16 bytes, the unit kind, the record
    // kind, leftover bytes, the outer type of the body, and a required field.
    const Case cases[] = {
        {"shorter than a header", Bytes8(whole.begin(), whole.begin() + 15)},
        {"packet kind 3", framed(2, good_body, 1, 3)},
        {"record kind 5", framed(5, good_body)},
        {"one byte after the body", framed(2, trailing)},
        {"body is a list", framed(2, cbor::encode(Value(List{Value(1), Value(2)})))},
        {"snapshot without rev", framed(2, cbor::encode(Value(no_rev)))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Replica r = linked_replica();
        const Replica before = linked_replica();
        // nullopt means that the bytes were refused. That differs from an empty list, which is
        // what an accepted record with nothing to report returns.
        EXPECT_EQ(r.take_bytes(c.bytes, 0), std::nullopt);
        expect_same(r, before);
    }

    // The same record passes on either model track.
    for (std::uint16_t track : {std::uint16_t{1}, std::uint16_t{2}}) {
        Replica r = linked_replica();
        EXPECT_EQ(r.take_bytes(framed(good, track), 0), std::vector<ReplicaEvent>{changed("host")});
        EXPECT_EQ(r.domains.at("host").rev, 7u);
    }
}

TEST(ReplicaEvents, PatchRules) {
    // A patch whose op cannot apply costs the copy and asks afresh, quietly.
    Replica failed = linked_replica();
    // The copy holds only hosting at the top, so there is no parent for nowhere.deep and the
    // operation fails. Setting a new key whose parent exists does work, as the answers test does
    // with people.
    EXPECT_EQ(failed.take(patch_of("host", 5, {set("nowhere.deep", Value(1))}), 0), std::vector<ReplicaEvent>{});
    EXPECT_FALSE(failed.domains.contains("host"));
    ASSERT_EQ(failed.outbox.size(), 1u);
    // The last field asks for a fresh copy. Without it the request would look like an ordinary
    // Open of the same paths.
    EXPECT_EQ(failed.outbox.front(),
              ModelRecord(ModelRecord::Open{"host", kWanted, std::nullopt, std::nullopt, true}));

    // No copy: nothing changes and nothing is asked for.
    Replica none;
    none.open_paths["host"] = kWanted;
    // Needs no repair request, because there is no copy that could have gone wrong.
    EXPECT_EQ(none.take(patch_of("host", 5, {set("hosting.scope", Value("off"))}), 0), std::vector<ReplicaEvent>{});
    EXPECT_TRUE(none.domains.empty());
    EXPECT_TRUE(none.outbox.empty());

    // A rev that skips ahead is not compared: the copy takes it.
    Replica ahead = linked_replica();
    // The copy goes straight from revision 4 to 9. Gaps are not treated as loss here; falling
    // behind is noticed through the revision facts instead.
    EXPECT_EQ(ahead.take(patch_of("host", 9, {set("hosting.scope", Value("off"))}), 0),
              std::vector<ReplicaEvent>{changed("host")});
    EXPECT_EQ(ahead.domains.at("host").rev, 9u);
    EXPECT_EQ(ahead.domains.at("host").value, host_value("off"));
    EXPECT_TRUE(ahead.outbox.empty());
}

TEST(ReplicaEvents, DurableMomentsOnceOthersEveryTime) {
    Replica r = linked_replica();
    // The two moments differ in id, kind and durability, but only the durable flag decides whether
    // a repeat is dropped.
    const ModelRecord durable = ModelRecord::Moment{"m-1", "clip.made", 1765700000000, Value(Map{}), true};
    const ModelRecord passing = ModelRecord::Moment{"m-2", "people.asked", 1765700000000, Value(Map{}), false};
    const ReplicaEvent durable_event{ReplicaEvent::Moment{std::get<ModelRecord::Moment>(durable.variant())}};
    const ReplicaEvent passing_event{ReplicaEvent::Moment{std::get<ModelRecord::Moment>(passing.variant())}};

    EXPECT_EQ(r.take(durable, 0), std::vector<ReplicaEvent>{durable_event});
    // The repeat is accepted but reports nothing, because the id has already been seen.
    EXPECT_EQ(r.take(durable, 0), std::vector<ReplicaEvent>{});
    EXPECT_EQ(r.take(passing, 0), std::vector<ReplicaEvent>{passing_event});
    // The link ends and a new session starts: the durable one is still known.
    (void)r.fail_pending();
    // Seen ids have to outlive the link: a durable moment may be sent again until it is
    // acknowledged, and it must not be reported twice.
    EXPECT_EQ(r.take(durable, 0), std::vector<ReplicaEvent>{});
    EXPECT_EQ(r.take(passing, 0), std::vector<ReplicaEvent>{passing_event});
}

TEST(ReplicaEvents, RevisionFactsThatReadAsNothingGiveOnlyTheFact) {
    // None of these gives a usable revision: text in place of the map, a negative number, and a
    // number written as text.
    const ModelRecord cases[] = {
        revs(Value("host")),
        revs(map_of({{"host", Value(std::int64_t{-1})}})),
        revs(map_of({{"host", Value("12")}})),
    };
    for (const ModelRecord& c : cases) {
        Replica r = linked_replica();
        // Twice, 8 s apart: a real report would have made a `Behind` by then.
        EXPECT_EQ(r.take(c, 0), std::vector<ReplicaEvent>{fact(c)});
        // A readable report that stays ahead of the copy gives a Behind after 8000, so the gap of
        // 9000 is long enough to show that nothing was being tracked.
        EXPECT_EQ(r.take(c, 9000), std::vector<ReplicaEvent>{fact(c)});
        EXPECT_TRUE(r.awaited_revisions.empty());
        EXPECT_TRUE(r.outbox.empty());
    }
}

// The same report is repeated while the copy stays at revision 4. The first time limit leads to a
// fresh Open, the second to giving up on the link.
TEST(ReplicaEvents, ADomainBehindIsAskedAfreshThenGivenUp) {
    Replica r = linked_replica();
    const ModelRecord behind = revs(map_of({{"host", Value(std::int64_t{12})}}));
    // Carries the held revision 4, the domain, the reported revision 12, and whether the replica
    // has given up.
    const ReplicaEvent first{ReplicaEvent::Behind{4, "host", 12, false}};
    const ReplicaEvent stale{ReplicaEvent::Behind{4, "host", 12, true}};
    std::vector<std::pair<std::uint64_t, ReplicaEvent>> behinds;
    std::uint64_t ended_at = 0;
    // Reports arrive at 1000, 3000, 5000 and so on. The wait starts with the first one, so the
    // first Behind is due at 1000 + 8000 = 9000 and the second at 9000 + 8000 = 17000. The loop
    // runs on to 21000 so that a late ending would still be recorded and fail the comparison.
    for (std::uint64_t t = 1000; t <= 21000; t += 2000) {
        auto events = r.take(behind, t);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), fact(behind)) << t;
        // The fact itself is the last event, so all but the last are collected. Writing i + 1 <
        // size() avoids subtracting from an unsigned size.
        for (std::size_t i = 0; i + 1 < events.size(); ++i) behinds.emplace_back(t, events[i]);
        if (ReplicaEvent::ends_link(events)) {
            ended_at = t;
            break;
        }
    }
    const std::vector<std::pair<std::uint64_t, ReplicaEvent>> want = {{9000, first}, {17000, stale}};
    EXPECT_EQ(behinds, want);
    EXPECT_EQ(ended_at, 17000u);
    // Only the first Behind asks again; the second ends the link and adds no further Open.
    ASSERT_EQ(r.outbox.size(), 1u);
    EXPECT_EQ(r.outbox.front(),
              ModelRecord(ModelRecord::Open{"host", kWanted, std::nullopt, std::nullopt, true}));
    EXPECT_EQ(r.renewals, 2u);
}

TEST(ReplicaEvents, AnswersSettleOverrides) {
    const Path scope{"hosting", "scope"};
    // An error answer drops the command's override at once.
    Replica refused = linked_replica();
    const ModelRecord error_answer =
        ModelRecord::Answer{1, 4, std::unexpected(CommandError{"not_allowed", {{"why", Value("x")}}})};
    auto events = refused.take(error_answer, 0);
    ASSERT_EQ(events.size(), 1u);
    // The label comes from the waiting entry for id 1, and that id is passed on with the error.
    EXPECT_EQ(events[0], (ReplicaEvent{ReplicaEvent::Answered{
                             "hosting.set", std::unexpected(CommandError{"not_allowed", {{"why", Value("x")}}}), 1}}));
    EXPECT_TRUE(refused.pending_overrides.empty());
    // With the override gone, the value of the copy shows through again, so a refused change
    // disappears from view without a new snapshot.
    EXPECT_EQ(refused.domain("host")->at_path(scope)->as_text(), "everyone");

    // A success keeps it until the copy reaches the answer's rev.
    Replica granted = linked_replica();
    // Revision 6 is where the change will appear, while the copy is still at 4. Dropping the
    // override now would briefly show "everyone" again.
    events = granted.take(ModelRecord::Answer{1, 6, Value(Map{})}, 0);
    EXPECT_EQ(events, (std::vector<ReplicaEvent>{ReplicaEvent{ReplicaEvent::Answered{"hosting.set", Value(Map{}), 1}}}));
    ASSERT_EQ(granted.pending_overrides.size(), 1u);
    EXPECT_EQ(granted.pending_overrides[0].rev, 6u);
    (void)granted.take(patch_of("host", 5, {set("people", Value(Map{}))}), 0);
    // At revision 5 the copy has not caught up with 6, so the override still supplies the value.
    EXPECT_EQ(granted.domain("host")->at_path(scope)->as_text(), "only_me");
    (void)granted.take(patch_of("host", 6, {set("hosting.scope", Value("only_me"))}), 0);
    EXPECT_TRUE(granted.pending_overrides.empty());

    // An answer nobody waits for is dropped.
    Replica stray = linked_replica();
    // Id 77 was never awaited, so the answer gives no event and leaves the state as it was.
    EXPECT_EQ(stray.take(ModelRecord::Answer{77, 6, Value(Map{})}, 0), std::vector<ReplicaEvent>{});
    expect_same(stray, linked_replica());
}

TEST(ReplicaEvents, EndingALinkLosesEveryPendingCommand) {
    Replica r = linked_replica();
    // Added before id 3 on purpose: the lost events must come out in id order 1, 3, 9, not in the
    // order of insertion. This one also has no domain.
    r.awaiting_answers[9] = AwaitedAnswer{false, std::nullopt, "clip.make"};
    r.awaiting_answers[3] = AwaitedAnswer{false, std::string("host"), "link.copy"};
    // A command that is still unsent must go as well, or it would be sent on the next link after
    // being reported as lost.
    r.outbox.push_back(ModelRecord::Command{9, "clip.make", Value(Map{}), std::nullopt});

    const auto lost = [](const char* label, std::uint64_t id) {
        return ReplicaEvent{ReplicaEvent::Answered{label, std::unexpected(CommandError{"lost", {}}), id}};
    };
    EXPECT_EQ(r.fail_pending(), (std::vector<ReplicaEvent>{lost("hosting.set", 1), lost("link.copy", 3),
                                                           lost("clip.make", 9)}));
    EXPECT_TRUE(r.pending_overrides.empty());
    EXPECT_TRUE(r.outbox.empty());
    EXPECT_TRUE(r.awaiting_answers.empty());
    // A second call finds nothing waiting, so no command is reported as lost twice.
    EXPECT_EQ(r.fail_pending(), std::vector<ReplicaEvent>{});
    // Ids go on from where they were.
    EXPECT_EQ(r.next_command_id, 2u);
}

TEST(ReplicaEvents, DomainsRecordIsStored) {
    Replica r;
    ModelRecord::Domains d{3, {DomainHeader{"host", 1, {"hosting"}, {}, {"hosting.set"}, {}, {}}}};
    // The event carries no data; it only tells the shell to read the stored header.
    EXPECT_EQ(r.take_bytes(framed(ModelRecord(d)), 0), std::vector<ReplicaEvent>{ReplicaEvent{ReplicaEvent::Domains{}}});
    EXPECT_EQ(r.domains_header, d);
}

}  // namespace
}  // namespace brindlet_model::replica_events
