// A host domain with a 50-row people table; one field of one row changes. Compared:
// the difference of the participant's old and new views (what goes out as a patch)
// against a full CBOR encode of the new view (what a snapshot would send), each alone
// and each after projecting the new value through a guest's grant.
#include "brindlet_model/cbor.hpp"
#include "brindlet_model/grant.hpp"
#include "brindlet_model/patch.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace brindlet_model;

// Builds rows p1000 to p1049. Only `point_and_draw` depends on the argument: 17 sets it in row
// p1017 alone, and -1 matches no row, so two values built with these arguments differ in exactly
// one field.
Value host_value(int changed_row) {
    Rows people;
    for (int i = 0; i < 50; ++i) {
        const std::string id = "p" + std::to_string(1000 + i);
        Map row;
        row["id"] = id;
        row["name"] = "Person number " + std::to_string(i);
        row["level"] = "watch_only";
        row["came_by"] = "link";
        row["point_and_draw"] = i == changed_row;
        row["clipboard"] = true;
        row["controls_off"] = false;
        // The 64-bit type is needed as the number does not fit in 32 bits; adding the index gives
        // each row its own value.
        row["joined_at"] = std::int64_t{1765700000000} + i;
        row["secret"] = "not for guests";
        people.push(id, Value(std::move(row)));
    }
    Map computer;
    computer["name"] = "desk";
    computer["platform"] = "linux";
    computer["serial"] = "X1";
    Map share;
    share["state"] = "on";
    share["sign"] = true;
    Map root;
    root["people"] = std::move(people);
    root["computer"] = std::move(computer);
    root["share"] = std::move(share);
    return Value(std::move(root));
}

// Members are initialised in declaration order, so the grant, the open paths and the absent paths
// must stay above the views projected with them. The guest is p1000 while the change is in p1017,
// another person's row.
struct Setup {
    Grant grant = host::guest_grant("p1000");
    OpenPaths opens{{"host", {Pattern()}}};
    // The parse result is dereferenced unchecked, so the text must be a valid path; it names the
    // `serial` field set in `host_value`.
    std::vector<Path> absent{*Path::parse("computer.serial")};
    Value old_value = host_value(-1);
    Value new_value = host_value(17);
    Value old_view = patch::project(old_value, grant.paths, opens, "host", absent);
    Value new_view = patch::project(new_value, grant.paths, opens, "host", absent);
};

// Built on the first call, which each benchmark makes before its loop, so building the values and
// the first projections stays out of the timings.
const Setup& setup() {
    static const Setup s;
    return s;
}

void BM_DiffOnly(benchmark::State& state) {
    const Setup& s = setup();
    for (auto _ : state) {
        // A fresh list in each iteration, so the growth of the output is timed as part of the
        // difference. The empty path starts the comparison at the domain's root.
        std::vector<PatchOp> ops;
        patch::diff(s.old_view, s.new_view, Path{}, ops);
        benchmark::DoNotOptimize(ops.data());
        state.counters["ops"] = static_cast<double>(ops.size());
    }
}
BENCHMARK(BM_DiffOnly);

void BM_EncodeViewOnly(benchmark::State& state) {
    const Setup& s = setup();
    for (auto _ : state) {
        Bytes out = cbor::encode(s.new_view);
        benchmark::DoNotOptimize(out.data());
        // Size of the encoded view, to be read beside the `ops` count of the difference.
        state.counters["bytes"] = static_cast<double>(out.size());
    }
}
BENCHMARK(BM_EncodeViewOnly);

void BM_ProjectDiff(benchmark::State& state) {
    const Setup& s = setup();
    for (auto _ : state) {
        // Only the new value is projected; the old view comes ready from the setup, as if kept
        // from the previous change.
        Value view = patch::project(s.new_value, s.grant.paths, s.opens, "host", s.absent);
        std::vector<PatchOp> ops;
        patch::diff(s.old_view, view, Path{}, ops);
        benchmark::DoNotOptimize(ops.data());
    }
}
BENCHMARK(BM_ProjectDiff);

void BM_ProjectEncode(benchmark::State& state) {
    const Setup& s = setup();
    for (auto _ : state) {
        // The same projection as in `BM_ProjectDiff`, so the two results differ only by encoding
        // against differencing.
        Value view = patch::project(s.new_value, s.grant.paths, s.opens, "host", s.absent);
        Bytes out = cbor::encode(view);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ProjectEncode);

}  // namespace
