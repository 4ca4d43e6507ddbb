// The marks panel's recorder (a host without a display, the fixture platform) and
// the helpers both panels share.
#include "brindlet_app_host/platform/marks_overlay.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/platform/fixture_platform.hpp"
#include "support/main_loop_thread.hpp"

namespace {

namespace bp = brindlet_app_host::platform;

// A running capture as the registry sees it.
struct OverlayRecorderCapture : bp::ExcludedWindowsListener {
  // Accepts any list. The tests only need a live listener in the registry, since that is what
  // excluded_ok() depends on.
  bool apply_excluded(const std::vector<std::uint32_t>&) override { return true; }
};

// Four bytes per pixel without row padding. Widening w first makes the whole product a size_t.
std::vector<std::uint8_t> overlay_recorder_picture(std::uint32_t w, std::uint32_t h, std::uint8_t fill) {
  return std::vector<std::uint8_t>(std::size_t{w} * h * 4, fill);
}

// One display at the default position and one window at 40, 60, so that their areas differ both in
// place and in size.
bp::FixtureScript overlay_recorder_script() {
  bp::FixtureScript script;
  bp::FixtureDisplay d;
  d.id = 1;
  d.width = 1920;
  d.height = 1080;
  script.displays.push_back(d);
  bp::FixtureWindow w;
  w.info.number = 12;
  w.info.owner_pid = 100;
  w.info.x = 40;
  w.info.y = 60;
  w.info.width = 800;
  w.info.height = 600;
  w.info.on_screen = true;
  script.windows.push_back(w);
  return script;
}

// The warnings logged under the target "marks" while it lives.
class OverlayRecorderWarnings {
 public:
  // The sink keeps the last 16 messages; older ones are dropped.
  OverlayRecorderWarnings() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16)) {
    // Level and text only, so a line holds no time or thread that would change between runs.
    sink_->set_pattern("%l %v");
    brindlet_app_host::log::to("marks")->sinks().push_back(sink_);
  }
  // Erases by pointer, so the logger keeps its other sinks.
  ~OverlayRecorderWarnings() { std::erase(brindlet_app_host::log::to("marks")->sinks(), sink_); }
  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    // The formatter ends each message with a line break, which would spoil a comparison with plain
    // text.
    for (auto& line : out)
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace

TEST(MarksOverlayRecorder, ShowMakesThePanelOnceAndMovesItOnlyWhenThePlaceChanges) {
  brindlet_app_host::test_support::MainLoopThread main;
  // 500 is the number of the first window; the panel made after hide() takes 501. The loop has to
  // run on its own thread, since show() fails without one.
  bp::MarksOverlayRecorder panel(main.loop, bp::ExcludedWindows::process(), false, nullptr, 500);
  const auto pic = overlay_recorder_picture(4, 3, 9);
  ASSERT_TRUE(panel.show({10, 20, 4, 3}, pic, 4, 3, false));
  // The same place again updates the picture and the drawing flag, but makes no second panel and
  // moves nothing.
  ASSERT_TRUE(panel.show({10, 20, 4, 3}, pic, 4, 3, true));
  auto st = panel.state();
  EXPECT_TRUE(st.up);
  EXPECT_EQ(st.window, 500u);
  EXPECT_EQ(st.title, "brindlet marks");
  EXPECT_EQ(st.frame, (bp::OverlayPlace{10, 20, 4, 3}));
  EXPECT_EQ(st.panels, 1);
  // Placing a new panel does not count as a change of frame; only a later move does.
  EXPECT_EQ(st.frame_changes, 0);
  EXPECT_TRUE(st.drawing);
  EXPECT_EQ(st.picture, pic);
  ASSERT_TRUE(panel.show({11, 20, 4, 3}, pic, 4, 3, false));
  EXPECT_EQ(panel.state().frame_changes, 1);
  EXPECT_EQ(panel.state().frame, (bp::OverlayPlace{11, 20, 4, 3}));
  EXPECT_FALSE(panel.state().drawing);

  // Hidden and shown again: a new panel with a new window number.
  panel.hide();
  EXPECT_FALSE(panel.state().up);
  panel.hide();  // nothing up: nothing happens
  ASSERT_TRUE(panel.show({11, 20, 4, 3}, pic, 4, 3, false));
  EXPECT_EQ(panel.state().panels, 2);
  EXPECT_EQ(panel.state().window, 501u);
}

TEST(MarksOverlayRecorder, AShortOrImpossiblePictureChangesNothing) {
  brindlet_app_host::test_support::MainLoopThread main;
  bp::MarksOverlayRecorder panel(main.loop, bp::ExcludedWindows::process(), false, nullptr);
  const auto good = overlay_recorder_picture(4, 3, 7);
  ASSERT_TRUE(panel.show({0, 0, 4, 3}, good, 4, 3, false));
  // Compared after each refused call, to show that nothing was taken over in part.
  const auto before = panel.state();
  // A 4 × 3 picture needs 48 bytes, and the first case has 47. In the last case 2^31 × 2^31 × 4 is
  // 2^64, which wraps to 0 in 64 bits, so without an overflow check 16 bytes would look like
  // enough.
  struct Case {
    std::size_t bytes;
    std::uint32_t w, h;
  } cases[] = {
      {4 * 3 * 4 - 1, 4, 3},  // one byte short
      {0, 1, 1},
      // width × height × 4 past 64 bits must not wrap into a small size
      {16, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {16, 0x80000000u, 0x80000000u},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(c.bytes, 1);
    // The place and the drawing flag differ from the accepted call, so a change made before the
    // size check would show up below.
    auto got = panel.show({5, 5, 9, 9}, bytes, c.w, c.h, true);
    ASSERT_FALSE(got) << c.w << " x " << c.h;
    EXPECT_EQ(got.error(), "short frame");
    const auto after = panel.state();
    EXPECT_EQ(after.frame, before.frame);
    EXPECT_EQ(after.picture, before.picture);
    // Refused calls are not counted as shows.
    EXPECT_EQ(after.shows, before.shows);
    EXPECT_FALSE(after.drawing);
  }
  // An empty picture of no size is not short.
  EXPECT_TRUE(panel.show({0, 0, 4, 3}, {}, 0, 0, false));
  // Longer than needed is fine; only width × height × 4 bytes are shown.
  std::vector<std::uint8_t> longer(4 * 3 * 4 + 8, 3);
  ASSERT_TRUE(panel.show({0, 0, 4, 3}, longer, 4, 3, false));
  // 48 of the 56 bytes given.
  EXPECT_EQ(panel.state().picture.size(), 48u);
}

TEST(MarksOverlayRecorder, TestPanelsAreMovedOffScreenAndTitledAsTests) {
  brindlet_app_host::test_support::MainLoopThread main;
  bp::MarksOverlayRecorder panel(main.loop, bp::ExcludedWindows::process(), true, nullptr);
  const auto pic = overlay_recorder_picture(2, 2, 0);
  ASSERT_TRUE(panel.show({100, 50, 2, 2}, pic, 2, 2, false));
  // Both coordinates are moved by -40,000: 100 becomes -39,900 and 50 becomes -39,950. The size
  // stays.
  EXPECT_EQ(panel.state().frame, (bp::OverlayPlace{-39'900, -39'950, 2, 2}));
  EXPECT_EQ(panel.state().title, "brindlet test \u2014 marks overlay, closes by itself");
  ASSERT_TRUE(panel.show({100, 50, 2, 2}, pic, 2, 2, false));
  // The second call asks for the unshifted place again. It counts as no move only if the shift is
  // applied before the places are compared.
  EXPECT_EQ(panel.state().frame_changes, 0);
}

TEST(MarksOverlayRecorder, WithoutTheMainLoopShowAndTheHotKeyFail) {
  // Never run, so jobs handed over from another thread get no answer.
  bp::MainLoop idle;
  bp::MarksOverlayRecorder panel(idle, bp::ExcludedWindows::process(), false, nullptr);
  const auto pic = overlay_recorder_picture(2, 2, 1);
  std::expected<void, std::string> shown, keys;
  // The join finishes both writes before the checks below read them.
  std::thread([&] {
    shown = panel.show({0, 0, 2, 2}, pic, 2, 2, false);
    keys = panel.register_hot_key(std::make_shared<std::function<void()>>([] {}));
  }).join();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "no AppKit main loop to draw on");
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error(), "no AppKit main loop");
  EXPECT_FALSE(panel.state().up);
  EXPECT_EQ(panel.state().panels, 0);
  EXPECT_FALSE(panel.state().hot_key);
  // No panel came up, so there is nothing to leave out of a capture.
  EXPECT_TRUE(panel.excluded_ok());
}

TEST(MarksOverlayRecorder, AWindowNumberPast32BitsIsRefused) {
  brindlet_app_host::test_support::MainLoopThread main;
  // The start number is 4294967296, one more than 32 bits hold. The first show has to fail, since
  // cutting the number down would give window 0.
  bp::MarksOverlayRecorder panel(main.loop, bp::ExcludedWindows::process(), false, nullptr,
                                 std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1);
  auto got = panel.show({0, 0, 1, 1}, overlay_recorder_picture(1, 1, 0), 1, 1, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "window number");
}

TEST(MarksOverlayRecorder, InputAndHotKeyReachTheirCallables) {
  brindlet_app_host::test_support::MainLoopThread main;
  bp::MarksOverlayRecorder panel(main.loop, bp::ExcludedWindows::process(), false, nullptr);
  std::vector<bp::MarksPointerEvent> got;
  auto first = std::make_shared<std::function<void(const bp::MarksPointerEvent&)>>(
      [&](const bp::MarksPointerEvent& e) { got.push_back(e); });
  // The panel shares ownership of the callable from here on, which is why its use count is checked
  // after the replacement.
  panel.set_input(first);
  panel.point({bp::MarksPointerEvent::Down{0.5F, 3, 4}});
  panel.set_input(nullptr);
  EXPECT_EQ(first.use_count(), 1);  // the replaced sink is released
  // With no callable set the event is dropped, so got stays at one entry.
  panel.point({bp::MarksPointerEvent::Exit{}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (bp::MarksPointerEvent{bp::MarksPointerEvent::Down{0.5F, 3, 4}}));

  std::atomic<int> presses{0};
  ASSERT_TRUE(panel.register_hot_key(std::make_shared<std::function<void()>>([&] { ++presses; })));
  EXPECT_TRUE(panel.state().hot_key);
  // The count is read straight after this call, so the callable has to be finished when
  // press_hot_key() returns.
  panel.press_hot_key();
  EXPECT_EQ(presses, 1);
}

TEST(MarksOverlayRecorder, ExcludedOkOnlyWhileNoPanelOrNoCaptureAndWarnedOncePerWindow) {
  brindlet_app_host::test_support::MainLoopThread main;
  // A registry of its own, so that no capture registered elsewhere in the process can change the
  // answers.
  bp::ExcludedWindows registry;
  bp::MarksOverlayRecorder panel(main.loop, registry, false, nullptr, 77);
  OverlayRecorderWarnings warnings;
  const auto pic = overlay_recorder_picture(1, 1, 0);
  EXPECT_TRUE(panel.excluded_ok());
  ASSERT_TRUE(panel.show({0, 0, 1, 1}, pic, 1, 1, false));
  EXPECT_TRUE(panel.excluded_ok());  // no capture runs
  auto capture = std::make_shared<OverlayRecorderCapture>();
  // The registry does not keep the capture alive: the capture.reset() at the end is enough for
  // excluded_ok() to be true again while the panel is still up.
  registry.snapshot_and_listen(capture);
  EXPECT_FALSE(panel.excluded_ok());
  // Two shows of the same window while a capture runs, but only one warning.
  ASSERT_TRUE(panel.show({0, 0, 1, 1}, pic, 1, 1, false));
  ASSERT_TRUE(panel.show({0, 0, 1, 1}, pic, 1, 1, false));
  // The panel is never entered in the registry: a capture would black it out.
  EXPECT_TRUE(registry.snapshot().empty());
  panel.hide();
  EXPECT_TRUE(panel.excluded_ok());
  ASSERT_TRUE(panel.show({0, 0, 1, 1}, pic, 1, 1, false));  // a new window: warned again
  EXPECT_FALSE(panel.excluded_ok());
  // Three shows happened during the capture, on two windows, which makes two lines.
  EXPECT_EQ(warnings.lines(), (std::vector<std::string>{"warning the overlay could not be left out of a running capture",
                                                        "warning the overlay could not be left out of a running capture"}));
  capture.reset();
  EXPECT_TRUE(panel.excluded_ok());
}

TEST(MarksOverlayRecorder, FixturePanelFindsSourcesWhereThePlatformPlacesThem) {
  bp::MainLoop idle;
  bp::ExcludedWindows registry;
  // The loop is never run: finding an area needs only the script, while showing a panel needs the
  // loop.
  bp::FixturePlatform platform(overlay_recorder_script(), nullptr, false, idle, registry);
  auto panel = platform.marks_overlay();
  ASSERT_EQ(panel, platform.overlay_recorder());
  EXPECT_EQ(panel->source_area(platform.main_display()), (brindlet_app_host::overlay::OverlayArea{0, 0, 1920, 1080, 1}));
  bp::SourceInfo window;
  // Nothing but the spec is filled in, so position and size have to come from the platform's
  // window 12.
  window.spec.value = bp::SourceSpec::Window{12};
  EXPECT_EQ(panel->source_area(window), (brindlet_app_host::overlay::OverlayArea{40, 60, 800, 600, 1}));
  EXPECT_EQ(panel->source_area(std::nullopt), std::nullopt);
  // The script has no window 99, so the lookup fails and gives an empty area, as a missing source
  // does.
  bp::SourceInfo gone = window;
  gone.spec.value = bp::SourceSpec::Window{99};
  EXPECT_EQ(panel->source_area(gone), std::nullopt);
}
