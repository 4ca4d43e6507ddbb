// Revocations reaching a full gate: the gate already holds 8192 held-out keys and
// a snapshot brings 1000 new revocations, each of which pushes out the key with
// the smallest stamp before it is held. The gate finds that key through its
// stamp-ordered index, without a scan. The baseline does the bare work on a
// std::map: 1000 inserts, each after erasing the map's first entry; a third case
// shows what a scan for the smallest stamp before each insert would cost.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "brindlet_admission/social_facts.hpp"

namespace {

using namespace brindlet_admission;

constexpr int held = 8192;
constexpr int revocations = 1000;

std::string key_of(int i) { return "p:person-" + std::to_string(i); }
// Stamps in an order unlike the keys', so the smallest stamp is not the first key.
std::uint64_t stamp_of(int i) { return 1'000'000 + static_cast<std::uint64_t>((i * 7919) % 100'003); }

// The keys the baselines insert, and the held-out keys they start from.
std::vector<std::string> new_keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < revocations; ++i) keys.push_back("p:new-" + std::to_string(i));
  return keys;
}

std::map<std::string, std::uint64_t> held_map() {
  std::map<std::string, std::uint64_t> map;
  for (int i = 0; i < held; ++i) map.emplace(key_of(i), stamp_of(i));
  return map;
}

SocialSnapshot snapshot() {
  SocialSnapshot facts;
  for (int i = 0; i < revocations; ++i) {
    facts.revocations.push_back(Revocation{false, "new-" + std::to_string(i), "r" + std::to_string(i),
                                           2'000'000 + static_cast<std::uint64_t>(i)});
  }
  return facts;
}

void BM_GateRevocationsAtTheCap(benchmark::State& state) {
  const SocialSnapshot facts = snapshot();
  for (auto _ : state) {
    state.PauseTiming();
    auto shared = std::make_unique<SharedGate>(GateConfig{});
    for (int i = 0; i < held; ++i) shared->gate.revoke(key_of(i), stamp_of(i));
    AppliedSocial applied;
    state.ResumeTiming();
    auto ended = apply_social_facts(*shared, facts, applied);
    benchmark::DoNotOptimize(ended);
    state.PauseTiming();
    if (shared->gate.revocation_count() != held) state.SkipWithError("the cap was not kept");
    shared.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * revocations);
}
BENCHMARK(BM_GateRevocationsAtTheCap)->Unit(benchmark::kMicrosecond);

void BM_BaselineMapInserts(benchmark::State& state) {
  const auto keys = new_keys();
  for (auto _ : state) {
    state.PauseTiming();
    auto map = held_map();
    state.ResumeTiming();
    for (int i = 0; i < revocations; ++i) {
      map.erase(map.begin());
      map.emplace(keys[static_cast<std::size_t>(i)], 2'000'000 + static_cast<std::uint64_t>(i));
    }
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * revocations);
}
BENCHMARK(BM_BaselineMapInserts)->Unit(benchmark::kMicrosecond);

// For scale: the same eviction done by scanning the whole map for the smallest
// stamp before each insert, which the gate's index avoids.
void BM_RescanEachInsert(benchmark::State& state) {
  const auto keys = new_keys();
  for (auto _ : state) {
    state.PauseTiming();
    auto map = held_map();
    state.ResumeTiming();
    for (int i = 0; i < revocations; ++i) {
      auto oldest = map.begin();
      for (auto it = map.begin(); it != map.end(); ++it) {
        if (it->second < oldest->second) oldest = it;
      }
      map.erase(oldest);
      map.emplace(keys[static_cast<std::size_t>(i)], 2'000'000 + static_cast<std::uint64_t>(i));
    }
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * revocations);
}
BENCHMARK(BM_RescanEachInsert)->Unit(benchmark::kMicrosecond);

}  // namespace
