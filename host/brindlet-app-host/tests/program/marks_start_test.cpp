/*
 * Exercises start_marks, which sets an overlay over a marks hub and a panel, and the source object
 * through which later changes of source and picture size reach that overlay. The bench supplies a
 * main loop, a hub and a recording panel whose geometry answer is fixed and counted, so a test
 * sees when the overlay asks for its area again. Tests that pass their own clock move time by hand
 * and step the overlay before looking at its state.
 */
#include "brindlet_app_host/program/marks_start.hpp"

#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/platform/excluded_windows.hpp"
#include "support/main_loop_thread.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <string>
#include <vector>

namespace brindlet_app_host {
namespace {

// Microseconds: a step of 10'000 is 10 ms. The value outlives a test and is not put back, so a
// test that needs a certain time sets it first.
std::uint64_t marks_start_now = 1'000'000;

struct MarksStartBench {
  test_support::MainLoopThread main;
  platform::ExcludedWindows excluded;
  int geometry_asks = 0;
  std::shared_ptr<brindlet_marks::SharedMarksHub> hub =
      std::make_shared<brindlet_marks::SharedMarksHub>(brindlet_marks::MarksSettings{2000, 1, 0});

  // The loop is the caller's choice, so a test can hand over one that never runs. The geometry
  // callback keeps a pointer to the bench, which must therefore outlive the panel.
  std::shared_ptr<platform::MarksOverlayRecorder> panel(platform::MainLoop& loop) {
    return std::make_shared<platform::MarksOverlayRecorder>(
        loop, excluded, false, [this](const platform::SourceInfo&) -> std::optional<platform::SourceGeometry> {
          ++geometry_asks;
          return platform::SourceGeometry{{0, 0, 800, 600}, {0, 0, 800, 600}, 0};
        });
  }
};

platform::SourceInfo marks_start_source(std::uint32_t id) {
  platform::SourceInfo s;
  s.entry.id = "display:" + std::to_string(id);
  return s;
}

TEST(StartMarks, NothingWithoutAPanelOrAHub) {
  MarksStartBench bench;
  EXPECT_FALSE(start_marks(nullptr, bench.hub, std::nullopt, 1920, 1080, [] {}));
  EXPECT_FALSE(start_marks(bench.panel(bench.main.loop), nullptr, std::nullopt, 1920, 1080, [] {}));
}

TEST(StartMarks, StartsTheOverlayOverTheHubAndTheHotKeyCallsBack) {
  MarksStartBench bench;
  auto panel = bench.panel(bench.main.loop);
  int presses = 0;
  auto started = start_marks(panel, bench.hub, marks_start_source(3), 1600, 900, [&] { ++presses; },
                             [] { return marks_start_now; });
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->keys_taken);
  EXPECT_TRUE(bench.hub->with([](brindlet_marks::MarksHub& h) { return h.observer != nullptr; }));
  ASSERT_TRUE(panel->state().hot_key);
  panel->press_hot_key();
  EXPECT_EQ(presses, 1);
  started->overlay->step();
  started->overlay->with_loop([](overlay::OverlayLoop& l) {
    ASSERT_TRUE(l.source);
    EXPECT_EQ(l.source->entry.id, "display:3");
    EXPECT_EQ(l.picture_w, 1600.0F);
    EXPECT_EQ(l.picture_h, 900.0F);
    EXPECT_EQ(l.area, (overlay::OverlayArea{0, 0, 800, 600, 1}));
  });
}

TEST(StartMarks, DrawKeysThatCannotBeHadAreLoggedAndTold) {
  MarksStartBench bench;
  platform::MainLoop idle;  // never runs: the keys cannot be registered
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  sink->set_pattern("%l %v");
  log::to("marks")->sinks().push_back(sink);
  auto started = start_marks(bench.panel(idle), bench.hub, std::nullopt, 1920, 1080, [] {});
  // Removed before the first assertion: a failed ASSERT returns from the test at once and would
  // leave the sink on the logger.
  std::erase(log::to("marks")->sinks(), sink);
  ASSERT_TRUE(started) << "the start goes on without the keys";
  EXPECT_TRUE(started->keys_taken);
  const auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  // The sink's formatted line ends in a line break that differs by platform, so it is cut off
  // before comparing.
  EXPECT_EQ(lines[0].substr(0, lines[0].find_last_not_of("\r\n") + 1), "warning the Draw keys: no AppKit main loop");
}

TEST(StartMarks, TheOverlayHearsOfEachChangeOfSourceOrSizeOnce) {
  MarksStartBench bench;
  auto started = start_marks(bench.panel(bench.main.loop), bench.hub, std::nullopt, 1920, 1080, [] {},
                             [] { return marks_start_now; });
  ASSERT_TRUE(started);
  auto& overlay = *started->overlay;
  marks_start_now = 2'000'000;
  overlay.step();
  EXPECT_EQ(bench.geometry_asks, 0) << "nothing shared yet";
  struct Step {
    std::uint32_t id, w, h;
    int asks;  // the area is asked again only when something changed
  };
  // Repeating display 1 at 1920×1080 leaves the count at 1; display 2 raises it to 2, and the new
  // size alone to 3. The clock moves 60 ms in all after the first step, so no ask can come from
  // the area's age.
  const Step steps[] = {{1, 1920, 1080, 1}, {1, 1920, 1080, 1}, {2, 1920, 1080, 2}, {2, 1280, 720, 3}};
  for (const Step& s : steps) {
    started->source->follow(marks_start_source(s.id), s.w, s.h);
    marks_start_now += 10'000;  // well within the area's 250 ms
    overlay.step();
    EXPECT_EQ(bench.geometry_asks, s.asks) << s.id << " " << s.w;
  }
  // A new picture size alone keeps the source.
  started->source->resize(1280, 720);
  // 1280×720 is already the size from the last step, so this resize asks nothing; 640×360 below
  // does.
  marks_start_now += 10'000;
  overlay.step();
  EXPECT_EQ(bench.geometry_asks, 3);
  started->source->resize(640, 360);
  marks_start_now += 10'000;
  overlay.step();
  EXPECT_EQ(bench.geometry_asks, 4);
  overlay.with_loop([](overlay::OverlayLoop& l) {
    ASSERT_TRUE(l.source);
    EXPECT_EQ(l.source->entry.id, "display:2");
    EXPECT_EQ(l.picture_w, 640.0F);
  });
}

}  // namespace
}  // namespace brindlet_app_host
