// Publishing a change to 50 participants on 3 domains (host, session, device): one
// field of one domain changes per iteration, and the model projects and diffs every
// participant's view and queues a patch for each whose view changed. Compared with the
// baseline of encoding 50 snapshots of the same views (what resending every view
// whole would cost). 40 participants are guests (the guest grant, which sees parts of
// the host domain and its own session row, and two fields of the device domain), 10
// the owner's devices (everything). Building the new value is left out of the timing.
#include "brindlet_model/core.hpp"
#include "brindlet_model/grant.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

namespace {

using namespace brindlet_model;

constexpr int participant_count = 50;
const std::array<std::string, 3> domain_names = {"device", "host", "session"};

Value host_value(int round) {
    Rows people;
    for (int i = 0; i < 50; ++i) {
        const std::string id = "p" + std::to_string(1000 + i);
        Map row;
        row["id"] = id;
        row["name"] = "Person number " + std::to_string(i);
        row["level"] = "watch_only";
        row["came_by"] = "link";
        row["point_and_draw"] = i == round % 50;
        row["clipboard"] = true;
        row["joined_at"] = std::int64_t{1765700000000} + i;
        people.push(id, Value(std::move(row)));
    }
    Map computer;
    computer["name"] = "desk";
    computer["platform"] = "linux";
    Map share;
    share["state"] = "on";
    share["sign"] = true;
    Map root;
    root["people"] = std::move(people);
    root["computer"] = std::move(computer);
    root["share"] = std::move(share);
    return Value(std::move(root));
}

Value session_value(int round) {
    Map sessions;
    for (int i = 0; i < 50; ++i) {
        Map entry;
        entry["state"] = "playing";
        entry["level"] = "watch_only";
        entry["delay_ms"] = i == round % 50 ? std::int64_t{round} : std::int64_t{20};
        sessions["p" + std::to_string(1000 + i)] = Value(std::move(entry));
    }
    Map root;
    root["sessions"] = std::move(sessions);
    return Value(std::move(root));
}

Value device_value(int round) {
    Map root;
    root["battery"] = std::int64_t{round % 100};
    root["name"] = "desk";
    root["apps"] = Value(List{Value("a"), Value("b"), Value("c")});
    return Value(std::move(root));
}

Value value_for(std::size_t domain, int round) {
    switch (domain) {
        case 0: return device_value(round);
        case 1: return host_value(round);
        default: return session_value(round);
    }
}

Model make_model() {
    Model model;
    for (const std::string& name : domain_names) {
        DomainSpec spec;
        spec.name = name;
        spec.version = 1;
        model.register_domain(std::move(spec));
    }
    for (std::size_t d = 0; d < domain_names.size(); ++d) model.set_value(domain_names[d], value_for(d, 0));
    for (int i = 0; i < participant_count; ++i) {
        Grant grant;
        if (i < 40) {
            grant = host::guest_grant("p" + std::to_string(1000 + i));
            grant.paths.emplace_back("device", std::vector<Pattern>{*Pattern::parse("battery"), *Pattern::parse("name")});
        } else {
            grant.person = "owner";
            for (const std::string& name : domain_names) grant.paths.emplace_back(name, std::vector<Pattern>{Pattern()});
        }
        model.add_participant(static_cast<ParticipantId>(i + 1), std::move(grant));
        for (const std::string& name : domain_names) {
            model.open(static_cast<ParticipantId>(i + 1), ModelRecord::Open{name, {""}, {}, {}, false});
        }
    }
    (void)model.take_outbox();
    return model;
}

/// The domain changed in a round: state.range(0) when it names one (0 device, 1 host,
/// 2 session), else each in turn.
std::size_t domain_of(const benchmark::State& state, int round) {
    const auto fixed = static_cast<std::size_t>(state.range(0));
    return fixed < domain_names.size() ? fixed : static_cast<std::size_t>(round) % domain_names.size();
}

void BM_SetValue(benchmark::State& state) {
    Model model = make_model();
    int round = 1;
    std::size_t records = 0;
    for (auto _ : state) {
        const std::size_t domain = domain_of(state, round);
        state.PauseTiming();
        Value next = value_for(domain, round);
        state.ResumeTiming();
        model.set_value(domain_names[domain], std::move(next));
        auto out = model.take_outbox();
        records += out.size();
        benchmark::DoNotOptimize(out);
        ++round;
    }
    state.counters["patches_per_change"] = benchmark::Counter(static_cast<double>(records) / state.iterations());
}
BENCHMARK(BM_SetValue)->Arg(3)->Arg(0)->Arg(1)->Arg(2);

// The same, with every queued patch written as the flush would send it.
void BM_SetValueAndEncode(benchmark::State& state) {
    Model model = make_model();
    int round = 1;
    Bytes body;
    for (auto _ : state) {
        const std::size_t domain = domain_of(state, round);
        state.PauseTiming();
        Value next = value_for(domain, round);
        state.ResumeTiming();
        model.set_value(domain_names[domain], std::move(next));
        for (const Outgoing& out : model.take_outbox()) {
            body.clear();
            benchmark::DoNotOptimize(out.record.encode_into(body));
        }
        ++round;
    }
}
BENCHMARK(BM_SetValueAndEncode)->Arg(3)->Arg(0)->Arg(1)->Arg(2);

// Baseline: 50 snapshot encodes of the participants' current views of the domain that
// changed, taken from the model (no projection counted).
void BM_Baseline_SnapshotEncodes(benchmark::State& state) {
    Model model = make_model();
    std::array<std::vector<ModelRecord>, 3> snapshots;
    for (std::size_t d = 0; d < domain_names.size(); ++d) {
        for (int i = 1; i <= participant_count; ++i) {
            const SentView& sent = model.participant(static_cast<ParticipantId>(i))->sent.at(domain_names[d]);
            snapshots[d].push_back(ModelRecord::Snapshot{domain_names[d], sent.rev, *sent.view});
        }
    }
    int round = 1;
    Bytes body;
    for (auto _ : state) {
        const std::size_t domain = domain_of(state, round);
        for (const ModelRecord& snapshot : snapshots[domain]) {
            body.clear();
            benchmark::DoNotOptimize(snapshot.encode_into(body));
        }
        ++round;
    }
}
BENCHMARK(BM_Baseline_SnapshotEncodes)->Arg(3)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
