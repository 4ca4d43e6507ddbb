// Bringing the input core up to date with the shared source: the record, the
// log lines, what is released (and what is kept) when the source changes, and
// confinement on a probe that can confine.
#include "brindlet_input/geometry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brindlet_input/dispatch.hpp"
#include "brindlet_input/log.hpp"
#include "brindlet_input/runtime.hpp"
#include "support/log_lines.hpp"
#include "support/pointer_probe.hpp"

namespace brindlet_input {
namespace {

using test_support::LogLines;
using test_support::PointerScript;
using Lines = std::vector<std::string>;

constexpr PictureSize picture{1280, 720};
// Two displays side by side, (0,0,1440,900) and (1440,0,1920,1080); the second shared.
const InputGeometry second_display{{1440, 0, 1920, 1080}, {0, 0, 3360, 1080}, 0};
// A non-zero window id marks a shared window, and 0, as in second_display, a shared display. The
// environment stays fixed, so two calls differ in the window's rectangle alone.
InputGeometry window_at(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  return InputGeometry{{x, y, w, h}, {0, 0, 3360, 1080}, 77};
}

constexpr std::uint8_t guest = rights::keyboard | rights::pointer;
constexpr std::uint8_t owner = rights::priority | rights::keyboard | rights::pointer;

// Takes the text of the geometry from notation(), so these expected lines follow a change of its
// format; the literal text is pinned once, in the scale test below.
std::string geometry_line(std::string_view source, const std::optional<InputGeometry>& g) {
  return fmt::format("debug input geometry source={} geometry={}", source,
                     g ? fmt::format("Some({})", notation(*g)) : std::string("None"));
}

// A shared core on the log injector; a guest and a priority client each
// holding 'K' and the left (guest) or right (priority) button.
struct Host {
  Host() {
    for (const std::uint8_t r : {guest, owner}) {
      ids.push_back(shared.core.register_client(fmt::format("dev:{}", ids.size()), r,
                                                std::make_shared<EmptyFeedbackSink>(), false));
    }
  }
  // Clears the log last, so that a test sees what its next apply causes and not these four
  // presses.
  void hold() {
    dispatch(shared.core, ids[0], event::Key{0, 0, true, false, 'K'}, now);
    dispatch(shared.core, ids[0], event::MouseButton{PointerButton::Left, true}, now);
    dispatch(shared.core, ids[1], event::Key{0, 0, true, false, 'P'}, now);
    dispatch(shared.core, ids[1], event::MouseButton{PointerButton::Right, true}, now);
    log.clear();
  }
  // Passes the same `last` on successive calls, which is what lets a repeated geometry be
  // recognised. The result is true when something was applied and false when nothing had changed.
  bool apply(const std::optional<InputGeometry>& g, std::string_view source = "display:2") {
    return apply_input_geometry(shared, last, source, g, picture);
  }

  std::shared_ptr<PointerScript> script = std::make_shared<PointerScript>();
  // Read through the lambda given to `shared` when the time is asked for, so it is declared, and
  // thus initialised, before `shared`.
  Instant now = Instant{} + std::chrono::hours(1);
  InputShared shared{InputCore(InputConfig::defaults(), std::make_unique<LogInjector>(),
                               std::make_unique<LogPadDriver>(), std::make_unique<test_support::PointerProbe>(script)),
                     [this] { return now; }};
  AppliedGeometry last;
  std::vector<std::uint64_t> ids;
  LogLines log{inject_target, core_target, "host"};
};

// 75 is 'K', the key the guest holds after hold().
const std::string guest_released_k = "info inject key KeyStroke { vk: 75, down: false, flags: 0, extended: false }";
const std::string guest_released_left = "info inject mouse_button Left false";

TEST(GeometryRecord, ScaleIsTheViewWidthOverThePictureWidth) {
  const GeometryRecord r = geometry_record(InputGeometry{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 0}, picture);
  // 1920 / 1280 = 1.5. The vertical scale stays 1.0 although 1080 / 720 is 1.5 too, since
  // positions are scaled by scale_x on both axes.
  EXPECT_EQ(r.scale_x, 1.5f);
  EXPECT_EQ(r.scale_y, 1.0f);
  // With a zero picture width there is nothing to divide by, so the scale falls back to 1.0.
  EXPECT_EQ(geometry_record(second_display, PictureSize{0, 0}).scale_x, 1.0f);
  EXPECT_EQ(notation(second_display),
            "InputGeometry { view: Rect { x: 1440, y: 0, width: 1920, height: 1080 }, env: Rect { x: 0, y: 0, "
            "width: 3360, height: 1080 }, window: 0 }");
}

TEST(ApplyGeometry, AnUnchangedCallOnlyCompares) {
  Host h;
  EXPECT_TRUE(h.apply(second_display));
  EXPECT_FALSE(h.apply(second_display));
  EXPECT_EQ(h.log.lines(), (Lines{geometry_line("display:2", second_display)}));
  EXPECT_EQ(h.shared.core.client(h.ids[0])->geometry, geometry_record(second_display, picture));
  ASSERT_TRUE(h.shared.core.geometry);
  // Filled in even on a probe that cannot confine; `confined` tells whether it is in force.
  EXPECT_EQ(h.shared.core.confinement, (Rect{1440, 0, 1920, 1080}));
  EXPECT_FALSE(h.shared.core.confined);  // this probe cannot confine
}

TEST(ApplyGeometry, AWindowThatOnlyMovesReleasesNothingAResizedOneReleasesGuestsOnly) {
  Host h;
  h.apply(window_at(100, 100, 800, 600), "window:77");
  h.hold();
  const std::uint32_t generation = h.shared.core.geometry_generation;
  // Same size, new position: guests keep what they hold and the generation stays.
  h.apply(window_at(300, 120, 800, 600), "window:77");
  EXPECT_EQ(h.log.lines(), (Lines{geometry_line("window:77", window_at(300, 120, 800, 600))}));
  EXPECT_EQ(h.shared.core.geometry_generation, generation);
  h.log.clear();
  // A change of width is enough: the guest's key and button go up, after the geometry line, and
  // the generation rises by one.
  h.apply(window_at(300, 120, 900, 600), "window:77");
  EXPECT_EQ(h.log.lines(),
            (Lines{geometry_line("window:77", window_at(300, 120, 900, 600)), guest_released_k, guest_released_left}));
  EXPECT_EQ(h.shared.core.geometry_generation, generation + 1);
  // The priority client still holds its key and button.
  EXPECT_EQ(h.shared.core.client(h.ids[1])->keys.size(), 1u);
  EXPECT_TRUE(h.shared.core.buttons_down[2]);
}

TEST(ApplyGeometry, AMovedDisplayReleasesGuests) {
  Host h;
  h.apply(second_display);
  h.hold();
  InputGeometry moved = second_display;
  // The size stays 1920×1080 and just the origins shift. For a display, window 0, that already
  // releases what guests hold, unlike the move of window 77 above.
  moved.view.x = 0;
  moved.env = Rect{-1920, 0, 3360, 1080};
  h.apply(moved);
  EXPECT_EQ(h.log.lines(), (Lines{geometry_line("display:2", moved), guest_released_k, guest_released_left}));
}

TEST(ApplyGeometry, StoppingTheShareAppliesAnAllZeroRecordAndReleasesGuests) {
  Host h;
  h.apply(second_display);
  h.hold();
  h.apply(std::nullopt, "");
  EXPECT_EQ(h.log.lines(), (Lines{geometry_line("", std::nullopt), guest_released_k, guest_released_left}));
  EXPECT_FALSE(h.shared.core.geometry);
  EXPECT_FALSE(h.shared.core.confinement);
  EXPECT_EQ(h.shared.core.client(h.ids[0])->geometry, GeometryRecord{});
  // With no geometry, absolute positions go nowhere.
  h.log.clear();
  dispatch(h.shared.core, h.ids[0], event::MouseAbsolute{0.5f, 0.5f}, h.now);
  EXPECT_TRUE(h.log.lines().empty());
}

TEST(ApplyGeometry, AProbeThatCanConfineSaysSoAndWhenItEnds) {
  Host h;
  // Nothing is held in this test, so the log has no releases, just the start and end of
  // confinement after their geometry lines.
  h.script->can_confine = true;
  h.apply(second_display);
  h.apply(std::nullopt, "");
  EXPECT_EQ(h.log.lines(), (Lines{geometry_line("display:2", second_display),
                                  "info confining guest desktop input to the shared source",
                                  geometry_line("", std::nullopt), "info guest desktop input is no longer confined"}));
}

TEST(ApplyGeometry, ABusyOwnerReleasesTheGuestsKeysButNotTheirButtons) {
  Host h;
  h.apply(second_display);
  h.hold();
  h.script->owner_busy = true;
  h.apply(second_display);  // unchanged: nothing is looked at
  EXPECT_TRUE(h.log.lines().empty());
  InputGeometry wider = second_display;
  // The view is untouched; 40 more points of environment width already count as a change. The key
  // goes up, while the left button held by the same guest stays down because the owner is busy.
  wider.env.width = 3400;
  h.apply(wider);
  EXPECT_EQ(h.log.lines(), (Lines{geometry_line("display:2", wider), guest_released_k}));
}

TEST(ApplyGeometry, TheGenerationGoesFromItsLastValueBackToOne) {
  Host h;
  // One more step would wrap to 0, and 0 is skipped: the value after UINT32_MAX is 1.
  h.shared.core.geometry_generation = UINT32_MAX;
  h.apply(second_display);
  EXPECT_EQ(h.shared.core.geometry_generation, 1u);
}

}  // namespace
}  // namespace brindlet_input
