/*
 * Keeps a local copy of the host's domains and brings it up to date from decoded records. Records
 * come in through apply, which gathers the results in one Applied, or through take, which returns
 * a list of events; both use the same helpers for snapshots, patches, moments, answers and
 * announced revisions. Requests to the host are queued in outbox. Values set ahead of the host's
 * confirmation sit in pending_overrides and are laid over the copy only when domain reads it.
 * After a break, link_lost or fail_pending must run before the domains are reopened, because both
 * empty outbox.
 */
#include "brindlet_model/replica.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

namespace brindlet_model {

namespace {

constexpr std::uint64_t kMaxClock = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Caps the time before the cast: anything above the signed maximum becomes that maximum instead of
// a negative number, which note_revs would take for a clock running backwards.
std::int64_t as_clock(std::uint64_t now) noexcept { return static_cast<std::int64_t>(std::min(now, kMaxClock)); }

/// The `Open` that asks the host for a domain afresh: no `since` and no `epoch`, so
/// that it answers with a whole snapshot.
ModelRecord fresh_open(const std::string& domain, const std::vector<std::string>& paths) {
    return ModelRecord::Open{domain, paths, std::nullopt, std::nullopt, true};
}

}  // namespace

// Whole milliseconds since start, cut and not rounded: 1.9 ms gives 1. A time at or before start
// gives 0, because a negative count would turn into a huge unsigned one.
std::uint64_t Replica::clock_ms(Clock::time_point now) const noexcept {
    if (now <= start) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    return static_cast<std::uint64_t>(ms);
}

// Only a first connection sets the default paths. A reconnection keeps what open_paths holds by
// then, so paths chosen in the meantime are asked for again.
void Replica::want_defaults(bool reconnect) {
    if (!reconnect) {
        set_wanted(kSessionDomain, "");
        set_wanted(kHostDomain, kShareStatePath);
    }
    reopen_wanted();
}

// Queues one Open for each wanted domain. The waits for announced revisions are dropped first:
// they were timed against earlier opens and could otherwise bring on a renewal while these new
// ones are still unanswered.
void Replica::reopen_wanted() {
    awaited_revisions.clear();
    for (const auto& [name, paths] : open_paths) {
        ModelRecord::Open open{name, paths, std::nullopt, std::nullopt, false};
        auto held = domains.find(name);
        // A copy made for other paths holds other parts of the domain: only a copy of
        // exactly these paths can be carried forward from its revision.
        if (held != domains.end() && held->second.paths == paths) {
            open.since = held->second.rev;
            // An epoch goes out only beside a since, and only once a Domains record has been
            // taken. A domain without a matching copy is opened with neither.
            if (domains_header) open.epoch = domains_header->epoch;
        }
        outbox.push_back(std::move(open));
    }
}

// Replaces the whole path list of the domain with this one path. Nothing is sent until
// reopen_wanted runs, which then sees that a copy held for other paths no longer matches and asks
// without a revision.
void Replica::set_wanted(std::string_view domain, std::string_view path) {
    open_paths.insert_or_assign(std::string(domain), std::vector<std::string>{std::string(path)});
}

Applied Replica::apply_now(ModelRecord record, Clock::time_point now) { return apply(std::move(record), clock_ms(now)); }

// The domains, the seen moment ids and open_paths stay, so that a later reopen_wanted can carry on
// from the held revisions.
std::vector<WatchedAnswer> Replica::link_lost() {
    outbox.clear();
    pending_overrides.clear();
    return lose_commands();
}

// Opens the wanted domains again without giving up the held copies. With commands false, the
// commands in flight and their overrides are left waiting for their answers.
std::vector<WatchedAnswer> Replica::renewed(bool commands) {
    std::vector<WatchedAnswer> answers;
    if (commands) {
        // A command that gets no answer failed; its overrides go as a failed answer's do.
        std::erase_if(pending_overrides, [this](const PendingOverride& o) {
            // An override that has a rev was already confirmed by a successful answer, so it stays
            // until its domain reaches that revision.
            return !o.rev && (awaiting_answers.contains(o.command_id) ||
                              std::ranges::find(watched_commands, o.command_id, &WatchedCommand::command_id) !=
                                  watched_commands.end());
        });
        // Has to follow the erase above, which looks up ids in the two collections that this call
        // empties.
        answers = lose_commands();
    }
    reopen_wanted();
    return answers;
}

// Forgets the commands in flight and gives each watched one a lost answer, in ascending order of
// command id. An answer that still arrives later finds no entry in settle_answer and is ignored.
std::vector<WatchedAnswer> Replica::lose_commands() {
    awaiting_answers.clear();
    std::vector<WatchedCommand> watched = std::exchange(watched_commands, {});
    std::ranges::sort(watched, {}, &WatchedCommand::command_id);
    std::vector<WatchedAnswer> answers;
    answers.reserve(watched.size());
    for (const WatchedCommand& w : watched) answers.push_back(WatchedAnswer{w.action, std::string(kLostCode)});
    return answers;
}

// Unlike take, this reports answers only for watched commands and passes on no fact but the
// renewals drawn from "model.revs".
Applied Replica::apply(ModelRecord record, std::uint64_t now) {
    Applied applied;
    const auto changed = [&applied](std::string_view domain) {
        if (domain == "session") applied.session_changed = true;
        if (domain == "host") applied.host_changed = true;
    };

    std::visit(
        [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, ModelRecord::Domains>) {
                domains_header = std::move(r);
            } else if constexpr (std::is_same_v<R, ModelRecord::Snapshot>) {
                if (store_snapshot(r)) changed(r.domain);
            } else if constexpr (std::is_same_v<R, ModelRecord::Patch>) {
                if (apply_patch(r)) changed(r.domain);
            } else if constexpr (std::is_same_v<R, ModelRecord::Moment>) {
                if (!admit_moment(r)) return;
                applied.moments.push_back(ReceivedMoment{std::move(r.kind), std::move(r.data)});
            } else if constexpr (std::is_same_v<R, ModelRecord::Answer>) {
                // Settling comes before the watched lookup, so the overrides of an unwatched
                // command are confirmed or removed as well. A watched command is reported only if
                // its id is also in awaiting_answers.
                std::optional<ReplicaEvent::Answered> answered = settle_answer(std::move(r));
                if (!answered) return;
                auto watched = std::ranges::find(watched_commands, answered->id, &WatchedCommand::command_id);
                if (watched == watched_commands.end()) return;
                const WatchedAction action = watched->action;
                watched_commands.erase(watched);
                std::optional<std::string> error;
                if (!answered->result.has_value()) error = std::move(answered->result.error().code);
                if (action.kind == kClipAction && answered->result.has_value()) {
                    // A clip answer that is no map or cannot be read leaves applied.clip unset;
                    // the answer itself is still reported, without an error.
                    if (const Map* value = answered->result->if_map()) {
                        if (auto clip = read_clip(*value)) applied.clip = std::move(*clip);
                    }
                }
                applied.answers.push_back(WatchedAnswer{action, std::move(error)});
            } else if constexpr (std::is_same_v<R, ModelRecord::Fact>) {
                if (r.kind != "model.revs") return;
                applied.renewals = note_revs(r.data, now);
            } else {
                // Open, Close, Ack and Command travel the other way.
                static_assert(std::is_same_v<R, ModelRecord::Open> || std::is_same_v<R, ModelRecord::Close> ||
                              std::is_same_v<R, ModelRecord::Ack> || std::is_same_v<R, ModelRecord::Command>);
            }
        },
        record.variant());
    return applied;
}

// Replaces the held copy whatever its revision was, and notes the paths wanted at this moment,
// which reopen_wanted later compares. The new entry must be in place before the two calls at the
// end, as both read the held revision.
bool Replica::store_snapshot(const ModelRecord::Snapshot& snapshot) {
    auto opened = open_paths.find(snapshot.domain);
    ReplicaDomain entry{opened != open_paths.end() ? opened->second : std::vector<std::string>{}, *snapshot.value,
                        snapshot.rev};
    auto [it, inserted] = domains.try_emplace(snapshot.domain);
    it->second = std::move(entry);
    settle_awaited(snapshot.domain);
    drop_pending(snapshot.domain);
    return true;
}

// Changes the held value in place, op by op. A patch for a domain that is not held is ignored,
// since there is nothing to apply it to.
bool Replica::apply_patch(const ModelRecord::Patch& patch) {
    auto held = domains.find(patch.domain);
    if (held == domains.end()) return false;
    for (const PatchOp& op : *patch.ops) {
        if (!patch::apply_op(held->second.value, op)) {
            // The ops before this one stay applied: the domain goes whole rather than
            // be read half patched, until the host sends it again.
            domains.erase(held);
            auto opened = open_paths.find(patch.domain);
            if (opened != open_paths.end()) outbox.push_back(fresh_open(patch.domain, opened->second));
            return false;
        }
    }
    // The revision moves only after the last op has succeeded, so a held revision never stands for
    // a partly applied patch.
    held->second.rev = patch.rev;
    settle_awaited(patch.domain);
    drop_pending(patch.domain);
    return true;
}

// Durable moments are let through once per id, and a copy is kept in durable_moments; a repeat
// returns false and is not reported. Other moments pass each time, without their id being looked
// at.
bool Replica::admit_moment(const ModelRecord::Moment& moment) {
    if (!moment.durable) return true;
    if (!seen_durable_ids.insert(moment.id).second) return false;
    durable_moments.push_back(moment);
    return true;
}

// Matches an answer to the command that awaits it and removes the entry, so a second answer with
// the same id yields nothing.
std::optional<ReplicaEvent::Answered> Replica::settle_answer(ModelRecord::Answer answer) {
    auto awaited = awaiting_answers.find(answer.id);
    if (awaited == awaiting_answers.end()) return std::nullopt;
    AwaitedAnswer entry = std::move(awaited->second);
    awaiting_answers.erase(awaited);
    const std::uint64_t id = answer.id;
    const auto of_command = [id](const PendingOverride& o) { return o.command_id == id; };
    if (answer.result.has_value() && entry.set_overrides && entry.domain) {
        for (PendingOverride& o : pending_overrides) {
            // A successful answer does not remove the override yet, or a reader could see the old
            // value until the domain catches up. With answer revision 12 and a held revision of 11
            // it stays until a patch or snapshot brings 12; with 12 already held, drop_pending
            // removes it at once.
            if (of_command(o)) o.rev = answer.rev;
        }
        drop_pending(*entry.domain);
    } else {
        std::erase_if(pending_overrides, of_command);
    }
    return ReplicaEvent::Answered{std::move(entry.label), std::move(answer.result), id};
}

// The counterpart of link_lost for callers of take: each awaited command becomes an Answered event
// with the lost code, and watched commands are cleared without answers of their own.
std::vector<ReplicaEvent> Replica::fail_pending() {
    outbox.clear();
    pending_overrides.clear();
    watched_commands.clear();
    std::vector<ReplicaEvent> events;
    events.reserve(awaiting_answers.size());
    // The map keeps its ids in ascending order.
    for (auto& [id, entry] : std::exchange(awaiting_answers, {})) {
        events.push_back(ReplicaEvent{ReplicaEvent::Answered{
            std::move(entry.label), std::unexpected(CommandError{std::string(kLostCode), {}}), id}});
    }
    return events;
}

// The length is checked first, so the header bytes can be indexed. Exactly 16 bytes pass with an
// empty body, and the kind is compared with the known ones before decode sees it.
std::optional<ModelRecord> Replica::read_record(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kHeader = 16;
    constexpr std::uint8_t kRecordUnit = 4;
    if (bytes.size() < kHeader || bytes[2] != kRecordUnit) return std::nullopt;
    const std::uint8_t kind = bytes[4];
    if (std::ranges::find(ModelRecord::kind_bytes, kind) == std::end(ModelRecord::kind_bytes)) return std::nullopt;
    auto record = ModelRecord::decode(kind, bytes.subspan(kHeader));
    if (!record) return std::nullopt;
    return std::move(*record);
}

// Turns one record into events; a repeated durable moment, an unknown answer or a patch that fails
// gives an empty list.
std::vector<ReplicaEvent> Replica::take(ModelRecord record, std::uint64_t now) {
    std::vector<ReplicaEvent> events;
    std::visit(
        [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, ModelRecord::Domains>) {
                domains_header = std::move(r);
                events.push_back(ReplicaEvent{ReplicaEvent::Domains{}});
            } else if constexpr (std::is_same_v<R, ModelRecord::Snapshot>) {
                if (store_snapshot(r)) events.push_back(ReplicaEvent{ReplicaEvent::Changed{r.domain}});
            } else if constexpr (std::is_same_v<R, ModelRecord::Patch>) {
                if (apply_patch(r)) events.push_back(ReplicaEvent{ReplicaEvent::Changed{r.domain}});
            } else if constexpr (std::is_same_v<R, ModelRecord::Moment>) {
                if (admit_moment(r)) events.push_back(ReplicaEvent{ReplicaEvent::Moment{std::move(r)}});
            } else if constexpr (std::is_same_v<R, ModelRecord::Answer>) {
                if (auto answered = settle_answer(std::move(r))) events.push_back(ReplicaEvent{std::move(*answered)});
            } else if constexpr (std::is_same_v<R, ModelRecord::Fact>) {
                if (r.kind == "model.revs") {
                    // The Behind events come before the fact itself, which is still passed on.
                    // note_revs has to read the data before it is moved into the Fact event below.
                    for (RenewalNote& note : note_revs(r.data, now)) {
                        events.push_back(ReplicaEvent{
                            ReplicaEvent::Behind{note.held, std::move(note.domain), note.announced, note.again}});
                    }
                }
                events.push_back(ReplicaEvent{ReplicaEvent::Fact{std::move(r.kind), std::move(r.data)}});
            } else {
                // Open, Close, Ack and Command travel the other way.
                static_assert(std::is_same_v<R, ModelRecord::Open> || std::is_same_v<R, ModelRecord::Close> ||
                              std::is_same_v<R, ModelRecord::Ack> || std::is_same_v<R, ModelRecord::Command>);
            }
        },
        record.variant());
    return events;
}

std::optional<std::vector<ReplicaEvent>> Replica::take_bytes(std::span<const std::uint8_t> bytes,
                                                             std::uint64_t now) {
    auto record = read_record(bytes);
    if (!record) return std::nullopt;
    return take(std::move(*record), now);
}

// One stale Behind event is enough; an empty list gives false.
bool ReplicaEvent::ends_link(std::span<const ReplicaEvent> events) noexcept {
    return std::ranges::any_of(events, [](const ReplicaEvent& e) {
        const auto* behind = std::get_if<Behind>(&e.value);
        return behind != nullptr && behind->stale;
    });
}

// Lays the overrides over a copy, so the stored value stays as the host sent it and later patches
// apply to that. Overrides are taken in list order, so the later of two on one path wins, and one
// whose path is not found is skipped.
std::optional<Value> Replica::domain(std::string_view name) const {
    auto held = domains.find(name);
    if (held == domains.end()) return std::nullopt;
    Value copy = held->second.value;
    for (const PendingOverride& o : pending_overrides) {
        if (o.domain != name) continue;
        if (Value* place = copy.at_path_mut(o.path)) *place = o.value;
    }
    return copy;
}

// Ends the wait once the copy has reached the highest revision announced: with 9 announced, a copy
// at 7 keeps waiting and one at 9 does not.
void Replica::settle_awaited(std::string_view domain) {
    auto held = domains.find(domain);
    if (held == domains.end()) return;
    auto awaited = awaited_revisions.find(domain);
    if (awaited != awaited_revisions.end() && held->second.rev >= awaited->second.highest_announced) {
        awaited_revisions.erase(awaited);
    }
}

// Removes the overrides whose confirmed revision the held copy has reached. Those without a rev
// are still unanswered and stay.
void Replica::drop_pending(std::string_view domain) {
    auto held = domains.find(domain);
    if (held == domains.end()) return;
    const std::uint64_t rev = held->second.rev;
    std::erase_if(pending_overrides,
                  [&](const PendingOverride& o) { return o.domain == domain && o.rev && *o.rev <= rev; });
}

// Compares the announced revisions with the held ones and tracks how long a wanted domain has been
// behind. There is no timer here: a wait is judged only when another announcement comes in.
std::vector<RenewalNote> Replica::note_revs(const Value& data, std::uint64_t now) {
    std::vector<RenewalNote> notes;
    const Map* revs = data.if_map();
    if (revs == nullptr) return notes;
    const std::int64_t clock = as_clock(now);
    for (const auto& [name, announced_value] : *revs) {
        const std::int64_t* announced_int = announced_value.if_int();
        // Negative numbers are refused before the cast, which would make them huge revisions that
        // no copy could reach.
        if (announced_int == nullptr || *announced_int < 0) continue;
        const auto announced = static_cast<std::uint64_t>(*announced_int);

        auto held = domains.find(name);
        if (held != domains.end() && held->second.rev >= announced) {
            awaited_revisions.erase(name);
            continue;
        }
        auto opened = open_paths.find(name);
        if (opened == open_paths.end()) continue;

        // An existing wait keeps its start time, so frequent announcements do not put off the
        // renewal; only the highest revision is raised.
        auto [it, made] = awaited_revisions.try_emplace(name, AwaitedRevision{announced, clock, 0});
        AwaitedRevision& wait = it->second;
        wait.highest_announced = std::max(wait.highest_announced, announced);
        // The first test covers a clock that went backwards, for which the subtraction would be
        // negative.
        if (clock < wait.since || clock - wait.since < kRenewAfterMs) continue;
        // Stops at 255 rather than wrapping to 0, since the next step to 1 would look like a first
        // renewal and queue another fresh open.
        if (wait.renewals < std::numeric_limits<std::uint8_t>::max()) ++wait.renewals;
        // Restarts the interval. A wait begun at 1000 gives its first note from 1000 +
        // kRenewAfterMs on, and the next, marked again, no sooner than kRenewAfterMs after that
        // one.
        wait.since = clock;
        ++renewals;
        std::optional<std::uint64_t> held_rev;
        if (held != domains.end()) held_rev = held->second.rev;
        notes.push_back(RenewalNote{name, wait.renewals > 1, held_rev, wait.highest_announced});
        // Ask once for the domain afresh; a wait that outlives that is the caller's to
        // act on (the note says `again`).
        if (wait.renewals == 1) outbox.push_back(fresh_open(name, opened->second));
    }
    return notes;
}

node::Read<std::optional<std::string>> Replica::read_address(const Map& moment) {
    return node::read_opt_text(&moment, "address");
}

// Only the id is required. The other fields stay empty when absent, while the first read that
// returns an error fails the whole clip.
node::Read<ClipResult> Replica::read_clip(const Map& answer) {
    ClipResult clip;
    auto id = node::read_text(&answer, "id");
    if (!id) return std::unexpected(id.error());
    clip.id = std::move(*id);
    const std::pair<const char*, std::optional<std::int64_t>*> numbers[] = {
        {"length_ms", &clip.length_ms}, {"from_us", &clip.from_us}, {"to_us", &clip.to_us}, {"bytes", &clip.bytes}};
    for (const auto& [field, place] : numbers) {
        auto n = node::read_opt_int(&answer, field);
        if (!n) return std::unexpected(n.error());
        *place = *n;
    }
    auto address = read_address(answer);
    if (!address) return std::unexpected(address.error());
    clip.address = std::move(*address);
    return clip;
}

}  // namespace brindlet_model
