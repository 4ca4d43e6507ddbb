// Records from the host into a viewer's replica. The input is a run of frames: a
// record kind byte, a clock step byte (the replica clock moves on by step × 100 ms),
// a 16-bit little-endian body length and the body. Every body is read with
// `ModelRecord::decode`; what reads is applied, what does not is skipped, as the
// Player does. The replica starts as a Player's does mid-session: the host and
// session domains opened, commands 1 to 16 awaiting their answers, the odd ones with
// overrides of the host domain, every third one watched (command 3 by the clip
// action).
//
// `apply` must never throw or crash, and after every record: no override of a held
// domain is left whose revision the domain has reached; the outbox holds only fresh
// Opens of opened domains; only opened domains are awaited; each durable moment id is
// kept once; the renewals count equals the notes handed out.
#include "brindlet_model/record.hpp"
#include "brindlet_model/replica.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>

namespace {

using namespace brindlet_model;

Replica started() {
    Replica r;
    r.open_paths["host"] = {""};
    r.open_paths["session"] = {"sessions"};
    for (std::uint64_t id = 1; id <= 16; ++id) {
        const bool overrides = id % 2 == 1;
        r.awaiting_answers[id] = AwaitedAnswer{overrides, std::string("host")};
        if (overrides) {
            r.pending_overrides.push_back(
                PendingOverride{std::nullopt, "host", Path{"people", "f1", "level"}, Value("controller"), id});
        }
        if (id % 3 == 0) {
            const std::uint8_t kind = id == 3 ? kClipAction : std::uint8_t{2};
            r.watched_commands.push_back(WatchedCommand{id, WatchedAction{kind, 0, 0}});
        }
    }
    return r;
}

void check(const Replica& r) {
    for (const PendingOverride& o : r.pending_overrides) {
        auto held = r.domains.find(o.domain);
        if (held != r.domains.end() && o.rev && *o.rev <= held->second.rev) std::abort();
    }
    for (const ModelRecord& out : r.outbox) {
        const auto* open = out.get_if<ModelRecord::Open>();
        if (open == nullptr || !open->fresh || open->since || open->epoch) std::abort();
        auto opened = r.open_paths.find(open->domain);
        if (opened == r.open_paths.end() || opened->second != open->paths) std::abort();
    }
    for (const auto& [name, wait] : r.awaited_revisions) {
        if (!r.open_paths.contains(name)) std::abort();
    }
    std::set<std::string> ids;
    for (const ModelRecord::Moment& m : r.durable_moments) {
        if (!m.durable || !ids.insert(m.id).second || !r.seen_durable_ids.contains(m.id)) std::abort();
    }
    for (const auto& [name, _] : r.domains) (void)r.domain(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Replica replica = started();
    std::uint64_t now = 0;
    std::uint64_t notes = 0;
    std::span<const std::uint8_t> in(data, size);
    while (in.size() >= 4) {
        const std::uint8_t kind = in[0];
        now += std::uint64_t{in[1]} * 100;
        const std::size_t length = std::min<std::size_t>(in[2] | (std::size_t{in[3]} << 8), in.size() - 4);
        const auto body = in.subspan(4, length);
        in = in.subspan(4 + length);
        auto record = ModelRecord::decode(kind, body);
        if (!record) continue;
        const Applied applied = replica.apply(std::move(*record), now);
        notes += applied.renewals.size();
        if (replica.renewals != notes) std::abort();
        if (applied.clip && applied.answers.empty()) std::abort();
        check(replica);
    }
    return 0;
}
