#include "brindlet_model/replica.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

namespace brindlet_model {

namespace {

constexpr std::uint64_t kMaxClock = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::int64_t as_clock(std::uint64_t now) noexcept { return static_cast<std::int64_t>(std::min(now, kMaxClock)); }

/// The `Open` that asks the host for a domain afresh: no `since` and no `epoch`, so
/// that it answers with a whole snapshot.
ModelRecord fresh_open(const std::string& domain, const std::vector<std::string>& paths) {
    return ModelRecord::Open{domain, paths, std::nullopt, std::nullopt, true};
}

}  // namespace

std::uint64_t Replica::clock_ms(Clock::time_point now) const noexcept {
    if (now <= start) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    return static_cast<std::uint64_t>(ms);
}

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
                auto opened = open_paths.find(r.domain);
                ReplicaDomain entry{opened != open_paths.end() ? opened->second : std::vector<std::string>{},
                                    *r.value, r.rev};
                auto [it, inserted] = domains.try_emplace(r.domain);
                it->second = std::move(entry);
                settle_awaited(r.domain);
                drop_pending(r.domain);
                changed(r.domain);
            } else if constexpr (std::is_same_v<R, ModelRecord::Patch>) {
                auto held = domains.find(r.domain);
                if (held == domains.end()) return;
                for (const PatchOp& op : *r.ops) {
                    if (!patch::apply_op(held->second.value, op)) {
                        // The ops before this one stay applied: the domain goes whole
                        // rather than be read half patched, until the host sends it again.
                        domains.erase(held);
                        auto opened = open_paths.find(r.domain);
                        if (opened != open_paths.end()) outbox.push_back(fresh_open(r.domain, opened->second));
                        return;
                    }
                }
                held->second.rev = r.rev;
                settle_awaited(r.domain);
                drop_pending(r.domain);
                changed(r.domain);
            } else if constexpr (std::is_same_v<R, ModelRecord::Moment>) {
                if (r.durable) {
                    if (!seen_durable_ids.insert(r.id).second) return;
                    durable_moments.push_back(r);
                }
                applied.moments.push_back(ReceivedMoment{std::move(r.kind), std::move(r.data)});
            } else if constexpr (std::is_same_v<R, ModelRecord::Answer>) {
                auto awaited = awaiting_answers.find(r.id);
                if (awaited == awaiting_answers.end()) return;
                const AwaitedAnswer entry = std::move(awaited->second);
                awaiting_answers.erase(awaited);
                const std::uint64_t id = r.id;
                const auto of_command = [id](const PendingOverride& o) { return o.command_id == id; };
                if (r.result.has_value() && entry.set_overrides && entry.domain) {
                    for (PendingOverride& o : pending_overrides) {
                        if (of_command(o)) o.rev = r.rev;
                    }
                    drop_pending(*entry.domain);
                } else {
                    std::erase_if(pending_overrides, of_command);
                }

                auto watched = std::ranges::find(watched_commands, id, &WatchedCommand::command_id);
                if (watched == watched_commands.end()) return;
                const WatchedAction action = watched->action;
                watched_commands.erase(watched);
                std::optional<std::string> error;
                if (!r.result.has_value()) error = std::move(r.result.error().code);
                if (action.kind == kClipAction && r.result.has_value()) {
                    if (const Map* value = r.result->if_map()) {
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

void Replica::settle_awaited(std::string_view domain) {
    auto held = domains.find(domain);
    if (held == domains.end()) return;
    auto awaited = awaited_revisions.find(domain);
    if (awaited != awaited_revisions.end() && held->second.rev >= awaited->second.highest_announced) {
        awaited_revisions.erase(awaited);
    }
}

void Replica::drop_pending(std::string_view domain) {
    auto held = domains.find(domain);
    if (held == domains.end()) return;
    const std::uint64_t rev = held->second.rev;
    std::erase_if(pending_overrides,
                  [&](const PendingOverride& o) { return o.domain == domain && o.rev && *o.rev <= rev; });
}

std::vector<RenewalNote> Replica::note_revs(const Value& data, std::uint64_t now) {
    std::vector<RenewalNote> notes;
    const Map* revs = data.if_map();
    if (revs == nullptr) return notes;
    const std::int64_t clock = as_clock(now);
    for (const auto& [name, announced_value] : *revs) {
        const std::int64_t* announced_int = announced_value.if_int();
        if (announced_int == nullptr || *announced_int < 0) continue;
        const auto announced = static_cast<std::uint64_t>(*announced_int);

        auto held = domains.find(name);
        if (held != domains.end() && held->second.rev >= announced) {
            awaited_revisions.erase(name);
            continue;
        }
        auto opened = open_paths.find(name);
        if (opened == open_paths.end()) continue;

        auto [it, made] = awaited_revisions.try_emplace(name, AwaitedRevision{announced, clock, 0});
        AwaitedRevision& wait = it->second;
        wait.highest_announced = std::max(wait.highest_announced, announced);
        if (clock < wait.since || clock - wait.since < kRenewAfterMs) continue;
        if (wait.renewals < std::numeric_limits<std::uint8_t>::max()) ++wait.renewals;
        wait.since = clock;
        ++renewals;
        notes.push_back(RenewalNote{name, wait.renewals > 1});
        // Ask once for the domain afresh; a wait that outlives that is the caller's to
        // act on (the note says `again`).
        if (wait.renewals == 1) outbox.push_back(fresh_open(name, opened->second));
    }
    return notes;
}

node::Read<std::optional<std::string>> Replica::read_address(const Map& moment) {
    return node::read_opt_text(&moment, "address");
}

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
