// The waiting and ended screens as the interface state shows them.
#include <utility>

#include "brindlet_player/ui/state.hpp"
#include "state_parts.hpp"

namespace brindlet_player::ui {

using namespace parts;

std::optional<WaitingContent> State::waiting_screen() const {
  if (!view) return std::nullopt;
  return WaitingContent::for_phase(view->target, view->phase.kind);
}

// Runs from 0 towards 1000 again and again, counted from the last stage change. With a period of 2
// s, a moment 5 s in leaves 1 s and gives 500.
std::uint16_t State::shimmer(Clock::time_point now) const {
  if (reduce_motion || now <= stage_changed_at) return 0;
  const auto into = (now - stage_changed_at) % Clock::duration(shimmer_period);
  // thousandths() takes points in time, so the remainder is measured from the clock's zero point.
  return thousandths(Clock::time_point{}, shimmer_period, Clock::time_point{} + into);
}

std::optional<std::string> State::ended_reason() const {
  if (!view || stage_of(view->phase.kind) != ViewStage::Over) return std::nullopt;
  return EndedContent::reason(SessionView::phase_word(view->phase));
}

std::optional<EndedContent> State::ended_screen(Clock::time_point now) const {
  const auto reason = ended_reason();
  if (!reason) return std::nullopt;
  // Holds a value here, since removed_screen() is empty only when the reason is not "removed".
  if (*reason == "removed") return removed_screen(now)->first;
  return EndedContent::for_reason(view->target, *reason);
}

// The flag tells whether joining is possible at this moment; click_screen_button() relies on it.
std::optional<std::pair<EndedContent, bool>> State::removed_screen(Clock::time_point now) const {
  // An empty reason also differs from "removed", so this covers a missing view and a session that
  // is not over.
  if (ended_reason() != "removed") return std::nullopt;
  EndedContent content = EndedContent::for_reason(view->target, "removed");
  bool can_join_now = false;
  if (view->removal && view->removal->scope_allows) {
    const std::int64_t left_ms = view->removal->rejoin_at - unix_ms(now);
    if (view->removal->invited || left_ms <= 0) {
      content.subtitle = "You can join again.";
      can_join_now = true;
    } else {
      // Rounds up, so 1 ms left still reads 0:01 and 61001 ms reads 1:02. The time left is above
      // zero here, which the unsigned cast needs.
      const auto left_s = static_cast<std::uint64_t>((left_ms + 999) / 1000);
      content.subtitle = "You can join again in " + minutes_seconds(left_s);
    }
  }
  return std::pair{std::move(content), can_join_now};
}

std::vector<ScreenButton> State::screen_buttons() const {
  if (!view) return {};
  switch (stage_of(view->phase.kind)) {
    case ViewStage::Playing:
      return {};
    case ViewStage::Waiting:
      return {ScreenButton{"Cancel", act(UiActionKind::Quit)}};
    case ViewStage::Over:
      break;
  }
  // The stage is Over at this point, so ended_reason() has a value.
  const std::string reason = *ended_reason();
  std::vector<ScreenButton> buttons{ScreenButton{"Close", act(UiActionKind::Quit)}};
  const EndedContent content = EndedContent::for_reason(view->target, reason);
  // After a removal the button is listed even while joining must wait; the click is held back
  // instead.
  if (content.button && (may_rejoin || reason == "removed")) {
    buttons.push_back(ScreenButton{*content.button, act(UiActionKind::EndedContinue)});
  }
  if (reason == "too_old") buttons.push_back(ScreenButton{"Update", act(UiActionKind::Update)});
  return buttons;
}

std::vector<UiAction> State::click_screen_button(std::uint8_t index, Clock::time_point now) {
  const std::vector<ScreenButton> buttons = screen_buttons();
  if (index >= buttons.size()) return {};
  // Index 0 is Cancel or Close and works during the wait too.
  if (index > 0) {
    const auto removed = removed_screen(now);
    if (removed && !removed->second) return {};
  }
  return {buttons[index].action};
}

}  // namespace brindlet_player::ui
