// The social mirror's part in a change from the service: `apply_record` of a 10-op
// Patch on a `social` value of 1,000 friends, published to 10 participants, against
// the baseline of what any mirror must do with it: `patch::apply` of the same ops to a
// held copy plus `Model::set_value` of that copy. Both take the model's queued records
// each round, so the two models' outboxes stay alike. A third case adds the observer
// the host installs (reading the view as a `SocialRoot`), and a fourth the copy the
// model service keeps in the host state, to show what each costs.
#include "brindlet_host/social_mirror.hpp"

#include "support/social_value.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <vector>

namespace {

namespace bm = brindlet_model;
using brindlet_host::SocialMirror;

constexpr int participants = 10;
constexpr int friends = 1000;
constexpr int ops_per_patch = 10;

bm::Model social_model() {
  bm::Model model;
  bm::DomainSpec spec;
  spec.name = "social";
  spec.version = 1;
  model.register_domain(spec);
  for (int i = 1; i <= participants; ++i) {
    bm::Grant grant;
    grant.person = "owner";
    grant.paths.emplace_back("social", std::vector<bm::Pattern>{bm::Pattern{}});
    model.add_participant(static_cast<bm::ParticipantId>(i), std::move(grant));
    model.open(static_cast<bm::ParticipantId>(i), bm::ModelRecord::Open{"social", {""}, {}, {}, false});
  }
  (void)model.take_outbox();
  return model;
}

/// Ten renames spread over the friends; `round` changes the names so that every
/// patch changes the value.
std::vector<bm::PatchOp> renames(std::int64_t round) {
  std::vector<bm::PatchOp> ops;
  for (int i = 0; i < ops_per_patch; ++i) {
    const auto id = fmt::format("f{}", i * (friends / ops_per_patch));
    ops.push_back(bm::PatchOp::Set{bm::Path{"friends", id, "name"}, bm::Value(fmt::format("Name {}", round % 2))});
  }
  return ops;
}

/// `observed`: with an observer that reads the view; `kept`: the value is also copied
/// once more, as the model service keeps it in the host state for `session.join`.
void mirror_case(benchmark::State& state, bool observed, bool kept = false) {
  bm::Model model = social_model();
  SocialMirror mirror;
  std::size_t seen = 0;
  if (observed) mirror.observer = [&](std::uint64_t, const bm::SocialRoot& view) { seen += view.friends.size(); };
  mirror.apply_record(bm::ModelRecord::Snapshot{"social", 1, bm::Shared<bm::Value>(brindlet_host::testing::social_value(friends))},
                      model);
  (void)model.take_outbox();
  const bm::ModelRecord patches[2] = {
      bm::ModelRecord::Patch{"social", 0, bm::Shared<std::vector<bm::PatchOp>>(renames(0))},
      bm::ModelRecord::Patch{"social", 0, bm::Shared<std::vector<bm::PatchOp>>(renames(1))}};
  std::int64_t round = 1;
  bm::Value host_copy;
  for (auto _ : state) {
    mirror.apply_record(patches[round % 2], model);
    if (kept) host_copy = *model.domain("social")->value;
    auto queued = model.take_outbox();
    benchmark::DoNotOptimize(queued.data());
    ++round;
  }
  benchmark::DoNotOptimize(seen);
}

void BM_MirrorApplyPatch(benchmark::State& state) { mirror_case(state, false); }
void BM_MirrorApplyPatchObserved(benchmark::State& state) { mirror_case(state, true); }
void BM_MirrorApplyPatchKept(benchmark::State& state) { mirror_case(state, false, true); }

void BM_BareApplyAndSetValue(benchmark::State& state) {
  bm::Model model = social_model();
  bm::Value held = brindlet_host::testing::social_value(friends);
  model.set_value("social", held);
  (void)model.take_outbox();
  const std::vector<bm::PatchOp> ops[2] = {renames(0), renames(1)};
  std::int64_t round = 1;
  for (auto _ : state) {
    if (!bm::patch::apply(held, ops[round % 2])) state.SkipWithError("the patch did not apply");
    model.set_value("social", held);
    auto queued = model.take_outbox();
    benchmark::DoNotOptimize(queued.data());
    ++round;
  }
}

BENCHMARK(BM_BareApplyAndSetValue);
BENCHMARK(BM_MirrorApplyPatch);
BENCHMARK(BM_MirrorApplyPatchObserved);
BENCHMARK(BM_MirrorApplyPatchKept);

}  // namespace
