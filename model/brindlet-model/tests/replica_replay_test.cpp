// The replica against the host's own model: the catalogue's domains, the host's
// command handlers and the model core make the records (snapshots, `diff` patches,
// answers, moments, facts) of a scripted run; each goes through its wire form
// (`ModelRecord::encode`, then `decode`) into the participant's replica, which after
// every snapshot or patch must hold exactly the host's view of the domain at that
// revision. The replica's own outbox carries the commands the script sends.
//
// With BRINDLET_REPLICA_SEEDS naming a folder, the run also writes each participant's
// stream of records there in the replica fuzz target's input form.
#include "brindlet_model/host/program.hpp"
#include "brindlet_model/replica.hpp"
#include "brindlet_model/schema.hpp"

#include "support/clip_double.hpp"
#include "support/scenario.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace brindlet_model {
namespace {

using testing::map_of;
using testing::value_text;

constexpr ParticipantId kReplicaReplayOwner = 1;
constexpr ParticipantId kReplicaReplayFriend = 2;
constexpr ParticipantId kOwnerAgain = 3;

PersonRow replica_replay_person(const char* id, const char* name, CameBy came_by, Level level) {
    return PersonRow{.id = id, .name = name, .level = level, .came_by = came_by};
}

Value windows(std::initializer_list<const char*> ids) {
    Rows rows;
    for (const char* id : ids) rows.push(id, map_of({{"id", Value(id)}, {"title", Value(std::string("w ") + id)}}));
    return Value(std::move(rows));
}

class Replay {
public:
    Replay() {
        for (DomainSpec& spec : schema::domain_specs(schema::catalogue(), {})) model().register_domain(std::move(spec));
        HostState& s = program.state;
        s.hosting.scope = Scope::Everyone;
        s.defaults = Defaults{};
        s.people = {replica_replay_person("f1", "Fay", CameBy::Friend, Level::WatchOnly),
                    replica_replay_person("l1", "Lee", CameBy::Link, Level::WatchOnly),
                    replica_replay_person("l2", "Lou", CameBy::Link, Level::Controller)};
        s.clip_service = std::make_shared<testing::ClipServiceDouble>();
        s.rewind = RewindRecord{};
        s.rewind->on = true;
        s.clips = ClipsRecord{};
        program.extra = map_of({{"share", map_of({{"state", Value("live")}})}}).as_map();
        program.refresh_model();
    }

    Model& model() { return program.state.model; }

    // A participant's connection: its replica (kept across reconnects, as the
    // Player's is) sends an Open for its paths through its own outbox.
    void connect(ParticipantId id, Grant grant, std::string replica_name, std::vector<std::string> paths) {
        model().add_participant(id, std::move(grant));
        Replica& r = replicas[replica_name];
        r.open_paths["host"] = paths;
        r.outbox.push_back(ModelRecord::Open{"host", std::move(paths), std::nullopt, std::nullopt, false});
        connected[id] = std::move(replica_name);
        send_outbox(id);
    }

    // The interface sends a command: a command record in the outbox, its awaited
    // answer, its override of the host domain and, when watched, the action.
    std::uint64_t command(ParticipantId id, std::string name, Value args,
                          std::optional<std::pair<const char*, Value>> override = std::nullopt,
                          std::optional<std::uint8_t> watched = std::nullopt) {
        Replica& r = replicas[connected[id]];
        const std::uint64_t command_id = ++next_command;
        r.outbox.push_back(ModelRecord::Command{command_id, std::move(name), std::move(args), std::nullopt});
        r.awaiting_answers[command_id] = AwaitedAnswer{override.has_value(), std::string("host")};
        if (override) {
            r.pending_overrides.push_back(
                PendingOverride{std::nullopt, "host", *Path::parse(override->first), override->second, command_id});
        }
        if (watched) r.watched_commands.push_back(WatchedCommand{command_id, WatchedAction{*watched, 0, 0}});
        send_outbox(id);
        return command_id;
    }

    void send_outbox(ParticipantId id) {
        Replica& r = replicas[connected[id]];
        while (!r.outbox.empty()) {
            ModelRecord record = std::move(r.outbox.front());
            r.outbox.pop_front();
            Model::run_record(program, id, record, HostContext{1000});
        }
    }

    // Delivers every queued record through its wire form and checks each copy.
    void deliver() {
        now += 1000;
        for (Outgoing& out : model().take_outbox()) {
            auto found = connected.find(out.participant);
            ASSERT_NE(found, connected.end()) << "a record for a participant that left";
            const ModelRecord::Encoded wire = out.record.encode();
            std::string& stream = streams[found->second];
            stream.push_back(static_cast<char>(wire.kind));
            stream.push_back(static_cast<char>(10));  // 1000 ms later, in steps of 100 ms
            stream.push_back(static_cast<char>(wire.body.size() & 0xff));
            stream.push_back(static_cast<char>(wire.body.size() >> 8));
            stream.append(wire.body.begin(), wire.body.end());
            auto decoded = ModelRecord::decode(wire.kind, wire.body);
            ASSERT_TRUE(decoded) << decoded.error().to_text();
            Replica& r = replicas[found->second];
            Applied applied = r.apply(std::move(*decoded), now);
            for (ReceivedMoment& m : applied.moments) moments[found->second].push_back(m.kind);
            for (WatchedAnswer& a : applied.answers) answers[found->second].push_back(a.error.value_or("ok"));
            if (applied.clip) clips[found->second].push_back(*applied.clip);
            EXPECT_TRUE(applied.renewals.empty());

            std::uint64_t rev = 0;
            if (const auto* s = out.record.get_if<ModelRecord::Snapshot>()) rev = s->rev;
            else if (const auto* p = out.record.get_if<ModelRecord::Patch>()) rev = p->rev;
            else continue;
            EXPECT_TRUE(applied.host_changed);
            expect_copy(out.participant, r, rev);
        }
    }

    // The host's view for the participant at `rev`: the domain's value of that
    // revision from its history, projected through the participant's grant and open
    // paths.
    void expect_copy(ParticipantId id, const Replica& r, std::uint64_t rev) {
        const Domain* host = model().domain("host");
        const Participant* p = model().participant(id);
        const Value* at_rev = nullptr;
        for (const auto& [r_, value] : host->history) {
            if (r_ == rev) at_rev = value.get();
        }
        ASSERT_NE(at_rev, nullptr) << "rev " << rev << " left the history";
        const Value expected = patch::project(*at_rev, p->grant.paths, p->open, "host", host->absent);
        auto held = r.domains.find("host");
        ASSERT_NE(held, r.domains.end()) << "the replica lost the domain at rev " << rev;
        EXPECT_EQ(held->second.rev, rev);
        EXPECT_EQ(value_text(held->second.value), value_text(expected)) << "rev " << rev;
    }

    testing::TestProgram program;
    std::map<std::string, Replica> replicas;
    std::map<ParticipantId, std::string> connected;
    std::map<std::string, std::vector<std::string>> moments;
    std::map<std::string, std::vector<std::string>> answers;
    std::map<std::string, std::vector<ClipResult>> clips;
    std::map<std::string, std::string> streams;
    std::uint64_t now = 0;
    std::uint64_t next_command = 0;
};

TEST(ReplicaReplay, EveryCopyEqualsTheHostsViewAtItsRevision) {
    Replay run;
    run.connect(kReplicaReplayOwner, testing::grant_of("owner", {{"host", {"*"}}}, {"*"}, {"*"}, {"*"}), "owner", {""});
    run.connect(kReplicaReplayFriend, testing::grant_of("f1", {{"host", {"people", "share"}}}, {"*"}, {"*"}, {"*"}), "friend",
                {"people"});
    run.deliver();

    // Commands with overrides that the host confirms: the override shows at once and
    // is gone once the answer's revision is in.
    run.command(kReplicaReplayOwner, "person.set_level", map_of({{"id", Value("f1")}, {"level", Value("controller")}}),
                std::pair{"people.f1.level", Value("controller")});
    Replica& owner = run.replicas["owner"];
    EXPECT_EQ(value_text(owner.domain("host")->get("people").as_rows().find("f1")->get("level")), "\"controller\"");
    EXPECT_EQ(owner.pending_overrides.size(), 1u);
    run.deliver();
    EXPECT_TRUE(owner.pending_overrides.empty());
    EXPECT_TRUE(owner.awaiting_answers.empty());

    run.command(kReplicaReplayOwner, "person.set_clipboard", map_of({{"id", Value("l2")}, {"on", Value(true)}}),
                std::pair{"people.l2.clipboard", Value(true)});
    run.deliver();

    // A refused command: its override goes, and its watched answer names the code.
    run.command(kReplicaReplayOwner, "person.set_level", map_of({{"id", Value("nobody")}, {"level", Value("controller")}}),
                std::pair{"people.f1.level", Value("watch_only")}, std::uint8_t{1});
    run.deliver();
    EXPECT_TRUE(owner.pending_overrides.empty());

    // Rows come, move and go; maps gain and lose keys.
    run.program.extra["windows"] = windows({"a", "b", "c"});
    run.program.refresh_model();
    run.deliver();
    run.program.extra["windows"] = windows({"c", "a", "d"});
    run.program.extra["share"] = map_of({{"state", Value("paused")}, {"why", Value("minimized")}});
    run.program.refresh_model();
    run.deliver();
    run.command(kReplicaReplayOwner, "person.remove", map_of({{"id", Value("l1")}}), std::nullopt, std::uint8_t{2});
    run.deliver();
    // The clip the host's clip.make answers with reaches the interface whole.
    run.command(kReplicaReplayOwner, "clip.make", map_of({{"seconds", Value(20)}}), std::nullopt, kClipAction);
    run.deliver();
    ASSERT_EQ(run.clips["owner"].size(), 1u);
    const ClipResult& clip = run.clips["owner"][0];
    EXPECT_FALSE(clip.id.empty());
    EXPECT_EQ(clip.length_ms, 20000);
    EXPECT_TRUE(clip.from_us && clip.to_us && clip.bytes);
    EXPECT_EQ(clip.address, std::nullopt);  // the owner's own clip has no link

    run.program.extra.erase("windows");
    run.program.state.people.push_back(replica_replay_person("l3", "Lia", CameBy::Link, Level::WatchOnly));
    run.program.refresh_model();
    run.deliver();

    // The host announces the revisions the participants already hold.
    run.model().broadcast_fact("model.revs", map_of({{"host", Value(run.model().domain("host")->rev)}}));
    run.deliver();

    // A durable moment, then the owner's Player reconnects and is handed it again.
    run.model().tell_moment("owner", "hosting.ended_by_itself", 5000, Value(Map{}));
    run.deliver();
    run.model().remove_participant(kReplicaReplayOwner);
    run.connected.erase(kReplicaReplayOwner);
    run.connect(kOwnerAgain, testing::grant_of("owner", {{"host", {"*"}}}, {"*"}, {"*"}, {"*"}), "owner", {""});
    for (const ModelRecord::Moment& m : run.model().moment_store().pending("owner")) {
        EXPECT_TRUE(run.model().send_moment(kOwnerAgain, m));
    }
    run.program.extra["share"] = map_of({{"state", Value("live")}});
    run.program.refresh_model();
    run.deliver();

    EXPECT_EQ(run.answers["owner"], (std::vector<std::string>{"unknown_person", "ok", "ok"}));
    const std::vector<std::string>& told = run.moments["owner"];
    EXPECT_EQ(std::count(told.begin(), told.end(), "hosting.ended_by_itself"), 1);
    EXPECT_EQ(std::count(told.begin(), told.end(), "person.left"), 1);
    EXPECT_EQ(owner.durable_moments.size(), 1u);
    for (const auto& [name, replica] : run.replicas) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(replica.outbox.empty());
        EXPECT_TRUE(replica.awaited_revisions.empty());
        EXPECT_TRUE(replica.awaiting_answers.empty());
        EXPECT_TRUE(replica.pending_overrides.empty());
        EXPECT_EQ(replica.renewals, 0u);
    }

    if (const char* folder = std::getenv("BRINDLET_REPLICA_SEEDS")) {
        for (const auto& [name, stream] : run.streams) {
            std::ofstream(std::string(folder) + "/replay-" + name, std::ios::binary) << stream;
        }
    }
}

}  // namespace
}  // namespace brindlet_model
