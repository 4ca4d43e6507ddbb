/*
 * Runs sessions one after another until one ends for good. connection_loop gives each lost
 * connection to Renewal, which either ends the loop or sets a delay before the next run; a removal
 * with a visit in hand starts a watch that polls the host until the viewer rejoins or quits.
 * join_step and removal_from_status_join turn the result of a join into a session exit or a
 * removal status. The flags in StatsCounters carry the requests to finish and to rejoin.
 */
#include "brindlet_player/net/connection_loop.hpp"

#include <utility>

namespace brindlet_player::net {

namespace {

// Only looks at rejoin without clearing it; the watch loop takes the request itself.
bool watch_interrupted(const StatsCounters& shared) {
  return shared.finish.load(std::memory_order_relaxed) || shared.rejoin.load(std::memory_order_acquire);
}

}  // namespace

// The status comes back as a failed join whose message holds it. A join that succeeds, or fails in
// another way, gives a default Removal.
Removal removal_from_status_join(const std::expected<Joined, NetEnd>& joined) {
  if (joined || joined.error().detail != "removed_status" || !joined.error().message) return {};
  return read_removal_status(*joined.error().message);
}

Task<std::expected<Joined, SessionExit>> join_step(JoinFn join, bool rejoin, VisitSlot visit,
                                                   const StatsCounters& shared,
                                                   std::function<void(std::string_view)> error_line) {
  auto joined = co_await join(*visit);
  if (joined) co_return std::move(*joined);
  auto failure = map_join_failure(joined.error(), rejoin, visit->has_value(),
                                  shared.kicked.load(std::memory_order_acquire));
  if (failure.line) error_line(*failure.line);
  // Clears the shared slot, so the next join goes without the visit.
  if (failure.forget_visit) visit->reset();
  co_return std::unexpected(std::move(failure.exit));
}

Task<NetEnd> connection_loop(StatsCounters& shared, VisitSlot visit, LoopHooks hooks) {
  Renewal renewal;
  for (;;) {
    const SessionExit exit = co_await hooks.run_session(renewal.renewing());

    if (const auto* lost = std::get_if<SessionExit::Lost>(&exit.what)) {
      const bool finish = shared.finish.load(std::memory_order_relaxed);
      auto verdict = renewal.on_lost(*lost, finish, hooks.now());
      // A verdict that is a NetEnd means no further try; otherwise it holds a Retry.
      if (auto* end = std::get_if<NetEnd>(&verdict)) co_return std::move(*end);
      const auto& retry = std::get<Renewal::Retry>(verdict);
      hooks.error_line(retry.line);
      hooks.sink(LoopMessage{loop::Reconnecting{}});
      co_await hooks.sleep(retry.delay);
      continue;
    }

    NetEnd end = std::get<SessionExit::Ended>(exit.what).end;
    if (!starts_removal_watch(end, visit && visit->has_value())) co_return end;

    // Removed while holding a visit: the main loop learns of it at once, and
    // the Player asks the host every 5 s how the visit stands until the viewer
    // rejoins or leaves.
    shared.kicked.store(true, std::memory_order_release);
    hooks.sink(LoopMessage{loop::Ended{end}});
    for (;;) {
      if (shared.finish.load(std::memory_order_relaxed)) co_return quit_requested_end();
      // The exchange clears the request while reading it, so one request ends one watch.
      if (shared.rejoin.exchange(false, std::memory_order_acq_rel)) break;
      const Removal status = co_await hooks.query_status();
      hooks.sink(LoopMessage{loop::RemovalMsg{status}});
      // Sleeps in short ticks, so a request to quit or rejoin is noticed within a tick and not
      // after the whole interval.
      for (int i = 0; i < status_poll_ticks && !watch_interrupted(shared); ++i) co_await hooks.sleep(status_poll_tick);
    }
    // The next run then counts as a renewal and not as a first join.
    renewal.set_renewing();
  }
}

}  // namespace brindlet_player::net
