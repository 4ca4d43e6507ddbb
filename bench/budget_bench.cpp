// One decision of the upload budget for 32 video streams (learning on, so every
// stream is shared, held and fitted on the wire), against the baseline of 32 bare
// `fit_picture` calls: the picture search each stream needs at the least. The
// decision runs under the budget's lock on every pass of every session, so the
// ratio says how much the sharing and the reach search add to that search.
#include <benchmark/benchmark.h>

#include <string>

#include "brindlet_netctl/budget.hpp"
#include "brindlet_netctl/picture.hpp"

namespace {

using namespace brindlet_netctl;

constexpr int streams = 32;
constexpr WallSeconds wall = 1'800'000'000;

StreamReport report(int i) {
  StreamReport r;
  r.ask_lines = r.screen_lines = r.host_lines = i % 2 ? 1080 : 1440;
  r.ask_fps = r.screen_fps = r.host_fps = i % 3 ? 60 : 120;
  r.aspect = 16.0 / 9.0;
  r.codec = i % 3;
  r.mode = static_cast<std::uint8_t>(i % 3);
  r.stream_class = static_cast<std::uint8_t>(i % 3);
  r.upload_bound = true;
  return r;
}

void BM_Decide32(benchmark::State& state) {
  BudgetRecord record;
  record.measured_kbps = 60000;
  record.measured_at = wall;
  BudgetConfig config;
  config.learning = true;
  StreamBudget budget(record, BudgetStore{}, config);
  const Instant now{};
  for (int i = 0; i < streams; ++i) budget.update("stream-" + std::to_string(i), report(i), now, wall);
  for (auto _ : state) {
    budget.decide(now, wall);
    benchmark::DoNotOptimize(budget.guarded_kbps());
  }
  state.SetItemsProcessed(state.iterations() * streams);
}
BENCHMARK(BM_Decide32);

void BM_FitPicture32_Baseline(benchmark::State& state) {
  PictureAsk asks[streams];
  for (int i = 0; i < streams; ++i) {
    const StreamReport r = report(i);
    asks[i] = PictureAsk{r.aspect, r.ask_lines, r.ask_fps, r.codec, r.mode, false};
  }
  for (auto _ : state) {
    for (int i = 0; i < streams; ++i) {
      benchmark::DoNotOptimize(fit_picture(asks[i], 1000 + 250 * i));
    }
  }
  state.SetItemsProcessed(state.iterations() * streams);
}
BENCHMARK(BM_FitPicture32_Baseline);

}  // namespace
