// Publishing a change to 50 participants on 3 domains (host, session, device): one
// field of one domain changes per iteration, and the model projects and diffs every
// participant's view and queues a patch for each whose view changed. Compared with the
// baseline of encoding 50 snapshots of the same views (what resending every view
// whole would cost). 40 participants are guests (the guest grant, which sees parts of
// the host domain and its own session row, and two fields of the device domain), 10
// the owner's devices (everything). Building the new value is left out of the timing.
//
// The scaling benchmarks (BM_Publish, BM_FirstChange) run the same three domains at
// 50, 200 and 1,000 participants, four in five of them guests, with the session domain
// holding one entry per guest: the host domain changes one of its 50 rows, the session
// domain every entry, the device domain its battery. Their baseline,
// BM_Baseline_ReencodeSnapshots, encodes a snapshot of every participant's view of the
// domain, which is what resending every view whole would cost. Counters: records per
// change, heap allocations and bytes per change (counted by this binary's operator
// new), and for the first change the resident memory the model holds after P opens.
#include "brindlet_model/core.hpp"
#include "brindlet_model/grant.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/counting_new.hpp"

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

// --- scaling -----------------------------------------------------------------------

/// A model with `participants` participants (the first four in five guests, the rest
/// the owner's devices), each with all three domains open, the outbox drained.
struct Scaled {
    Model model;
    int guests = 0;
    int participants = 0;
};

Value scaled_session(int guests, int round) {
    Map sessions;
    for (int i = 0; i < guests; ++i) {
        Map entry;
        entry["state"] = "playing";
        entry["level"] = "watch_only";
        entry["delay_ms"] = std::int64_t{20 + round};
        sessions["p" + std::to_string(1000 + i)] = Value(std::move(entry));
    }
    Map root;
    root["sessions"] = std::move(sessions);
    return Value(std::move(root));
}

Value scaled_value(std::size_t domain, int guests, int round) {
    switch (domain) {
        case 0: return device_value(round);
        case 1: return host_value(round);
        default: return scaled_session(guests, round);
    }
}

void make_scaled(Scaled& scaled, int participants) {
    scaled.participants = participants;
    scaled.guests = participants * 4 / 5;
    Model& model = scaled.model;
    for (const std::string& name : domain_names) {
        DomainSpec spec;
        spec.name = name;
        spec.version = 1;
        model.register_domain(std::move(spec));
    }
    for (std::size_t d = 0; d < domain_names.size(); ++d) model.set_value(domain_names[d], scaled_value(d, scaled.guests, 0));
    for (int i = 0; i < participants; ++i) {
        Grant grant;
        if (i < scaled.guests) {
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
}

/// Resident memory of this process in bytes.
double resident_bytes() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

/// What one iteration of BM_Publish times: one change and taking its records. Kept out
/// of line so that a profiler can count it alone, e.g.
/// valgrind --tool=callgrind --toggle-collect='*one_change*' bench-model-core ...
[[gnu::noinline]] std::vector<Outgoing> one_change(Model& model, const std::string& domain, Value next) {
    model.set_value(domain, std::move(next));
    return model.take_outbox();
}

/// Steady state: one change of domain range(0) per iteration at range(1) participants.
/// The next values are built, and the records of earlier changes dropped, in batches
/// with the timer paused: pausing costs two clock readings, a syscall each for the CPU
/// clock, which at 50 participants would be a sizeable part of what is measured. A
/// batch holds about 800 records at most: with more kept until the pause, the time
/// measured grew with the records held (at 50 participants tenfold with 1,600 records,
/// at 1,000 threefold with 16,000), a cost of the bench's own memory, not the model's.
void BM_Publish(benchmark::State& state) {
    const auto domain = static_cast<std::size_t>(state.range(0));
    Scaled scaled;
    make_scaled(scaled, static_cast<int>(state.range(1)));
    // One change first, so that what is timed is the steady state, not the first change.
    scaled.model.set_value(domain_names[domain], scaled_value(domain, scaled.guests, 1));
    (void)scaled.model.take_outbox();
    const std::size_t batch = std::max<std::size_t>(1, 800 / static_cast<std::size_t>(state.range(1)));
    std::vector<Value> next;
    std::vector<std::vector<Outgoing>> taken;
    int round = 2;
    std::size_t records = 0;
    std::size_t allocs = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (next.empty()) {
            state.PauseTiming();
            taken.clear();
            // Taken from the back: the round of each value grows by one.
            for (std::size_t i = batch; i > 0; --i) {
                next.push_back(scaled_value(domain, scaled.guests, round + static_cast<int>(i - 1)));
            }
            round += static_cast<int>(batch);
            state.ResumeTiming();
        }
        const std::size_t allocs_before = bench_support::allocations();
        const std::size_t bytes_before = bench_support::allocated_bytes();
        Value value = std::move(next.back());
        next.pop_back();
        taken.push_back(one_change(scaled.model, domain_names[domain], std::move(value)));
        allocs += bench_support::allocations() - allocs_before;
        bytes += bench_support::allocated_bytes() - bytes_before;
        records += taken.back().size();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["records"] = benchmark::Counter(static_cast<double>(records) / n);
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs) / n);
    state.counters["alloc_kb"] = benchmark::Counter(static_cast<double>(bytes) / n / 1024.0);
}

/// The first change of domain range(0) after range(1) participants opened it (the
/// opening itself is left out of the timing); `rss_mb` is the resident memory grown
/// since before the model was built, measured after the change.
void BM_FirstChange(benchmark::State& state) {
    const auto domain = static_cast<std::size_t>(state.range(0));
    double grown = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double before = resident_bytes();
        auto scaled = std::make_unique<Scaled>();
        make_scaled(*scaled, static_cast<int>(state.range(1)));
        Value next = scaled_value(domain, scaled->guests, 1);
        state.ResumeTiming();
        scaled->model.set_value(domain_names[domain], std::move(next));
        auto out = scaled->model.take_outbox();
        benchmark::DoNotOptimize(out);
        state.PauseTiming();
        grown = std::max(grown, resident_bytes() - before);
        out.clear();
        scaled.reset();
        state.ResumeTiming();
    }
    state.counters["rss_mb"] = benchmark::Counter(grown / (1024.0 * 1024.0));
}

/// What one iteration of BM_Baseline_ReencodeSnapshots times, out of line for the same
/// reason as `one_change`.
[[gnu::noinline]] void reencode_all(const std::vector<ModelRecord>& snapshots, Bytes& body) {
    for (const ModelRecord& snapshot : snapshots) {
        body.clear();
        benchmark::DoNotOptimize(snapshot.encode_into(body));
    }
}

/// Baseline: a snapshot of every participant's current view of domain range(0) at
/// range(1) participants, encoded (the views are taken from the model, untimed).
void BM_Baseline_ReencodeSnapshots(benchmark::State& state) {
    const auto domain = static_cast<std::size_t>(state.range(0));
    Scaled scaled;
    make_scaled(scaled, static_cast<int>(state.range(1)));
    std::vector<ModelRecord> snapshots;
    for (int i = 1; i <= scaled.participants; ++i) {
        const SentView& sent = scaled.model.participant(static_cast<ParticipantId>(i))->sent.at(domain_names[domain]);
        snapshots.push_back(ModelRecord::Snapshot{domain_names[domain], sent.rev, *sent.view});
    }
    Bytes body;
    for (auto _ : state) reencode_all(snapshots, body);
}

void scaled_args(benchmark::internal::Benchmark* b) {
    for (std::int64_t domain : {0, 1, 2}) {
        for (std::int64_t participants : {50, 200, 1000}) b->Args({domain, participants});
    }
    b->ArgNames({"domain", "participants"});
}

BENCHMARK(BM_Publish)->Apply(scaled_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Baseline_ReencodeSnapshots)->Apply(scaled_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstChange)
    ->ArgNames({"domain", "participants"})
    ->Args({1, 50})->Args({1, 200})->Args({1, 1000})->Args({2, 50})->Args({2, 200})->Args({2, 1000})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
