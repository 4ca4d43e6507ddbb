// The program's side of the input geometry: the fixture platform's scripted
// displays and windows, asked about the shared source as the program shares
// it, reach the input core; pointers land on the shared display; a source
// that changes under the pump's passes lets go of what guests held within one
// pass, and of nothing that a priority client held.
#include "brindlet_app_host/program/input_geometry.hpp"

#include "brindlet_app_host/platform/fixture_platform.hpp"
#include "brindlet_app_host/pump/share_restart.hpp"
#include "pump/doubles.hpp"
#include "support/log_lines.hpp"
#include "support/pointer_probe.hpp"

#include <brindlet_input/dispatch.hpp>
#include <brindlet_input/log.hpp>
#include <brindlet_input/log_injector.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace brindlet_app_host {
namespace {

namespace bi = brindlet_input;
using platform::SourceSpec;
using Lines = std::vector<std::string>;

// Two displays side by side, the second larger, and one window on the first.
constexpr std::string_view two_displays = R"({
  "main_display": 1,
  "displays": [{"id": 1, "name": "Left", "x": 0, "y": 0, "width": 1440, "height": 900},
               {"id": 2, "name": "Right", "x": 1440, "y": 0, "width": 1920, "height": 1080}],
  "apps": [{"pid": 100, "name": "Editor"}],
  "windows": [{"number": 77, "pid": 100, "title": "Notes", "x": 100, "y": 100, "width": 800, "height": 600}]
})";

const bi::InputGeometry right_display{{1440, 0, 1920, 1080}, {0, 0, 3360, 1080}, 0};

constexpr std::uint8_t input_geometry_guest = bi::rights::keyboard | bi::rights::pointer;
constexpr std::uint8_t owner = bi::rights::priority | bi::rights::keyboard | bi::rights::pointer;

const std::string guest_lets_go_of_k = "info inject key KeyStroke { vk: 75, down: false, flags: 0, extended: false }";
const std::string guest_lets_go_of_left = "info inject mouse_button Left false";

std::string geometry_line(std::string_view source, const bi::InputGeometry& g) {
  return fmt::format("debug input geometry source={} geometry=Some({})", source, bi::notation(g));
}

// The fixture platform, the pump's doubles (with their plan, set for a
// 1280×720 picture, and the share record), an input core on the log injector
// with a guest and a priority client, and the follower over all of them.
struct Desk {
  Desk() {
    auto script = platform::read_fixture_script(two_displays);
    EXPECT_TRUE(script) << script.error();
    fixture = std::make_shared<platform::FixturePlatform>(*script, nullptr, false, loop, excluded);
    bench.plan.plan.tiers.ref_width = 1280;
    bench.plan.plan.tiers.ref_height = 720;
    follower = std::make_unique<InputGeometryFollower>(InputGeometryFollower::Parts{
        input, fixture.get(), &bench.plan, &bench.state, &watches, [this] { ++wakes; }});
    for (const std::uint8_t r : {input_geometry_guest, owner}) {
      ids.push_back(input->core.register_client(fmt::format("session:{}", ids.size() + 1), r,
                                                std::make_shared<bi::EmptyFeedbackSink>(), false));
    }
  }

  // Shares the source as the program's share restart leaves it in the share
  // record: under `--fixture` with the capture's stand-in for it.
  platform::SourceInfo share(platform::SourceKind kind, std::string_view id) {
    auto found = fixture->source(kind, id);
    EXPECT_TRUE(found) << id;
    platform::SourceInfo s = found.value_or(platform::SourceInfo{});
    s.spec = pump::fixture_choice(s.spec, kind == platform::SourceKind::Window);
    std::lock_guard lock(bench.state.mutex);
    bench.state.record.shared = s;
    return s;
  }
  std::optional<platform::SourceInfo> shared() {
    std::lock_guard lock(bench.state.mutex);
    return bench.state.record.shared;
  }
  bool follow() { return follower->follow(shared()); }
  void send(std::size_t client, const bi::InputEvent& e) {
    std::lock_guard lock(input->core_mutex);
    bi::dispatch(input->core, ids[client], e, now);
  }
  void hold() {
    send(0, bi::event::Key{0, 0, true, false, 'K'});
    send(0, bi::event::MouseButton{bi::PointerButton::Left, true});
    send(1, bi::event::Key{0, 0, true, false, 'P'});
    send(1, bi::event::MouseButton{bi::PointerButton::Right, true});
    log.clear();
  }
  // Rewrites the script with the window or the right display elsewhere.
  void change(const std::function<void(platform::FixtureScript&)>& edit) {
    auto script = platform::read_fixture_script(two_displays);
    ASSERT_TRUE(script);
    edit(*script);
    fixture->replace_script(std::move(*script));
  }
  std::size_t count(std::string_view prefix) const {
    const Lines lines = log.lines();
    return static_cast<std::size_t>(
        std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  bool priority_still_holds() {
    std::lock_guard lock(input->core_mutex);
    return input->core.client(ids[1])->keys.size() == 1 && input->core.buttons_down[2];
  }

  platform::MainLoop loop;
  platform::ExcludedWindows excluded;
  std::shared_ptr<platform::FixturePlatform> fixture;
  pump::test_doubles::Bench bench;
  pump::WindowWatchTable watches;
  int wakes = 0;
  std::shared_ptr<bi::test_support::PointerScript> probe_script = std::make_shared<bi::test_support::PointerScript>();
  bi::Instant now = bi::Instant{} + std::chrono::hours(1);
  std::shared_ptr<bi::InputShared> input = std::make_shared<bi::InputShared>(
      bi::InputCore(bi::InputConfig::defaults(), std::make_unique<bi::LogInjector>(),
                    std::make_unique<bi::LogPadDriver>(), std::make_unique<bi::test_support::PointerProbe>(probe_script)),
      [this] { return now; });
  std::unique_ptr<InputGeometryFollower> follower;
  std::vector<std::uint64_t> ids;
  bi::test_support::LogLines log{bi::inject_target, bi::core_target, "host"};
};

TEST(GeometryQuestion, AStandInCaptureIsAskedAboutTheSourceItsIdNames) {
  struct Case {
    std::string id;
    std::uint8_t kind;
    SourceSpec spec;
    SourceSpec asked;
  };
  const std::vector<Case> cases{
      {"display:2", 0, SourceSpec{SourceSpec::Vt{}}, SourceSpec{SourceSpec::Display{2}}},
      {"window:77", 1, SourceSpec{SourceSpec::Synthetic{}}, SourceSpec{SourceSpec::Window{77}}},
      // A real capture is asked about as it is.
      {"display:2", 0, SourceSpec{SourceSpec::Display{}}, SourceSpec{SourceSpec::Display{}}},
      {"window:77", 1, SourceSpec{SourceSpec::Window{78}}, SourceSpec{SourceSpec::Window{78}}},
      // An id without a number leaves the stand-in, which the platform answers for itself.
      {"display:", 0, SourceSpec{SourceSpec::Vt{}}, SourceSpec{SourceSpec::Vt{}}},
  };
  for (const Case& c : cases) {
    platform::SourceInfo s;
    s.entry.id = c.id;
    s.entry.kind = c.kind;
    s.spec = c.spec;
    EXPECT_EQ(geometry_question(s).spec, c.asked) << c.id;
  }
}

// The second of two displays, shared the way `--fixture` shares it: the desktop
// is the box around both, the 1280-wide picture scales by 1.5, and a guest's
// pointer lands on the shared display, its far corner on the last point.
TEST(InputGeometryFollower, PointersLandOnTheSharedSecondDisplay) {
  Desk d;
  d.share(platform::SourceKind::Screen, "display:2");
  EXPECT_TRUE(d.follow());
  EXPECT_EQ(d.follower->last().geometry, right_display);
  EXPECT_EQ(d.follower->last().picture, (bi::PictureSize{1280, 720}));
  {
    std::lock_guard lock(d.input->core_mutex);
    ASSERT_TRUE(d.input->core.geometry);
    EXPECT_EQ(d.input->core.geometry->scale_x, 1.5f);
    EXPECT_EQ(d.input->core.geometry->scale_y, 1.0f);
  }
  d.log.clear();
  d.send(0, bi::event::MouseAbsolute{0.5f, 0.5f});
  d.send(0, bi::event::MouseAbsolute{1.0f, 1.0f});
  d.send(0, bi::event::MouseAbsolute{0.0f, 0.0f});
  EXPECT_EQ(d.log.lines(), (Lines{"info inject mouse_absolute 2400.0 540.0", "info inject mouse_absolute 3359.0 1079.0",
                                  "info inject mouse_absolute 1440.0 0.0"}));
}

TEST(InputGeometryFollower, TwoCallsWithNothingChangedWriteOneLine) {
  Desk d;
  d.share(platform::SourceKind::Screen, "display:2");
  EXPECT_TRUE(d.follow());
  EXPECT_FALSE(d.follow());
  EXPECT_EQ(d.log.lines(), (Lines{geometry_line("display:2", right_display)}));
  // A new picture size is a change: pointers scale anew.
  {
    std::unique_lock lock(d.bench.plan.mutex);
    d.bench.plan.plan.tiers.ref_width = 1920;
    d.bench.plan.plan.tiers.ref_height = 1080;
  }
  EXPECT_TRUE(d.follow());
  EXPECT_EQ(d.count("debug input geometry"), 2u);
  std::lock_guard lock(d.input->core_mutex);
  EXPECT_EQ(d.input->core.geometry->scale_x, 1.0f);
}

TEST(InputGeometryFollower, AMovedWindowKeepsWhatGuestsHoldAResizedOneLetsGo) {
  Desk d;
  d.share(platform::SourceKind::Window, "window:77");
  d.follow();
  d.hold();
  d.change([](platform::FixtureScript& s) {
    s.windows.at(0).info.x = 300;
    s.windows.at(0).info.y = 150;
  });
  EXPECT_TRUE(d.follow());
  EXPECT_EQ(d.log.lines(), (Lines{geometry_line("window:77", bi::InputGeometry{{300, 150, 800, 600}, {0, 0, 3360, 1080}, 77})}));
  d.log.clear();
  d.change([](platform::FixtureScript& s) {
    s.windows.at(0).info.x = 300;
    s.windows.at(0).info.y = 150;
    s.windows.at(0).info.width = 1000;
  });
  EXPECT_TRUE(d.follow());
  EXPECT_EQ(d.log.lines(), (Lines{geometry_line("window:77", bi::InputGeometry{{300, 150, 1000, 600}, {0, 0, 3360, 1080}, 77}),
                                  guest_lets_go_of_k, guest_lets_go_of_left}));
  EXPECT_TRUE(d.priority_still_holds());
}

TEST(InputGeometryFollower, AShareThatEndsAppliesNothingAndLetsGuestsGo) {
  Desk d;
  d.share(platform::SourceKind::Screen, "display:2");
  d.follow();
  d.hold();
  EXPECT_TRUE(d.follower->follow(std::nullopt));
  EXPECT_EQ(d.log.lines(), (Lines{"debug input geometry source= geometry=None", guest_lets_go_of_k, guest_lets_go_of_left}));
  EXPECT_EQ(d.follower->last(), bi::AppliedGeometry{});
  std::lock_guard lock(d.input->core_mutex);
  EXPECT_FALSE(d.input->core.geometry);
  EXPECT_EQ(d.input->core.client(d.ids[0])->geometry, bi::GeometryRecord{});
}

// A probe that can confine: guests are confined while something is shared,
// and no longer once the share ends.
TEST(InputGeometryFollower, AProbeThatCanConfineSaysWhenGuestsAreConfined) {
  Desk d;
  d.probe_script->can_confine = true;
  d.share(platform::SourceKind::Screen, "display:2");
  d.follow();
  EXPECT_EQ(d.count("info confining guest desktop input to the shared source"), 1u);
  d.follower->follow(std::nullopt);
  EXPECT_EQ(d.count("info guest desktop input is no longer confined"), 1u);
}

// Guests confined to the display the program placed: motion stops at its far
// edge and is posted as a position on the whole desktop, a pointer on the
// other display moves nothing, and the priority client moves freely.
TEST(InputGeometryFollower, AConfinedGuestsMotionStopsAtTheSharedDisplaysEdge) {
  Desk d;
  d.probe_script->can_confine = true;
  d.share(platform::SourceKind::Screen, "display:2");
  d.follow();
  d.log.clear();
  d.probe_script->pointer = bi::DesktopPoint{3350, 500};
  d.send(0, bi::event::MouseMove{100, 5});
  d.send(1, bi::event::MouseMove{100, 5});
  d.probe_script->pointer = bi::DesktopPoint{100, 100};
  d.send(0, bi::event::MouseMove{10, 0});
  const auto desktop = [](double v) { return static_cast<float>((v + 0.375) * 65536.0 / 65535.0); };
  EXPECT_EQ(d.log.lines(), (Lines{fmt::format("info inject mouse_absolute {} {}", desktop(3359), desktop(505)),
                                  "info inject mouse_move 100 5"}));
}

// With nothing changed, the program keeps its watch on a shared window and
// drops it once a display is shared.
TEST(InputGeometryFollower, AnUnchangedPassKeepsTheWatchOnASharedWindowOnly) {
  Desk d;
  d.share(platform::SourceKind::Window, "window:77");
  d.follow();
  d.follow();
  {
    std::lock_guard lock(d.bench.state.mutex);
    ASSERT_TRUE(d.bench.state.record.watch);
  }
  d.share(platform::SourceKind::Screen, "display:2");
  d.follow();
  d.follow();
  std::lock_guard lock(d.bench.state.mutex);
  EXPECT_FALSE(d.bench.state.record.watch);
}

// The pump asks on every pass: a shared display that changes size under a
// running pump lets go of the guest's key within one pass, the priority
// client's stays down, and the next pass only compares.
TEST(InputGeometryFollower, APumpPassLetsGoOfAGuestsKeyWhenTheSharedDisplayChanges) {
  Desk d;
  pump::PumpContext context = d.bench.context();
  context.platform = d.fixture.get();
  context.set_input_geometry = [&d](const std::optional<platform::SourceInfo>& source) { d.follower->follow(source); };
  pump::Pass pass(std::move(context));
  d.share(platform::SourceKind::Screen, "display:2");
  pass.run_pass();
  EXPECT_EQ(d.count("debug input geometry source=display:2"), 1u);
  d.hold();
  pass.run_pass();
  EXPECT_TRUE(d.log.lines().empty()) << "an unchanged pass only compares";

  d.change([](platform::FixtureScript& s) {
    s.displays.at(1).width = 2560;
    s.displays.at(1).height = 1440;
  });
  pass.run_pass();
  const bi::InputGeometry larger{{1440, 0, 2560, 1440}, {0, 0, 4000, 1440}, 0};
  EXPECT_EQ(d.log.lines(), (Lines{geometry_line("display:2", larger), guest_lets_go_of_k, guest_lets_go_of_left}));
  EXPECT_TRUE(d.priority_still_holds());
  d.log.clear();
  pass.run_pass();
  EXPECT_TRUE(d.log.lines().empty());
}

}  // namespace
}  // namespace brindlet_app_host
