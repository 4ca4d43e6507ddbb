// A 10-op patch applied to a held 1000-row domain: through `Replica::apply` (the
// record as the Player receives it, with the replica's bookkeeping after the ops)
// against the bare `patch::apply_op` loop over a copy of the same value. The ops set
// fields of rows spread over the table, replace one row in place and move one row to
// where it already is, so that applying them again leaves the value as it was and
// every iteration does the same work.
#include "brindlet_model/patch.hpp"
#include "brindlet_model/record.hpp"
#include "brindlet_model/replica.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace brindlet_model;

std::string row_id(int i) { return std::to_string(1000 + i).insert(0, 1, 'p'); }

Map row(int i) {
    Map fields;
    fields["id"] = row_id(i);
    fields["name"] = "Person number " + std::to_string(i);
    fields["level"] = "watch_only";
    fields["came_by"] = "link";
    fields["clipboard"] = false;
    fields["joined_at"] = std::int64_t{1765700000000} + i;
    return fields;
}

Value domain_value() {
    Rows people;
    people.reserve(1000);
    for (int i = 0; i < 1000; ++i) people.push(row_id(i), Value(row(i)));
    Map root;
    root["people"] = std::move(people);
    root["share"] = Value(Map{{"state", Value("live")}});
    return Value(std::move(root));
}

std::vector<PatchOp> ten_ops() {
    std::vector<PatchOp> ops;
    for (int i = 0; i < 8; ++i) {
        ops.push_back(PatchOp::Set{Path{"people", row_id(i * 125 + 60), "level"}, Value("controller")});
    }
    Map replaced = row(500);
    replaced["clipboard"] = true;
    ops.push_back(PatchOp::Insert{Path{"people"}, row_id(500), 500, Value(std::move(replaced))});
    ops.push_back(PatchOp::Move{Path{"people"}, row_id(900), 900});
    return ops;
}

void BM_BareApplyOpLoop(benchmark::State& state) {
    Value copy = domain_value();
    const std::vector<PatchOp> ops = ten_ops();
    for (auto _ : state) {
        for (const PatchOp& op : ops) {
            if (!patch::apply_op(copy, op)) std::abort();
        }
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_BareApplyOpLoop);

void BM_ReplicaApplyPatch(benchmark::State& state) {
    Replica replica;
    replica.open_paths["host"] = {""};
    (void)replica.apply(ModelRecord::Snapshot{"host", 1, Shared<Value>(domain_value())}, 0);
    const Shared<std::vector<PatchOp>> ops(ten_ops());
    std::uint64_t rev = 1;
    for (auto _ : state) {
        Applied applied = replica.apply(ModelRecord::Patch{"host", ++rev, ops}, 0);
        if (!applied.host_changed) std::abort();
        benchmark::DoNotOptimize(applied);
    }
}
BENCHMARK(BM_ReplicaApplyPatch);

}  // namespace
