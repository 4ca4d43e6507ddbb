// The pointer's events through the input policy, with the log injector, a
// scripted probe and a fake clock: sequences of events in, log lines out;
// touch and pen values checked where they are numbers.
#include <cmath>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brindlet_input/dispatch.hpp"
#include "brindlet_input/geometry.hpp"
#include "brindlet_input/log.hpp"
#include "support/log_lines.hpp"
#include "support/pointer_probe.hpp"

namespace brindlet_input {
namespace {

using test_support::LogLines;
using test_support::PointerScript;
using test_support::Posted;
using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

constexpr std::uint8_t pointer_guest = rights::pointer;
constexpr std::uint8_t pointer_owner = rights::priority | rights::pointer;

// The second display of two, (0,0,1440,900) and (1440,0,1920,1080), shared
// with a 1280×720 picture.
const InputGeometry pointer_second_display{{1440, 0, 1920, 1080}, {0, 0, 3360, 1080}, 0};
const InputGeometry single_display{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 0};
constexpr PictureSize pointer_picture{1280, 720};

InputEvent absolute(float x, float y) { return event::MouseAbsolute{x, y}; }
InputEvent pointer_move(std::int16_t dx, std::int16_t dy) { return event::MouseMove{dx, dy}; }
InputEvent button(PointerButton b, bool down) { return event::MouseButton{b, down}; }
// Contact id 7 is fixed, so successive samples belong to one contact and end in Release{7}.
InputEvent pointer_touch(std::uint8_t action, float x = 0.5f, float y = 0.5f) { return event::TouchSample{7, x, y, 0.5f, action}; }
InputEvent pen(std::uint8_t action, std::uint8_t buttons, float pressure = 0.5f, std::uint16_t azimuth = no_azimuth,
               std::uint8_t tilt = no_tilt) {
  return event::PenSample{0.5f, 0.5f, pressure, azimuth, buttons, tilt, action};
}

std::string posted(PointerButton b, bool down) { return fmt::format("info inject mouse_button {} {}", name(b), down); }
std::string at(int ms) { return fmt::format("info at +{} ms", ms); }
const std::string own_window = "debug a guest's press on brindlet's own window was dropped";

// A core on the log injector with the shared geometry applied, clients
// joined by rights, and a clock the steps move on.
struct Desk {
  explicit Desk(std::vector<std::uint8_t> clients, InputGeometry g = single_display,
                std::function<void(InputConfig&)> configure = nullptr) {
    InputConfig config = InputConfig::defaults();
    if (configure) configure(config);
    core = std::make_unique<InputCore>(std::move(config), std::make_unique<test_support::KeepingInjector>(out),
                                       std::make_unique<LogPadDriver>(),
                                       std::make_unique<test_support::PointerProbe>(script));
    // Set directly, without apply_input_geometry, and before clients register: nothing later in
    // this constructor hands a geometry to clients that have already joined.
    core->geometry = geometry_record(g, pointer_picture);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      ids.push_back(core->register_client(fmt::format("dev:{}", i), clients[i],
                                          std::make_shared<EmptyFeedbackSink>(), false));
    }
  }
  // Confines guests to `g`'s view, as the geometry code does on a probe that
  // can confine.
  void confine(const InputGeometry& g) {
    core->confined = true;
    // Relative to the environment's origin: a view at x 0 in an environment starting at -1920
    // would give 1920.
    core->confinement = Rect{g.view.x - g.env.x, g.view.y - g.env.y, g.view.width, g.view.height};
    core->shared_window = g.window;
  }
  void send(std::size_t client, const InputEvent& e) { dispatch(*core, ids[client], e, now); }
  // Moves the clock on, fires what is due, then writes "at +N ms" (N since
  // the start) so that the lines show when things were posted.
  void advance(int ms) {
    now += milliseconds(ms);
    core->run_timers(now);
    log::to(core_target)->info("at +{} ms", std::chrono::duration_cast<milliseconds>(now - start).count());
  }
  // Needs a client that is still registered, since the pointer found is dereferenced at once.
  Client& client(std::size_t i) { return *core->client(ids[i]); }

  LogLines log{inject_target, core_target};
  std::shared_ptr<PointerScript> script = std::make_shared<PointerScript>();
  std::shared_ptr<Posted> out = std::make_shared<Posted>();
  std::unique_ptr<InputCore> core;
  std::vector<std::uint64_t> ids;
  // One hour past the clock's zero, so a zero-initialised time stamp counts as long ago, not as
  // just now.
  const Instant start = Instant{} + std::chrono::hours(1);
  Instant now = start;
};

// One step: an event of a client, or the clock moved on by `advance` ms.
struct PointerStep {
  std::size_t client = 0;
  std::optional<InputEvent> event;
  int advance = 0;
};
PointerStep wait(int ms) { return PointerStep{0, std::nullopt, ms}; }
PointerStep of(std::size_t client, InputEvent e) { return PointerStep{client, std::move(e)}; }

// A case runs in a fixed order: `configure` changes the config before the core is built, `setup`
// changes the finished desk, the steps run, the log is compared, and `check` looks at the state
// left behind. The three functions may be left empty.
struct PointerCase {
  std::string name;
  std::vector<std::uint8_t> clients;
  std::vector<PointerStep> steps;
  Lines log;
  std::function<void(Desk&)> setup = nullptr;
  std::function<void(InputConfig&)> configure = nullptr;
  std::function<void(Desk&)> check = nullptr;
  InputGeometry geometry = single_display;
};
// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes instead of by name.
void PrintTo(const PointerCase& c, std::ostream* os) { *os << c.name; }

// The position expected for a confined guest's pixel `v`: for origin 0 and v = 3359, 3359.375 ×
// 65536 / 65535 is about 3359.43, still inside pixel 3359. It is rounded to float once, at the
// end, because its printed text has to match the log exactly.
float absolute_point(std::int32_t origin, double v) { return static_cast<float>(origin + (v + 0.375) * 65536.0 / 65535.0); }

// The rows on the left button follow one rule: after an absolute move its release is held back for
// 10 ms, so it is missing at +9 and posted by +10. A right click made at +5 does not wait for it
// and goes out whole first. A relative move ends the delay, and the release is then posted at
// once.
std::vector<PointerCase> pointer_cases() {
  using enum PointerButton;
  // The view is 1920 / 1280 = 1.5 times the picture: 0.5 × 1280 × 1.5 = 960 and 0.5 × 720 × 1.5 =
  // 540. An input of 1.0 would give 1920, one past the view, so it stops at 1919, as 7.0 does;
  // -3.0 and NaN both end at 0.
  return {
      {"AbsoluteScalesBothAxesByScaleXAndStopsOnTheViewsLastPoint",
       {pointer_guest},
       {of(0, absolute(0.5f, 0.5f)), of(0, absolute(1.0f, 1.0f)), of(0, absolute(7.0f, -3.0f)),
        of(0, absolute(NAN, NAN))},
       {"info inject mouse_absolute 960.0 540.0", "info inject mouse_absolute 1919.0 1079.0",
        "info inject mouse_absolute 1919.0 0.0", "info inject mouse_absolute 0.0 0.0"}},
      {"AbsoluteOnTheSecondDisplayStartsAtItsOrigin",
       {pointer_guest},
       {of(0, absolute(0.0f, 1.0f))},
       {"info inject mouse_absolute 1440.0 1079.0"},
       nullptr, nullptr, nullptr, pointer_second_display},
      {"LeftReleaseAfterAnAbsoluteMoveWaitsTenMilliseconds",
       {pointer_guest},
       {of(0, absolute(0.5f, 0.5f)), of(0, button(Left, true)), of(0, button(Left, false)), wait(9), wait(1)},
       {"info inject mouse_absolute 960.0 540.0", posted(Left, true), at(9), posted(Left, false), at(10)}},
      {"RightPressWhileTheLeftReleaseWaitsIsAWholeClickAtOnce",
       {pointer_guest},
       {of(0, absolute(0.5f, 0.5f)), of(0, button(Left, true)), of(0, button(Left, false)), wait(5),
        of(0, button(Right, true)), of(0, button(Right, false)), wait(5)},
       {"info inject mouse_absolute 960.0 540.0", posted(Left, true), at(5), posted(Right, true), posted(Right, false),
        posted(Left, false), at(10)}},
      {"AfterARelativeMoveTheLeftReleaseIsPostedAtOnce",
       {pointer_guest},
       {of(0, absolute(0.5f, 0.5f)), of(0, pointer_move(1, 1)), of(0, button(Left, true)), of(0, button(Left, false))},
       {"info inject mouse_absolute 960.0 540.0", "info inject mouse_move 1 1", posted(Left, true), posted(Left, false)}},
      {"AnotherClientsPressWhileDownIsDroppedAndSoIsItsRelease",
       {pointer_guest, pointer_guest},
       {of(0, button(Left, true)), of(1, button(Left, true)), of(1, button(Left, false)), of(0, button(Left, false))},
       {posted(Left, true), posted(Left, false)}},
      {"GatheredWheelPostsWholeNotchesAndKeepsTheRemainder",
       {pointer_guest},
       {of(0, event::Scroll{60}), of(0, event::Scroll{70}), of(0, event::HScroll{-250}), of(0, event::HScroll{-100})},
       {"info inject scroll 120", "info inject hscroll -240"},
       nullptr,
       [](InputConfig& c) { c.scroll_pass_through = false; },
       [](Desk& d) {
         // 60 + 70 = 130: one notch of 120 goes out and 10 stays.
         EXPECT_EQ(d.client(0).scroll_total, 10);
         // -250 posts -240 and leaves -10; another -100 makes -110, short of a notch, so nothing
         // more is posted.
         EXPECT_EQ(d.client(0).hscroll_total, -110);
       }},
      {"WheelPassesThroughAsItIsByDefault",
       {pointer_guest},
       {of(0, event::Scroll{60}), of(0, event::HScroll{-7})},
       {"info inject scroll 60", "info inject hscroll -7"}},
      {"AGuestsPressOnTheHostsOwnWindowIsDroppedWithOneMessageEveryThreeSeconds",
       {pointer_guest, pointer_owner},
       {of(0, button(Left, true)), wait(1000), of(0, event::Scroll{120}), wait(1999), of(0, button(Left, true)),
        wait(1), of(0, button(Left, true)), of(1, button(Left, true))},
       {own_window, at(1000), at(2999), at(3000), own_window, posted(Left, true)},
       [](Desk& d) {
         d.script->pointer = DesktopPoint{100, 100};
         // The message at 0 ms silences later ones for 3000 ms: the scroll at +1000 and the press
         // at +2999 vanish without a line, and the press at +3000 is reported again. The owner's
         // press is posted, since the check applies to guests.
         d.script->own_window = true;
       }},
      {"AConfinedGuestsMotionIsClampedToTheRectangleAndPostedAbsolute",
       {pointer_guest, pointer_owner},
       {of(0, pointer_move(100, 5)), of(1, pointer_move(100, 5))},
       {fmt::format("info inject mouse_absolute {} {}", absolute_point(0, 3359), absolute_point(0, 505)),
        "info inject mouse_move 100 5"},
       [](Desk& d) {
         d.confine(pointer_second_display);
         // 3350 + 100 is clamped to 1440 + 1920 - 1 = 3359, and 500 + 5 = 505 fits, so the guest's
         // motion is posted as that absolute point. The owner's equal motion stays relative.
         d.script->pointer = DesktopPoint{3350, 500};
       },
       nullptr, nullptr, pointer_second_display},
      {"AConfinedGuestsMotionWithThePointerOutsideIsDropped",
       {pointer_guest},
       {of(0, pointer_move(10, 0)), of(0, absolute(0.5f, 0.5f)), of(0, button(Left, true))},
       {fmt::format("info inject mouse_absolute {} {}", absolute_point(0, 1440 + 960), absolute_point(0, 540))},
       [](Desk& d) {
         d.confine(pointer_second_display);
         // Left of the view, which starts at 1440, so the relative motion is dropped. The absolute
         // one passes because its target lies inside. The scripted pointer does not follow posted
         // moves, so the press afterwards still sees 100,100 and is dropped.
         d.script->pointer = DesktopPoint{100, 100};
       },
       nullptr, nullptr, pointer_second_display},
      {"AConfinedGuestsMotionThatChangesNothingIsDropped",
       {pointer_guest},
       {of(0, pointer_move(50, 0))},
       {},
       [](Desk& d) {
         d.confine(pointer_second_display);
         // Already the view's last column: 50 more clamps back to 3359, and a move to the same
         // place is not posted.
         d.script->pointer = DesktopPoint{3359, 1079};
       },
       nullptr, nullptr, pointer_second_display},
      {"AConfinedGuestLosesAResizedSharedWindow",
       {pointer_guest},
       {of(0, absolute(0.5f, 0.5f)), of(0, event::Scroll{120})},
       {},
       [](Desk& d) {
         d.confine(InputGeometry{{1440, 0, 1920, 1080}, {0, 0, 3360, 1080}, 42});
         d.script->pointer = DesktopPoint{2000, 500};
         // The pointer is inside the rectangle, so the frame decides: the window is now 1000 wide
         // and no longer matches the confinement's 1920, and neither the absolute move nor the
         // scroll is posted.
         d.script->frame = WindowFrame{WindowFrame::State::Known, {1440, 0, 1000, 1080}};
       },
       nullptr, nullptr, pointer_second_display},
  };
}

class PointerTable : public ::testing::TestWithParam<PointerCase> {};

TEST_P(PointerTable, EventsBecomeLogLines) {
  const PointerCase& tc = GetParam();
  Desk desk(tc.clients, tc.geometry, tc.configure);
  if (tc.setup) tc.setup(desk);
  for (const PointerStep& s : tc.steps) {
    if (s.event) {
      desk.send(s.client, *s.event);
    } else {
      desk.advance(s.advance);
    }
  }
  EXPECT_EQ(desk.log.lines(), tc.log);
  if (tc.check) tc.check(desk);
}

// The case name becomes part of the test's name, so it must be unique and made of characters
// GoogleTest accepts there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Sequences, PointerTable, ::testing::ValuesIn(pointer_cases()),
                         [](const ::testing::TestParamInfo<PointerCase>& info) { return info.param.name; });

// std::get throws when the event is a button, so a wrong order of events fails the test.
const PenToolState& tool(const PenEvent& e) { return std::get<PenEvent::Tool>(e.what).state; }

TEST(Pen, APressedButtonIsPostedBeforeTheToolSampleAndAnUpLiftsIt) {
  Desk desk({pointer_guest});
  desk.send(0, pen(stage::down, 0, 0.25f));
  desk.send(0, pen(stage::move, 1, 2.0f));
  desk.send(0, pen(stage::up, 0, 0.4f));
  const auto& p = desk.out->pens;
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(tool(p[0]).transition, PenTransition::Update);
  EXPECT_EQ(tool(p[0]).pressure, 0.25f);
  EXPECT_EQ(tool(p[0]).distance, -1.0f);
  EXPECT_EQ(p[1], (PenEvent{PenEvent::Button{PenButton::Primary, true}}));
  EXPECT_EQ(tool(p[2]).pressure, 1.0f);  // clamped
  EXPECT_EQ(p[3], (PenEvent{PenEvent::Button{PenButton::Primary, false}}));
  EXPECT_EQ(tool(p[4]).transition, PenTransition::Release);
  EXPECT_EQ(tool(p[4]).pressure, -1.0f);
  // On release the sample's 0.4 is passed on as distance and pressure becomes -1; while the pen is
  // down it is the other way round.
  EXPECT_EQ(tool(p[4]).distance, 0.4f);
  EXPECT_EQ(tool(p[4]).viewport, (Viewport{0, 0, 1920, 1080}));
  EXPECT_FLOAT_EQ(tool(p[4]).x, 960.0f / 1920.0f);
}

TEST(Pen, TiltIsConvertedFromAzimuthAndTilt) {
  struct Tilt {
    std::uint16_t azimuth;
    std::uint8_t tilt;
    float x, y;
  };
  // Azimuth 90 puts the whole tilt on x and 180 on y, both negative. If either the azimuth or the
  // tilt is missing, both results are 0. A new desk per row keeps one row's pen state out of the
  // next.
  for (const Tilt t : {Tilt{90, 30, -30, 0}, Tilt{180, 30, 0, -30}, Tilt{no_azimuth, 30, 0, 0}, Tilt{90, no_tilt, 0, 0}}) {
    Desk desk({pointer_guest});
    desk.send(0, pen(stage::down, 0, 0.5f, t.azimuth, t.tilt));
    ASSERT_EQ(desk.out->pens.size(), 1u);
    EXPECT_NEAR(tool(desk.out->pens[0]).tilt_x, t.x, 1e-4) << t.azimuth;
    EXPECT_NEAR(tool(desk.out->pens[0]).tilt_y, t.y, 1e-4) << t.azimuth;
  }
}

TEST(TouchAndPen, AnEndingEventTheOwnerGateHoldsIsPostedWithTheKeptViewport) {
  Desk desk({pointer_guest});
  desk.send(0, pointer_touch(stage::down, 0.25f, 0.5f));
  desk.send(0, pen(stage::down, 1));
  // The view changes and the owner starts typing: only ending events pass.
  desk.client(0).geometry = geometry_record(pointer_second_display, pointer_picture);
  // Marks owner input as having just happened, which closes the gate for the guest's moves; the
  // clock stands still, so it stays closed to the end.
  desk.core->owner_input_at = desk.now;
  desk.send(0, pointer_touch(stage::move));
  desk.send(0, pointer_touch(stage::up));
  desk.send(0, pen(stage::move, 1));
  // The sample still reports button 1 as pressed, yet the up lifts it: the end of a pen contact
  // releases what was held, whatever its button bits say.
  desk.send(0, pen(stage::up, 1, 0.2f));
  const auto& t = desk.out->touches;
  ASSERT_EQ(t.size(), 2u);
  const auto& placed = std::get<ContactAction::Place>(t[0].what).placement;
  EXPECT_EQ(placed.viewport, (Viewport{0, 0, 1920, 1080}));
  EXPECT_FLOAT_EQ(placed.x, 0.25f);
  EXPECT_EQ(t[1], (ContactAction{ContactAction::Release{7}}));
  EXPECT_TRUE(desk.client(0).touches.empty());
  const auto& p = desk.out->pens;
  ASSERT_EQ(p.size(), 4u);  // primary pressed, tool; then, handled as kept: primary lifted, tool
  EXPECT_EQ(p[2], (PenEvent{PenEvent::Button{PenButton::Primary, false}}));
  EXPECT_EQ(tool(p[3]).transition, PenTransition::Release);
  EXPECT_EQ(tool(p[3]).viewport, (Viewport{0, 0, 1920, 1080}));
}

TEST(TouchAndPen, AGuestsTouchOnTheHostsWindowIsDroppedButItsEndIsNot) {
  Desk desk({pointer_guest});
  desk.send(0, pointer_touch(stage::down));
  desk.script->own_window = true;
  desk.send(0, pointer_touch(stage::move));
  // Dropped without a second message, as no time has passed since the move's. That leaves three
  // lines from four samples.
  desk.send(0, pointer_touch(stage::down));
  desk.send(0, pointer_touch(stage::up));
  EXPECT_EQ(desk.out->touches.size(), 2u);
  EXPECT_EQ(desk.log.lines().size(), 3u);  // place, own-window message, release
}

TEST(TouchAndPen, AConfinedGuestsTouchIsPlacedInTheConfinementRectangle) {
  Desk desk({pointer_guest}, pointer_second_display);
  desk.confine(pointer_second_display);
  // 1.0 stops at the last column, 1919, and 0.0 at row 0. Half a point is added to both before
  // dividing, giving 1919.5 / 1920 and 0.5 / 1080.
  desk.send(0, pointer_touch(stage::down, 1.0f, 0.0f));
  ASSERT_EQ(desk.out->touches.size(), 1u);
  const auto& placed = std::get<ContactAction::Place>(desk.out->touches[0].what).placement;
  EXPECT_EQ(placed.viewport, (Viewport{1440, 0, 1920, 1080}));
  EXPECT_FLOAT_EQ(placed.x, (1919 + 0.5f) / 1920);
  EXPECT_FLOAT_EQ(placed.y, 0.5f / 1080);
}

TEST(DeferredRelease, AClientThatGoesWhileItsLeftReleaseWaitsStillLetsGo) {
  Desk desk({pointer_guest});
  desk.send(0, absolute(0.5f, 0.5f));
  desk.send(0, button(PointerButton::Left, true));
  desk.send(0, button(PointerButton::Left, false));
  desk.core->close_client(desk.ids[0]);
  // Goes well past the 10 ms wait. One release before the +20 line, and an empty timer list, show
  // that it is neither lost nor posted twice.
  desk.advance(20);
  EXPECT_EQ(desk.log.lines(), (Lines{"info inject mouse_absolute 960.0 540.0", posted(PointerButton::Left, true),
                                     posted(PointerButton::Left, false), at(20)}));
  EXPECT_TRUE(desk.core->timers.empty());
}

TEST(Geometry, ZeroAndHugeGeometriesPostNothingOutsideTheView) {
  const InputGeometry zero{{0, 0, 0, 0}, {0, 0, 0, 0}, 0};
  const InputGeometry empty_view{{5, 5, 0, 0}, {0, 0, 10, 10}, 0};
  const InputGeometry huge{{INT32_MAX - 10, INT32_MIN, INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN, 1, 1}, 0};
  for (const InputGeometry& g : {zero, empty_view, huge, single_display}) {
    Desk desk({pointer_guest}, g);
    for (const float f : {0.0f, 0.5f, 1.0f, 2.0f, -1.0f, NAN, INFINITY}) desk.send(0, absolute(f, f));
    desk.send(0, pointer_touch(stage::down, 1.0f, 1.0f));
    desk.send(0, pen(stage::down, 1));
    // A view without area gives no points at all; the other two must give some, so the bounds
    // below are not checked on an empty list.
    EXPECT_EQ(desk.out->points.empty(), g == zero || g == empty_view);
    for (const auto& [region, p] : desk.out->points) {
      const Rect& v = region.view;
      // The injector takes floats; rounding to them keeps the order, so the
      // bounds are compared as floats too.
      const auto as_float = [](double d) { return double(static_cast<float>(d)); };
      EXPECT_GE(p.x, as_float(v.x));
      EXPECT_GE(p.y, as_float(v.y));
      // Widened to double before adding, since the huge view's x plus its width does not fit 32
      // bits.
      EXPECT_LE(p.x, as_float(double(v.x) + std::max(v.width - 1.0, 0.0)));
      EXPECT_LE(p.y, as_float(double(v.y) + std::max(v.height - 1.0, 0.0)));
    }
    for (const auto& a : desk.out->touches) {
      // A position is given as a fraction of the viewport, so a width of 0 would leave nothing to
      // divide by.
      EXPECT_GE(std::get<ContactAction::Place>(a.what).placement.viewport.width, 1);
    }
  }
}

}  // namespace
}  // namespace brindlet_input
