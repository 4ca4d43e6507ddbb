// Session views and an interface state for the interface's tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "brindlet_player/model.hpp"
#include "brindlet_player/ui/state.hpp"

namespace brindlet_player::testing {

/// An instant far from the clock's epoch, so that tests may go back from it.
inline const ui::Clock::time_point ui_t0{std::chrono::hours(1000)};
/// The wall clock at `ui_t0`, in Unix milliseconds.
inline constexpr std::int64_t ui_unix_t0 = 1'800'000'000'000;

/// A view of my session on "Studio", phase `kind`, watch only, no owner.
inline SessionView ui_view(SessionPhase::Kind kind = SessionPhase::Kind::Playing, std::string code = {}) {
  SessionView view;
  view.id = "p1";
  view.target.computer = "Studio";
  view.phase = SessionPhase{kind, std::move(code)};
  return view;
}

/// The same view with an owner.
inline SessionView ui_owned(SessionView view, std::string owner = "Mia") {
  view.target.owner = std::move(owner);
  return view;
}

/// A state at `ui_t0` with the wall clock known.
inline ui::State ui_state(bool reduce_motion = false, bool may_rejoin = false) {
  ui::UiStart start;
  start.reduce_motion = reduce_motion;
  start.may_rejoin = may_rejoin;
  start.unix_ms = ui_unix_t0;
  return ui::State(ui_t0, start);
}

}  // namespace brindlet_player::testing
