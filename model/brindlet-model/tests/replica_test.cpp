// The replica's handling of every record kind, as a table of scripted steps: each step
// applies one record at a replica clock in milliseconds and names what the caller is
// told and the whole replica state afterwards, so a step that changes more than it
// should fails too.
#include "brindlet_model/replica.hpp"

#include "support/scenario.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brindlet_model {
namespace {

using testing::map_of;
using testing::value_text;

// Flattens the three outcomes of `read_address` into one text, so each check below is a single
// string comparison: the error's text when reading fails, "none" when there is no address, and "ok
// " followed by the address otherwise.
std::string address_of(const Map& moment) {
    auto r = Replica::read_address(moment);
    if (!r) return r.error().to_text();
    // `r` holds an optional here, so the first `*` takes the optional and the second the string.
    // The "ok " prefix keeps a found address from being mistaken for "none" or an error's text.
    return *r ? "ok " + **r : "none";
}

// An absent field and a null one both count as no address, while a field of another type is an
// error that names the field. Callers can therefore tell a moment without an address from a
// malformed one.
TEST(Replica, ReadsAClipMomentsAddress) {
    Map with;
    with["address"] = Value("http://127.0.0.1:9000/clips/7.mp4");
    with["id"] = Value("clip-7");
    EXPECT_EQ(address_of(with), "ok http://127.0.0.1:9000/clips/7.mp4");
    EXPECT_EQ(address_of(Map{}), "none");
    Map null_address;
    null_address["address"] = Value();
    EXPECT_EQ(address_of(null_address), "none");
    Map number;
    number["address"] = Value(std::int64_t{7});
    EXPECT_EQ(address_of(number), "bad field address");
}

// --- records --------------------------------------------------------------------------

ModelRecord snap(std::string domain, std::uint64_t rev, Value value) {
    return ModelRecord::Snapshot{std::move(domain), rev, Shared<Value>(std::move(value))};
}

// The ops are applied in the order given. An empty list is valid too: one step of the table uses
// it to move a domain's revision from 3 to 4 and leave its value as it was.
ModelRecord patch_of(std::string domain, std::uint64_t rev, std::vector<PatchOp> ops) {
    return ModelRecord::Patch{std::move(domain), rev, Shared<std::vector<PatchOp>>(std::move(ops))};
}

// The parsed path is dereferenced unchecked, so `path` must be a literal that parses. The same
// holds for `override_of`.
PatchOp set(const char* path, Value value) { return PatchOp::Set{*Path::parse(path), std::move(value)}; }

// The time and the data are fixed. The data shows up as `{n:1}` in the expected texts, but the
// time is printed nowhere, so no step checks it.
ModelRecord moment(std::string id, std::string kind, bool durable) {
    return ModelRecord::Moment{std::move(id), std::move(kind), 1765700000000, map_of({{"n", Value(1)}}), durable};
}

// The default value is an empty map, which differs from the null `Value()` that one clip case
// passes on purpose.
ModelRecord answer_ok(std::uint64_t id, std::uint64_t rev, Value value = Value(Map{})) {
    return ModelRecord::Answer{id, rev, std::move(value)};
}

// Only the code reaches the expected texts; the `why` detail is carried along but not printed.
ModelRecord answer_error(std::uint64_t id, std::uint64_t rev, std::string code) {
    return ModelRecord::Answer{id, rev, std::unexpected(CommandError{std::move(code), {{"why", Value("x")}}})};
}

// The entries take a `Value` rather than a number so that steps can also announce revisions of the
// wrong form, such as -1 or the text "9".
ModelRecord revs(std::initializer_list<std::pair<const char*, Value>> entries) {
    return ModelRecord::Fact{"model.revs", map_of(entries)};
}

// --- text forms -----------------------------------------------------------------------

std::string join(const std::vector<std::string>& texts) {
    // A list holding one empty path gives "[]", the same text as an empty list. The `Open session
    // []` in the table therefore stands for the single path "", and not for an Open without paths.
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + texts[i];
    return out + "]";
}

// An empty optional becomes "-" so that it can't be read as 0. There is one overload for each
// signedness, because the optionals printed below are not all of one type.
std::string opt(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : "-"; }
std::string opt(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : "-"; }

// An Open is spelled out here so that `since`, `epoch` and `fresh` are part of the comparison.
// Other kinds use the shared `describe`, which needs an `Outgoing`, hence the made-up participant
// 0.
std::string record_text(const ModelRecord& record) {
    if (const auto* open = record.get_if<ModelRecord::Open>()) {
        return "Open " + open->domain + " " + join(open->paths) + " since=" + opt(open->since) +
               " epoch=" + opt(open->epoch) + (open->fresh ? " fresh" : "");
    }
    // The cut has a fixed length, so it depends on how `describe` begins its text for participant
    // 0. If that beginning changes, this number has to change with it.
    return testing::describe(Outgoing{0, record}).substr(3);
}

// The caller's part of one `apply`, then the replica's whole state.
std::string text(const Applied& a, const Replica& r) {
    // The order in which the parts are pushed is part of every expected string: changes, moments,
    // answers, renewals, then the clip. Moving one of these blocks breaks the steps that report
    // more than one thing.
    std::vector<std::string> parts;
    if (a.session_changed) parts.push_back("session changed");
    if (a.host_changed) parts.push_back("host changed");
    for (const ReceivedMoment& m : a.moments) parts.push_back("moment " + m.kind + " " + value_text(m.data));
    for (const WatchedAnswer& w : a.answers) {
        parts.push_back("answer action " + std::to_string(w.action.kind) + " " + w.error.value_or("ok"));
    }
    for (const RenewalNote& n : a.renewals) parts.push_back("renewal " + n.domain + (n.again ? " again" : ""));
    if (a.clip) {
        const ClipResult& c = *a.clip;
        parts.push_back("clip " + c.id + " len=" + opt(c.length_ms) + " from=" + opt(c.from_us) +
                        " to=" + opt(c.to_us) + " bytes=" + opt(c.bytes) + " at=" + c.address.value_or("-"));
    }
    // An `Applied` with nothing set still prints a word, so a step has to say outright that the
    // caller is told nothing. The " |" then divides what is reported from what is kept.
    std::string out = parts.empty() ? "nothing" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    out += " |";
    // This prints the value as held, without pending overrides laid over it. That is why
    // `me.level` still reads "watch_only" in steps where an override to "controller" is listed
    // beside it.
    for (const auto& [name, d] : r.domains) {
        out += " " + name + "@" + std::to_string(d.rev) + join(d.paths) + value_text(d.value);
    }
    // The revision after "@" is "-" until a successful answer names the one to wait for. An
    // override stamped `@12` goes away once its domain reaches revision 12.
    for (const PendingOverride& o : r.pending_overrides) {
        out += " override#" + std::to_string(o.command_id) + " " + o.domain + "." + o.path.to_text() + "=" +
               value_text(o.value) + "@" + opt(o.rev);
    }
    // With `host` held at 3 and 5 announced at 1000, the announcement at 8999 finds 7999 ms gone
    // and does nothing. At 9000 the full 8000 ms are up, so the domain is renewed, `since`
    // restarts at 9000 and the count becomes x1. A later announcement of 4 doesn't lower the
    // awaited 5, and the entry goes only when the domain reaches 5.
    for (const auto& [name, w] : r.awaited_revisions) {
        out += " await " + name + ">=" + std::to_string(w.highest_announced) + " since " + std::to_string(w.since) +
               " x" + std::to_string(w.renewals);
    }
    // Nothing in the table empties the outbox, so an Open queued in one step shows up again in
    // each later step of its case.
    for (const ModelRecord& o : r.outbox) out += " out: " + record_text(o);
    // This is the replica's own running total, separate from the count kept per awaited domain
    // above. It stays out of the text while zero.
    if (r.renewals) out += " renewals " + std::to_string(r.renewals);
    if (!r.durable_moments.empty()) {
        out += " durable";
        for (const ModelRecord::Moment& m : r.durable_moments) out += " " + m.id;
    }
    for (const auto& [id, _] : r.awaiting_answers) out += " awaiting#" + std::to_string(id);
    for (const WatchedCommand& w : r.watched_commands) out += " watching#" + std::to_string(w.command_id);
    return out;
}

// --- the table ------------------------------------------------------------------------

struct ReplicaStep {
    ModelRecord record;
    // The clock handed to `apply`, in milliseconds. In the table it matters for the `model.revs`
    // waits; steps elsewhere may repeat the same time.
    std::uint64_t now = 0;
    // The full output of `text`, not just the change. State left by earlier steps must be written
    // out again in each later one.
    std::string expect;
};

// `setup` runs once on a new replica and the steps then run in order on that same replica, so a
// step can't be moved or removed without rewriting the expectations after it.
struct ReplicaCase {
    const char* name;
    std::function<void(Replica&)> setup;
    std::vector<ReplicaStep> steps;
};

// The patches to `share.state` rely on `share` being present here, since a set below a missing
// parent fails, as `missing.x` does in the first two cases.
const Value kShare = map_of({{"share", map_of({{"state", Value("live")}})}});

// A sent command: its awaited answer, its overrides and, when watched, its action.
void sent(Replica& r, std::uint64_t id, std::optional<std::string> domain, std::vector<PendingOverride> overrides,
          std::optional<std::uint8_t> watched_kind = std::nullopt) {
    // The flag decides what a successful answer does. With true, the overrides are kept and
    // stamped with the answer's revision if the domain is still behind it; with false, as for
    // command 10 in the table, they are cleared at once.
    r.awaiting_answers[id] = AwaitedAnswer{!overrides.empty(), std::move(domain)};
    for (PendingOverride& o : overrides) r.pending_overrides.push_back(std::move(o));
    if (watched_kind) r.watched_commands.push_back(WatchedCommand{id, WatchedAction{*watched_kind, 0, 0}});
}

// The revision starts empty because no answer has come yet. The domain is fixed to `session`, so
// an override of another domain has to be built by hand. The id ties the override to the answer
// that settles it.
PendingOverride override_of(std::uint64_t id, const char* path, Value value) {
    return PendingOverride{std::nullopt, "session", *Path::parse(path), std::move(value), id};
}

const Value kRow = map_of({{"controls_off", Value(false)}, {"level", Value("watch_only")}});

// Builds the table anew on each call. The shared setups come first: `opened` only records the
// path, without holding `host`, so such a case starts with no domain until its first snapshot.
std::vector<ReplicaCase> cases() {
    const auto opened = [](Replica& r) { r.open_paths["host"] = {"share"}; };
    const auto clip_answer = [](std::initializer_list<std::pair<const char*, Value>> fields) {
        // The id 40 must match the one `watching_clip` sends, or the answer would be dropped as
        // not awaited and no clip would be reported.
        return answer_ok(40, 3, map_of(fields));
    };
    const auto watching_clip = [](Replica& r) {
        // No domain and no overrides are given, so the answer leaves no state behind and the
        // expected texts end right after the "|".
        sent(r, 40, std::nullopt, {}, kClipAction);
    };
    // In the second case the first op could be applied but `missing.x` can't, so the whole domain
    // is dropped rather than left half patched. The next patch finds no `host` to change and
    // queues no second Open. The snapshot then restores it, taking its paths from `open_paths`.
    return {
        {"a snapshot of a domain never opened is kept without paths; its failing patch queues nothing",
         [](Replica&) {},
         {{snap("device", 4, kShare), 0, "nothing | device@4[]{share:{state:\"live\"}}"},
          {patch_of("device", 5, {set("missing.x", Value(1))}), 1, "nothing |"}}},

        {"a patch failing at its second op removes the domain and asks once for it afresh",
         opened,
         {{snap("host", 1, kShare), 0, "host changed | host@1[share]{share:{state:\"live\"}}"},
          {patch_of("host", 2, {set("share.state", Value("paused")), set("missing.x", Value(1))}), 1,
           "nothing | out: Open host [share] since=- epoch=- fresh"},
          {patch_of("host", 3, {set("share.state", Value("black"))}), 2,
           "nothing | out: Open host [share] since=- epoch=- fresh"},
          {snap("host", 3, kShare), 3,
           "host changed | host@3[share]{share:{state:\"live\"}} out: Open host [share] since=- epoch=- fresh"}}},

        {"a patch's revision is taken, not compared",
         opened,
         {{snap("host", 9, kShare), 0, "host changed | host@9[share]{share:{state:\"live\"}}"},
          {patch_of("host", 7, {set("share.state", Value("black"))}), 1,
           "host changed | host@7[share]{share:{state:\"black\"}}"},
          {snap("host", 2, Value(Map{})), 2, "host changed | host@2[share]{}"}}},

        {"a durable moment is reported once per id, a passing one every time",
         [](Replica&) {},
         {{moment("m1", "person.left", true), 0, "moment person.left {n:1} | durable m1"},
          {moment("m1", "person.left", true), 1, "nothing | durable m1"},
          {moment("m2", "person.left", true), 2, "moment person.left {n:1} | durable m1 m2"},
          {moment("m1", "session.ended", false), 3, "moment session.ended {n:1} | durable m1 m2"},
          {moment("m1", "session.ended", false), 4, "moment session.ended {n:1} | durable m1 m2"}}},

        {"a successful answer keeps its overrides until the domain reaches the answer's revision",
         [](Replica& r) {
             // The answer names 12 while `session` is at 11, so this override is stamped and
             // stays. Dropping it at once would show the old value until the patch for 12 arrives.
             sent(r, 5, "session", {override_of(5, "me.controls_off", Value(true))});
             // Overrides are matched by command id, so the answer to 5 leaves this one unstamped.
             // Its own answer is a refusal, which removes it with no revision to wait for.
             sent(r, 6, "session", {override_of(6, "me.level", Value("controller"))});
         },
         {{snap("session", 11, map_of({{"me", kRow}})), 0,
           "session changed | session@11[]{me:{controls_off:false,level:\"watch_only\"}} "
           "override#5 session.me.controls_off=true@- override#6 session.me.level=\"controller\"@- "
           "awaiting#5 awaiting#6"},
          {answer_ok(5, 12), 1,
           "nothing | session@11[]{me:{controls_off:false,level:\"watch_only\"}} "
           "override#5 session.me.controls_off=true@12 override#6 session.me.level=\"controller\"@- awaiting#6"},
          {patch_of("session", 12, {set("me.controls_off", Value(true))}), 2,
           "session changed | session@12[]{me:{controls_off:true,level:\"watch_only\"}} "
           "override#6 session.me.level=\"controller\"@- awaiting#6"},
          {answer_error(6, 2, "not_allowed"), 3,
           "nothing | session@12[]{me:{controls_off:true,level:\"watch_only\"}}"}}},

        {"an answer naming a revision the domain already has drops its overrides at once; a snapshot settles the rest",
         [](Replica& r) {
             // The answer names 20 and the domain already holds 20, so there is nothing left to
             // wait for.
             sent(r, 7, "session", {override_of(7, "me.level", Value("controller"))});
             // Its answer names 23 against a held 20, so it waits. The snapshot at 23 removes it
             // even though the new value is an empty map without the overridden path.
             sent(r, 8, "session", {override_of(8, "me.controls_off", Value(true))});
             // Placed directly instead of through a snapshot, so the case starts at revision 20
             // without a step that reports a change.
             r.domains["session"] = ReplicaDomain{{}, map_of({{"me", kRow}}), 20};
         },
         {{answer_ok(7, 20), 0,
           "nothing | session@20[]{me:{controls_off:false,level:\"watch_only\"}} "
           "override#8 session.me.controls_off=true@- awaiting#8"},
          {answer_ok(8, 23), 1, "nothing | session@20[]{me:{controls_off:false,level:\"watch_only\"}} "
                                "override#8 session.me.controls_off=true@23"},
          {snap("session", 23, Value(Map{})), 2, "session changed | session@23[]{}"}}},

        {"an answer for a command not awaited is dropped, even when watched; for one without overrides it clears "
         "any",
         [](Replica& r) {
             // Watched but not awaited: the answer is dropped before it reaches the watch, so
             // `watching#9` remains to the end of the case.
             r.watched_commands.push_back(WatchedCommand{9, WatchedAction{2, 0, 0}});
             // The flag says there are no overrides although one is added below. The answer must
             // clear it rather than leave it pending with nothing to settle it.
             r.awaiting_answers[10] = AwaitedAnswer{false, std::nullopt};
             r.pending_overrides.push_back(override_of(10, "me.level", Value("x")));
         },
         {{answer_ok(9, 1), 0, "nothing | override#10 session.me.level=\"x\"@- awaiting#10 watching#9"},
          {answer_ok(10, 1), 1, "nothing | watching#9"}}},

        {"model.revs: a domain behind is renewed after 8000 ms, once with an Open, then again without",
         opened,
         {{snap("host", 3, kShare), 0, "host changed | host@3[share]{share:{state:\"live\"}}"},
          {revs({{"host", Value(5)}}), 1000,
           "nothing | host@3[share]{share:{state:\"live\"}} await host>=5 since 1000 x0"},
          {revs({{"host", Value(5)}}), 8999,
           "nothing | host@3[share]{share:{state:\"live\"}} await host>=5 since 1000 x0"},
          {revs({{"host", Value(5)}}), 9000,
           "renewal host | host@3[share]{share:{state:\"live\"}} await host>=5 since 9000 x1 "
           "out: Open host [share] since=- epoch=- fresh renewals 1"},
          {revs({{"host", Value(5)}}), 17000,
           "renewal host again | host@3[share]{share:{state:\"live\"}} await host>=5 since 17000 x2 "
           "out: Open host [share] since=- epoch=- fresh renewals 2"},
          {revs({{"host", Value(4)}}), 17001,
           "nothing | host@3[share]{share:{state:\"live\"}} await host>=5 since 17000 x2 "
           "out: Open host [share] since=- epoch=- fresh renewals 2"},
          {patch_of("host", 4, {}), 17002,
           "host changed | host@4[share]{share:{state:\"live\"}} await host>=5 since 17000 x2 "
           "out: Open host [share] since=- epoch=- fresh renewals 2"},
          {snap("host", 5, kShare), 17003,
           "host changed | host@5[share]{share:{state:\"live\"}} "
           "out: Open host [share] since=- epoch=- fresh renewals 2"}}},

        {"model.revs: an opened domain not held yet is awaited; one caught up, never opened or badly announced is "
         "not",
         [](Replica& r) {
             // The empty path opens the whole domain. `session` isn't held, so even an announced
             // revision of 1 is ahead of it and starts a wait.
             r.open_paths["session"] = {""};
             r.open_paths["host"] = {"share"};
             // Held at 8, the same as the announced revision, so `host` isn't behind and gets no
             // wait. `social` is left out for another reason: it has no entry in `open_paths`.
             r.domains["host"] = ReplicaDomain{{"share"}, Value(Map{}), 8};
         },
         {{revs({{"session", Value(1)}, {"social", Value(9)}, {"host", Value(8)}}), 0,
           "nothing | host@8[share]{} await session>=1 since 0 x0"},
          {revs({{"session", Value(-1)}, {"host", Value("9")}}), 8000,
           "nothing | host@8[share]{} await session>=1 since 0 x0"},
          {ModelRecord::Fact{"model.revs", Value(List{Value(1)})}, 8000,
           "nothing | host@8[share]{} await session>=1 since 0 x0"},
          {ModelRecord::Fact{"model.other", map_of({{"session", Value(1)}})}, 8000,
           "nothing | host@8[share]{} await session>=1 since 0 x0"},
          {revs({{"session", Value(2)}}), 8000,
           "renewal session | host@8[share]{} await session>=2 since 8000 x1 "
           "out: Open session [] since=- epoch=- fresh renewals 1"}}},

        {"the clip action's answer: fields present, absent or null",
         watching_clip,
         {{clip_answer({{"id", Value("c1")},
                        {"length_ms", Value(30000)},
                        {"from_us", Value(5)},
                        {"to_us", Value(30000005)},
                        {"address", Value("http://h/c1.mp4")}}),
           0, "answer action 17 ok, clip c1 len=30000 from=5 to=30000005 bytes=- at=http://h/c1.mp4 |"}}},
        {"the clip action's answer with null fields", watching_clip,
         {{clip_answer({{"id", Value("c1")}, {"bytes", Value()}, {"address", Value()}}), 0,
           "answer action 17 ok, clip c1 len=- from=- to=- bytes=- at=- |"}}},
        {"the clip action's answer with text bytes gives no clip", watching_clip,
         {{clip_answer({{"id", Value("c1")}, {"bytes", Value("12")}}), 0, "answer action 17 ok |"}}},
        {"the clip action's answer without an id gives no clip", watching_clip,
         {{clip_answer({{"length_ms", Value(1)}}), 0, "answer action 17 ok |"}}},
        {"the clip action's answer with a null value gives no clip", watching_clip,
         {{answer_ok(40, 3, Value()), 0, "answer action 17 ok |"}}},
        {"the clip action's failure gives its code and no clip", watching_clip,
         {{answer_error(40, 3, "no_rewind"), 0, "answer action 17 no_rewind |"}}},
        {"another action's answer carries no clip",
         [](Replica& r) { sent(r, 41, std::nullopt, {}, 3); },
         {{answer_ok(41, 3, map_of({{"id", Value("c1")}})), 0, "answer action 3 ok |"}}},

        {"only the session and host domains are reported as changed",
         [](Replica&) {},
         {{snap("session", 1, Value(Map{})), 0, "session changed | session@1[]{}"},
          {snap("social", 1, Value(Map{})), 0, "nothing | session@1[]{} social@1[]{}"},
          {patch_of("social", 2, {set("a", Value(1))}), 0, "nothing | session@1[]{} social@2[]{a:1}"},
          {patch_of("session", 2, {set("a", Value(1))}), 0, "session changed | session@2[]{a:1} social@2[]{a:1}"},
          {patch_of("nowhere", 2, {set("a", Value(1))}), 0, "nothing | session@2[]{a:1} social@2[]{a:1}"}}},
    };
}

// Comparing the whole text after each step, and not only at the end, makes a failure point to the
// record that caused it. The two traces give the case's name and the step's index.
TEST(Replica, AppliesEachRecordKindAsScripted) {
    for (const ReplicaCase& c : cases()) {
        SCOPED_TRACE(c.name);
        // Made inside the loop so that no domain, wait or queued record carries over from one case
        // to the next.
        Replica replica;
        c.setup(replica);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const ReplicaStep& step = c.steps[i];
            Applied applied = replica.apply(step.record, step.now);
            EXPECT_EQ(text(applied, replica), step.expect);
        }
    }
}

// The replica is first given an opened path, a held domain, a pending override, a watched command
// and a domain that is behind, so that a record handled by mistake would have something to
// disturb.
TEST(Replica, RecordsAClientSendsChangeNothing) {
    Replica replica;
    replica.open_paths["host"] = {"share"};
    // The id 5 is the one the Command record below carries, so a match on that id would show as a
    // change.
    sent(replica, 5, "session", {override_of(5, "me.level", Value("x"))}, 2);
    (void)replica.apply(snap("host", 2, kShare), 0);
    (void)replica.apply(revs({{"host", Value(3)}}), 0);
    // An empty `Applied` makes the caller's part read "nothing" both here and after each record,
    // leaving the replica's state as the only thing compared.
    const std::string before = text(Applied{}, replica);
    const ModelRecord sent_kinds[] = {
        ModelRecord::Open{"host", {"share"}, 1, 2, true},
        ModelRecord::Close{"host", {"share"}},
        ModelRecord::Ack{"m1"},
        ModelRecord::Command{5, "session.set_controls", Value(Map{}), 2},
    };
    for (const ModelRecord& record : sent_kinds) {
        SCOPED_TRACE(record_text(record));
        // Revision 3 was announced at 0 and `host` is at 2, so at 9000 the wait of 8000 ms is
        // over. These records must still not set off the renewal, which comes with a `model.revs`
        // fact.
        EXPECT_EQ(replica.apply(record, 9000), Applied{});
        EXPECT_EQ(text(Applied{}, replica), before);
    }
}

// The second record has an empty list and must replace the first completely, not merge with it.
// The header naming `host` in the first must not create a held domain either.
TEST(Replica, DomainsRecordIsKeptAndReportsNothing) {
    Replica replica;
    ModelRecord::Domains first{7, {DomainHeader{"host", 1, {"share"}, {}, {}, {}, {}}}};
    ModelRecord::Domains second{8, {}};
    EXPECT_EQ(replica.apply(first, 0), Applied{});
    EXPECT_EQ(replica.domains_header, first);
    EXPECT_EQ(replica.apply(second, 0), Applied{});
    EXPECT_EQ(replica.domains_header, second);
    EXPECT_TRUE(replica.domains.empty());
}

// Overrides are laid over a copy in the order they were queued, so of the two for `me.level` the
// later one, "mouse_and_keys", is seen.
TEST(Replica, DomainShowsPendingOverridesWhereTheirPathExists) {
    Replica replica;
    replica.domains["session"] = ReplicaDomain{{}, map_of({{"me", kRow}}), 3};
    // The second is skipped because `me` has no `missing` key; an override doesn't create one,
    // whereas a patch may add a new key to an existing map. The fourth has a path that exists in
    // `session` but belongs to `host`, so it must not show here.
    replica.pending_overrides = {override_of(1, "me.level", Value("controller")),
                                 override_of(2, "me.missing", Value(1)),
                                 override_of(3, "me.level", Value("mouse_and_keys")),
                                 PendingOverride{std::nullopt, "host", *Path::parse("me.level"), Value("no"), 4}};
    auto seen = replica.domain("session");
    ASSERT_TRUE(seen);
    EXPECT_EQ(value_text(*seen), "{me:{controls_off:false,level:\"mouse_and_keys\"}}");
    // The held value itself is untouched.
    EXPECT_EQ(value_text(replica.domains["session"].value), "{me:{controls_off:false,level:\"watch_only\"}}");
    // A pending override alone doesn't bring a domain into being: `host` has one but no held
    // value, so there is nothing to return.
    EXPECT_FALSE(replica.domain("host"));
}

// The result is unsigned, so a time before the start has to be held at 0; a plain conversion of
// -5000 would wrap round to a huge clock value.
TEST(Replica, ClockCountsWholeMillisecondsFromStartAndNeverBelowZero) {
    Replica replica;
    using namespace std::chrono;
    EXPECT_EQ(replica.clock_ms(replica.start), 0u);
    EXPECT_EQ(replica.clock_ms(replica.start - seconds(5)), 0u);
    // 8'000'999 microseconds are 8000.999 ms. The fraction is cut off, not rounded, which gives
    // 8000 and not 8001.
    EXPECT_EQ(replica.clock_ms(replica.start + microseconds(8'000'999)), 8000u);
}

}  // namespace
}  // namespace brindlet_model
