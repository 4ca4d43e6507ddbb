/*
 * Keeps the input core's geometry in step with the shared source and the plan's picture size.
 * `follow` gathers both under its own mutex and applies them against `last_`, the record of what
 * was applied before. When that changes nothing, it checks instead that the window watch still
 * fits what is shared.
 */
#include "brindlet_app_host/program/input_geometry.hpp"

#include "brindlet_app_host/platform/sources.hpp"
#include "brindlet_app_host/pump/share_restart.hpp"

#include <shared_mutex>
#include <variant>

namespace brindlet_app_host {

// A source whose spec is neither a display nor a window is asked about by the number in its entry
// id: kind 1 with number 7 becomes window 7, and kind 0 becomes display 7. Without a number, or
// with another kind, the source goes out unchanged.
platform::SourceInfo geometry_question(const platform::SourceInfo& shared) {
  using S = platform::SourceSpec;
  if (std::holds_alternative<S::Display>(shared.spec.value) || std::holds_alternative<S::Window>(shared.spec.value)) {
    return shared;
  }
  const std::optional<std::uint32_t> number = platform::source_number(shared.entry.id);
  if (!number) return shared;
  platform::SourceInfo asked = shared;
  if (shared.entry.kind == 1) {
    asked.spec.value = S::Window{*number};
  } else if (shared.entry.kind == 0) {
    asked.spec.value = S::Display{*number};
  }
  return asked;
}

bool InputGeometryFollower::follow(const std::optional<platform::SourceInfo>& shared) {
  if (!parts_.input) return false;
  std::lock_guard lock(mutex_);
  std::optional<brindlet_input::InputGeometry> geometry;
  if (shared && parts_.platform != nullptr) geometry = parts_.platform->geometry(geometry_question(*shared));
  brindlet_input::PictureSize picture;
  if (parts_.plan != nullptr) {
    std::shared_lock plan_lock(parts_.plan->mutex);
    const auto [width, height] = parts_.plan->plan.picture_size();
    picture = {width, height};
  }
  // While nothing is shared the core gets the all-zero record, whatever size
  // the plan still holds.
  if (!shared) picture = {};
  const bool changed = brindlet_input::apply_input_geometry(*parts_.input, last_, shared ? shared->entry.id : "",
                                                            geometry, picture);
  if (!changed) keep_window_watch();
  return changed;
}

void InputGeometryFollower::keep_window_watch() {
  if (parts_.state == nullptr || parts_.watches == nullptr) return;
  bool agrees = false;
  {
    std::lock_guard lock(parts_.state->mutex);
    // The two agree when a window is shared and watched, or when neither holds.
    agrees = (parts_.state->record.watch != nullptr) == pump::watched_window(parts_.state->record.shared).has_value();
  }
  // Called after the block above has released the state's mutex.
  if (!agrees) pump::watch_shared_window(*parts_.state, *parts_.watches, parts_.wake_pump);
}

brindlet_input::AppliedGeometry InputGeometryFollower::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

}  // namespace brindlet_app_host
