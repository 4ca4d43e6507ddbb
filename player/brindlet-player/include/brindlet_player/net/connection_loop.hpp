// `net::connection_loop`: what the net thread does between sessions. It runs
// the session runner, renews a lost link for a bounded time (250 ms doubling
// to 2 s, within 20 s of the outage's start), watches the host's verdict
// after the viewer was removed, and otherwise ends the run with the session's
// end.
//
// The loop's waits and its session come through `LoopHooks`, so that tests
// run it with a clock of their own and a scripted session.
//
// Threading: runs on the net thread's single-threaded runtime.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "brindlet_player/loop_message.hpp"
#include "brindlet_player/net/connect.hpp"
#include "brindlet_player/net/session_rules.hpp"
#include "brindlet_player/stats_counters.hpp"

namespace brindlet_player::net {

/// The stored visit, shared by the connection loop, the session runner (which
/// fills and forgets it) and the join (which presents it).
using VisitSlot = std::shared_ptr<std::optional<VisitToken>>;

struct LoopHooks {
  /// One run of the session runner; the argument is the `renewing` flag.
  std::function<Task<SessionExit>(bool renewing)> run_session;
  /// One visit-status query (a join in status mode), read as a `Removal`
  /// (`removal_from_status_join`); an unknown status is all zero.
  std::function<Task<Removal>()> query_status;
  std::function<Task<void>(Clock::duration)> sleep;
  std::function<Clock::time_point()> now;
  /// Puts a message on the main loop's channel and wakes it.
  std::function<void(LoopMessage)> sink;
  /// Writes one line (without its newline) on standard error.
  std::function<void(std::string_view)> error_line;
};

/// Runs sessions until the run ends; gives the end the net thread sends last.
Task<NetEnd> connection_loop(StatsCounters& shared, VisitSlot visit, LoopHooks hooks);

/// One join with the stored visit (`net::connect` in the program).
using JoinFn = std::function<Task<std::expected<Joined, NetEnd>>(std::optional<VisitToken> visit)>;

/// The session runner's first step: joins with the stored visit and, when the
/// join fails, maps the failure (`map_join_failure`): writes its line, forgets
/// the visit the host no longer knows, and gives the exit instead of a joined
/// session. The callables are taken by value: the step may outlive the
/// statement that started it.
Task<std::expected<Joined, SessionExit>> join_step(JoinFn join, bool rejoin, VisitSlot visit,
                                                   const StatsCounters& shared,
                                                   std::function<void(std::string_view)> error_line);

/// The status a status-mode join gives: a refusal with the detail
/// "removed_status" carries it as JSON in its message; anything else
/// (a join that was let in, another failure) leaves it unknown (all zero).
Removal removal_from_status_join(const std::expected<Joined, NetEnd>& joined);

}  // namespace brindlet_player::net
