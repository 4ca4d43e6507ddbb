/*
 * Drives the Player's UI state with made-up times and checks what it remembers: the stage,
 * notices, hover and press highlights, the menu, the control bar and timed changes. Views enter
 * through on_session, and the pointer through set_hover, on_click and on_pointer_activity.
 * next_deadline tells when the state next needs attention, and advance carries out what has come
 * due by then. The time is an argument, so the tests jump ahead without sleeping. Several tests
 * set fields directly to reach a situation without the steps that lead to it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "brindlet_player/ui/state.hpp"
#include "support/ui_views.hpp"

namespace {

namespace ui = brindlet_player::ui;
namespace bm = brindlet_model;
using brindlet_player::SessionPhase;
using brindlet_player::UiActionKind;
using brindlet_player::testing::ui_owned;
using brindlet_player::testing::ui_state;
using brindlet_player::testing::ui_t0;
using brindlet_player::testing::ui_view;
using std::chrono::milliseconds;

// The step next_deadline asks for while something is still moving, about sixty a second. It
// repeats a value the state has of its own, so the two have to change together.
constexpr auto state_tick = milliseconds(16);

// The times count from the view's arrival at 100 ms, not from ui_t0. The bar starts transparent
// and 14 above its place, is opaque by 300 ms and in place by 500 ms. The picture is opaque by 600
// ms and sharp by 900 ms, and the card is gone by 350 ms. The values are worked out for the time
// asked about, so no advance is needed.
TEST(UiStateSession, FirstPlayingViewBringsTheControlsIn) {
  ui::State s = ui_state();
  const auto now = ui_t0 + milliseconds(100);
  s.on_session(ui_view(), now);
  EXPECT_EQ(s.stage, ui::ViewStage::Playing);
  EXPECT_FLOAT_EQ(s.controls_opacity.value(now), 0.0F);
  EXPECT_FLOAT_EQ(s.controls_offset.value(now), -14.0F);
  EXPECT_FLOAT_EQ(s.controls_opacity.value(now + milliseconds(300)), 1.0F);
  EXPECT_FLOAT_EQ(s.controls_offset.value(now + milliseconds(500)), 0.0F);
  EXPECT_FLOAT_EQ(s.picture_opacity.value(now + milliseconds(600)), 1.0F);
  EXPECT_FLOAT_EQ(s.picture_blur.value(now + milliseconds(900)), 0.0F);
  EXPECT_FLOAT_EQ(s.card_opacity.value(now + milliseconds(350)), 0.0F);
  EXPECT_FALSE(s.notice.has_value());
}

// Coming from Over, the bar is fully opaque at the very instant the view arrives, where a start
// from the waiting screen would read 0 at that point.
TEST(UiStateSession, OverThenPlayingShowsTheControlsWithoutDroppingThem) {
  ui::State s = ui_state();
  s.on_session(ui_view(SessionPhase::Kind::Ended, "left"), ui_t0);
  EXPECT_EQ(s.stage, ui::ViewStage::Over);
  const auto now = ui_t0 + milliseconds(2000);
  s.on_session(ui_view(), now);
  // Only a start from the waiting screen (or no view) brings the bar in from above.
  EXPECT_FLOAT_EQ(s.controls_opacity.value(now), 1.0F);
  EXPECT_TRUE(s.controls_shown);
}

TEST(UiStateSession, AChangeOfControlsOffAloneShowsNothing) {
  ui::State s = ui_state();
  auto view = ui_view();
  view.level = bm::Level::Controller;
  s.on_session(view, ui_t0);
  // The bar hides itself at 2600 ms. Without this step it would still be up from the first view,
  // and the check at the end could not show that the change leaves it hidden.
  s.advance(ui_t0 + milliseconds(3000));
  ASSERT_FALSE(s.controls_shown);
  view.controls_off = true;
  const auto now = ui_t0 + milliseconds(4000);
  s.on_session(view, now);
  EXPECT_FALSE(s.notice.has_value());
  EXPECT_FALSE(s.controls_shown);
  // The change is silent but not dropped: the new view still has to replace the stored one.
  EXPECT_EQ(s.view, view);
}

// The second view brings three changes at once: a new level, an ask that is gone and leave to
// draw. There is one notice, and the level has to win it. The vanished ask must not be told as a
// refusal either.
TEST(UiStateSession, ALevelChangeHidesTheDrawGrantInTheSameView) {
  for (const bool owned : {false, true}) {
    SCOPED_TRACE(owned);
    ui::State s = ui_state();
    auto view = ui_view();
    if (owned) view = ui_owned(view);
    view.ask = bm::AskFor::PointAndDraw;
    // This view is the baseline. The notice below comes from how the next view differs from it.
    s.on_session(view, ui_t0);
    view.level = bm::Level::Controller;
    view.ask.reset();
    view.point_and_draw = true;
    s.on_session(view, ui_t0 + milliseconds(10));
    ASSERT_TRUE(s.notice.has_value());
    EXPECT_EQ(s.notice->text, owned ? "Mia gave you a controller" : "You now have a controller");
    EXPECT_EQ(s.notice->tone, ui::NoticeTone::Positive);
  }
}

// An ask that disappears from the view is told as refused while the guest is still playing and has
// no ask of its own waiting. With one waiting, the words could be taken for its answer.
TEST(UiStateSession, ADroppedAskIsToldOnlyWithoutALocalAsk) {
  struct Case {
    bool pending;
    SessionPhase::Kind phase;
    bool told;
  };
  for (const Case c : {Case{false, SessionPhase::Kind::Playing, true}, Case{true, SessionPhase::Kind::Playing, false},
                       Case{false, SessionPhase::Kind::Removed, false}}) {
    SCOPED_TRACE(c.pending);
    ui::State s = ui_state();
    auto view = ui_view();
    view.ask = bm::AskFor::MouseAndKeys;
    s.on_session(view, ui_t0);
    // Asks for something else than the view did, which shows that any waiting ask silences the
    // notice, not just one for the same thing.
    if (c.pending) s.pending_ask = ui::PendingAsk{bm::AskFor::Controller, ui_t0};
    view.ask.reset();
    view.phase.kind = c.phase;
    s.on_session(view, ui_t0 + milliseconds(10));
    if (c.told) {
      ASSERT_TRUE(s.notice.has_value());
      EXPECT_EQ(s.notice->text, "You did not get mouse and keys");
    } else {
      // Some other notice may be up in these cases, so the check rules out the refusal's words and
      // not a notice as such.
      EXPECT_TRUE(!s.notice || s.notice->text.find("did not") == std::string::npos);
    }
  }
}

// An ask starts as pending_ask when the guest clicks, and lives on in the view's ask once the host
// knows of it. The local one has to go then, or the same ask would be held twice and the local
// copy would still run into its own time limit.
TEST(UiStateSession, TheHostsAskReplacesTheLocalOne) {
  ui::State s = ui_state();
  auto view = ui_view();
  // With this one entry in may_ask, the click on the chip below makes an ask at once.
  view.may_ask = {bm::AskFor::Controller};
  s.on_session(view, ui_t0);
  (void)s.on_click(ui::HitTarget::of(ui::HitKind::LevelChip), ui_t0);
  ASSERT_TRUE(s.pending_ask.has_value());
  view.ask = bm::AskFor::Controller;
  s.on_session(view, ui_t0 + milliseconds(10));
  EXPECT_FALSE(s.pending_ask.has_value());
}

TEST(UiStateSession, LeavingPlayCloseTheMenuAndTheShortcutList) {
  ui::State s = ui_state();
  s.on_session(ui_view(), ui_t0);
  // The menu and the leave question store the time they were opened, and an empty value means
  // closed, hence a time here and not true. All three are set by hand to have them open together.
  s.menu_opened = ui_t0;
  s.shortcut_list_open = true;
  s.leave_confirm = ui_t0;
  s.on_session(ui_view(SessionPhase::Kind::Ended, "host_ended"), ui_t0 + milliseconds(10));
  EXPECT_FALSE(s.menu_opened);
  EXPECT_FALSE(s.shortcut_list_open);
  EXPECT_FALSE(s.leave_confirm);
  EXPECT_EQ(s.stage, ui::ViewStage::Over);
}

// A first tooltip comes 520 ms after the pointer arrives. Once one has shown, the next comes at
// once if the pause between elements is short; the limit lies between 440 and 460 ms. The first is
// due at 620 ms and the pointer leaves at 700 ms, so after a pause of 440 ms the next is due right
// at 1140 ms, but after 460 ms it waits from 1160 to 1680 ms.
TEST(UiStateHover, TooltipsFollowEachOtherQuickly) {
  struct Case {
    milliseconds pause;
    bool at_once;
  };
  for (const Case c : {Case{milliseconds(0), true}, Case{milliseconds(440), true}, Case{milliseconds(460), false}}) {
    SCOPED_TRACE(c.pause.count());
    ui::State s = ui_state();
    s.on_session(ui_view(), ui_t0);
    auto now = ui_t0 + milliseconds(100);
    s.set_hover(ui::HitTarget::of(ui::HitKind::FullScreen), now);
    ASSERT_TRUE(s.tooltip_at.has_value());
    EXPECT_EQ(s.tooltip_at->second, now + milliseconds(520));
    now += milliseconds(600);  // the tooltip has shown
    s.set_hover(ui::HitTarget{}, now);
    EXPECT_FALSE(s.tooltip_at.has_value());
    now += c.pause;
    s.set_hover(ui::HitTarget::of(ui::HitKind::Leave), now);
    // Goes on to More in the same instant as it reached Leave. Passing over an element must
    // neither use up the quick turn nor earn one: Leave's own tooltip has not shown in the slow
    // case.
    s.set_hover(ui::HitTarget::of(ui::HitKind::More), now);
    ASSERT_TRUE(s.tooltip_at.has_value());
    EXPECT_EQ(s.tooltip_at->second, c.at_once ? now : now + milliseconds(520));
  }
}

// Two window buttons with different indexes are two targets, so the move between them is a real
// change and the first becomes previous_hover. For the level chip the index does not count.
TEST(UiStateHover, IndexedElementsDifferByIndex) {
  ui::State s = ui_state();
  const auto later = ui_t0 + milliseconds(50);
  s.set_hover(ui::HitTarget::of(ui::HitKind::WindowButton, 0), ui_t0);
  s.set_hover(ui::HitTarget::of(ui::HitKind::WindowButton, 1), later);
  ASSERT_TRUE(s.hover && s.previous_hover);
  EXPECT_EQ(s.hover->first, ui::HitTarget::of(ui::HitKind::WindowButton, 1));
  EXPECT_EQ(s.previous_hover->first, ui::HitTarget::of(ui::HitKind::WindowButton, 0));
  // The level chip's index is not part of it: no change.
  s.set_hover(ui::HitTarget::of(ui::HitKind::LevelChip, 0), later);
  s.set_hover(ui::HitTarget::of(ui::HitKind::LevelChip, 3), later + milliseconds(30));
  // The hover keeps its first time. Had the new index counted as a change, the time would be 30 ms
  // later and the highlight would start again.
  EXPECT_EQ(s.hover->second, later);
}

// Highlights run from 0 to 1000, over 140 ms for hover and 120 ms for press. A fall has to start
// from the height the rise had reached, or leaving early would make the highlight jump.
TEST(UiStateHover, HighlightsRiseAndFallFromWhereTheyGot) {
  ui::State s = ui_state();
  const auto chip = ui::HitTarget::of(ui::HitKind::GoBack);
  s.set_hover(chip, ui_t0);
  EXPECT_EQ(s.highlight(chip, ui_t0).hover, 0);
  EXPECT_EQ(s.highlight(chip, ui_t0 + milliseconds(140)).hover, 1000);
  // Left after 70 ms: the fall starts where the rise got, then goes on down.
  const auto left = ui_t0 + milliseconds(70);
  const std::uint16_t reached = s.highlight(chip, left).hover;
  s.set_hover(ui::HitTarget{}, left);
  // A difference of 1 is allowed for rounding where the rise hands over to the fall.
  EXPECT_NEAR(s.highlight(chip, left).hover, reached, 1);
  EXPECT_LT(s.highlight(chip, left + milliseconds(10)).hover, reached);
  EXPECT_EQ(s.highlight(chip, left + milliseconds(140)).hover, 0);
  // Left after a full rise: the fall starts from the top and takes 0.14 s.
  s.set_hover(chip, left + milliseconds(100));
  // The pointer came back 300 ms earlier, more than the 140 ms a rise takes, so this fall starts
  // from 1000. It ends at 400 + 140 = 540 ms after left, which is why 530 is still above 0.
  s.set_hover(ui::HitTarget{}, left + milliseconds(400));
  EXPECT_EQ(s.highlight(chip, left + milliseconds(400)).hover, 1000);
  EXPECT_GT(s.highlight(chip, left + milliseconds(530)).hover, 0);
  EXPECT_EQ(s.highlight(chip, left + milliseconds(540)).hover, 0);

  // Press and release, the same way over 0.12 s.
  (void)s.on_pointer_activity(chip, ui_t0 + milliseconds(1000));
  EXPECT_EQ(s.highlight(chip, ui_t0 + milliseconds(1120)).press, 1000);
  s.release_press(ui_t0 + milliseconds(1200));
  EXPECT_EQ(s.highlight(chip, ui_t0 + milliseconds(1200)).press, 1000);
  EXPECT_EQ(s.highlight(chip, ui_t0 + milliseconds(1320)).press, 0);

  // With reduced motion the highlight is fully on or off in the same instant, with no time passing
  // between.
  ui::State calm = ui_state(true);
  calm.set_hover(chip, ui_t0);
  EXPECT_EQ(calm.highlight(chip, ui_t0).hover, 1000);
  calm.set_hover(ui::HitTarget{}, ui_t0);
  EXPECT_EQ(calm.highlight(chip, ui_t0).hover, 0);
}

// An empty HitTarget stands for the picture. The press that closes the menu counts as handled and
// so does not reach the picture as well; the one after it does.
TEST(UiStatePress, APressOnThePictureClosesAnOpenMenu) {
  ui::State s = ui_state();
  s.on_session(ui_view(), ui_t0);
  const auto more = s.on_pointer_activity(ui::HitTarget::of(ui::HitKind::More), ui_t0);
  EXPECT_TRUE(more.handled);
  ASSERT_TRUE(s.menu_opened.has_value());
  const auto press = s.on_pointer_activity(ui::HitTarget{}, ui_t0 + milliseconds(500));
  EXPECT_TRUE(press.handled);
  EXPECT_TRUE(press.actions.empty());
  EXPECT_FALSE(s.menu_opened.has_value());
  // The snapshot is still there after menu_opened has been cleared, so the menu's content can be
  // read once it is closed.
  ASSERT_NE(s.menu_snapshot(), nullptr);
  // With the menu closed the picture gets the press.
  EXPECT_FALSE(s.on_pointer_activity(ui::HitTarget{}, ui_t0 + milliseconds(900)).handled);
}

// While the list is open, a press on Leave is taken and does nothing: no action, and the list
// stays. A press on the list's own target closes it.
TEST(UiStatePress, TheShortcutListTakesEveryPress) {
  ui::State s = ui_state();
  s.on_session(ui_view(), ui_t0);
  s.shortcut_list_open = true;
  const auto leave = s.on_pointer_activity(ui::HitTarget::of(ui::HitKind::Leave), ui_t0);
  EXPECT_TRUE(leave.handled);
  EXPECT_TRUE(leave.actions.empty());
  EXPECT_TRUE(s.shortcut_list_open);
  (void)s.on_pointer_activity(ui::HitTarget::of(ui::HitKind::ShortcutList), ui_t0);
  EXPECT_FALSE(s.shortcut_list_open);
}

// After the user hides the bar, show_controls with true leaves it hidden, and with false brings it
// back. The second argument of hide_controls marks a hiding by the user, which is the kind that
// gets the notice.
TEST(UiStateControls, HiddenByTheUserUntilSomethingMustBeSeen) {
  ui::State s = ui_state();
  s.on_session(ui_view(), ui_t0);
  s.hide_controls(ui_t0, true);
  EXPECT_FALSE(s.controls_shown);
  ASSERT_TRUE(s.notice.has_value());
  EXPECT_EQ(s.notice->text, "Controls hidden until you press H again");
  // Cleared by hand so that the last check can tell a new notice from this one.
  s.notice.reset();
  s.show_controls(ui_t0 + milliseconds(10), true);
  EXPECT_FALSE(s.controls_shown);
  s.show_controls(ui_t0 + milliseconds(20), false);
  EXPECT_TRUE(s.controls_shown);
  // The time is set 400 ms after the call, 20 + 400 = 420, so last_activity can lie ahead of the
  // present.
  EXPECT_EQ(s.last_activity, ui_t0 + milliseconds(420));
  s.hide_controls(ui_t0 + milliseconds(30), true);
  EXPECT_FALSE(s.notice.has_value());  // told once a run
}

// The bar is still up at 2599 ms and hides at 2600 ms. Any one of the four holds keeps it, and
// advance then sets last_activity to that moment, so the wait starts afresh and the bar does not
// vanish the instant the hold ends.
TEST(UiStateControls, TheBarHidesByItselfUnlessHeld) {
  struct Case {
    const char* why;
    void (*hold)(ui::State&);
  };
  const Case cases[] = {
      {"nothing", [](ui::State&) {}},
      {"pinned", [](ui::State& s) { s.pinned = true; }},
      {"pointer over the bar", [](ui::State& s) { s.pointer_over_bar = true; }},
      {"focus", [](ui::State& s) { s.focus = ui::HitTarget::of(ui::HitKind::Leave); }},
      {"menu", [](ui::State& s) { s.menu_opened = ui_t0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ui::State s = ui_state();
    s.on_session(ui_view(), ui_t0);
    c.hold(s);
    s.advance(ui_t0 + milliseconds(2599));
    EXPECT_TRUE(s.controls_shown);
    const auto due = ui_t0 + milliseconds(2600);
    s.advance(due);
    // The first row's text doubles as the switch for the expected result, so renaming it would
    // turn its expectation round.
    const bool held = std::string(c.why) != "nothing";
    EXPECT_EQ(s.controls_shown, held);
    if (held) {
      EXPECT_EQ(s.last_activity, due);
    }
  }
}

// At 5000 ms the opening motions are long over, which leaves the waiting shimmer and the new
// highlight as reasons to tick. With reduced motion neither counts. The empty result also shows
// that a screen button sets no tooltip time.
TEST(UiStateDeadline, ReduceMotionNeverAsksForTheAnimationTick) {
  for (const bool reduce : {false, true}) {
    SCOPED_TRACE(reduce);
    ui::State s = ui_state(reduce);
    s.on_session(ui_view(SessionPhase::Kind::Connecting), ui_t0);
    const auto now = ui_t0 + milliseconds(5000);
    s.set_hover(ui::HitTarget::of(ui::HitKind::ScreenButton, 0), now);
    const auto next = s.next_deadline(now);
    if (reduce) {
      EXPECT_FALSE(next.has_value());
    } else {
      EXPECT_EQ(next, now + state_tick);
    }
  }
}

// What counts is whether a motion is unfinished, not the setting: the scale set here runs for 100
// ms and asks for ticks until then. At exactly 100 ms it counts as finished.
TEST(UiStateDeadline, UnfinishedMotionsTickEvenUnderReduceMotion) {
  ui::State s = ui_state(true);
  s.on_session(ui_view(SessionPhase::Kind::Connecting), ui_t0);
  s.card_scale.retarget(2.0F, milliseconds(100), ui::Curve::Linear, ui_t0, false);
  EXPECT_EQ(s.next_deadline(ui_t0), ui_t0 + state_tick);
  EXPECT_FALSE(s.next_deadline(ui_t0 + milliseconds(100)).has_value());
}

// Each step adds a deadline earlier than the one before, so the answer has to move every time.
// Reduced motion is on because the 16 ms tick would otherwise beat them all.
TEST(UiStateDeadline, TheEarliestRealDeadlineWins) {
  ui::State s = ui_state(true);
  auto view = ui_view();
  s.on_session(view, ui_t0);
  EXPECT_EQ(s.next_deadline(ui_t0), ui_t0 + milliseconds(2600));  // the auto-hide
  // A hidden bar has no auto-hide to wait for. Left in, its 2600 ms would win over the next three
  // deadlines.
  s.hide_controls(ui_t0, false);
  EXPECT_FALSE(s.next_deadline(ui_t0).has_value());
  s.pending_ask = ui::PendingAsk{bm::AskFor::Controller, ui_t0};
  EXPECT_EQ(s.next_deadline(ui_t0), ui_t0 + milliseconds(30000));
  s.show_notice("x", ui::NoticeTone::Neutral, std::nullopt, ui_t0);
  EXPECT_EQ(s.next_deadline(ui_t0), ui_t0 + milliseconds(3600));
  // The leave question lasts 4000 ms. Opened 1000 ms ago, it has 3000 ms left, just under the
  // notice's 3600.
  s.leave_confirm = ui_t0 - milliseconds(1000);
  EXPECT_EQ(s.next_deadline(ui_t0), ui_t0 + milliseconds(3000));
  s.let_go_hint_until = ui_t0 + milliseconds(700);
  EXPECT_EQ(s.next_deadline(ui_t0), ui_t0 + milliseconds(700));
  s.set_hover(ui::HitTarget::of(ui::HitKind::More), ui_t0);
  EXPECT_EQ(s.next_deadline(ui_t0), ui_t0 + milliseconds(520));  // the tooltip
}

// A notice is up for 3600 ms, then moves to leaving_notice and is gone 200 ms later. The
// unanswered ask has a limit of its own, 30,000 ms, and must outlast both steps.
TEST(UiStateAdvance, TimedChangesComeDue) {
  ui::State s = ui_state();
  s.on_session(ui_view(), ui_t0);
  s.pending_ask = ui::PendingAsk{bm::AskFor::Controller, ui_t0};
  s.show_notice("x", ui::NoticeTone::Neutral, std::nullopt, ui_t0);
  s.advance(ui_t0 + milliseconds(3599));
  EXPECT_TRUE(s.notice.has_value());
  s.advance(ui_t0 + milliseconds(3600));
  EXPECT_FALSE(s.notice.has_value());
  ASSERT_TRUE(s.leaving_notice.has_value());
  s.advance(ui_t0 + milliseconds(3800));
  EXPECT_FALSE(s.leaving_notice.has_value());
  EXPECT_TRUE(s.pending_ask.has_value());
  s.advance(ui_t0 + milliseconds(30000));
  EXPECT_FALSE(s.pending_ask.has_value());
}

}  // namespace
