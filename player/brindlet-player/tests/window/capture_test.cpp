// Capture, the pointer lock, the system keys, letting go and the keyboard
// path, driven with synthetic SDL events through `App::on_window_event`: what
// the input sender writes, the `control` lines and the App's state after.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

#include <unistd.h>

#include "brindlet_player/input/capture.hpp"
#include "brindlet_player/loop_channel.hpp"
#include "brindlet_player/main_loop.hpp"
#include "support/loop_fakes.hpp"
#include "window/window_rig.hpp"

namespace brindlet_player {
namespace {

using namespace std::chrono_literals;
using testing::control_line;
using testing::key_item;
using testing::stdout_lines;
using testing::WindowRig;
using Lines = std::vector<std::string>;

// SDL scancodes, which name a key's position and not the letter it types on the current layout.
constexpr std::uint32_t a = 4, b = 5, f = 9, v = 25, esc = 41, tab = 43;
constexpr std::uint32_t lctrl = 224, lshift = 225, lalt = 226, rgui = 231;
// The modifier state is passed along with every synthetic key event, so a test has to name the
// modifiers that are down at that moment, the pressed one included.
constexpr std::uint16_t ctrl_alt = KMOD_LCTRL | KMOD_LALT;
constexpr std::uint16_t chord = KMOD_LCTRL | KMOD_LALT | KMOD_LSHIFT;

// Two calls with the same confinement give one line, because a `control` line is written when the
// state changes and not when it is set. In the expected lines the arguments are captured or not,
// the pointer's mode and whether the system keys are taken.
TEST(Capture, FocusOverThePictureCapturesAndAHiddenHostCursorLocksReportingOnlyChanges) {
  WindowRig rig;
  const Lines lines = stdout_lines([&] {
    rig.move(640, 360);  // not focused yet: nothing
    rig.focus_over_picture();
    rig.move(650, 370);  // still captured: no line
    rig.app.set_host_confined(true);
    rig.app.set_host_confined(true);
  });
  EXPECT_EQ(lines, (Lines{control_line(true, "absolute", "off"), control_line(true, "relative", "on")}));
  EXPECT_TRUE(rig.keys->taken);
  // Focus loss gives everything back, the keyboard grab too.
  const Lines after = stdout_lines([&] { rig.window_event(SDL_WINDOWEVENT_FOCUS_LOST); });
  // Without a capture the pointer has no mode, hence the empty second argument.
  EXPECT_EQ(after, (Lines{control_line(false, std::nullopt, "off")}));
  EXPECT_FALSE(rig.keys->taken);
}

// The host's cursor state as the `cursor` track delivers it decides the lock of
// a captured pointer: bit 0 says whether bit 1 is the host's own word, bit 2
// (off-screen) and a position outside the picture never lock, and a host that
// knows no cursor at all (shape 0, bit 0 clear, at 0, 0) leaves it free.
TEST(Capture, TheHostCursorStateLocksThePointerByTheHostPointerRule) {
  // A comparison with NaN is false, so a check written as "outside if below 0 or from 1 on" would
  // let it through as inside. The table has a case for it.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::uint32_t shape;
    float x;
    float y;
    bool locks;
  };
  // The rule in numbers: flags 0x3 confine by the host's word and 0x1 show the cursor by it, while
  // 0x2 alone is read like 0x0, where a known shape counts as hidden and locks. Bit 2 overrules
  // the rest. Positions count from 0.0 up to but not including 1.0.
  const Case cases[] = {
      {"hidden, inside", 0x0, 7, 0.5F, 0.5F, true},
      {"bit 1 not read without bit 0", 0x2, 7, 0.5F, 0.5F, true},
      {"shown by the host's word", 0x1, 7, 0.5F, 0.5F, false},
      {"confined by the host's word", 0x3, 7, 0.5F, 0.5F, true},
      {"off-screen", 0x4, 7, 0.5F, 0.5F, false},
      {"off-screen wins over confined", 0x7, 7, 0.5F, 0.5F, false},
      {"off-screen wins over hidden", 0x6, 7, 0.5F, 0.5F, false},
      {"0.0 is inside", 0x0, 7, 0.0F, 0.0F, true},
      {"1.0 is outside", 0x3, 7, 1.0F, 0.5F, false},
      {"1.0 is outside in y", 0x0, 7, 0.5F, 1.0F, false},
      {"not a number", 0x3, 7, nan, 0.5F, false},
      {"no cursor known", 0x0, 0, 0.0F, 0.0F, false},
      {"shape 0 confined by the host's word", 0x3, 0, 0.5F, 0.5F, true},
  };
  for (const Case& c : cases) {
    // A rig for each case, since a lock left over from the case before would suppress the line
    // that is checked.
    WindowRig rig;
    const Lines lines = stdout_lines([&] {
      rig.focus_over_picture();
      handle(rig.app, LoopMessage{loop::Cursor{c.flags, c.shape, c.x, c.y}});
    });
    EXPECT_EQ(rig.app.capture.host_confined, c.locks) << c.name;
    ASSERT_FALSE(lines.empty()) << c.name;
    // The last line is compared because a lock adds a second one to that of the capture. Where
    // nothing locks, the line of the capture itself is still the last.
    EXPECT_EQ(lines.back(), control_line(true, c.locks ? "relative" : "absolute", c.locks ? "on" : "off")) << c.name;
  }
}

// A capture made by hovering ends as soon as the pointer reaches a bar, while one made by a click
// survives that and ends with a press on the top bar. `by_click` tells the two apart.
TEST(Capture, TheBarEndsHoverCaptureButNotAClickCaptureAndAClickOnTheTopBarReleases) {
  WindowRig rig;
  rig.app.top_bar = InterfaceRect{0, 0, 1280, 44};
  // Position, then size: the bar spans 400 to 880 across and 640 to 696 down, so the moves to
  // (600, 660) below land on it.
  rig.app.control_bar = InterfaceRect{400, 640, 480, 56};
  (void)stdout_lines([&] {
    rig.focus_over_picture();
    ASSERT_TRUE(rig.app.capture.captured);
    rig.move(600, 660);  // onto the control bar
    EXPECT_FALSE(rig.app.capture.captured);
    rig.button(640, 360, true);  // a click on the picture captures again
    rig.button(640, 360, false);
    EXPECT_TRUE(rig.app.capture.by_click);
    rig.move(600, 660);
    EXPECT_TRUE(rig.app.capture.captured) << "a click capture outlives the bar";
    // Forgets the events up to here, so the list checked at the end holds just the press on the
    // top bar.
    rig.ui->events.clear();
    rig.button(100, 20, true);  // the top bar
  });
  EXPECT_FALSE(rig.app.capture.captured);
  EXPECT_EQ(rig.ui->events, std::vector<std::uint32_t>{SDL_MOUSEBUTTONDOWN}) << "the interface gets the click";
}

TEST(Capture, ADragLeavingThePictureSendsClampedPositionsAndTheWheelNeedsCapture) {
  WindowRig rig;
  // Sets the flag directly instead of sending the focus event over the picture, so no capture
  // exists yet when the first wheel event arrives. The button press then makes one.
  rig.app.focused = true;
  (void)stdout_lines([&] {
    rig.wheel(640, 360, 1);  // not captured: nothing
    EXPECT_EQ(rig.sent(), Lines{});
    rig.button(320, 180, true);
    rig.move(-40, 900, SDL_BUTTON_LMASK);  // dragged out past the bottom left
    rig.button(-40, 900, false);
    rig.move(-40, 900);  // outside without a button: no position
    rig.wheel(640, 360, 1);
    rig.wheel(-40, 900, 1);  // captured but outside: nothing
  });
  // Positions are scaled to 0 to 65535 over the picture: 320 of 1280 is a quarter, 16383.75, sent
  // as 16384. The drag to (-40, 900) is clamped to 0 and 65535, and its release is sent although
  // the pointer is outside, so the host is not left with a held button. One wheel step is sent as
  // 120.
  EXPECT_EQ(rig.sent(), (Lines{"abs 16384 16384", "button v 1", "abs 0 65535", "button ^ 1", "scroll 0 120"}));
}

TEST(Capture, WhileDrawingThePenFollowsThePointerAndNothingIsCaptured) {
  WindowRig rig;
  auto recording = std::make_unique<testing::RecordingMarks>();
  // Kept before the ownership passes to the App, so that the recorded strokes can be read
  // afterwards.
  testing::RecordingMarks* marks = recording.get();
  rig.app.marks = std::move(recording);
  marks->drawing_ = true;
  rig.app.focused = true;
  (void)stdout_lines([&] {
    rig.move(640, 360);
    rig.button(320, 180, true);
    rig.move(960, 540, SDL_BUTTON_LMASK);
    rig.button(960, 540, false);
    rig.key(42, true);  // Backspace clears my marks
  });
  EXPECT_FALSE(rig.app.capture.captured);
  EXPECT_EQ(marks->downs, (std::vector<testing::RecordingMarks::Point>{{16384, 16384}}));
  // The first move came before the button was pressed: the pen follows the pointer whether or not
  // it is drawing a stroke. Half of 65535 is 32767.5 and becomes 32768, three quarters are
  // 49151.25 and become 49151.
  EXPECT_EQ(marks->moves, (std::vector<testing::RecordingMarks::Point>{{32768, 32768}, {49151, 49151}}));
  EXPECT_EQ(marks->ups, 1);
  EXPECT_EQ(marks->erased, 1);
  EXPECT_EQ(rig.sent(), Lines{});
}

TEST(Capture, MinimisingPausesOnceRestoringResumesOnceAndAnEmptySizeIsOnePixel) {
  WindowRig rig;
  rig.window_event(SDL_WINDOWEVENT_MINIMIZED);
  rig.window_event(SDL_WINDOWEVENT_MINIMIZED);
  rig.window_event(SDL_WINDOWEVENT_RESTORED);
  rig.window_event(SDL_WINDOWEVENT_EXPOSED);
  // One command for the first minimising and one for the restoring. The repeated minimise and the
  // expose after the restore add nothing, since the state had already changed. Reading the kinds
  // also removes them, so the check at the end starts from an empty list.
  EXPECT_EQ(rig.net_kinds(), (std::vector<std::size_t>{4, 5}));
  // A window can report a size of 0 by 0. It is stored as 1 by 1, so readers of the shared size do
  // not meet a zero.
  rig.window_event(SDL_WINDOWEVENT_SIZE_CHANGED, 0, 0);
  EXPECT_EQ(rig.app.shared->window_width.load(), 1U);
  EXPECT_EQ(rig.app.shared->window_height.load(), 1U);
  // Without a session nothing is paused.
  rig.app.connection.reset();
  rig.window_event(SDL_WINDOWEVENT_MINIMIZED);
  EXPECT_EQ(rig.net_kinds(), std::vector<std::size_t>{});
}

TEST(Capture, ThePointerPushedToTheTopEdgeUnlocksAndStaysUnlockedUntilANewCapture) {
  WindowRig rig;
  Lines lines = stdout_lines([&] {
    rig.focus_over_picture();
    rig.app.set_host_confined(true);
    // From row 300 the first move leads to 200. The second would lead to -50, is clamped to the
    // top row and counts as a push, which unlocks the pointer.
    rig.app.capture.cursor = VirtualCursor{640, 300};
    rig.move_by(5, -100);
    rig.move_by(0, -250);  // reaches the top row
  });
  EXPECT_EQ(lines.back(), control_line(true, "absolute", "off"));
  EXPECT_TRUE(rig.app.capture.suspended);
  EXPECT_TRUE(rig.ui->state.controls_shown);
  EXPECT_EQ(rig.sent(), (Lines{"move 5 -100"})) << "the push itself is not sent";
  lines = stdout_lines([&] {
    rig.move(640, 400);
    rig.move(640, 500);
  });
  EXPECT_EQ(lines, Lines{}) << "moving down again does not relock";
  // The host still wants the pointer confined at this point. Only the suspension held the lock
  // back, and a click on the picture, as a new capture, ends it.
  lines = stdout_lines([&] { rig.button(640, 400, true); });
  EXPECT_EQ(lines, (Lines{control_line(true, "relative", "on")}));
}

// A push needs movement upwards that ends above row 1: 10 - 9.5 = 0.5 is one, 10 - 9 = 1 is not,
// and resting at 0.5 without moving is not either. Already at 0, a further step up counts again.
// The far edges clamp to the last pixel, 99 and 49 for a size of 100 by 50.
TEST(Capture, VirtualCursorClampsAndReportsTheTopEdge) {
  struct Case {
    VirtualCursor from;
    float dx, dy;
    std::pair<float, float> at;
    bool pushed;
  };
  const Case cases[] = {
      {{10, 10}, 5, -9.5F, {15, 0.5F}, true},  {{10, 10}, 0, -9, {10, 1}, false},
      {{10, 10}, -50, 0, {0, 10}, false},      {{10, 0.5F}, 0, 0, {10, 0.5F}, false},
      {{10, 10}, 1000, 1000, {99, 49}, false}, {{10, 0}, 0, -1, {10, 0}, true},
  };
  for (const Case& c : cases) {
    VirtualCursor cursor = c.from;
    const auto pushed = cursor.advance(c.dx, c.dy, 100, 50);
    EXPECT_EQ(std::pair(cursor.x, cursor.y), c.at);
    EXPECT_EQ(pushed.has_value(), c.pushed) << c.from.x << "," << c.from.y << " by " << c.dx << "," << c.dy;
  }
}

// The pointer is captured and locked in every case, so the policy and the full-screen state alone
// decide whether the keys are taken. The `control` line and the grab itself are compared, as the
// two must agree.
TEST(Capture, SystemKeysFollowThePolicy) {
  struct Case {
    SystemKeysPolicy policy;
    bool fullscreen;
    const char* want;
  };
  const Case cases[] = {
      {SystemKeysPolicy::controlling, false, "on"}, {SystemKeysPolicy::full_screen, false, "off"},
      {SystemKeysPolicy::full_screen, true, "on"},  {SystemKeysPolicy::never, true, "off"},
  };
  for (const Case& c : cases) {
    WindowRig rig;
    rig.app.system_keys_policy = c.policy;
    rig.app.fullscreen = c.fullscreen;
    const Lines lines = stdout_lines([&] {
      rig.focus_over_picture();
      rig.app.set_host_confined(true);
    });
    EXPECT_EQ(lines.back(), control_line(true, "relative", c.want, c.fullscreen));
    EXPECT_EQ(rig.keys->taken, std::string_view(c.want) == "on");
  }
  // Leaving full screen under `full-screen` gives the keys back.
  WindowRig rig;
  rig.app.system_keys_policy = SystemKeysPolicy::full_screen;
  rig.app.evidence = true;  // full screen changes only the flags
  rig.app.fullscreen = true;
  (void)stdout_lines([&] {
    rig.focus_over_picture();
    rig.app.set_host_confined(true);
    EXPECT_TRUE(rig.keys->taken);
    rig.app.set_fullscreen(false);
  });
  EXPECT_FALSE(rig.keys->taken);
}

TEST(LettingGo, ControlAltShiftReleasesAndTheHostGetsTheHeldKeysBack) {
  WindowRig rig;
  (void)stdout_lines([&] {
    rig.focus_over_picture();
    rig.key(lctrl, true, KMOD_LCTRL);
    rig.key(lalt, true, ctrl_alt);
    rig.key(lshift, true, chord);
  });
  EXPECT_FALSE(rig.app.capture.captured);
  EXPECT_TRUE(rig.app.capture.released);
  rig.key(lshift, false, ctrl_alt);
  // The modifier numbers add up: 2 for Control, then 2 + 4 = 6 with Alt. Shift completes the chord
  // and is not sent, neither its press nor its later release, while the two keys the host does
  // know as held are released.
  EXPECT_EQ(rig.sent(), (Lines{key_item(lctrl, true, 2), key_item(lalt, true, 6), key_item(lctrl, false),
                               key_item(lalt, false)}));
}

TEST(LettingGo, RightSuperTappedLetsGoWhenLockedElseHidesAndBringsBackThePlayer) {
  WindowRig rig;
  (void)stdout_lines([&] {
    rig.focus_over_picture();
    rig.app.set_host_confined(true);
    rig.key(rgui, true);
    // An automatic repeat of the held key. It must not count as a second tap, which would act
    // twice on one press.
    rig.key(rgui, true, 0, true);
    rig.key(rgui, false);
  });
  EXPECT_FALSE(rig.app.capture.captured);
  EXPECT_FALSE(rig.app.capture.local_hidden);
  // Not captured: the tap hides the Player, and the key alone is watched.
  (void)stdout_lines([&] {
    rig.key(rgui, true);
    rig.key(rgui, false);
  });
  EXPECT_TRUE(rig.app.capture.local_hidden);
  // 231 is the right Super key. While the Player is hidden the key is watched separately, so that
  // the next tap can bring the Player back although the window has lost its focus.
  EXPECT_EQ(rig.keys->watched, std::optional<std::uint32_t>(231));
  rig.window_event(SDL_WINDOWEVENT_FOCUS_LOST);
  (void)stdout_lines([&] {
    rig.key(rgui, true);
    rig.key(rgui, false);
  });
  EXPECT_FALSE(rig.app.capture.local_hidden);
  EXPECT_EQ(rig.keys->watched, std::nullopt);
  EXPECT_EQ(rig.sent(), Lines{}) << "the let-go key never reaches the host";
}

TEST(LettingGo, RightSuperWithEscapeLetsGoAndLeavesFullScreen) {
  WindowRig rig;
  rig.app.evidence = true;
  rig.app.fullscreen = true;
  (void)stdout_lines([&] {
    rig.focus_over_picture();
    rig.key(rgui, true);
    // Escape pressed while the let-go key is down belongs to the combination, so the host sees
    // neither key.
    rig.key(esc, true);
    rig.key(esc, false);
    rig.key(rgui, false);
  });
  EXPECT_FALSE(rig.app.capture.captured);
  EXPECT_FALSE(rig.app.fullscreen);
  EXPECT_FALSE(rig.app.capture.local_hidden) << "a used let-go key does not also hide the Player";
  EXPECT_EQ(rig.sent(), Lines{});
}

TEST(LettingGo, EscapeHeldForASecondLetsGoAfterItsFirstPressReachedTheHost) {
  WindowRig rig;
  (void)stdout_lines([&] {
    rig.focus_over_picture();
    rig.key(esc, true);
  });
  ASSERT_TRUE(rig.app.capture.esc_since.has_value());
  const auto since = *rig.app.capture.esc_since;
  // The deadline is computed from the moment of the press and falls due exactly one second later,
  // not a millisecond sooner.
  EXPECT_EQ(ControlDeadline::when(rig.app.capture), since + 1s);
  EXPECT_FALSE(ControlDeadline::is_due(rig.app.capture, since + 999ms));
  EXPECT_TRUE(ControlDeadline::is_due(rig.app.capture, since + 1s));
  // The loop lets go at the deadline even when no repeat comes.
  {
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    WindowRig quiet;
    auto [to_loop, messages] = make_loop_channel();
    (void)stdout_lines([&] {
      quiet.focus_over_picture();
      quiet.key(esc, true);
      // Moves the press one second into the past instead of waiting, so the deadline has been
      // reached when the loop takes its turn.
      quiet.app.capture.esc_since = *quiet.app.capture.esc_since - 1s;
      turn(quiet.app, messages);
    });
    SDL_Quit();
    EXPECT_FALSE(quiet.app.capture.captured);
    EXPECT_EQ(quiet.sent(), (Lines{key_item(esc, true), key_item(esc, false)}));
  }
  // A repeat a second later lets go itself.
  rig.app.capture.esc_since = since - 1s;
  (void)stdout_lines([&] {
    // A repeat event finds the second already over. It ends the capture and is not passed on, and
    // the release of the physical key afterwards adds nothing, because letting go has already sent
    // one.
    rig.key(esc, true, 0, true);
    rig.key(esc, false);
  });
  EXPECT_FALSE(rig.app.capture.captured);
  EXPECT_EQ(ControlDeadline::when(rig.app.capture), std::nullopt);
  EXPECT_EQ(rig.sent(), (Lines{key_item(esc, true), key_item(esc, false)}))
      << "the first press and the flush's release, no repeat";
}

TEST(LettingGo, CommandTabWhileCapturedButNotLockedLetsGo) {
  WindowRig rig;
  (void)stdout_lines([&] {
    rig.focus_over_picture();
    // Tab with Command held belongs to the local system as long as the pointer is not locked. It
    // ends the capture, and the host gets neither the press nor the release that follows.
    rig.key(tab, true, KMOD_LGUI);
  });
  EXPECT_FALSE(rig.app.capture.captured);
  rig.key(tab, false, KMOD_LGUI);
  EXPECT_EQ(rig.sent(), Lines{});
}

// Gives each test its own folder, named after the process and the test, so runs side by side do
// not share a hint file and the user's own file is left alone.
class LetGoHint : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("brindlet-hints-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
    rig_.app.control_hints = folder_ / "control-hints.json";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  /// One lock and its release; whether the hint showed.
  bool lock_once() {
    bool shown = false;
    (void)stdout_lines([&] {
      // Every round starts from the same state, so that letting go in one round does not keep the
      // next from capturing.
      rig_.app.capture.released = false;
      rig_.focus_over_picture();
      rig_.app.set_host_confined(true);
      // Read while the lock is still held. The fourth lock of a day must find no value here, so
      // the hint of an earlier round may not linger.
      shown = rig_.ui->state.let_go_hint_until.has_value();
      rig_.app.release_input();
      // Takes the confinement back so that setting it in the next round is a change again and
      // makes a new lock.
      rig_.app.set_host_confined(false);
    });
    return shown;
  }
  std::string file() {
    std::ifstream in(rig_.app.control_hints);
    // A file that does not exist reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write(const std::string& text) { std::ofstream(rig_.app.control_hints) << text; }

  std::filesystem::path folder_;
  WindowRig rig_;
};

TEST_F(LetGoHint, ShowsThreeTimesADayAndCountsAfreshTheNextDay) {
  const std::uint64_t today = unix_day_now();
  EXPECT_TRUE(lock_once());
  EXPECT_TRUE(lock_once());
  EXPECT_TRUE(lock_once());
  EXPECT_FALSE(lock_once());
  EXPECT_EQ(file(), fmt::format("[{},3]", today));
  // The same App has already counted three for today in memory, so the hint can appear only if the
  // file is read again at the lock. Yesterday's date then starts a new count, which is written
  // back as 1.
  write(fmt::format("[{},3]", today - 1));
  EXPECT_TRUE(lock_once());
  EXPECT_EQ(file(), fmt::format("[{},1]", today));
}

TEST_F(LetGoHint, AMalformedOrOversizedFileChangesNothing) {
  const std::uint64_t today = unix_day_now();
  // Today's three are used up in memory, so a bad file must leave the hint off. Had any of these
  // texts been taken as a count for another day, the count would begin afresh and the hint would
  // show.
  rig_.app.capture.hints = HintCount{today, 3};
  // An array cut short, the wrong kind of value, and an array of the right form stretched to 85
  // characters by blanks, which is refused for its length.
  for (const std::string& text : {std::string("[1,2"), std::string("{\"day\":1}"), "[" + std::string(80, ' ') + "1,1]"}) {
    write(text);
    EXPECT_FALSE(lock_once()) << text;
  }
}

TEST(LetGoHintCount, ParsesOnlyAnArrayOfTwoCounts) {
  const std::pair<std::string_view, std::optional<HintCount>> cases[] = {
      {"[20000,3]", HintCount{20000, 3}}, {" [ 1 , 2 ]\n", HintCount{1, 2}}, {"[1,2,3]", std::nullopt},
      {"[-1,2]", std::nullopt},           {"[1]", std::nullopt},            {"[1,2]x", std::nullopt},
      {"", std::nullopt},                 {"[1.5,2]", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_hint_count(text), want) << text;
  // The limit belongs to the day: a fourth hint on day 5 is refused, while day 6 resets the count
  // and takes its first at once, leaving 6 and 1.
  HintCount count{5, 3};
  EXPECT_FALSE(take_hint(count, 5));
  EXPECT_TRUE(take_hint(count, 6));
  EXPECT_EQ(count, (HintCount{6, 1}));
}

TEST(Keys, TheFullScreenChordReachesTheHostWithNoF) {
  WindowRig rig;
  rig.app.evidence = true;
  (void)stdout_lines([&] {
    rig.focus_over_picture();
    rig.key(lctrl, true, KMOD_LCTRL);
    rig.key(lalt, true, ctrl_alt);
    rig.key(lshift, true, chord);
    // The three modifiers have already ended the capture by now. F must still complete the
    // full-screen chord, and the search below makes sure that the host hears nothing of it.
    rig.key(f, true, chord);
    rig.key(f, false, chord);
  });
  EXPECT_TRUE(rig.app.fullscreen);
  for (const std::string& item : rig.sent()) {
    EXPECT_EQ(item.find(key_item(f, true).substr(9)), std::string::npos) << item;
  }
}

TEST(Keys, WithTheControlsHiddenALetterShowsThemAndIsNoShortcut) {
  WindowRig rig;
  rig.app.focused = true;
  // Hides the controls first, since a letter is a shortcut only while they are on screen. With
  // them hidden the first press of B just brings them back, and no command goes to the net thread.
  rig.ui->state.hide_controls(testing::ui_t0, false);
  ASSERT_FALSE(rig.ui->state.controls_shown);
  rig.key(b, true);
  rig.key(b, false);
  EXPECT_TRUE(rig.ui->state.controls_shown);
  EXPECT_EQ(rig.net_kinds(), std::vector<std::size_t>{}) << "B did not go back";
  // Shown now, the same letter is the shortcut (it goes back only with recent media).
  rig.key(f, true);
  // The bit is indexed by scancode and marks a press that the Player used for itself.
  EXPECT_TRUE(rig.app.consumed.test(f));
}

/// A clipboard whose transfer to the host is still under way.
class BusyClipboard final : public PlayerClipboard {
 public:
  // The parts of the clipboard that the paste tests do not need do nothing. What matters is
  // `idle`, switched by `busy`, and the number of offers.
  std::optional<std::string> tick(bool, bool, bool, const Tx<NetCommand>&, Clock::time_point) override {
    return std::nullopt;
  }
  Received receive(std::uint8_t, std::span<const std::uint8_t>, const std::string&, Clock::time_point) override {
    return {};
  }
  bool idle() const override { return !busy; }
  void track_opened() override {}
  std::optional<std::string> offer_now(bool, bool, bool, const Tx<NetCommand>&, Clock::time_point) override {
    ++offers;
    return std::nullopt;
  }
  bool busy = false;
  int offers = 0;
};

// Control+V should reach the host after the clipboard's contents, not before. With no transfer
// running the keys pass straight through; with one running, V waits while Control is sent as
// usual.
TEST(Keys, APasteWaitsForATransferInFlightAndGoesLaterAsAWholeChord) {
  for (const bool busy : {false, true}) {
    WindowRig rig;
    auto clipboard = std::make_unique<BusyClipboard>();
    clipboard->busy = busy;
    BusyClipboard* glue = clipboard.get();
    rig.app.clipboard = std::move(clipboard);
    (void)stdout_lines([&] { rig.focus_over_picture(); });
    rig.key(lctrl, true, KMOD_LCTRL);
    rig.key(v, true, KMOD_LCTRL);
    rig.key(v, false, KMOD_LCTRL);
    // The whole chord is over on the keyboard before the transfer ends, so the waiting paste
    // cannot rely on Control still being held.
    rig.key(lctrl, false);
    EXPECT_EQ(glue->offers, 1);
    EXPECT_EQ(rig.app.paste_waiting, busy);
    if (!busy) {
      EXPECT_EQ(rig.sent(), (Lines{key_item(lctrl, true, 2), key_item(v, true, 2),
                                   key_item(v, false, 2), key_item(lctrl, false)}));
      continue;
    }
    // The modifiers are remembered with the waiting paste because the chord has to be rebuilt from
    // them later.
    EXPECT_EQ(rig.app.paste_mods & KMOD_LCTRL, KMOD_LCTRL);
    EXPECT_EQ(rig.sent(), (Lines{key_item(lctrl, true, 2), key_item(lctrl, false)}))
        << "V is held back, its release swallowed";
    // The first turn of the loop at which the transfer is over sends the chord.
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    auto [to_loop, messages] = make_loop_channel();
    turn(rig.app, messages);
    EXPECT_TRUE(rig.app.paste_waiting) << "not while the transfer is in flight";
    // The first turn above leaves the paste waiting. After this change the next turn sends Control
    // and V down and up again, complete in itself, as the host has seen Control released in the
    // meantime.
    glue->busy = false;
    turn(rig.app, messages);
    SDL_Quit();
    EXPECT_FALSE(rig.app.paste_waiting);
    EXPECT_EQ(rig.sent(), (Lines{key_item(lctrl, true, 2), key_item(v, true, 2), key_item(v, false, 2),
                                 key_item(lctrl, false)}));
  }
}

TEST(Keys, AKeyHeldThroughACaptureChangeSendsNoReleaseAfterwards) {
  WindowRig rig;
  (void)stdout_lines([&] {
    rig.focus_over_picture();
    rig.key(a, true);
    // Ending the capture releases A on the host at once. When the finger leaves the key later,
    // that release must not be sent a second time, so the list below holds one press and one
    // release.
    rig.app.release_input();
  });
  rig.key(a, false);
  EXPECT_EQ(rig.sent(), (Lines{key_item(a, true), key_item(a, false)}));
}

}  // namespace
}  // namespace brindlet_player
