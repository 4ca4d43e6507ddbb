// The start of every frame with nothing changed: `Renderer::prepare` (the
// window rules, the view, the statistics text taken and compared, the item
// generation looked at) beside a bare try-lock and unlock of the same two
// mutexes plus the two acquire loads, in the same binary. The goal is at
// least half the baseline's rate. Statistics are on with a typical two-line
// text, so the text mutex is tried every frame.
#include <benchmark/benchmark.h>

#include <brindlet_player_present/presenter.hpp>
#include <brindlet_player_present/render_shared.hpp>
#include <brindlet_player_present/renderer.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace bpp = brindlet_player_present;

namespace {

constexpr const char* kBenchText =
    "decode 1.25 ms \xC2\xB7 present 0.80 ms \xC2\xB7 capture->glass 21.4 ms (p100 30.2)\n"
    "video 1920x1080 60 fps \xC2\xB7 12.0 Mb/s \xC2\xB7 rtt 12 ms \xC2\xB7 lost 0.0%";

class BenchSurface final : public bpp::Surface {
 public:
  bpp::SurfaceCapabilities capabilities() override { return {{bpp::SurfaceFormat::Rgba8Unorm}, {bpp::SwapMode::Fifo}, {}}; }
  std::expected<void, std::string> configure(const bpp::SurfaceConfiguration&) override { return {}; }
  bpp::DisplayReport display() override { return {}; }
};

class BenchFrames final : public bpp::FrameSurface {
 public:
  Texture acquire() override { return {Outcome::success, 0}; }
  void present(unsigned) override {}
};

class BenchReporter final : public bpp::RunReporter {
 public:
  void error_event(std::string_view, std::string_view) override {}
  void first_picture(std::uint64_t, std::uint64_t, bool) override {}
  void milestone(std::string_view) override {}
  void line(std::string_view) override {}
};

void fill_shared(bpp::RenderShared& shared) {
  shared.set_window_size(1920, 1080);
  shared.statistics_on = 1;
  shared.statistics_text = kBenchText;
}

void BM_TryLockBaseline(benchmark::State& state) {
  bpp::RenderShared shared;
  fill_shared(shared);
  for (auto _ : state) {
    benchmark::DoNotOptimize(shared.display_generation.load(std::memory_order_acquire));
    benchmark::DoNotOptimize(shared.item_generation.load(std::memory_order_acquire));
    if (shared.text_mutex.try_lock()) shared.text_mutex.unlock();
    if (shared.item_mutex.try_lock()) shared.item_mutex.unlock();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TryLockBaseline);

void BM_PrepareUnchanged(benchmark::State& state) {
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  auto renderer = bpp::Renderer::create_offscreen();
  if (!renderer) {
    state.SkipWithError(renderer.error().text().c_str());
    return;
  }
  BenchSurface surface;
  bpp::NoHdrSink hdr;
  bpp::NoHdrMetadataSink metadata;
  BenchFrames frames;
  BenchReporter reporter;
  bpp::NoGlassProbe probe;
  auto target = bpp::WindowTarget::configure(surface, hdr, 1920, 1080, bpp::PresentMode::balanced);
  auto shared = std::make_shared<bpp::RenderShared>();
  fill_shared(*shared);
  bpp::Presenter presenter = bpp::Glass::attach(std::move(*target), frames, metadata, bpp::draw_with(*renderer),
                                                reporter, probe, shared, {}, std::chrono::steady_clock::now());
  renderer->prepare(presenter, *shared);  // the first frame draws the band and fills the slot
  for (auto _ : state) {
    renderer->prepare(presenter, *shared);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PrepareUnchanged);

}  // namespace
