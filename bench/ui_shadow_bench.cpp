// The drop shadow's blur beside its baseline, in one binary, on the same coverage
// buffer (a 200 × 100 card of radius 12 in its card layer, the shadow's own shape):
// - `box_blur_coverage`: the three box blurs that approximate the Gaussian, each a
//   running sum along rows then columns;
// - the baseline: a naive separable Gaussian of the same σ (taps out to 3σ, pixels
//   outside transparent), along rows then columns.
// Arguments: σ in tenths of a pixel and the scale factor; items/s: blurs a second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "brindlet_player/ui/paint.hpp"

namespace {

namespace ui = brindlet_player::ui;

struct ShadowBenchBuffer {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::vector<float> coverage;
};

ShadowBenchBuffer shadow_bench_buffer(float s) {
  const auto [w, h] = ui::card_layer_size(200, 100, s);
  ui::Pixmap shape = ui::Pixmap::blank(w, h);
  ui::fill_round_rect(shape, s, ui::card_left + 8, ui::card_top + 16, 184, 84, {4, 4, 4, 4}, ui::Rgba::hex(0));
  ShadowBenchBuffer out{w, h, std::vector<float>(std::size_t{w} * h)};
  for (std::size_t i = 0; i < out.coverage.size(); ++i) out.coverage[i] = shape.pixels[i * 4 + 3] / 255.0F;
  return out;
}

void gaussian_pass(const std::vector<float>& in, std::vector<float>& out, std::uint32_t w, std::uint32_t h,
                   const std::vector<float>& kernel, bool rows) {
  const int r = static_cast<int>(kernel.size() / 2);
  const int n = static_cast<int>(rows ? w : h);
  for (std::uint32_t line = 0; line < (rows ? h : w); ++line) {
    for (int i = 0; i < n; ++i) {
      float sum = 0;
      for (int k = -r; k <= r; ++k) {
        const int j = i + k;
        if (j < 0 || j >= n) continue;
        const std::size_t at = rows ? std::size_t{line} * w + j : std::size_t(j) * w + line;
        sum += in[at] * kernel[static_cast<std::size_t>(k + r)];
      }
      out[rows ? std::size_t{line} * w + i : std::size_t(i) * w + line] = sum;
    }
  }
}

void BM_ShadowBoxBlurs(benchmark::State& state) {
  const double sigma = state.range(0) / 10.0;
  const ShadowBenchBuffer base = shadow_bench_buffer(static_cast<float>(state.range(1)));
  std::vector<float> work;
  for (auto _ : state) {
    work = base.coverage;
    ui::box_blur_coverage(work, base.w, base.h, sigma);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ShadowNaiveGaussian(benchmark::State& state) {
  const double sigma = state.range(0) / 10.0;
  const ShadowBenchBuffer base = shadow_bench_buffer(static_cast<float>(state.range(1)));
  const int r = static_cast<int>(std::ceil(3 * sigma));
  std::vector<float> kernel(static_cast<std::size_t>(2 * r + 1));
  double total = 0;
  for (int k = -r; k <= r; ++k) total += kernel[static_cast<std::size_t>(k + r)] = std::exp(-k * k / (2 * sigma * sigma));
  for (float& v : kernel) v = static_cast<float>(v / total);
  std::vector<float> work;
  std::vector<float> tmp(base.coverage.size());
  for (auto _ : state) {
    work = base.coverage;
    gaussian_pass(work, tmp, base.w, base.h, kernel, true);
    gaussian_pass(tmp, work, base.w, base.h, kernel, false);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Style 2 at scale 1 (σ 10) and style 1's wide layer at scale 2 (σ 56).
BENCHMARK(BM_ShadowBoxBlurs)->Args({100, 1})->Args({560, 2})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShadowNaiveGaussian)->Args({100, 1})->Args({560, 2})->Unit(benchmark::kMicrosecond);

}  // namespace
