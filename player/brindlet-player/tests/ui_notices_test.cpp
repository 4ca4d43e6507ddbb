/*
 * Checks what ui::State tells the user in its notice after session views, clicks, refusals, failed
 * commands and changes of the share state. Most cases are rows of one table: a step drives a fresh
 * state, and the row holds the text expected with and without a named owner, plus tone and button.
 * Helper functions build the common steps, nearly all of which hand over a session view before the
 * trigger. The tests after the table cover what a single row cannot: how long a notice stays, what
 * brings one back, what is told only once, and how the computer's name is put into a sentence.
 * Time is passed in as offsets from ui_t0.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "brindlet_player/ui/state.hpp"
#include "support/ui_views.hpp"

namespace {

namespace ui = brindlet_player::ui;
namespace bm = brindlet_model;
using brindlet_player::PauseReason;
using brindlet_player::SessionPhase;
using brindlet_player::SessionView;
using brindlet_player::ShareState;
using brindlet_player::UiAction;
using brindlet_player::UiActionKind;
using brindlet_player::testing::ui_owned;
using brindlet_player::testing::ui_state;
using brindlet_player::testing::ui_t0;
using brindlet_player::testing::ui_view;
using std::chrono::milliseconds;

using NoticeStep = std::function<void(ui::State&, SessionView, ui::Clock::time_point)>;

// One trigger and the notice it must leave behind. The two texts are separate because wording
// often turns on whether the owner's name is known. Where a text is none, the runner checks only
// that no notice exists, so the row's tone and button are then not compared.
struct NoticeRow {
  const char* name;
  NoticeStep step;
  std::optional<std::string> without_owner;  ///< none: no notice
  std::optional<std::string> with_owner;
  ui::NoticeTone tone;
  std::string button;  ///< empty: no button
};

// Builds a step that sends two views differing only in level. The first sets the level to compare
// against; the notice comes from the change to the second, so the order of from and to decides
// between "You now have" and "You are now set to".
NoticeStep notices_level(bm::Level from, bm::Level to) {
  // The levels are captured by value because the step runs long after this function has returned.
  // The view is a copy as well, so changing its level leaves the caller's view as it was.
  return [from, to](ui::State& s, SessionView v, ui::Clock::time_point now) {
    v.level = from;
    s.on_session(v, now);
    v.level = to;
    s.on_session(v, now);
  };
}

// Builds a step for triggers that are direct calls on the state. The view goes in first, so that
// texts naming the computer or the owner have something to take the name from.
NoticeStep notices_call(std::function<void(ui::State&, ui::Clock::time_point)> f) {
  return [f = std::move(f)](ui::State& s, SessionView v, ui::Clock::time_point now) {
    s.on_session(std::move(v), now);
    f(s, now);
  };
}

// Builds a step that clicks a target. The shape function edits the view before the state sees it,
// which lets a row decide whether the same target asks, switches off or switches on. The actions
// returned by the click are dropped, since the table compares notices only.
NoticeStep notices_click(ui::HitTarget target, std::function<void(SessionView&)> shape = {}) {
  return [target, shape = std::move(shape)](ui::State& s, SessionView v, ui::Clock::time_point now) {
    // The default shape is an empty std::function, and calling one throws std::bad_function_call.
    if (shape) shape(v);
    s.marks_available = true;
    s.on_session(std::move(v), now);
    (void)s.on_click(target, now);
  };
}

// Builds a step in which the other computer reports a problem with the user's voice. Only the
// pointer is captured, so the problem must outlive the step; the rows pass string literals, which
// do.
NoticeStep notices_voice(const char* problem) {
  return [problem](ui::State& s, SessionView v, ui::Clock::time_point now) {
    // Both flags are set by hand to put the state where the microphone is wanted and running,
    // without a real one. The problem then arrives with the view.
    s.want_microphone = true;
    s.microphone_started = true;
    v.microphone = bm::Microphone{true, std::string(problem), false};
    s.on_session(std::move(v), now);
  };
}

// Builds a step that reports one share state. The reason matters to the Paused rows, which each
// pass their own; the Protected, Failed and Live rows leave the default in place, and their
// expected texts say nothing of a closed window.
NoticeStep notices_share(ShareState::Kind kind, PauseReason why = PauseReason::AppClosed) {
  return notices_call([kind, why](ui::State& s, ui::Clock::time_point now) {
    ShareState state;
    state.kind = kind;
    state.why = why;
    s.on_share_state(state, now);
  });
}

// The table of triggers. Each row runs on a new state, so rows do not depend on their order and
// one can be added anywhere. The name serves only to identify a failing row in the test output.
std::vector<NoticeRow> notices_rows() {
  using bm::Level;
  using Tone = ui::NoticeTone;
  // For wording that does not change with the owner. Such rows still fill both columns, so that a
  // name slipping into the text would be caught.
  const auto same = [](const char* text) { return std::optional<std::string>(text); };
  return {
      {"rose to controller", notices_level(Level::WatchOnly, Level::Controller), "You now have a controller",
       "Mia gave you a controller", Tone::Positive, ""},
      {"rose to mouse and keys", notices_level(Level::Controller, Level::MouseAndKeys), "You now have mouse and keys",
       "Mia gave you mouse and keys", Tone::Positive, ""},
      {"fell to watch only", notices_level(Level::MouseAndKeys, Level::WatchOnly), "You are now set to Watch only",
       "Mia set you to Watch only", Tone::Neutral, ""},
      {"fell to controller", notices_level(Level::MouseAndKeys, Level::Controller), "You are now set to Controller",
       "Mia set you to Controller", Tone::Neutral, ""},
      {"drawing granted",
       [](ui::State& s, SessionView v, ui::Clock::time_point now) {
         // The notice rests on two views: in the first the ask is open, in the second it is gone
         // and point_and_draw is on. Together these read as a yes to the ask.
         v.ask = bm::AskFor::PointAndDraw;
         s.on_session(v, now);
         v.ask.reset();
         v.point_and_draw = true;
         s.on_session(v, now);
       },
       "You can draw now", "Mia let you draw", Tone::Positive, ""},
      {"ask dropped",
       [](ui::State& s, SessionView v, ui::Clock::time_point now) {
         // The same two views as for a granted ask, except that point_and_draw is not switched on.
         // An ask that disappears without the permission reads as a no.
         v.ask = bm::AskFor::PointAndDraw;
         s.on_session(v, now);
         v.ask.reset();
         s.on_session(v, now);
       },
       "You did not get point and draw", "Mia did not give you point and draw", Tone::Neutral, ""},
      {"asked for a controller",
       notices_click(ui::HitTarget::of(ui::HitKind::LevelChip),
                     [](SessionView& v) { v.may_ask = {bm::AskFor::Controller}; }),
       "Asked for a controller", "Asked Mia for a controller", Tone::Neutral, ""},
      {"asked to draw",
       notices_click(ui::HitTarget::of(ui::HitKind::Draw),
                     [](SessionView& v) { v.may_ask = {bm::AskFor::PointAndDraw}; }),
       "Asked to draw", "Asked Mia to let you draw", Tone::Neutral, ""},
      {"controller off",
       notices_click(ui::HitTarget::of(ui::HitKind::LevelChip),
                     [](SessionView& v) { v.level = bm::Level::Controller; }),
       same("Your controller is off"), same("Your controller is off"), Tone::Positive, ""},
      {"mouse and keys on",
       notices_click(ui::HitTarget::of(ui::HitKind::LevelChip),
                     [](SessionView& v) {
                       // The level chip is also the on/off switch for controls already held. With
                       // controls_off set, the click turns them on; the row above leaves the flag
                       // alone and gets "off". A view whose may_ask holds Controller makes the
                       // same chip ask instead.
                       v.level = bm::Level::MouseAndKeys;
                       v.controls_off = true;
                     }),
       same("Your mouse and keys are on"), same("Your mouse and keys are on"), Tone::Positive, ""},
      {"microphone on", notices_click(ui::HitTarget::of(ui::HitKind::Microphone)), same("Turning your microphone on"),
       same("Turning your microphone on"), Tone::Neutral, ""},
      {"microphone off", notices_call([](ui::State& s, ui::Clock::time_point now) {
         // The toggle starts from wanting the microphone, so it switches off. The row above clicks
         // with the flag untouched and gets the message for switching on.
         s.want_microphone = true;
         (void)s.toggle_microphone(now);
       }),
       same("Microphone off"), same("Microphone off"), Tone::Positive, ""},
      {"clip",
       notices_click(ui::HitTarget::of(ui::HitKind::Clip),
                     [](SessionView& v) {
                       // The text says 30 s although the view carries 60 here, so the length shown
                       // is not simply a copy of this number.
                       v.rewind = bm::SessionRewind{60, true};
                     }),
       same("Clipped the last 30 s"), same("Clipped the last 30 s"), Tone::Positive, "Save"},
      {"saved", notices_call([](ui::State& s, ui::Clock::time_point now) {
         // Puts up the clip notice by hand and then clicks it, which runs the button's action. For
         // DownloadClip the clicked notice is followed by a confirmation, whereas the
         // AllowSystemKeys button in a later test leaves no notice behind.
         s.show_notice("Clipped the last 30 s", ui::NoticeTone::Positive,
                       ui::NoticeButton{"Save", UiAction::of(UiActionKind::DownloadClip)}, now);
         (void)s.on_click(ui::HitTarget::of(ui::HitKind::Notice), now);
       }),
       same("Saved to your clips folder"), same("Saved to your clips folder"), Tone::Positive, ""},
      {"controls hidden", notices_call([](ui::State& s, ui::Clock::time_point now) { s.hide_controls(now, true); }),
       same("Controls hidden until you press H again"), same("Controls hidden until you press H again"), Tone::Positive,
       ""},
      {"why not_asked", notices_call([](ui::State& s, ui::Clock::time_point now) { s.set_mic_why("not_asked", now); }),
       same("This test build never asks for the microphone"), same("This test build never asks for the microphone"),
       Tone::Problem, ""},
      {"why not_allowed",
       notices_call([](ui::State& s, ui::Clock::time_point now) { s.set_mic_why("not_allowed", now); }),
       same("macOS does not let brindlet use your microphone. Allow brindlet in Privacy & Security"),
       same("macOS does not let brindlet use your microphone. Allow brindlet in Privacy & Security"), Tone::Problem,
       "Open Settings"},
      {"why silent", notices_call([](ui::State& s, ui::Clock::time_point now) { s.set_mic_why("silent", now); }),
       same("Your microphone sends no sound. Check that it is not muted"),
       same("Your microphone sends no sound. Check that it is not muted"), Tone::Problem, ""},
      {"why no_microphone",
       notices_call([](ui::State& s, ui::Clock::time_point now) { s.set_mic_why("no_microphone", now); }),
       same("No microphone on this computer"), same("No microphone on this computer"), Tone::Problem, ""},
      {"why other", notices_call([](ui::State& s, ui::Clock::time_point now) { s.set_mic_why("failed", now); }),
       same("Your microphone could not be started"), same("Your microphone could not be started"), Tone::Problem, ""},
      {"microphone heard",
       [](ui::State& s, SessionView v, ui::Clock::time_point now) {
         // The counterpart of the voice problems: the same two flags, but the view carries no
         // problem and its last microphone field is true. That combination must give the positive
         // notice.
         s.want_microphone = true;
         s.microphone_started = true;
         v.microphone = bm::Microphone{true, std::nullopt, true};
         s.on_session(std::move(v), now);
       },
       same("Microphone on. Use headphones"), same("Microphone on. Use headphones"), Tone::Positive, ""},
      {"voice failed", notices_voice("failed"), same("Your voice could not be played on Studio"),
       same("Your voice could not be played on Studio"), Tone::Problem, ""},
      {"voice no_device", notices_voice("no_device"),
       same("Studio has no virtual microphone. Install one there, such as Steam (Steam Streaming Microphone) or "
            "VB-CABLE"),
       same("Studio has no virtual microphone. Install one there, such as Steam (Steam Streaming Microphone) or "
            "VB-CABLE"),
       Tone::Problem, ""},
      {"voice clock_off", notices_voice("clock_off"),
       same("The device your voice plays into on Studio runs at the wrong speed. Choose another there"),
       same("The device your voice plays into on Studio runs at the wrong speed. Choose another there"), Tone::Problem,
       ""},
      {"voice would_loop", notices_voice("would_loop"),
       same("Your voice would reach the people watching Studio, so it is not played"),
       same("Your voice would reach the people watching Studio, so it is not played"), Tone::Problem, ""},
      {"voice device_gone", notices_voice("device_gone"),
       same("The device your voice plays into on Studio is not there now"),
       same("The device your voice plays into on Studio is not there now"), Tone::Problem, ""},
      {"voice rates_differ", notices_voice("rates_differ"),
       same("The two sides of the virtual microphone on Studio run at different rates. Set both to the same format "
            "there"),
       same("The two sides of the virtual microphone on Studio run at different rates. Set both to the same format "
            "there"),
       Tone::Problem, ""},
      {"voice talk_through_off", notices_voice("talk_through_off"), same("Talk through is off on Studio"),
       same("Talk through is off on Studio"), Tone::Problem, ""},
      {"voice waiting", notices_voice("waiting"), std::nullopt, std::nullopt, Tone::Problem, ""},
      {"voice unknown", notices_voice("broken"), std::nullopt, std::nullopt, Tone::Problem, ""},
      {"mark over_budget",
       notices_call([](ui::State& s, ui::Clock::time_point now) { s.on_mark_refused("over_budget", now); }),
       same("That was a lot of drawing at once. The rest was left out"),
       same("That was a lot of drawing at once. The rest was left out"), Tone::Problem, ""},
      {"mark not_for_squad",
       notices_call([](ui::State& s, ui::Clock::time_point now) { s.on_mark_refused("not_for_squad", now); }),
       same("People watching from a squad cannot draw"), same("People watching from a squad cannot draw"),
       Tone::Problem, ""},
      {"mark point_and_draw_off",
       notices_call([](ui::State& s, ui::Clock::time_point now) { s.on_mark_refused("point_and_draw_off", now); }),
       same("Point and draw is off on Studio"), same("Point and draw is off on Studio"), Tone::Problem, ""},
      {"mark other", notices_call([](ui::State& s, ui::Clock::time_point now) { s.on_mark_refused("stale", now); }),
       std::nullopt, std::nullopt, Tone::Problem, ""},
      {"paste failed", notices_call([](ui::State& s, ui::Clock::time_point now) { s.notice_paste_failed(now); }),
       same("Clipboard could not be pasted. Copy it again and try."),
       same("Clipboard could not be pasted. Copy it again and try."), Tone::Problem, ""},
      {"own window", notices_call([](ui::State& s, ui::Clock::time_point now) { s.notice_own_window(now); }),
       same("That's brindlet's own window. Clicks there do nothing"),
       same("That's brindlet's own window. Clicks there do nothing"), Tone::Neutral, ""},
      {"settings not opened", notices_call([](ui::State& s, ui::Clock::time_point now) {
         // The message comes in ready to show but begins in lower case. The notice raises the
         // first letter and keeps the rest, including the program names in brackets.
         s.notice_settings_not_opened("no sound settings program was found (gnome-control-center or pavucontrol)", now);
       }),
       same("No sound settings program was found (gnome-control-center or pavucontrol)"),
       same("No sound settings program was found (gnome-control-center or pavucontrol)"), Tone::Problem, ""},
      {"failed lost", notices_call([](ui::State& s, ui::Clock::time_point now) {
         s.notice_command_failed(UiAction::of(UiActionKind::Leave), "lost", now);
       }),
       same("The connection was lost"), same("The connection was lost"), Tone::Problem, ""},
      {"failed cannot_ask", notices_call([](ui::State& s, ui::Clock::time_point now) {
         // Here the computer's name opens the sentence without an owner, and the owner's name
         // takes its place when there is one.
         s.notice_command_failed(UiAction::of(UiActionKind::Interface), "cannot_ask", now);
       }),
       "Studio is not taking asks right now", "Mia is not taking asks right now", Tone::Problem, ""},
      {"failed device_too_new", notices_call([](ui::State& s, ui::Clock::time_point now) {
         s.notice_command_failed(UiAction::of(UiActionKind::Microphone, true), "device_too_new", now);
       }),
       same("This device is too new to talk through it yet"), same("This device is too new to talk through it yet"),
       Tone::Problem, ""},
      {"failed talk_through_off", notices_call([](ui::State& s, ui::Clock::time_point now) {
         s.notice_command_failed(UiAction::of(UiActionKind::Microphone, true), "talk_through_off", now);
       }),
       same("Talk through is off on Studio"), same("Talk through is off on Studio"), Tone::Problem, ""},
      {"failed own_devices_only", notices_call([](ui::State& s, ui::Clock::time_point now) {
         s.notice_command_failed(UiAction::of(UiActionKind::Microphone, true), "own_devices_only", now);
       }),
       same("Only to your own computers"), same("Only to your own computers"), Tone::Problem, ""},
      {"failed other", notices_call([](ui::State& s, ui::Clock::time_point now) {
         // "busy" has no wording of its own and falls back to the general message. Unknown voice
         // problems and unknown mark refusals behave differently: "broken" and "stale" in the rows
         // above must show nothing.
         s.notice_command_failed(UiAction::of(UiActionKind::DismissClip), "busy", now);
       }),
       same("That did not work. Try again"), same("That did not work. Try again"), Tone::Problem, ""},
      {"failed without a reason", notices_call([](ui::State& s, ui::Clock::time_point now) {
         // No reason at all is not the same as an unknown one: the command failed, but the user is
         // told nothing.
         s.notice_command_failed(UiAction::of(UiActionKind::DismissClip), std::nullopt, now);
       }),
       std::nullopt, std::nullopt, Tone::Problem, ""},
      {"share closed", notices_share(ShareState::Kind::Paused, PauseReason::AppClosed),
       "The shared window on Studio was closed. The picture comes back when they share again.",
       "Mia's window was closed. The picture comes back when Mia shares again.", Tone::Neutral, ""},
      {"share minimised", notices_share(ShareState::Kind::Paused, PauseReason::Minimized),
       "Sharing on Studio is paused. The shared window is minimised.",
       "Mia paused sharing. The shared window is minimised.", Tone::Neutral, ""},
      {"share not capturable", notices_share(ShareState::Kind::Paused, PauseReason::NotCapturable),
       "The shared window can't be captured. The owner can share another window or the screen.",
       "The shared window can't be captured. Mia can share another window or the screen.", Tone::Neutral, ""},
      {"share protected", notices_share(ShareState::Kind::Protected),
       same("The shared window keeps itself out of sharing. Its app shows black to everyone watching."),
       same("The shared window keeps itself out of sharing. Its app shows black to everyone watching."), Tone::Neutral,
       ""},
      {"share failed", notices_share(ShareState::Kind::Failed),
       "The picture from Studio stopped. brindlet is starting it again.",
       "Mia's picture stopped. brindlet is starting it again.", Tone::Neutral, ""},
      {"share back", notices_call([](ui::State& s, ui::Clock::time_point now) {
         // The good news needs bad news before it. Failed comes first to put up the lasting
         // notice, and Live then replaces it. The next row sends Live on its own and expects
         // silence.
         ShareState failed;
         failed.kind = ShareState::Kind::Failed;
         s.on_share_state(failed, now);
         ShareState live;
         live.kind = ShareState::Kind::Live;
         s.on_share_state(live, now);
       }),
       same("The picture is back"), same("The picture is back"), Tone::Positive, ""},
      {"share live", notices_share(ShareState::Kind::Live), std::nullopt, std::nullopt, Tone::Positive, ""},
      {"system keys", notices_call([](ui::State& s, ui::Clock::time_point now) { s.notice_system_keys(now); }),
       same("System keys stay on this Mac. brindlet needs Accessibility"),
       same("System keys stay on this Mac. brindlet needs Accessibility"), Tone::Neutral, "Allow"},
  };
}

// Runs every row twice, once without an owner and once with one, and compares text, tone and
// button. The trace names the row and the variant, as the assertions themselves are the same for
// all of them.
TEST(UiNotices, EveryTriggerWithAndWithoutAnOwner) {
  for (const NoticeRow& row : notices_rows()) {
    for (const bool owned : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (owned ? " (owner)" : " (no owner)"));
      // A new state for each run, because a notice or a remembered view from the previous row
      // would change the outcome of this one.
      ui::State s = ui_state();
      // A blank owner counts as absent.
      const SessionView base = owned ? ui_owned(ui_view(), " Mia ") : ui_owned(ui_view(), "  ");
      row.step(s, base, ui_t0);
      // The owner is given as " Mia " with spaces around it while the expected texts hold plain
      // "Mia", so each of them also checks that the name is trimmed.
      const auto& expected = owned ? row.with_owner : row.without_owner;
      if (!expected) {
        // The streamed text is evaluated only when the check fails, and then a notice does exist,
        // so the dereference never meets an empty optional.
        EXPECT_FALSE(s.notice.has_value()) << s.notice->text;
        continue;
      }
      // The lines below dereference the notice, so this has to stop the test. It leaves the whole
      // function: after one missing notice the remaining rows are not run.
      ASSERT_TRUE(s.notice.has_value());
      EXPECT_EQ(s.notice->text, *expected);
      EXPECT_EQ(s.notice->tone, row.tone);
      // A missing button is turned into an empty label to match the empty string that such rows
      // hold.
      EXPECT_EQ(s.notice->button ? s.notice->button->label : std::string{}, row.button);
    }
  }
}

TEST(UiNotices, ButtonsKeepANoticeLonger) {
  ui::State s = ui_state();
  s.show_notice("plain", ui::NoticeTone::Neutral, std::nullopt, ui_t0);
  // until is a point in time, not a length: the moment of showing plus 3.6 s. With a button it
  // becomes 12 s, which leaves time to reach for it.
  EXPECT_EQ(s.notice->until, ui_t0 + milliseconds(3600));
  // Showing a second notice replaces the first and sets a new end time; the two are not queued.
  s.show_notice("prompt", ui::NoticeTone::Neutral,
                ui::NoticeButton{"Allow", UiAction::of(UiActionKind::AllowSystemKeys)}, ui_t0);
  EXPECT_EQ(s.notice->until, ui_t0 + milliseconds(12000));
  // A notice's button is its action; the notice goes.
  EXPECT_EQ(s.on_click(ui::HitTarget::of(ui::HitKind::Notice), ui_t0),
            std::vector<UiAction>{UiAction::of(UiActionKind::AllowSystemKeys)});
  // A clicked notice moves from notice to leaving_notice with its text intact. Code that asks
  // whether a notice is up must look at the first, not the second.
  EXPECT_FALSE(s.notice.has_value());
  ASSERT_TRUE(s.leaving_notice.has_value());
  EXPECT_EQ(s.leaving_notice->notice.text, "prompt");
}

// Session views keep arriving with the same problem in them, so the state has to remember what it
// has told. Otherwise the notice would return with each view after the user had got rid of it.
TEST(UiNotices, TheSameMicrophoneProblemIsToldOnce) {
  ui::State s = ui_state();
  s.want_microphone = true;
  s.microphone_started = true;
  auto view = ui_view();
  view.microphone = bm::Microphone{true, std::string("failed"), false};
  s.on_session(view, ui_t0);
  ASSERT_TRUE(s.notice.has_value());
  // Cleared by hand, so that a notice found after the second, identical view could only have come
  // from that view.
  s.notice.reset();
  s.on_session(view, ui_t0 + milliseconds(100));
  EXPECT_FALSE(s.notice.has_value());

  // After a reason of our own the host's problem is told again.
  s.set_mic_why("silent", ui_t0 + milliseconds(200));
  (void)s.toggle_microphone(ui_t0 + milliseconds(300));
  // Nothing in the test really starts a microphone, so after the toggle it has to say so itself
  // before the host's problem is reported once more.
  s.microphone_started = true;
  s.on_session(view, ui_t0 + milliseconds(400));
  ASSERT_TRUE(s.notice.has_value());
  // The text has to be compared, not just the presence of a notice: set_mic_why puts up a notice
  // of its own, which would satisfy the check above.
  EXPECT_EQ(s.notice->text, "Your voice could not be played on Studio");
}

// Follows one interruption from start to end. While it lasts, sticky_text holds the message and
// the notice is only its display, so removing the notice does not end the state. Only a change of
// the share state does.
TEST(UiNotices, TheShareStateStaysUntilThePictureIsBack) {
  ui::State s = ui_state();
  s.on_session(ui_view(), ui_t0);
  ShareState minimised;
  minimised.kind = ShareState::Kind::Paused;
  minimised.why = PauseReason::Minimized;
  s.on_share_state(minimised, ui_t0);
  // A day stands in for "until something changes"; the ordinary 3.6 s would let the message run
  // out while the picture was still missing.
  EXPECT_EQ(s.notice->until, ui_t0 + std::chrono::hours(24));
  // Dismissed, it comes back on the next pass.
  s.dismiss_notice(ui_t0 + milliseconds(10));
  // advance is what puts the notice back. Dismissing alone does not, so the order of these two
  // calls matters.
  s.advance(ui_t0 + milliseconds(20));
  ASSERT_TRUE(s.notice.has_value());
  EXPECT_EQ(s.notice->text, "Sharing on Studio is paused. The shared window is minimised.");

  ShareState closed = minimised;
  closed.why = PauseReason::AppClosed;
  // A new reason during the same pause must replace both the remembered text and the notice on
  // show, or the next advance would bring back the old reason.
  s.on_share_state(closed, ui_t0 + milliseconds(30));
  EXPECT_EQ(s.sticky_text, "The shared window on Studio was closed. The picture comes back when they share again.");
  EXPECT_EQ(s.notice->text, *s.sticky_text);

  // No share state at all also ends the interruption, just as Live does in the table.
  s.on_share_state(std::nullopt, ui_t0 + milliseconds(40));
  EXPECT_EQ(s.notice->text, "The picture is back");
  s.notice.reset();
  ShareState live;
  live.kind = ShareState::Kind::Live;
  // The return was already announced, so a Live that follows must not announce it a second time.
  // The notice was cleared above to make a repeat visible.
  s.on_share_state(live, ui_t0 + milliseconds(50));
  EXPECT_FALSE(s.notice.has_value());
}

// The computer's name comes from outside and may hold anything. Placeholder marks such as {} and
// %s must appear as they are, which would fail if the name were ever used as part of a format
// string. An empty name becomes "this computer".
TEST(UiNotices, NamesTheComputerAsData) {
  struct Case {
    std::string computer;
    std::string expected;
  };
  for (const Case& c :
       {Case{"", "Point and draw is off on this computer"}, Case{"{} %s {0}", "Point and draw is off on {} %s {0}"}}) {
    ui::State s = ui_state();
    auto view = ui_view();
    view.target.computer = c.computer;
    s.on_session(view, ui_t0);
    s.on_mark_refused("point_and_draw_off", ui_t0);
    EXPECT_EQ(s.notice->text, c.expected);
  }
  ui::State viewless = ui_state();
  viewless.on_mark_refused("point_and_draw_off", ui_t0);
  EXPECT_EQ(viewless.notice->text, "Point and draw is off on this computer");
}

// Only the first letter of the sentence is raised. The same name, "the computer", becomes "The
// computer" at the start of one text and stays in lower case at the end of the other, so the
// stored name itself must not be changed.
TEST(UiNotices, TheComputerBeginsASentenceInUpperCase) {
  ui::State s = ui_state();
  auto view = ui_view();
  view.target.computer = "the computer";
  s.on_session(view, ui_t0);
  s.notice_command_failed(UiAction::of(UiActionKind::Interface), "cannot_ask", ui_t0);
  EXPECT_EQ(s.notice->text, "The computer is not taking asks right now");
  s.on_mark_refused("point_and_draw_off", ui_t0);
  EXPECT_EQ(s.notice->text, "Point and draw is off on the computer");
}

// The local ask is dropped only when the failed command was the Interface one; a failed Microphone
// command leaves it open. If it stayed after its own command failed, the state would go on waiting
// for an answer to an ask that never got through.
TEST(UiNotices, AFailedAskForgetsTheLocalAsk) {
  ui::State s = ui_state();
  s.pending_ask = ui::PendingAsk{bm::AskFor::Controller, ui_t0};
  s.notice_command_failed(UiAction::of(UiActionKind::Microphone), std::nullopt, ui_t0);
  EXPECT_TRUE(s.pending_ask.has_value());
  // The missing reason keeps the failure silent, yet the ask still has to go: clearing it must not
  // depend on there being a text to show.
  s.notice_command_failed(UiAction::of(UiActionKind::Interface), std::nullopt, ui_t0);
  EXPECT_FALSE(s.pending_ask.has_value());
  EXPECT_FALSE(s.notice.has_value());
  // Without a view the texts that name the computer are not shown.
  s.notice_command_failed(UiAction::of(UiActionKind::Interface), "cannot_ask", ui_t0);
  EXPECT_FALSE(s.notice.has_value());
}

}  // namespace
