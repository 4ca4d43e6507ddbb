// Drawing one 1080p NV12 test-pattern picture against a memset of its bytes.
#include <brindlet_pipeline/pattern.hpp>

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

// NV12 has one luma byte per pixel, then interleaved chroma at half the height: 1920 × 1080 + 1920
// × 540 = 3,110,400 bytes.
brindlet_pipeline::Nv12Picture picture() {
  brindlet_pipeline::Nv12Picture p;
  p.width = 1920;
  p.height = 1080;
  p.luma.assign(1920u * 1080u, 0);
  p.chroma.assign(1920u * 540u, 0);
  return p;
}

void BM_Pattern1080p(benchmark::State& state) {
  auto p = picture();
  std::uint64_t noise = 0x9e3779b97f4a7c15ull;
  std::uint32_t c = 0;
  for (auto _ : state) {
    // The counter runs from 0 to 179 and wraps, so consecutive iterations draw with different
    // numbers.
    brindlet_pipeline::draw_pattern(p, c++ % 180, false, noise);
    benchmark::DoNotOptimize(p.luma.data());
    benchmark::DoNotOptimize(p.chroma.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (p.luma.size() + p.chroma.size())));
}
BENCHMARK(BM_Pattern1080p);

// Baseline: the same bytes written by two memsets.
void BM_Memset1080p(benchmark::State& state) {
  auto p = picture();
  int v = 0;
  for (auto _ : state) {
    // The luma value cycles from 16 (v = 0) to 143 (v = 127) and starts again at v = 128, so
    // successive fills differ; chroma stays at the neutral 128.
    std::memset(p.luma.data(), 16 + (v & 127), p.luma.size());
    std::memset(p.chroma.data(), 128, p.chroma.size());
    ++v;
    benchmark::DoNotOptimize(p.luma.data());
    benchmark::DoNotOptimize(p.chroma.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (p.luma.size() + p.chroma.size())));
}
BENCHMARK(BM_Memset1080p);

}  // namespace
