/*
 * Checks the texts and buttons shown around a session: while a guest waits, after the session ends
 * and after a removal. The tables follow a phase to a word, the word to a reason shared by similar
 * words, and the reason to a card worded with the computer's and owner's names. State tests give a
 * view to on_session first, since screens and clicks are answered from the latest view, then read
 * them for a time passed in, so nothing waits on a real clock. A click names a button by its place
 * in screen_buttons. The avatar cases need no state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "brindlet_player/ui/screens.hpp"
#include "brindlet_player/ui/state.hpp"
#include "support/ui_views.hpp"

namespace {

namespace ui = brindlet_player::ui;
using brindlet_player::Removal;
using brindlet_player::SessionPhase;
using brindlet_player::SessionTarget;
using brindlet_player::SessionView;
using brindlet_player::UiAction;
using brindlet_player::UiActionKind;
using brindlet_player::testing::ui_owned;
using brindlet_player::testing::ui_state;
using brindlet_player::testing::ui_t0;
using brindlet_player::testing::ui_unix_t0;
using brindlet_player::testing::ui_view;
using std::chrono::milliseconds;
using Actions = std::vector<UiAction>;

// Keeps the order of the buttons, because a button's place in the list is also the index a click
// carries. The actions are left out here and checked through clicks instead.
std::vector<std::string> screens_labels(const std::vector<ui::ScreenButton>& buttons) {
  std::vector<std::string> labels;
  for (const auto& b : buttons) labels.push_back(b.label);
  return labels;
}

// Denied and Ended carry a code, and that code is the word as it stands. The other kinds have a
// word of their own and leave the code empty. TimedOut gives "unreachable" and not "timed_out",
// which matters further on: the two words lead to different cards.
TEST(UiScreensPhase, PhaseWords) {
  struct Case {
    SessionPhase phase;
    std::string word;
  };
  const Case cases[] = {
      {{SessionPhase::Kind::Asking, {}}, "asking"},        {{SessionPhase::Kind::Connecting, {}}, "connecting"},
      {{SessionPhase::Kind::Playing, {}}, "playing"},      {{SessionPhase::Kind::Denied, "host_full"}, "host_full"},
      {{SessionPhase::Kind::TimedOut, {}}, "unreachable"}, {{SessionPhase::Kind::Removed, {}}, "removed"},
      {{SessionPhase::Kind::Ended, "left"}, "left"},
  };
  for (const Case& c : cases) EXPECT_EQ(SessionView::phase_word(c.phase), c.word);
}

// Several words fold into one reason, so that one card serves them: five different link troubles
// all become "link_dead". A word the table does not know comes back unchanged, as the last row
// shows, and so still reaches the choice of a card.
TEST(UiScreensReason, WordsTheScreensKnow) {
  const std::pair<const char*, const char*> cases[] = {
      {"rejoin", "host_ended"},
      {"no_host", "unreachable"},
      {"host_gone", "unreachable"},
      {"host_reattached", "unreachable"},
      {"expired", "link_dead"},
      {"revoked", "link_dead"},
      {"link_ended", "link_dead"},
      {"not_admitted", "link_dead"},
      {"wrong_computer", "link_dead"},
      {"held_out", "removed"},
      {"link_full", "full"},
      {"host_full", "full"},
      {"relay_full", "full"},
      {"timed_out", "timeout"},
      {"not_hosting", "not_open"},
      {"hosting_changed", "not_open"},
      {"too_many_failures", "too_many"},
      {"left", "left"},
      {"something_new", "something_new"},
  };
  for (const auto& [word, reason] : cases) EXPECT_EQ(ui::EndedContent::reason(word), reason) << word;
}

// In each row both cards have the same third value: a known owner may change the wording, but not
// whether a button is offered or what it says.
TEST(UiScreensReason, EveryEndedCard) {
  struct Case {
    const char* reason;
    ui::EndedContent without_owner;
    ui::EndedContent with_owner;
  };
  // Hands its argument back unchanged. It marks the rows whose card has to stay the same when the
  // owner is known.
  const auto same = [](ui::EndedContent c) { return c; };
  // The three values are the title, the subtitle and the label of the second button; std::nullopt
  // means the card names no such button. "too_old" has none here although its screen still gets an
  // Update button, see ButtonsOfEachScreen. "something_new" shows the general card that a word
  // without its own card falls back to.
  const Case cases[] = {
      {"full",
       {"Studio is full", "Try again when someone leaves.", "Try again"},
       same({"Studio is full", "Try again when someone leaves.", "Try again"})},
      {"left",
       {"You left", "You can join again while the link works.", "Join again"},
       same({"You left", "You can join again while the link works.", "Join again"})},
      {"idle",
       {"You were idle for a while",
        "Studio removes people who do not play for some time. You can join again with the same link.", "Join again"},
       same({"You were idle for a while",
             "Studio removes people who do not play for some time. You can join again with the same link.",
             "Join again"})},
      {"lost",
       {"The connection to Studio was lost", "Check your internet connection, then join again.", "Join again"},
       same({"The connection to Studio was lost", "Check your internet connection, then join again.", "Join again"})},
      {"denied",
       {"No from Studio", "Ask the owner of Studio, then try again.", "Try again"},
       {"Mia said no", "Ask Mia, then try again.", "Try again"}},
      {"removed",
       {"You were removed from this session on Studio", "The owner of Studio can invite you back", "Join"},
       {"Mia removed you from this session", "Mia can invite you back", "Join"}},
      {"timeout",
       {"Nobody answered on Studio", "Let the owner of Studio know you are waiting, then try again.", "Try again"},
       {"Mia did not answer", "Let Mia know you are waiting, then try again.", "Try again"}},
      {"too_old",
       {"This Player needs a newer brindlet", "Update brindlet on this computer, then join again.", std::nullopt},
       same(
           {"This Player needs a newer brindlet", "Update brindlet on this computer, then join again.", std::nullopt})},
      {"not_open",
       {"Studio is not open to guests right now", "Ask the owner of Studio, then try again.", "Try again"},
       {"Mia stopped sharing", "Join again when Mia shares again.", "Try again"}},
      {"too_many",
       {"Too many tries", "Wait a few minutes, then try again.", std::nullopt},
       same({"Too many tries", "Wait a few minutes, then try again.", std::nullopt})},
      {"link_dead",
       {"This link no longer works", "It ran out or was removed. Ask the owner of Studio for a new one.", std::nullopt},
       {"This link no longer works", "It ran out or was removed. Ask Mia for a new one.", std::nullopt}},
      {"host_ended",
       {"The session on Studio ended", "You can join again with the same link.", "Join again"},
       {"Mia ended the session", "You can join again with the same link.", "Join again"}},
      {"unreachable",
       {"Can't reach Studio", "Check that both computers are online, then try again.", "Try again"},
       {"Can't reach Mia's PC", "Check that you and Mia are online, then try again.", "Try again"}},
      {"out_of_reach",
       {"Studio does not let people in from where you are", "Its links work only on its own network.", std::nullopt},
       same({"Studio does not let people in from where you are", "Its links work only on its own network.",
             std::nullopt})},
      {"host_too_old",
       {"Studio needs a newer brindlet", "Ask the owner of Studio to update brindlet, then try again.", "Try again"},
       {"Mia's computer needs a newer brindlet", "Ask Mia to update brindlet, then try again.", "Try again"}},
      {"device_too_new",
       {"Could not join Studio", "This device is new. That unlocks later.", std::nullopt},
       same({"Could not join Studio", "This device is new. That unlocks later.", std::nullopt})},
      {"changed_identity",
       {"This link no longer works", "That link now points at a different computer. Ask for a new one.", std::nullopt},
       same({"This link no longer works", "That link now points at a different computer. Ask for a new one.",
             std::nullopt})},
      {"something_new",
       {"The session ended", "You can join again while the link works.", "Join again"},
       same({"The session ended", "You can join again while the link works.", "Join again"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(ui::EndedContent::for_reason(SessionTarget{std::nullopt, "Studio"}, c.reason), c.without_owner);
    // An owner name made of a blank counts as no owner. Taken as a name it would give titles such
    // as "  said no".
    EXPECT_EQ(ui::EndedContent::for_reason(SessionTarget{" ", "Studio"}, c.reason), c.without_owner);
    EXPECT_EQ(ui::EndedContent::for_reason(SessionTarget{"Mia", "Studio"}, c.reason), c.with_owner);
  }
  // A name that begins a sentence with "the computer" is written "The computer".
  EXPECT_EQ(ui::EndedContent::for_reason(SessionTarget{std::nullopt, "the computer"}, "full").title,
            "The computer is full");
}

// Joins the two lookups tested above. TimedOut becomes "unreachable" and says the computer can't
// be reached, while Ended with "timed_out" becomes "timeout" and says nobody answered. An unknown
// code still ends in a card and not in an empty screen.
TEST(UiScreensState, TheScreenFollowsThePhase) {
  struct Case {
    SessionPhase phase;
    std::string title;
  };
  const Case cases[] = {
      {{SessionPhase::Kind::Denied, "host_full"}, "Studio is full"},
      {{SessionPhase::Kind::TimedOut, {}}, "Can't reach Studio"},
      {{SessionPhase::Kind::Ended, "what_is_this"}, "The session ended"},
      {{SessionPhase::Kind::Ended, "timed_out"}, "Nobody answered on Studio"},
  };
  for (const Case& c : cases) {
    ui::State s = ui_state();
    // Both the kind and the code go into the view: without the code, Denied and Ended would lose
    // the reason that picks their card.
    s.on_session(ui_view(c.phase.kind, c.phase.code), ui_t0);
    const auto screen = s.ended_screen(ui_t0);
    ASSERT_TRUE(screen.has_value());
    EXPECT_EQ(screen->title, c.title);
  }
  // While playing, the card and the button list both have to be empty; buttons without their card
  // would leave click targets over the picture.
  ui::State playing = ui_state();
  playing.on_session(ui_view(), ui_t0);
  EXPECT_FALSE(playing.ended_screen(ui_t0).has_value());
  EXPECT_TRUE(playing.screen_buttons().empty());
}

// Joining is allowed when the second field of Removal is true and either its time has come or the
// third field is true. A false second field wins: the fifth row has the third field set and still
// refuses. No Removal at all reads the same as a false second field.
TEST(UiScreensState, TheRemovedScreenCountsDown) {
  struct Case {
    std::optional<Removal> removal;
    std::string subtitle;
    bool can_join;
  };
  // Milliseconds since 1970, chosen to show that the countdown rounds up: 61,200 ms become 62 s
  // and read 1:02, where rounding to the nearest second would give 1:01. In the same way 1 ms left
  // reads 0:01, so the screen does not show 0:00 while Join is still refused.
  const std::int64_t soon = ui_unix_t0 + 61'200;
  const Case cases[] = {
      {Removal{soon, true, false}, "You can join again in 1:02", false},
      {Removal{ui_unix_t0 + 1, true, false}, "You can join again in 0:01", false},
      {Removal{ui_unix_t0, true, false}, "You can join again.", true},
      {Removal{soon, true, true}, "You can join again.", true},
      {Removal{soon, false, true}, "The owner of Studio can invite you back", false},
      {std::nullopt, "The owner of Studio can invite you back", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subtitle);
    ui::State s = ui_state();
    auto view = ui_view(SessionPhase::Kind::Removed);
    view.removal = c.removal;
    // ui_t0 and ui_unix_t0 name the same instant on two clocks. The removal's time is on the
    // second one, which is why the row that uses ui_unix_t0 itself is already due here.
    s.on_session(view, ui_t0);
    // The pair holds the card first and then whether Join works at this time.
    const auto removed = s.removed_screen(ui_t0);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->first.subtitle, c.subtitle);
    EXPECT_EQ(removed->second, c.can_join);
    // Join does nothing until joining is allowed; Close always closes.
    const Actions join = s.on_click(ui::HitTarget::of(ui::HitKind::ScreenButton, 1), ui_t0);
    // A refused Join shows as an empty list of actions. The button itself stays on the screen, so
    // the click has to be checked and not the label.
    EXPECT_EQ(join.empty(), !c.can_join);
    EXPECT_EQ(s.on_click(ui::HitTarget::of(ui::HitKind::ScreenButton, 0), ui_t0),
              Actions{UiAction::of(UiActionKind::Quit)});
  }
  // The countdown follows the clock.
  ui::State s = ui_state();
  auto view = ui_view(SessionPhase::Kind::Removed);
  view.removal = Removal{soon, true, false};
  s.on_session(view, ui_t0);
  // The view was given once and just the time asked about moves on. After 60,000 of the 61,200 ms,
  // 1,200 ms are left, which round up to 2 s.
  EXPECT_EQ(s.removed_screen(ui_t0 + milliseconds(60'000))->first.subtitle, "You can join again in 0:02");
  // Nothing is left at exactly 61,200 ms, and that instant already counts as allowed.
  EXPECT_TRUE(s.removed_screen(ui_t0 + milliseconds(61'200))->second);
}

// The way out, Close or Cancel, has index 0 and the button that goes on has index 1. may_rejoin
// decides whether "left" gets its second button. It does not help "expired", whose card names no
// button, and Removed and "too_old" have theirs without it.
TEST(UiScreensState, ButtonsOfEachScreen) {
  struct Case {
    SessionPhase phase;
    bool may_rejoin;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {{SessionPhase::Kind::Asking, {}}, false, {"Cancel"}},
      {{SessionPhase::Kind::Connecting, {}}, true, {"Cancel"}},
      {{SessionPhase::Kind::Ended, "left"}, false, {"Close"}},
      {{SessionPhase::Kind::Ended, "left"}, true, {"Close", "Join again"}},
      {{SessionPhase::Kind::Removed, {}}, false, {"Close", "Join"}},
      {{SessionPhase::Kind::Ended, "too_old"}, false, {"Close", "Update"}},
      {{SessionPhase::Kind::Denied, "link_full"}, true, {"Close", "Try again"}},
      {{SessionPhase::Kind::Ended, "expired"}, true, {"Close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(SessionView::phase_word(c.phase));
    // The first argument is reduced motion, off here; the second says whether the guest may join
    // again.
    ui::State s = ui_state(false, c.may_rejoin);
    s.on_session(ui_view(c.phase.kind, c.phase.code), ui_t0);
    const auto buttons = s.screen_buttons();
    EXPECT_EQ(screens_labels(buttons), c.labels);
    // (The removed screen's Join waits for the countdown, tested above.)
    if (c.phase.kind == SessionPhase::Kind::Removed) continue;
    // Clicks each button by its place in the list, so the list that is shown and the one a click
    // is looked up in have to agree. The cast loses nothing, as these lists hold two buttons at
    // most.
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      EXPECT_EQ(s.on_click(ui::HitTarget::of(ui::HitKind::ScreenButton, static_cast<std::uint8_t>(i)), ui_t0),
                Actions{buttons[i].action});
    }
  }
  // One state gets both views in turn, so index 1 has to follow the latest view: Update first,
  // then EndedContinue. may_rejoin is true because "left" would otherwise have a single button and
  // reading index 1 would run past the end.
  ui::State s = ui_state(false, true);
  s.on_session(ui_view(SessionPhase::Kind::Ended, "too_old"), ui_t0);
  EXPECT_EQ(s.screen_buttons()[1].action, UiAction::of(UiActionKind::Update));
  s.on_session(ui_view(SessionPhase::Kind::Ended, "left"), ui_t0);
  EXPECT_EQ(s.screen_buttons()[1].action, UiAction::of(UiActionKind::EndedContinue));
  // Index 7 lies beyond the two buttons of this screen and has to give no action, not a read out
  // of range.
  EXPECT_TRUE(s.on_click(ui::HitTarget::of(ui::HitKind::ScreenButton, 7), ui_t0).empty());
}

// Asking names the person waited for: the owner when known, otherwise "the owner of" the computer.
// Connecting names the computer even when the owner is known, and has no second line.
TEST(UiScreensState, TheWaitingScreen) {
  ui::State s = ui_state();
  s.on_session(ui_view(SessionPhase::Kind::Asking), ui_t0);
  EXPECT_EQ(s.waiting_screen(),
            (ui::WaitingContent{"Waiting for the owner of Studio", "They get a notice with Join."}));
  s.on_session(ui_owned(ui_view(SessionPhase::Kind::Asking)), ui_t0);
  EXPECT_EQ(s.waiting_screen(), (ui::WaitingContent{"Waiting for Mia", "Mia gets a notice with Join."}));
  s.on_session(ui_owned(ui_view(SessionPhase::Kind::Connecting)), ui_t0);
  EXPECT_EQ(s.waiting_screen(), (ui::WaitingContent{"Connecting to Studio", std::nullopt}));
  // Both values fit a sweep of 1600 ms counted in thousandths that starts over at its end: 800 /
  // 1600 gives 500, and 2000 ms is 400 ms into the second sweep, so 400 / 1600 gives 250.
  EXPECT_EQ(s.shimmer(ui_t0 + milliseconds(800)), 500);
  EXPECT_EQ(s.shimmer(ui_t0 + milliseconds(2000)), 250);
  s.on_session(ui_view(), ui_t0);
  EXPECT_FALSE(s.waiting_screen().has_value());

  // With reduced motion the shimmer rests at 0, asked at a time when it would otherwise stand at
  // 500.
  ui::State calm = ui_state(true);
  calm.on_session(ui_view(SessionPhase::Kind::Asking), ui_t0);
  EXPECT_EQ(calm.shimmer(ui_t0 + milliseconds(800)), 0);
}

// The initial is the first whole character, not the first byte, after leading blanks are dropped,
// and is put in upper case where a single character for that exists. A name of blanks gives "?",
// and a byte that is not valid UTF-8 gives the replacement character.
TEST(UiScreensAvatar, ColourAndInitial) {
  struct Case {
    std::string name;
    std::uint32_t colour;
    std::string initial;
  };
  const Case cases[] = {
      {"blue", 0x5B82FF, "B"},
      {" blue", 0xC08BFF, "B"},  // the colour hashes the untrimmed name
      {"mia", 0xC08BFF, "M"},
      {"Zoë Ångström-Łukasiewicz the very long name", 0xC08BFF, "Z"},
      {"   ", 0xC08BFF, "?"},
      {"\x01", 0xC08BFF, "\x01"},
      {"\x05", 0xFFB45E, "\x05"},
      {"émile", 0, "É"},
      {"µ", 0, "Μ"},   // U+00B5 is above U+00B4: its simple upper case U+039C
      {"ßa", 0, "ß"},  // no simple upper case: kept
      {"žofia", 0, "Ž"},
      {"1abc", 0, "1"},
      {"\xFF"
       "abc",
       0, "\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto avatar = ui::Avatar::for_name(c.name);
    ASSERT_TRUE(avatar.has_value());
    EXPECT_EQ(avatar->initial, c.initial);
    // A colour of 0 in the table means that the row checks just the initial.
    if (c.colour != 0) {
      EXPECT_EQ(avatar->colour, c.colour);
    }
  }
  // No name gives no avatar at all, unlike a name of blanks, which still gets one with "?".
  EXPECT_FALSE(ui::Avatar::for_name(std::nullopt).has_value());
}

}  // namespace
