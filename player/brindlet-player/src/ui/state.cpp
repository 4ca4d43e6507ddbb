// The interface state: following the session view, the controls, hover and
// press, deadlines and the timed changes.
#include "brindlet_player/ui/state.hpp"

#include <algorithm>
#include <utility>

#include "state_parts.hpp"

namespace brindlet_player::ui {

namespace bm = brindlet_model;
using namespace parts;

namespace parts {

// The share of a length that has passed, cut down to a whole number from 0 to 1000: 350 ms of 1 s
// gives 350.
std::uint16_t thousandths(Clock::time_point at, Clock::duration length, Clock::time_point now) {
  if (now <= at) return 0;
  // Catches a length of zero before the division. A moment after the start then counts as
  // complete.
  if (length <= Clock::duration::zero() || now - at >= length) return 1000;
  return static_cast<std::uint16_t>(std::chrono::duration<double>(now - at) / length * 1000.0);
}

std::string_view thing(bm::AskFor what) {
  switch (what) {
    case bm::AskFor::Controller:
      return "a controller";
    case bm::AskFor::MouseAndKeys:
      return "mouse and keys";
    case bm::AskFor::PointAndDraw:
      return "point and draw";
  }
  return "a controller";
}

}  // namespace parts

namespace {

std::string_view level_name(bm::Level level) {
  switch (level) {
    case bm::Level::WatchOnly:
      return "Watch only";
    case bm::Level::Controller:
      return "Controller";
    case bm::Level::MouseAndKeys:
      return "Mouse and keys";
  }
  return "Watch only";
}

/// The amount of a highlight of `length` that rose at `rose` (or fell from
/// `fell`, which wins) at `now`.
std::uint16_t lit(const std::optional<std::pair<HitTarget, Clock::time_point>>& rose,
                  const std::optional<std::pair<HitTarget, Clock::time_point>>& fell, HitTarget target,
                  Clock::duration length, Curve curve, bool reduce_motion, Clock::time_point now) {
  const auto amount = [&](Clock::time_point at) {
    // With reduced motion a highlight is fully there from its first moment.
    if (reduce_motion) return 1.0F;
    const float p = now <= at ? 0.0F : std::chrono::duration<float>(now - at) / std::chrono::duration<float>(length);
    return ease(curve, p);
  };
  float value = 0.0F;
  // The rise is looked at first, so an element that has both a rise and a fall on record shows the
  // rise. One that has neither stays at 0.
  if (rose && rose->first.same_element(target)) {
    value = amount(rose->second);
  } else if (fell && fell->first.same_element(target)) {
    // The fall's start was moved back by Motion::reverse(), so this begins at the height the rise
    // had reached, not at 1.
    value = reduce_motion ? 0.0F : 1.0F - amount(fell->second);
  }
  // Adding one half rounds to the nearest step: 0.4567 gives 457.
  return static_cast<std::uint16_t>(std::clamp(value, 0.0F, 1.0F) * 1000.0F + 0.5F);
}

}  // namespace

// A phase not named here counts as over, so a newly added phase would show the ended screen until
// it gets a case.
ViewStage stage_of(SessionPhase::Kind phase) noexcept {
  switch (phase) {
    case SessionPhase::Kind::Asking:
    case SessionPhase::Kind::Connecting:
      return ViewStage::Waiting;
    case SessionPhase::Kind::Playing:
      return ViewStage::Playing;
    default:
      return ViewStage::Over;
  }
}

// Only these three kinds come in numbered sets. For the others the index is ignored, so a
// differing index does not count as a move to another element.
bool HitTarget::same_element(const HitTarget& other) const noexcept {
  if (kind != other.kind) return false;
  const bool indexed = is(HitKind::ScreenButton) || is(HitKind::MenuItem) || is(HitKind::WindowButton);
  return !indexed || index == other.index;
}

// The picture and card start at the resting values retarget_stage() uses for waiting. A first view
// that is still waiting therefore sets off no picture or card movement.
State::State(Clock::time_point now, const UiStart& start)
    : last_activity(now),
      controls_opacity(Motion::resting(1.0F, now)),
      controls_offset(Motion::resting(0.0F, now)),
      window_buttons(Motion::resting(0.0F, now)),
      picture_opacity(Motion::resting(0.0F, now)),
      picture_blur(Motion::resting(24.0F, now)),
      picture_zoom(Motion::resting(1.06F, now)),
      card_opacity(Motion::resting(1.0F, now)),
      card_scale(Motion::resting(1.0F, now)),
      stage_changed_at(now),
      full_screen(start.full_screen),
      reduce_motion(start.reduce_motion),
      may_rejoin(start.may_rejoin),
      pinned(start.pinned),
      wall_anchor_(now) {
  // Pairs one wall-clock reading with the constructor's now; unix_ms() works out later times from
  // this pair.
  wall_anchor_ms_ = start.unix_ms.value_or(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Adds the time passed since the anchor, so an anchor of 1000 ms gives 1250 ms after 250 ms. The
// system clock is not read again, and setting it during a session does not move the rejoin
// countdown.
std::int64_t State::unix_ms(Clock::time_point now) const noexcept {
  return wall_anchor_ms_ + std::chrono::duration_cast<std::chrono::milliseconds>(now - wall_anchor_).count();
}

// Compares the new view with the old one, tells the user what changed, and only then stores it.
// The order matters, as several steps read state that later steps clear.
void State::on_session(SessionView next, Clock::time_point now) {
  // From here until the new view is stored, view is empty, so the notices below take their names
  // from next.
  std::optional<SessionView> old = std::exchange(view, std::nullopt);
  const auto owner = owner_name(next.target);
  if (old && (old->level != next.level || old->phase != next.phase)) show_controls(now, false);

  // A level change explains itself, so it gives one notice and the checks on a finished ask are
  // skipped.
  if (old && old->level != next.level) {
    pending_ask.reset();
    // Relies on the levels being declared from the least to the most control.
    if (next.level > old->level) {
      const std::string_view what =
          parts::thing(next.level == bm::Level::Controller ? bm::AskFor::Controller : bm::AskFor::MouseAndKeys);
      show_notice(owner ? *owner + " gave you " + std::string(what) : "You now have " + std::string(what),
                  NoticeTone::Positive, std::nullopt, now);
    } else {
      const std::string_view level = level_name(next.level);
      show_notice(owner ? *owner + " set you to " + std::string(level) : "You are now set to " + std::string(level),
                  NoticeTone::Neutral, std::nullopt, now);
    }
  } else if (old) {
    // Drawing is not a level, so a granted request shows up as the ask going away while the
    // permission turns on.
    if (old->ask == bm::AskFor::PointAndDraw && !next.ask && !old->point_and_draw && next.point_and_draw) {
      show_notice(owner ? *owner + " let you draw" : std::string("You can draw now"), NoticeTone::Positive,
                  std::nullopt, now);
    } else if (next.phase.kind == SessionPhase::Kind::Playing && old->ask && !pending_ask && !next.ask) {
      // The ask is gone, the level is the same and drawing was not just granted, so the answer was
      // no.
      const std::string what(parts::thing(*old->ask));
      show_notice(owner ? *owner + " did not give you " + what : "You did not get " + what, NoticeTone::Neutral,
                  std::nullopt, now);
    }
  }

  // Comes after the notices, which still test pending_ask. Once the host's view carries the ask,
  // or drawing is allowed, the local note of it is no longer needed.
  if (next.ask || (next.point_and_draw && pending_ask && pending_ask->what == bm::AskFor::PointAndDraw)) {
    pending_ask.reset();
  }
  // The shortcut list, the menu and the leave question belong to a running picture and must not
  // outlast it.
  if (next.phase.kind != SessionPhase::Kind::Playing) {
    shortcut_list_open = false;
    menu_opened.reset();
    leave_confirm.reset();
  }

  const ViewStage next_stage = stage_of(next.phase.kind);
  // The first view counts as a change even if its stage equals the starting one, so the stage's
  // clock starts with it.
  if (next_stage != stage || !old) {
    // The new stage must be in place before retarget_stage(), which reads it from the member.
    const ViewStage previous = std::exchange(stage, next_stage);
    stage_changed_at = now;
    retarget_stage(previous, old.has_value(), now);
  }
  // Stored before the microphone check, because mic_status() reads the view.
  view = std::move(next);
  on_mic_change(now);
}

// Sends the picture and the card to their places for the stage already stored. The picture is
// clear only while playing and the card is there only while waiting.
void State::retarget_stage(ViewStage previous, bool had_view, Clock::time_point now) {
  const bool playing = stage == ViewStage::Playing;
  const bool waiting = stage == ViewStage::Waiting;
  picture_opacity.retarget(playing ? 1.0F : 0.0F, milliseconds(600), Curve::Standard, now, reduce_motion);
  picture_blur.retarget(playing ? 0.0F : 24.0F, milliseconds(900), Curve::Standard, now, reduce_motion);
  picture_zoom.retarget(playing ? 1.0F : 1.06F, milliseconds(1000), Curve::Quick, now, reduce_motion);
  card_opacity.retarget(waiting ? 1.0F : 0.0F, milliseconds(350), Curve::Standard, now, reduce_motion);
  card_scale.retarget(waiting ? 1.0F : 0.96F, milliseconds(500), Curve::Quick, now, reduce_motion);
  if (!playing) return;
  // Without this jump to the hidden place, a bar already at its target would not move, since
  // retarget() ignores an unchanged target.
  if (previous == ViewStage::Waiting || !had_view) {
    // The bar comes in from above when the picture first appears.
    controls_opacity = Motion::resting(0.0F, now);
    controls_offset = Motion::resting(-14.0F, now);
  }
  controls_shown = true;
  // A bar the user hid during an earlier picture comes back with the new one.
  hidden_by_user = false;
  last_activity = now;
  controls_opacity.retarget(1.0F, milliseconds(300), Curve::Standard, now, reduce_motion);
  controls_offset.retarget(0.0F, milliseconds(500), Curve::Quick, now, reduce_motion);
}

// With pointer set, this is ordinary use and respects a bar the user hid. Without it, a change in
// the session brings the bar back regardless.
void State::show_controls(Clock::time_point now, bool pointer) {
  if (pointer) {
    last_activity = now;
    if (hidden_by_user) return;
  } else {
    // Something changed that must be seen: the bar stays at least 3 s from now.
    last_activity = std::max(last_activity, now + must_see);
  }
  controls_shown = true;
  controls_opacity.retarget(1.0F, milliseconds(300), Curve::Standard, now, reduce_motion);
  controls_offset.retarget(0.0F, milliseconds(500), Curve::Quick, now, reduce_motion);
}

void State::hide_controls(Clock::time_point now, bool by_user) {
  // Set before the early return, so hiding by hand also counts when the timer has already taken
  // the bar away.
  hidden_by_user = by_user;
  // The explanation is given once in the life of this state.
  if (by_user && !hidden_notice_told) {
    hidden_notice_told = true;
    show_notice("Controls hidden until you press H again", NoticeTone::Positive, std::nullopt, now);
  }
  if (!controls_shown) return;
  controls_shown = false;
  // Focus and tooltip belong to elements of the bar, so they go with it.
  focus.reset();
  tooltip_at.reset();
  controls_opacity.retarget(0.0F, milliseconds(300), Curve::Standard, now, reduce_motion);
  controls_offset.retarget(-14.0F, milliseconds(500), Curve::Quick, now, reduce_motion);
}

void State::clear_hover(Clock::time_point now) {
  set_hover(HitTarget{}, now);
  // Cleared before showing the controls, so the bar's hide timer starts afresh from the moment the
  // pointer leaves.
  const bool was_over_bar = std::exchange(pointer_over_bar, false);
  if (was_over_bar || !hidden_by_user) show_controls(now, true);
}

void State::set_hover(HitTarget target, Clock::time_point now) {
  const HitTarget current = hover ? hover->first : HitTarget{};
  // Moving within one element must not restart its highlight or its tooltip delay.
  if (current.same_element(target)) return;
  // The fall starts from the height reached, so a pointer that only brushes an element does not
  // make it flash to full.
  if (hover)
    previous_hover = std::pair{hover->first, Motion::reverse(hover->second, hover_length, Curve::Standard, now)};
  hover.reset();
  if (!target.is(HitKind::Nothing)) hover = std::pair{target, now};
  // Notes that a tooltip was really on show. This must happen before pointer_down is cleared and
  // tooltip_at is replaced, as the test reads both.
  if (controls_shown && !pointer_down && tooltip_at && tooltip_at->second <= now) last_tooltip_seen = now;
  pointer_down = false;
  if (tooltip(target)) {
    const bool recent = last_tooltip_seen && within(*last_tooltip_seen, tooltip_recent, now);
    // Shortly after one tooltip was seen the next appears at once, so moving along the buttons
    // does not mean waiting at each.
    tooltip_at = std::pair{target, recent ? now : now + tooltip_delay};
  } else {
    tooltip_at.reset();
  }
}

// Turns the press into a fade from the strength it had reached; a second call finds no press and
// changes nothing.
void State::release_press(Clock::time_point now) {
  if (!press) return;
  release = std::pair{press->first, Motion::reverse(press->second, press_length, Curve::Quick, now)};
  press.reset();
}

Highlight State::highlight(HitTarget target, Clock::time_point now) const {
  Highlight h;
  h.hover = lit(hover, previous_hover, target, hover_length, Curve::Standard, reduce_motion, now);
  h.press = lit(press, release, target, press_length, Curve::Quick, reduce_motion, now);
  h.focused = focus && focus->same_element(target);
  return h;
}

// The result's flag is false only for a press on nothing while neither the shortcut list nor the
// menu is open.
PressResult State::on_pointer_activity(HitTarget target, Clock::time_point now) {
  // Must run before pointer_down is set, since it asks whether the tooltip was still showing.
  if (controls_shown && !pointer_down && tooltip_at && tooltip_at->second <= now) last_tooltip_seen = now;
  pointer_down = true;
  // While the list is open it takes each press. Only a press on the list itself closes it, and no
  // action follows.
  if (shortcut_list_open) {
    if (target.is(HitKind::ShortcutList)) shortcut_list_open = false;
    return PressResult{{}, true};
  }
  if (menu_opened) {
    const bool on_menu = target.is(HitKind::More) || target.is(HitKind::MoreKey) || target.is(HitKind::MenuItem);
    // A press beside the open menu closes it and does nothing more.
    if (target.is(HitKind::Nothing)) {
      close_menu(now);
      return PressResult{{}, true};
    }
    // A press on another control closes the menu and still goes through to that control below.
    if (!on_menu) close_menu(now);
  } else if (target.is(HitKind::Nothing)) {
    show_controls(now, true);
    return PressResult{{}, false};
  }
  press = std::pair{target, now};
  // Drops the fade of an earlier press, so it cannot show alongside the new one.
  release.reset();
  return PressResult{on_click(target, now), true};
}

// Tells the caller when to look again: the earliest moment at which something runs out, or the
// next tick while something moves. Empty means nothing is due. The deadlines match the tests in
// advance(), so a change to one needs the other.
std::optional<Clock::time_point> State::next_deadline(Clock::time_point now) const {
  std::optional<Clock::time_point> earliest;
  const auto consider = [&](Clock::time_point at) {
    if (!earliest || at < *earliest) earliest = at;
  };
  // advance() does not clear this time, so a past one is left out; it would otherwise be reported
  // as due on every call.
  if (let_go_hint_until && *let_go_hint_until > now) consider(*let_go_hint_until);
  const bool playing = view && view->phase.kind == SessionPhase::Kind::Playing;
  if (controls_shown && !hidden_by_user && playing) consider(last_activity + auto_hide);

  bool animating = false;
  for (const Motion* m : {&controls_opacity, &controls_offset, &window_buttons, &picture_opacity, &picture_blur,
                          &picture_zoom, &card_opacity, &card_scale}) {
    if (m->duration > Clock::duration::zero() && !m->finished(now)) animating = true;
  }
  // The waiting stage ticks throughout because its shimmer has no end. With reduced motion these
  // effects do not run, and no ticks are asked for.
  if (!animating && !reduce_motion) {
    const auto young = [&](const auto& slot, Clock::duration length) {
      return slot && within(slot->second, length, now);
    };
    animating = young(hover, hover_length) || young(previous_hover, hover_length) || young(press, press_length) ||
                young(release, press_length) || (notice && within(notice->shown_at, notice_appear, now)) ||
                leaving_notice || (menu_opened && within(*menu_opened, menu_open_length, now)) || closing_menu ||
                young(tooltip_at, tooltip_appear) ||
                (connection_flip && within(connection_flip->at, flip_length, now)) ||
                (leave_flip && within(leave_flip->at, flip_length, now)) || stage == ViewStage::Waiting ||
                (stage == ViewStage::Over && within(stage_changed_at, over_settle, now));
  }
  if (animating) consider(now + animation_tick);

  if (leave_confirm) consider(*leave_confirm + leave_confirm_length);
  if (notice) consider(notice->until);
  if (pending_ask) consider(pending_ask->at + ask_wait);
  // A tooltip already on show stays in tooltip_at, so only one still to come counts as a deadline.
  if (tooltip_at && tooltip_at->second > now) consider(tooltip_at->second);
  return earliest;
}

// Carries out what has run out by now. It may be called late or more often than needed, as each
// step tests its own time.
void State::advance(Clock::time_point now) {
  if (leave_confirm && now >= *leave_confirm + leave_confirm_length) {
    leave_confirm.reset();
    if (!reduce_motion) leave_flip = LabelFlip{std::string(leave_confirm_label), now};
    // Gives the bar a full wait after the leave question goes, instead of hiding it in the same
    // call.
    last_activity = now;
  }
  if (notice && now >= notice->until) dismiss_notice(now);
  // Follows the dismissal above, so a sticky sentence returns in the same call in which the notice
  // covering it runs out.
  if (!notice && sticky_text)
    place_notice(Notice{*sticky_text, std::nullopt, NoticeTone::Neutral, now, now + sticky_length});
  if (leaving_notice && now >= leaving_notice->at + notice_leave) leaving_notice.reset();
  if (closing_menu && now >= closing_menu->at + menu_close_length) closing_menu.reset();
  if (pending_ask && now >= pending_ask->at + ask_wait) pending_ask.reset();
  if (connection_flip && now >= connection_flip->at + flip_length) connection_flip.reset();
  if (leave_flip && now >= leave_flip->at + flip_length) leave_flip.reset();

  const bool playing = view && view->phase.kind == SessionPhase::Kind::Playing;
  if (controls_shown && !hidden_by_user && playing && now >= last_activity + auto_hide) {
    // Any of these holds the bar. Moving last_activity forward sets the next check one auto_hide
    // later, so next_deadline() does not keep returning a time that has passed.
    const bool keep = pinned || pointer_over_bar || focus || leave_confirm || shortcut_list_open || menu_opened;
    if (keep) {
      last_activity = now;
    } else {
      hide_controls(now, false);
    }
  }
}

}  // namespace brindlet_player::ui
