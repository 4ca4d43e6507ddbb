// `UiSession`: the interface's model of the run's one session, owned by the `App` on
// the main thread. It holds what the run itself knows of the session (its own phase,
// the names it was started with, the latest removal verdict) beside the replica of the
// host's model, from which `refresh_session_view` (model.hpp) makes the view the
// interface shows.
#pragma once

#include <optional>
#include <string>

#include "brindlet_model/replica.hpp"
#include "brindlet_player/model.hpp"

namespace brindlet_player {

struct UiSession {
  using Clock = brindlet_model::Replica::Clock;

  /// The run's own phase. A run starts `asking` (its join is out); the main loop
  /// moves it on through `set_own_phase`.
  SessionPhase own_phase;
  /// The computer name and owner the run was started with.
  std::string computer;
  std::optional<std::string> owner;
  /// The latest removal verdict the net thread reported, if any.
  std::optional<Removal> removal;
  /// The replica of the host's model. Its `start` is the session model's start time:
  /// the replica clock counts from it.
  brindlet_model::Replica replica;

  /// A session model at `start`: the names given, everything else empty.
  [[nodiscard]] static UiSession started(std::string computer, std::optional<std::string> owner,
                                         Clock::time_point start = Clock::now());

  /// The session model's start time.
  [[nodiscard]] Clock::time_point start() const noexcept { return replica.start; }

  /// The run's own phase becomes `phase`, unless it is already final (`denied`,
  /// `timed_out`, `removed` or `ended`): the first final phase stays and `phase` is
  /// dropped.
  void set_own_phase(SessionPhase phase);
};

}  // namespace brindlet_player
