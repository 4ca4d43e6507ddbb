// One interface frame where nothing changed, beside its baseline, in one binary:
// - `BM_BuildFrameUnchanged`: `FrameBuilder::build` at a new instant: timers
//   carried out, the frame described, found equal to the last one, nothing painted;
// - `BM_PaintUnchanged`: `Painter::paint` of that same frame: every element's
//   hash computed and found in its layer, every item placed again;
// - the baseline `BM_ContentHashesAlone`: computing the same content hashes alone.
// The frame: a playing session in a wide window with the bar (name, connection
// chip, level label, six buttons), the window buttons and a notice with a button.
// items/s: frames a second.
#include <benchmark/benchmark.h>

#include <chrono>

#include "brindlet_player/ui/frame.hpp"

namespace {

namespace ui = brindlet_player::ui;
using std::chrono::milliseconds;

struct FrameBenchRig {
  ui::Clock::time_point now{std::chrono::hours(1000)};
  ui::State state{now, ui::UiStart{.pinned = true, .unix_ms = 0}};
  ui::Painter painter;
  ui::FrameBuilder builder;
  std::vector<ui::OverlayItem> items;
  ui::WindowFacts window{.width = 2560, .height = 1440, .scale = 2};

  FrameBenchRig() {
    brindlet_player::SessionView view;
    view.id = "p1";
    view.target.computer = "studio-pc";
    view.target.owner = "Maya";
    view.phase.kind = brindlet_player::SessionPhase::Kind::Playing;
    view.level = brindlet_model::Level::MouseAndKeys;
    view.delay_ms = 18;
    view.rewind = brindlet_model::SessionRewind{};
    state.on_session(view, now);
    state.marks_available = true;
    state.show_notice("Clipped the last 30 s", ui::NoticeTone::Neutral,
                      ui::NoticeButton{"Save", brindlet_player::UiAction{}}, now);
    builder.set_pointer_hidden = [](bool) {};
    now += milliseconds(2000);  // every motion at rest
    builder.build(state, window, now, painter, items);
  }
};

void BM_BuildFrameUnchanged(benchmark::State& st) {
  FrameBenchRig rig;
  for (auto _ : st) {
    rig.now += std::chrono::microseconds(1);
    benchmark::DoNotOptimize(rig.builder.build(rig.state, rig.window, rig.now, rig.painter, rig.items));
  }
  if (rig.builder.paints() != 1) st.SkipWithError("the unchanged frame was painted again");
  st.SetItemsProcessed(st.iterations());
}

void BM_PaintUnchanged(benchmark::State& st) {
  FrameBenchRig rig;
  const ui::UiFrame frame = rig.builder.frame();
  for (auto _ : st) {
    rig.painter.paint(frame, rig.window.width, rig.window.height, rig.items, rig.window.scale);
    benchmark::DoNotOptimize(rig.items.data());
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_ContentHashesAlone(benchmark::State& st) {
  FrameBenchRig rig;
  const ui::UiFrame frame = rig.builder.frame();
  for (auto _ : st) {
    auto hashes = ui::frame_hashes(frame, rig.window.width, rig.window.height, rig.window.scale);
    benchmark::DoNotOptimize(hashes.data());
  }
  st.SetItemsProcessed(st.iterations());
}

}  // namespace

BENCHMARK(BM_BuildFrameUnchanged);
BENCHMARK(BM_PaintUnchanged);
BENCHMARK(BM_ContentHashesAlone);

