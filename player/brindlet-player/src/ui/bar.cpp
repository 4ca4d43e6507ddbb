// The control bar, its tooltips and focus order, the More menu, and what every
// click does.
#include <algorithm>
#include <string>
#include <utility>

#include "brindlet_player/ui/state.hpp"
#include "state_parts.hpp"

namespace brindlet_player::ui {

namespace bm = brindlet_model;
using namespace parts;

namespace {

// Both bounds belong to the middle layout's neighbours as written: 620 is still compact, while 940
// is not yet extra wide.
constexpr float compact_width = 620.0F;
constexpr float extra_wide_width = 940.0F;
constexpr std::uint32_t go_back_step_s = 30;
constexpr std::uint32_t go_back_most_s = 120;
// A delay of exactly this much already counts as slow.
constexpr std::int64_t slow_delay_ms = 120;

bool clips_allowed(const SessionView& view) { return view.rewind && view.rewind->clips; }

// Pairs the old label with how far the flip has come at now, measured in thousandths of
// flip_length. No flip gives nullopt.
std::optional<FlipProgress> flip_progress(const std::optional<LabelFlip>& flip, Clock::time_point now) {
  if (!flip) return std::nullopt;
  return FlipProgress{flip->old_label, thousandths(flip->at, flip_length, now)};
}

}  // namespace

// The view's own ask wins over pending_ask, which a click sets at once. The buttons can thus show
// an ask as made before the view carries it.
std::optional<bm::AskFor> State::ask_pending() const {
  if (view && view->ask) return view->ask;
  if (pending_ask) return pending_ask->what;
  return std::nullopt;
}

bool State::may_ask(bm::AskFor what) const {
  return view && std::ranges::find(view->may_ask, what) != view->may_ask.end();
}

// Above WatchOnly the chip is an on/off switch for input. Below that, a pending ask for drawing
// leaves it Locked even where a controller may be asked for, which matches click_level_chip
// refusing a second ask.
LevelChipMode State::level_mode() const {
  if (!view) return LevelChipMode::Locked;
  if (view->level != bm::Level::WatchOnly) return view->controls_off ? LevelChipMode::InputOff : LevelChipMode::InputOn;
  const auto asked = ask_pending();
  if (asked == bm::AskFor::Controller || asked == bm::AskFor::MouseAndKeys) return LevelChipMode::Asked;
  if (!asked && may_ask(bm::AskFor::Controller)) return LevelChipMode::Ask;
  return LevelChipMode::Locked;
}

// No value means no button at all, unlike Locked, which is a button that shows drawing is not to
// be had. The squad test comes first, so a squad watcher gets SquadWatcher whatever the view says
// about drawing.
std::optional<DrawButton> State::draw_button() const {
  if (!view || !marks_available) return std::nullopt;
  if (view->came_by == bm::CameBy::Squad) return DrawButton::SquadWatcher;
  if (view->point_and_draw) return drawing_on ? DrawButton::DrawingOn : DrawButton::DrawingOff;
  if (ask_pending() == bm::AskFor::PointAndDraw) return DrawButton::Asked;
  if (may_ask(bm::AskFor::PointAndDraw)) return DrawButton::MayAsk;
  return DrawButton::Locked;
}

// Being behind live hides the delay, since the picture is then not the live one. Otherwise 80
// gives "80 ms" and 120 gives "Slow · 120 ms"; the view's slow flag adds the prefix at a lower
// delay too.
std::optional<std::string> State::connection_text() const {
  if (!view) return std::nullopt;
  if (behind_live_seconds > 0) return "\u2212" + minutes_seconds(behind_live_seconds);
  if (!view->delay_ms) return std::nullopt;
  const std::string ms = std::to_string(*view->delay_ms) + " ms";
  if (*view->delay_ms >= slow_delay_ms || view->slow) return "Slow · " + ms;
  return ms;
}

// Builds the bar afresh from the state for the moment now and changes nothing. The conditions for
// showing an item are repeated in focus_order, so change them in both places or the keyboard may
// reach an item that is not drawn.
std::optional<BarModel> State::bar_model(Clock::time_point now) const {
  if (!view) return std::nullopt;
  BarModel bar;
  bar.compact = layout_width <= compact_width;
  bar.extra_wide = layout_width > extra_wide_width;
  const bool wide = !bar.compact;
  const auto owner = owner_name(view->target);
  if (wide) bar.name = owner.value_or(view->target.computer);
  // The dereference relies on owner_name giving a value only when target.owner holds one.
  if (owner) bar.avatar = Avatar::for_name(*view->target.owner);
  if (view->level == bm::Level::MouseAndKeys) bar.level_label = controlling ? "Controlling" : "Watching";
  if (controlling && let_go_hint_until && now < *let_go_hint_until) bar.let_go = let_go_text;
  bar.level_mode = level_mode();
  bar.draw = draw_button();
  bar.clear_marks = marks_available && view->point_and_draw && own_marks;
  // Left unset without a microphone in the view, so unset differs from false, which means present
  // but not heard.
  if (view->microphone) bar.microphone_heard = mic_status().heard;
  bar.go_back = wide && view->rewind.has_value();
  bar.clip = wide && clips_allowed(*view);
  bar.full_screen = wide;
  // The compact bar drops going back, clipping and full screen; the More menu offers them instead.
  bar.more = bar.compact;
  bar.back_to_live = behind_live_seconds > 0;
  bar.leave_label = std::string(leave_confirm ? leave_confirm_label : leave_label);
  if (bar.extra_wide) {
    bar.connection = connection_text();
    bar.hdr = shown_hdr;
    bar.yuv444 = shown_444;
  }
  bar.connection_flip = flip_progress(connection_flip, now);
  bar.leave_flip = flip_progress(leave_flip, now);
  // Relies on the bar's items being the HitKind values from 0 up to ConnectionChip. A new bar item
  // placed after ConnectionChip would get neither a highlight here nor a tooltip. Items with no
  // highlight are left out of the list.
  for (std::uint8_t kind = 0; kind <= static_cast<std::uint8_t>(HitKind::ConnectionChip); ++kind) {
    const HitTarget item{kind, 0};
    const Highlight amounts = highlight(item, now);
    if (amounts != Highlight{}) bar.highlights.push_back(ItemHighlight{item, amounts});
  }
  return bar;
}

// Two switches: the first answers items whose text needs no view, the second those that depend on
// it. An item handled in neither gives nullopt.
std::optional<std::string> State::tooltip(HitTarget item) const {
  if (item.kind > static_cast<std::uint8_t>(HitKind::ConnectionChip)) return std::nullopt;
  switch (static_cast<HitKind>(item.kind)) {
    case HitKind::ClearMarks:
      return "Clear my marks";
    case HitKind::GoBack:
      // The 30 here, and in the menu's label, is plain text and does not follow go_back_step_s, so
      // a new step needs both texts changed.
      return "Go back 30 seconds";
    case HitKind::Clip:
      return "Clip the last 30 seconds";
    case HitKind::FullScreen:
      return full_screen ? "Leave full screen" : "Full screen";
    case HitKind::More:
      return "More";
    case HitKind::BackToLive:
      return "Back to live";
    default:
      break;
  }
  if (!view) return std::nullopt;
  const auto owner = owner_name(view->target);
  const std::string& computer = view->target.computer;
  switch (static_cast<HitKind>(item.kind)) {
    case HitKind::LevelChip: {
      if (view->level == bm::Level::Controller) return "Your controller";
      if (view->level == bm::Level::MouseAndKeys) {
        if (!controlling) return "Watching · Click the picture to control";
        return "Controlling · " + let_go_text + " to let go · Hold Esc or " +
               (symbol_key_names ? "⌃⌥⇧" : "Ctrl+Alt+Shift") + " · " + let_go_text + " + Esc leaves full screen";
      }
      const auto asked = ask_pending();
      if (asked == bm::AskFor::Controller || asked == bm::AskFor::MouseAndKeys) {
        const std::string what(thing(*asked));
        return (owner ? "Asked " + *owner + " for " + what : "Asked for " + what) + ". Waiting";
      }
      if (!may_ask(bm::AskFor::Controller)) {
        return owner ? "Only " + *owner + " can give you a controller"
                     : "Only the owner of " + computer + " can give you a controller";
      }
      return owner ? "Ask " + *owner + " for a controller" : std::string("Ask for a controller");
    }
    case HitKind::Draw:
      if (view->came_by == bm::CameBy::Squad) return "People watching from a squad cannot draw";
      if (view->point_and_draw) return "Point and draw";
      if (ask_pending() == bm::AskFor::PointAndDraw) {
        return owner ? "Asked " + *owner + " to let you draw. Waiting" : std::string("Asked to let you draw. Waiting");
      }
      return owner ? "Ask " + *owner + " to let you draw" : std::string("Ask to let you draw");
    case HitKind::Microphone: {
      const MicStatus status = mic_status();
      if (status.heard) return "Microphone on";
      if (!status.text) return "Send your microphone";
      return "Microphone not heard yet";
    }
    case HitKind::ConnectionChip:
      if (behind_live_seconds > 0) return minutes_seconds(behind_live_seconds) + " behind live";
      if (!view->delay_ms) return std::nullopt;
      // With a known route the text reads like "Relay · 45 ms"; without one only the delay is
      // shown.
      if (view->route) {
        return std::string(*view->route == bm::Route::Relay ? "Relay" : "Direct") + " · " +
               std::to_string(*view->delay_ms) + " ms";
      }
      return std::to_string(*view->delay_ms) + " ms";
    default:
      return std::nullopt;
  }
}

// The sequence move_focus steps through. Leave is added without a condition, so the list is empty
// only when there is no view. A Locked level chip and a squad watcher's draw button are skipped,
// as a click on them does nothing useful.
std::vector<HitKind> State::focus_order() const {
  std::vector<HitKind> order;
  if (!view) return order;
  const bool wide = layout_width > compact_width;
  if (behind_live_seconds > 0) order.push_back(HitKind::BackToLive);
  if (level_mode() != LevelChipMode::Locked) order.push_back(HitKind::LevelChip);
  if (const auto draw = draw_button(); draw && *draw != DrawButton::SquadWatcher) order.push_back(HitKind::Draw);
  if (marks_available && view->point_and_draw && own_marks) order.push_back(HitKind::ClearMarks);
  if (view->microphone) order.push_back(HitKind::Microphone);
  if (wide && view->rewind) order.push_back(HitKind::GoBack);
  if (wide && clips_allowed(*view)) order.push_back(HitKind::Clip);
  if (wide) order.push_back(HitKind::FullScreen);
  if (!wide) order.push_back(HitKind::More);
  order.push_back(HitKind::Leave);
  return order;
}

void State::move_focus(int steps) {
  const std::vector<HitKind> order = focus_order();
  if (order.empty()) {
    focus.reset();
    return;
  }
  // An item that has left the bar since it was focused is treated like no focus: the first item is
  // taken, whatever the sign of steps.
  const auto at = focus ? std::ranges::find_if(order, [&](HitKind k) { return focus->is(k); }) : order.end();
  if (at == order.end()) {
    focus = HitTarget::of(order.front());
    return;
  }
  const auto n = static_cast<long>(order.size());
  // The remainder of a negative number is negative in C++, so n is added and the remainder taken
  // again. With five items, one step back from item 0 gives -1, then 4, the last item.
  const long next = (((at - order.begin()) + steps) % n + n) % n;
  focus = HitTarget::of(order[static_cast<std::size_t>(next)]);
}

// Positions matter: click_menu_item looks a click up by its index in this list. Going back and
// clipping appear only when the view allows them, which shifts the entries after them.
std::vector<MenuItem> State::menu_items() const {
  std::vector<MenuItem> items;
  items.push_back(MenuItem{sound_on ? "Sound off" : "Sound on", std::nullopt, MenuItem::Kind::Sound});
  if (view && view->rewind) items.push_back(MenuItem{"Go back 30 seconds", 'B', MenuItem::Kind::GoBack});
  if (view && clips_allowed(*view)) items.push_back(MenuItem{"Clip the last 30 seconds", 'C', MenuItem::Kind::Clip});
  items.push_back(MenuItem{full_screen ? "Leave full screen" : "Full screen", 'F', MenuItem::Kind::FullScreen});
  items.push_back(MenuItem{fill ? "Fit the picture" : "Fill the screen", 'V', MenuItem::Kind::Fill});
  items.push_back(MenuItem{"Keys", '?', MenuItem::Kind::Keys});
  items.push_back(MenuItem{"Hide the controls", 'H', MenuItem::Kind::HideControls});
  return items;
}

void State::close_menu(Clock::time_point now) {
  // Clears menu_opened and tests its old value in one step, so closing a closed menu does nothing
  // and starts no closing animation.
  if (!std::exchange(menu_opened, std::nullopt)) return;
  // Keeps its own copy of the items, since menu_items may give other labels or entries while the
  // menu is still closing.
  if (!reduce_motion) closing_menu = ClosingMenu{menu_items(), now};
}

// Turns a click into changes of state and the list of actions the caller is to carry out. The
// controls are shown first, even for a click that yields no action.
std::vector<UiAction> State::on_click(HitTarget target, Clock::time_point now) {
  show_controls(now, true);
  // Checks the raw number before it is cast. Kinds past WindowButton are ignored except MoreKey,
  // which shares the More button's toggle below.
  if (target.kind > static_cast<std::uint8_t>(HitKind::WindowButton) && !target.is(HitKind::MoreKey)) return {};
  switch (static_cast<HitKind>(target.kind)) {
    case HitKind::LevelChip:
      return click_level_chip(now);
    case HitKind::Draw:
      return draw_action(now);
    case HitKind::ClearMarks:
      if (view && own_marks) return {act(UiActionKind::EraseMine)};
      return {};
    case HitKind::Microphone:
      return toggle_microphone(now);
    case HitKind::GoBack:
      return go_back();
    case HitKind::Clip:
      return clip(now);
    case HitKind::FullScreen:
      // The value is the wanted state, 1 to enter and 0 to leave. full_screen itself is not
      // changed here.
      return {act(UiActionKind::FullScreen, full_screen ? 0 : 1)};
    case HitKind::More:
    case HitKind::MoreKey:
      if (menu_opened) {
        close_menu(now);
      } else {
        menu_opened = now;
      }
      return {};
    case HitKind::BackToLive:
      if (!view) return {};
      // Set at once, so the bar drops its back-to-live item without waiting. The last argument of
      // the action is the seconds behind live, here 0.
      behind_live_seconds = 0;
      return {act(UiActionKind::Rewind, 0, 0)};
    case HitKind::Leave:
      return leave(now);
    case HitKind::Notice:
      return click_notice(now);
    case HitKind::ScreenButton:
      return click_screen_button(target.index, now);
    case HitKind::ShortcutList:
      shortcut_list_open = false;
      return {};
    case HitKind::MenuItem:
      return click_menu_item(target.index, now);
    case HitKind::WindowButton:
      switch (target.index) {
        case 0:
          return {act(UiActionKind::Minimize)};
        case 1:
          return {act(UiActionKind::Zoom)};
        case 2:
          return {act(UiActionKind::Quit)};
        case 3:
          return {act(UiActionKind::FullScreen, full_screen ? 0 : 1)};
        default:
          return {};
      }
    default:
      return {};
  }
}

std::vector<UiAction> State::click_level_chip(Clock::time_point now) {
  if (!view) return {};
  const auto owner = owner_name(view->target);
  if (view->level != bm::Level::WatchOnly) {
    // The new state is the opposite of the view's. With controls_off false, off becomes true, the
    // notice says "off" and the action carries 1. The view is not touched, so the chip changes
    // only when the view does.
    const bool off = !view->controls_off;
    const std::string state = off ? "off" : "on";
    show_notice(
        view->level == bm::Level::Controller ? "Your controller is " + state : "Your mouse and keys are " + state,
        NoticeTone::Positive, std::nullopt, now);
    return {act(UiActionKind::ControlsOff, off ? 1 : 0)};
  }
  // One ask at a time: a pending ask for drawing blocks this one as well.
  if (ask_pending() || !may_ask(bm::AskFor::Controller)) return {};
  // Recorded locally so that level_mode gives Asked from now on and a second click sends nothing.
  pending_ask = PendingAsk{bm::AskFor::Controller, now};
  show_notice(owner ? "Asked " + *owner + " for a controller" : std::string("Asked for a controller"),
              NoticeTone::Neutral, std::nullopt, now);
  return {act(UiActionKind::Interface, static_cast<std::uint8_t>(bm::AskFor::Controller))};
}

// For callers that do not come through on_click, which shows the controls itself and then calls
// draw_action directly.
std::vector<UiAction> State::click_draw(Clock::time_point now) {
  show_controls(now, true);
  return draw_action(now);
}

std::vector<UiAction> State::draw_action(Clock::time_point now) {
  if (!view || !marks_available) return {};
  if (view->point_and_draw) {
    // Where drawing is already allowed, the button flips the local switch and sends the new value.
    // Asking below is for viewers without that permission.
    drawing_on = !drawing_on;
    return {act(UiActionKind::Drawing, drawing_on ? 1 : 0)};
  }
  if (view->came_by == bm::CameBy::Squad || ask_pending() || !may_ask(bm::AskFor::PointAndDraw)) return {};
  pending_ask = PendingAsk{bm::AskFor::PointAndDraw, now};
  const auto owner = owner_name(view->target);
  show_notice(owner ? "Asked " + *owner + " to let you draw" : std::string("Asked to draw"), NoticeTone::Neutral,
              std::nullopt, now);
  return {act(UiActionKind::Interface, static_cast<std::uint8_t>(bm::AskFor::PointAndDraw))};
}

std::vector<UiAction> State::clip(Clock::time_point now) {
  if (!view || !clips_allowed(*view)) return {};
  // Makes leave ask for a second press until the clip is saved. The DownloadClip action waits on
  // the notice's Save button and goes out through click_notice.
  unsaved_clip = true;
  show_notice("Clipped the last 30 s", NoticeTone::Positive, NoticeButton{"Save", act(UiActionKind::DownloadClip)},
              now);
  return {act(UiActionKind::DismissClip)};
}

std::vector<UiAction> State::go_back() {
  if (!view || !view->rewind) return {};
  // Presses give 30, 60, 90 and 120 seconds, and further ones stay at 120. The action is still
  // returned at the limit, with the same value.
  behind_live_seconds = std::min(behind_live_seconds + go_back_step_s, go_back_most_s);
  return {act(UiActionKind::Rewind, 0, behind_live_seconds)};
}

// With an unsaved clip, the first press only arms leave_confirm and returns no action; a second
// one within leave_confirm_length leaves. A press after that time counts as a first press again
// and restarts the wait.
std::vector<UiAction> State::leave(Clock::time_point now) {
  const auto flip = [&](std::string_view old_label) {
    // With reduced motion the flip carries no old label, only the time.
    leave_flip = LabelFlip{reduce_motion ? std::nullopt : std::optional<std::string>(old_label), now};
  };
  if (unsaved_clip) {
    if (leave_confirm && within(*leave_confirm, leave_confirm_length, now)) {
      leave_confirm.reset();
      flip(leave_confirm_label);
      return {act(UiActionKind::Leave)};
    }
    leave_confirm = now;
    flip(leave_label);
    return {};
  }
  // Reached when the clip was saved after the first press: the confirmation no longer applies, so
  // it is cleared and this press leaves at once.
  if (leave_confirm) {
    leave_confirm.reset();
    flip(leave_confirm_label);
  }
  return {act(UiActionKind::Leave)};
}

std::vector<UiAction> State::toggle_microphone(Clock::time_point now) {
  want_microphone = !want_microphone;
  if (want_microphone) {
    show_notice("Turning your microphone on", NoticeTone::Neutral, std::nullopt, now);
  } else {
    show_notice("Microphone off", NoticeTone::Positive, std::nullopt, now);
    // Both are forgotten on switching off, so that the next switch on does not start from the last
    // session's status.
    microphone_started = false;
    last_mic.reset();
  }
  return {act(UiActionKind::Microphone, want_microphone ? 1 : 0)};
}

std::vector<UiAction> State::click_notice(Clock::time_point now) {
  if (!notice) return {};
  // The button is copied before dismiss_notice runs, because the notice it belongs to is being
  // taken away. A notice without a button is just dismissed.
  const std::optional<NoticeButton> button = notice->button;
  dismiss_notice(now);
  if (!button) return {};
  if (button->action.kind == static_cast<std::uint8_t>(UiActionKind::DownloadClip)) {
    // With the clip no longer unsaved, leave needs no second press. The new notice comes after the
    // dismissal, so it is not the one dismissed.
    unsaved_clip = false;
    show_notice("Saved to your clips folder", NoticeTone::Positive, std::nullopt, now);
  }
  return {button->action};
}

std::vector<UiAction> State::click_menu_item(std::uint8_t index, Clock::time_point now) {
  // Built again from the present state, so the index means what the list means now: without
  // rewind, index 1 is full screen rather than going back.
  const std::vector<MenuItem> items = menu_items();
  std::vector<UiAction> actions;
  // An index past the end does nothing, but the menu still closes below.
  if (index < items.size()) {
    switch (items[index].kind) {
      case MenuItem::Kind::Sound:
        sound_on = !sound_on;
        actions.push_back(act(UiActionKind::Sound, sound_on ? 1 : 0));
        break;
      case MenuItem::Kind::GoBack:
        actions = go_back();
        break;
      case MenuItem::Kind::Clip:
        actions = clip(now);
        break;
      case MenuItem::Kind::FullScreen:
        actions.push_back(act(UiActionKind::FullScreen, full_screen ? 0 : 1));
        break;
      case MenuItem::Kind::Fill:
        fill = !fill;
        actions.push_back(act(UiActionKind::View, fill ? 1 : 0));
        break;
      case MenuItem::Kind::Keys:
        shortcut_list_open = true;
        break;
      case MenuItem::Kind::HideControls:
        hide_controls(now, true);
        break;
    }
  }
  // Runs after the switch, so the items kept for closing already show the new state, such as
  // "Sound on" after sound was turned off.
  close_menu(now);
  return actions;
}

}  // namespace brindlet_player::ui
