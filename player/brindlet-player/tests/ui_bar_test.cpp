/*
 * Checks how ui::State turns a session into a control bar, clicks into actions and the focus into
 * a walk along the shown items. A test shapes a SessionView, hands it over with on_session, and
 * then reads bar_model, menu_items or tooltip, or sends on_click and compares the UiActions that
 * come back. Some inputs, such as controlling or behind_live_seconds, live in the State and not in
 * the view, so tests set them by hand. Time is an argument and not a clock read here: deadlines
 * are tested by passing ui_t0 plus an offset, with no waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "brindlet_player/ui/state.hpp"
#include "support/ui_views.hpp"

namespace {

namespace ui = brindlet_player::ui;
namespace bm = brindlet_model;
using brindlet_player::SessionView;
using brindlet_player::UiAction;
using brindlet_player::UiActionKind;
using brindlet_player::testing::ui_owned;
using brindlet_player::testing::ui_state;
using brindlet_player::testing::ui_t0;
using brindlet_player::testing::ui_view;
using std::chrono::milliseconds;
using Actions = std::vector<UiAction>;

// The session arrives at ui_t0, the same instant the tests use as "now", so offsets from ui_t0
// count from the session's start. The default width of 1280 is above 940, the last width without
// the connection chip.
ui::State bar_state(SessionView view, float width = 1280) {
  ui::State s = ui_state();
  s.layout_width = width;
  s.on_session(std::move(view), ui_t0);
  return s;
}

// Tries both sides of each edge: 620 is the last compact width and 941 the first extra wide one.
// Between them the bar has its full buttons but no connection chip.
TEST(UiBarModel, WidthDecidesWhatShows) {
  struct Case {
    float width;
    bool compact, extra_wide;
  };
  auto view = ui_view();
  // Rewind and a delay are given so that go back, clip and the chip have something to show. When
  // one is absent below, the width is the reason and not the view.
  view.rewind = bm::SessionRewind{120, true};
  view.delay_ms = 40;
  for (const Case c :
       {Case{620, true, false}, Case{621, false, false}, Case{940, false, false}, Case{941, false, true}}) {
    SCOPED_TRACE(c.width);
    const auto bar = bar_state(view, c.width).bar_model(ui_t0);
    ASSERT_TRUE(bar.has_value());
    EXPECT_EQ(bar->compact, c.compact);
    EXPECT_EQ(bar->more, c.compact);
    EXPECT_EQ(bar->full_screen, !c.compact);
    EXPECT_EQ(bar->go_back, !c.compact);
    EXPECT_EQ(bar->clip, !c.compact);
    EXPECT_EQ(bar->name.has_value(), !c.compact);
    EXPECT_EQ(bar->connection.has_value(), c.extra_wide);
  }
  // Before a session there is no bar at all, so callers have to test the optional before they read
  // through it.
  EXPECT_FALSE(ui_state().bar_model(ui_t0).has_value());
}

// The order of precedence for the chip: time behind live hides the delay, then a delay of 120 ms
// or the slow flag adds "Slow". With no delay and nothing behind there is no chip, even when slow
// is set.
TEST(UiBarModel, TheConnectionChipReads) {
  struct Case {
    std::optional<std::int64_t> delay;
    bool slow;
    std::uint32_t behind;
    std::optional<std::string> chip;
  };
  const Case cases[] = {
      {40, false, 0, "40 ms"},
      {119, false, 0, "119 ms"},
      {120, false, 0, "Slow · 120 ms"},
      {30, true, 0, "Slow · 30 ms"},
      {40, false, 65, "\u22121:05"},
      {std::nullopt, false, 30, "\u22120:30"},
      {std::nullopt, true, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    auto view = ui_view();
    view.delay_ms = c.delay;
    view.slow = c.slow;
    ui::State s = bar_state(view);
    s.behind_live_seconds = c.behind;
    const auto bar = s.bar_model(ui_t0);
    EXPECT_EQ(bar->connection, c.chip);
    // The button depends on the seconds behind alone, so it is there for 30 seconds behind even
    // when no delay is known.
    EXPECT_EQ(bar->back_to_live, c.behind > 0);
  }
}

// One view is changed step by step and delivered again, so what an earlier step set still holds in
// later ones unless it is overwritten.
TEST(UiBarModel, TheLevelChipAndDrawButtonFollowTheView) {
  auto view = ui_owned(ui_view());
  view.may_ask = {bm::AskFor::Controller, bm::AskFor::PointAndDraw};
  ui::State s = bar_state(view);
  s.marks_available = true;
  auto bar = s.bar_model(ui_t0);
  EXPECT_EQ(bar->level_mode, ui::LevelChipMode::Ask);
  EXPECT_EQ(bar->draw, ui::DrawButton::MayAsk);
  EXPECT_EQ(bar->name, "Mia");
  ASSERT_TRUE(bar->avatar.has_value());
  EXPECT_EQ(bar->avatar->initial, "M");
  (void)s.on_click(ui::HitTarget::of(ui::HitKind::LevelChip), ui_t0);
  // The view has not changed since the click; the chip moves from Ask to Asked on what the State
  // itself remembers.
  EXPECT_EQ(s.bar_model(ui_t0)->level_mode, ui::LevelChipMode::Asked);

  // The answer to both asks comes as a new view: a higher level and leave to draw.
  view.level = bm::Level::MouseAndKeys;
  view.point_and_draw = true;
  s.on_session(view, ui_t0);
  s.controlling = true;
  // The hint's end is exclusive: it shows at ui_t0 and is gone at exactly 3000 ms.
  s.let_go_hint_until = ui_t0 + milliseconds(3000);
  bar = s.bar_model(ui_t0);
  EXPECT_EQ(bar->level_mode, ui::LevelChipMode::InputOn);
  EXPECT_EQ(bar->level_label, "Controlling");
  EXPECT_EQ(bar->let_go, "Right ⌘");
  EXPECT_EQ(bar->draw, ui::DrawButton::DrawingOff);
  EXPECT_FALSE(s.bar_model(ui_t0 + milliseconds(3000))->let_go.has_value());

  // point_and_draw is still true here, so this also shows that coming by a squad outranks leave to
  // draw.
  view.came_by = bm::CameBy::Squad;
  s.on_session(view, ui_t0);
  EXPECT_EQ(s.bar_model(ui_t0)->draw, ui::DrawButton::SquadWatcher);
  // Without marks there is no draw button of any mode, whatever the view allows.
  s.marks_available = false;
  EXPECT_FALSE(s.bar_model(ui_t0)->draw.has_value());
}

TEST(UiBarClicks, GoBackStopsAtTwoMinutes) {
  auto view = ui_view();
  view.rewind = bm::SessionRewind{120, false};
  ui::State s = bar_state(view);
  std::vector<std::uint32_t> seconds;
  // A click adds 30 seconds up to the 120 the rewind holds. The fifth click stays at 120 but still
  // sends its action, so the list ends 120, 120.
  for (int i = 0; i < 5; ++i) {
    const Actions actions = s.on_click(ui::HitTarget::of(ui::HitKind::GoBack), ui_t0);
    ASSERT_EQ(actions.size(), 1U);
    EXPECT_EQ(actions[0].kind, static_cast<std::uint8_t>(UiActionKind::Rewind));
    seconds.push_back(actions[0].value);
  }
  EXPECT_EQ(seconds, (std::vector<std::uint32_t>{30, 60, 90, 120, 120}));
  // Going live again uses the same Rewind kind as going back, and the State's own count returns to
  // 0 with the click.
  EXPECT_EQ(s.on_click(ui::HitTarget::of(ui::HitKind::BackToLive), ui_t0), Actions{UiAction::of(UiActionKind::Rewind)});
  EXPECT_EQ(s.behind_live_seconds, 0U);
  // Without rewind nothing goes back.
  ui::State plain = bar_state(ui_view());
  EXPECT_TRUE(plain.on_click(ui::HitTarget::of(ui::HitKind::GoBack), ui_t0).empty());
}

TEST(UiBarClicks, AWatcherWhoMayNotAskCannotReachTheLevelChip) {
  ui::State s = bar_state(ui_view());
  // The fullest bar walked in FocusWalksTheShownItemsBothWays has six stops, so six steps are
  // enough to go round this plainer one.
  for (int step = 0; step < 6; ++step) {
    s.move_focus(1);
    ASSERT_TRUE(s.focus.has_value());
    EXPECT_FALSE(s.focus->is(ui::HitKind::LevelChip));
  }
  // A click can name an item the focus cannot reach, so on_click has to refuse it by itself: no
  // action, no pending ask and no notice.
  EXPECT_TRUE(s.on_click(ui::HitTarget::of(ui::HitKind::LevelChip), ui_t0).empty());
  EXPECT_FALSE(s.pending_ask.has_value());
  EXPECT_FALSE(s.notice.has_value());

  auto view = ui_view();
  view.may_ask = {bm::AskFor::Controller};
  ui::State asker = bar_state(view);
  // With no focus yet, one step forward lands on the first shown item, which is the level chip
  // once the watcher may ask.
  asker.move_focus(1);
  EXPECT_TRUE(asker.focus->is(ui::HitKind::LevelChip));
  const Actions actions = asker.on_click(ui::HitTarget::of(ui::HitKind::LevelChip), ui_t0);
  ASSERT_EQ(actions.size(), 1U);
  EXPECT_EQ(actions[0], (UiAction{static_cast<std::uint8_t>(UiActionKind::Interface), 0, 0}));
  // One ask at a time.
  EXPECT_TRUE(asker.on_click(ui::HitTarget::of(ui::HitKind::LevelChip), ui_t0).empty());
}

TEST(UiBarClicks, FocusWalksTheShownItemsBothWays) {
  auto view = ui_view();
  // The list below needs all three: rewind with its second value true brings GoBack and Clip, the
  // microphone brings its button, and being behind live brings BackToLive.
  view.rewind = bm::SessionRewind{60, true};
  view.microphone = bm::Microphone{};
  ui::State s = bar_state(view);
  s.behind_live_seconds = 30;
  const std::vector<ui::HitKind> order{ui::HitKind::BackToLive, ui::HitKind::Microphone, ui::HitKind::GoBack,
                                       ui::HitKind::Clip,       ui::HitKind::FullScreen, ui::HitKind::Leave};
  // Twice the length of the list, so the step from Leave back to BackToLive is taken too: i = 6
  // expects order[0] again.
  for (std::size_t i = 0; i < order.size() * 2; ++i) {
    s.move_focus(1);
    EXPECT_TRUE(s.focus->is(order[i % order.size()])) << i;
  }
  // From Leave, two back; then thirteen back wraps round twice and one more.
  s.move_focus(-2);
  EXPECT_TRUE(s.focus->is(ui::HitKind::Clip));
  // Clip is index 3, and 3 - 13 = -10, which wraps to 2, GoBack. The % operator keeps the minus
  // sign in C++, so a plain remainder would give -4 and index outside the list.
  s.move_focus(-13);
  EXPECT_TRUE(s.focus->is(ui::HitKind::GoBack));
  // A focus that is no longer shown starts again at the front.
  s.focus = ui::HitTarget::of(ui::HitKind::More);
  // The step's size does not count from a lost focus: 3 lands on index 0.
  s.move_focus(3);
  EXPECT_TRUE(s.focus->is(ui::HitKind::BackToLive));
}

// A first Leave with an unsaved clip only asks; a second one within 4000 ms leaves. Saving the
// clip first removes the question.
TEST(UiBarClicks, LeavingWithAnUnsavedClipAsksOnce) {
  auto view = ui_view();
  view.rewind = bm::SessionRewind{60, true};
  const auto leave = ui::HitTarget::of(ui::HitKind::Leave);
  const Actions leaves{UiAction::of(UiActionKind::Leave)};

  ui::State s = bar_state(view);
  // The click sends only DismissClip, yet from here on a clip counts as unsaved, which is why the
  // next Leave returns no action.
  EXPECT_EQ(s.on_click(ui::HitTarget::of(ui::HitKind::Clip), ui_t0), Actions{UiAction::of(UiActionKind::DismissClip)});
  EXPECT_TRUE(s.on_click(leave, ui_t0).empty());
  EXPECT_EQ(s.bar_model(ui_t0)->leave_label, "Leave? The clip is lost");
  // One millisecond before the question lapses, the second click still counts as the answer.
  EXPECT_EQ(s.on_click(leave, ui_t0 + milliseconds(3999)), leaves);

  ui::State late = bar_state(view);
  (void)late.on_click(ui::HitTarget::of(ui::HitKind::Clip), ui_t0);
  EXPECT_TRUE(late.on_click(leave, ui_t0).empty());
  // At exactly 4000 ms the question has lapsed, so this click is a first one again: it sends
  // nothing and asks anew.
  EXPECT_TRUE(late.on_click(leave, ui_t0 + milliseconds(4000)).empty());
  EXPECT_EQ(late.bar_model(ui_t0 + milliseconds(4000))->leave_label, "Leave? The clip is lost");

  ui::State saved = bar_state(view);
  (void)saved.on_click(ui::HitTarget::of(ui::HitKind::Clip), ui_t0);
  // Clicking the notice downloads the clip and ends its unsaved state, so the Leave below goes
  // through at once.
  EXPECT_EQ(saved.on_click(ui::HitTarget::of(ui::HitKind::Notice), ui_t0),
            Actions{UiAction::of(UiActionKind::DownloadClip)});
  EXPECT_EQ(saved.on_click(leave, ui_t0), leaves);
}

// The same 4000 ms limit, reached through advance with no click. The label changes back, and
// whether that change carries a flip depends on the flag given to ui_state.
TEST(UiBarClicks, TheConfirmationExpiresWithAFlip) {
  for (const bool reduce : {false, true}) {
    SCOPED_TRACE(reduce);
    ui::State s = ui_state(reduce);
    // Set directly in place of a click on Clip; without it leave would have nothing to ask about.
    s.unsaved_clip = true;
    s.on_session(ui_view(), ui_t0);
    (void)s.leave(ui_t0);
    ASSERT_TRUE(s.leave_flip.has_value());
    // The flip exists in both cases, but with reduce set it holds no old label to move away from.
    EXPECT_EQ(s.leave_flip->old_label, reduce ? std::nullopt : std::optional<std::string>("Leave"));
    // Cleared so that a flip found after advance can only come from the expiry and not be left
    // over from the question.
    s.leave_flip.reset();
    s.advance(ui_t0 + milliseconds(4000));
    EXPECT_FALSE(s.leave_confirm.has_value());
    EXPECT_EQ(s.leave_flip.has_value(), !reduce);
    EXPECT_EQ(s.bar_model(ui_t0 + milliseconds(4000))->leave_label, "Leave");
  }
}

// Menu items are addressed by their position in menu_items, so adding or moving an entry changes
// what the numbers below mean.
TEST(UiBarClicks, TheMenuAndItsItems) {
  auto view = ui_view();
  // The second value is false, and the expected list has no clip entry; the indexes below rely on
  // that.
  view.rewind = bm::SessionRewind{60, false};
  ui::State s = bar_state(view, 500);
  std::vector<std::string> labels;
  for (const auto& item : s.menu_items()) labels.push_back(item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Sound off", "Go back 30 seconds", "Full screen", "Fill the screen",
                                              "Keys", "Hide the controls"}));
  const auto item = [](std::uint8_t i) { return ui::HitTarget::of(ui::HitKind::MenuItem, i); };
  (void)s.on_click(ui::HitTarget::of(ui::HitKind::More), ui_t0);
  // Sound is on at the start, so the entry offers "off" and sends false. The click also closes the
  // menu and turns the label round.
  EXPECT_EQ(s.on_click(item(0), ui_t0), Actions{UiAction::of(UiActionKind::Sound, false)});
  EXPECT_FALSE(s.menu_opened.has_value());
  EXPECT_EQ(s.menu_items()[0].label, "Sound on");
  // The menu was closed by the click before and is not opened again: an item's click works by
  // index, open or not.
  EXPECT_EQ(s.on_click(item(3), ui_t0), Actions{UiAction::of(UiActionKind::View, true)});
  EXPECT_EQ(s.on_click(item(1), ui_t0), (Actions{UiAction{static_cast<std::uint8_t>(UiActionKind::Rewind), 0, 30}}));
  // Keys and Hide the controls change only the State, so they send no action.
  EXPECT_TRUE(s.on_click(item(4), ui_t0).empty());
  EXPECT_TRUE(s.shortcut_list_open);
  EXPECT_TRUE(s.on_click(item(5), ui_t0).empty());
  EXPECT_FALSE(s.controls_shown);
  EXPECT_TRUE(s.hidden_by_user);
  // The list has six entries, 0 to 5; an index past the end is ignored.
  EXPECT_TRUE(s.on_click(item(9), ui_t0).empty());
}

// No session is delivered here, so the window's buttons have to work without one.
TEST(UiBarClicks, WindowButtons) {
  ui::State s = ui_state();
  const auto button = [](std::uint8_t i) { return ui::HitTarget::of(ui::HitKind::WindowButton, i); };
  EXPECT_EQ(s.on_click(button(0), ui_t0), Actions{UiAction::of(UiActionKind::Minimize)});
  EXPECT_EQ(s.on_click(button(1), ui_t0), Actions{UiAction::of(UiActionKind::Zoom)});
  EXPECT_EQ(s.on_click(button(2), ui_t0), Actions{UiAction::of(UiActionKind::Quit)});
  EXPECT_EQ(s.on_click(button(3), ui_t0), Actions{UiAction::of(UiActionKind::FullScreen, true)});
  // The action carries the state that is wanted, not the present one: true while windowed, false
  // once full_screen is set. The bar's button and window button 3 share this action kind.
  s.full_screen = true;
  EXPECT_EQ(s.on_click(ui::HitTarget::of(ui::HitKind::FullScreen), ui_t0),
            Actions{UiAction::of(UiActionKind::FullScreen, false)});
  EXPECT_TRUE(s.on_click(ui::HitTarget::of(ui::HitKind::ConnectionChip), ui_t0).empty());
  // A target made from a bare number and not from a HitKind must give no action.
  EXPECT_TRUE(s.on_click(ui::HitTarget{30, 0}, ui_t0).empty());
}

// Tooltips are asked for by item, whether or not the bar would show it: "go back" has a text here
// though its view has no rewind.
TEST(UiBarTooltips, EveryItem) {
  struct Case {
    const char* name;
    ui::HitKind item;
    // A plain function pointer, so the lambdas in the table cannot capture anything; they work
    // only on the view and state passed in.
    void (*shape)(SessionView&, ui::State&);
    // An empty optional means the item has no tooltip. The two columns differ only where the text
    // names the person asked.
    std::optional<std::string> without_owner;
    std::optional<std::string> with_owner;
  };
  const auto none = [](SessionView&, ui::State&) {};
  const Case cases[] = {
      {"controller", ui::HitKind::LevelChip, [](SessionView& v, ui::State&) { v.level = bm::Level::Controller; },
       "Your controller", "Your controller"},
      {"mouse and keys", ui::HitKind::LevelChip, [](SessionView& v, ui::State&) { v.level = bm::Level::MouseAndKeys; },
       "Watching · Click the picture to control", "Watching · Click the picture to control"},
      {"controlling", ui::HitKind::LevelChip,
       [](SessionView& v, ui::State& s) {
         v.level = bm::Level::MouseAndKeys;
         s.controlling = true;
       },
       "Controlling · Right ⌘ to let go · Hold Esc or ⌃⌥⇧ · Right ⌘ + Esc leaves full screen",
       "Controlling · Right ⌘ to let go · Hold Esc or ⌃⌥⇧ · Right ⌘ + Esc leaves full screen"},
      {"controlling, key words", ui::HitKind::LevelChip,
       [](SessionView& v, ui::State& s) {
         v.level = bm::Level::MouseAndKeys;
         s.controlling = true;
         // With symbols off, ⌃⌥⇧ is spelled Ctrl+Alt+Shift. The name of the let-go key is separate
         // and comes from let_go_text, so both are set.
         s.symbol_key_names = false;
         s.let_go_text = "Right Ctrl";
       },
       "Controlling · Right Ctrl to let go · Hold Esc or Ctrl+Alt+Shift · Right Ctrl + Esc leaves full screen",
       "Controlling · Right Ctrl to let go · Hold Esc or Ctrl+Alt+Shift · Right Ctrl + Esc leaves full screen"},
      {"asked", ui::HitKind::LevelChip, [](SessionView& v, ui::State&) { v.ask = bm::AskFor::MouseAndKeys; },
       "Asked for mouse and keys. Waiting", "Asked Mia for mouse and keys. Waiting"},
      {"may not ask", ui::HitKind::LevelChip, none, "Only the owner of Studio can give you a controller",
       "Only Mia can give you a controller"},
      {"may ask", ui::HitKind::LevelChip, [](SessionView& v, ui::State&) { v.may_ask = {bm::AskFor::Controller}; },
       "Ask for a controller", "Ask Mia for a controller"},
      {"squad", ui::HitKind::Draw, [](SessionView& v, ui::State&) { v.came_by = bm::CameBy::Squad; },
       "People watching from a squad cannot draw", "People watching from a squad cannot draw"},
      {"drawing", ui::HitKind::Draw, [](SessionView& v, ui::State&) { v.point_and_draw = true; }, "Point and draw",
       "Point and draw"},
      {"draw asked", ui::HitKind::Draw, [](SessionView& v, ui::State&) { v.ask = bm::AskFor::PointAndDraw; },
       "Asked to let you draw. Waiting", "Asked Mia to let you draw. Waiting"},
      {"draw ask", ui::HitKind::Draw, none, "Ask to let you draw", "Ask Mia to let you draw"},
      {"clear", ui::HitKind::ClearMarks, none, "Clear my marks", "Clear my marks"},
      {"mic heard", ui::HitKind::Microphone,
       [](SessionView& v, ui::State& s) {
         // "Microphone on" is expected with the view's microphone filled in and the State both
         // wanting it and having started it.
         v.microphone = bm::Microphone{true, std::nullopt, true};
         s.want_microphone = true;
         s.microphone_started = true;
       },
       "Microphone on", "Microphone on"},
      {"mic off", ui::HitKind::Microphone, [](SessionView& v, ui::State&) { v.microphone = bm::Microphone{}; },
       "Send your microphone", "Send your microphone"},
      {"mic waiting", ui::HitKind::Microphone,
       [](SessionView& v, ui::State& s) {
         // Wanted but not started: the text says it is not heard yet, where an unwanted microphone
         // would offer to send it.
         v.microphone = bm::Microphone{};
         s.want_microphone = true;
       },
       "Microphone not heard yet", "Microphone not heard yet"},
      {"go back", ui::HitKind::GoBack, none, "Go back 30 seconds", "Go back 30 seconds"},
      {"clip", ui::HitKind::Clip, none, "Clip the last 30 seconds", "Clip the last 30 seconds"},
      {"full screen", ui::HitKind::FullScreen, none, "Full screen", "Full screen"},
      {"leave full screen", ui::HitKind::FullScreen, [](SessionView&, ui::State& s) { s.full_screen = true; },
       "Leave full screen", "Leave full screen"},
      {"more", ui::HitKind::More, none, "More", "More"},
      {"back to live", ui::HitKind::BackToLive, none, "Back to live", "Back to live"},
      {"leave", ui::HitKind::Leave, none, std::nullopt, std::nullopt},
      {"behind", ui::HitKind::ConnectionChip,
       [](SessionView& v, ui::State& s) {
         // A delay is known, but being behind live outranks it as on the chip. 90 seconds reads
         // 1:30, here without the minus sign.
         v.delay_ms = 20;
         s.behind_live_seconds = 90;
       },
       "1:30 behind live", "1:30 behind live"},
      {"relay", ui::HitKind::ConnectionChip,
       [](SessionView& v, ui::State&) {
         // A known route goes in front of the delay; without one the delay stands alone, and with
         // no delay there is no tooltip.
         v.delay_ms = 85;
         v.route = bm::Route::Relay;
       },
       "Relay · 85 ms", "Relay · 85 ms"},
      {"direct", ui::HitKind::ConnectionChip,
       [](SessionView& v, ui::State&) {
         v.delay_ms = 5;
         v.route = bm::Route::Direct;
       },
       "Direct · 5 ms", "Direct · 5 ms"},
      {"no route", ui::HitKind::ConnectionChip, [](SessionView& v, ui::State&) { v.delay_ms = 7; }, "7 ms", "7 ms"},
      {"no delay", ui::HitKind::ConnectionChip, none, std::nullopt, std::nullopt},
      {"notice", ui::HitKind::Notice, none, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    for (const bool owned : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (owned ? " (owner)" : ""));
      ui::State s = ui_state();
      SessionView view = owned ? ui_owned(ui_view()) : ui_view();
      // The shape runs before the session is delivered, so on_session must keep what it set in the
      // State, such as controlling, want_microphone and behind_live_seconds. A reset of those
      // there would break several cases.
      c.shape(view, s);
      s.on_session(view, ui_t0);
      EXPECT_EQ(s.tooltip(ui::HitTarget::of(c.item)), owned ? c.with_owner : c.without_owner);
    }
  }
}

}  // namespace
