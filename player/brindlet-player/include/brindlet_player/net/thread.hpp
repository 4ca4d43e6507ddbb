// `net::thread_main`: the body of the Player's `net` thread. It builds one
// single-threaded asynchronous runtime, runs the connection loop on it with
// real timers and real status queries, and sends the run's end to the main
// loop as its last message.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "brindlet_player/loop_message.hpp"
#include "brindlet_player/net/connect.hpp"
#include "brindlet_player/net/connection_loop.hpp"
#include "brindlet_player/stats_counters.hpp"

namespace brindlet_player::net {

/// One run of the session runner with the `renewing` flag, on the net
/// thread's runtime; it reads and writes the stored visit.
using SessionFn = std::function<Task<SessionExit>(bool renewing, VisitSlot visit)>;

/// Puts one message on the main loop's channel and wakes the main loop.
using Sink = std::function<void(LoopMessage)>;

/// The connection loop's hooks on a real runtime: steady timers, the steady
/// clock, standard error, and the visit-status query as a status-mode join
/// with `plan` (a carrier it lets in is closed with the reason "status").
LoopHooks real_loop_hooks(boost::asio::any_io_executor executor, JoinPlan plan, VisitSlot visit, SessionFn session,
                          Sink sink, ConnectHooks connect_hooks = real_hooks());

/// Runs the connection loop until the run ends, then sends `loop::Ended`
/// with its end. A runtime that cannot be built ends the run at once:
/// connection_lost, "network runtime: {error}", status 7. Blocks the calling
/// thread (the `net` thread) until then.
void thread_main(JoinPlan plan, std::shared_ptr<StatsCounters> shared, SessionFn session, Sink sink,
                 ConnectHooks connect_hooks = real_hooks());

/// The same on a runtime the caller made (the run's, on which the net
/// channels' receivers wake). Tasks that wait for ever (channel readers) may
/// sit on it, so the loop's end stops the runtime; `at_end` runs on the
/// runtime's thread just before, while the runtime still stands.
void thread_main_on(boost::asio::io_context& io, JoinPlan plan, std::shared_ptr<StatsCounters> shared,
                    SessionFn session, Sink sink, std::function<void()> at_end = {},
                    ConnectHooks connect_hooks = real_hooks());

}  // namespace brindlet_player::net
