// The Player's `net` thread as the stream run starts it: the run's dial plan
// turned into the join's, the channels read by a `NetInbox`, and the
// connection loop running `SessionRunner` on the run's runtime.
#pragma once

#include "brindlet_player/net/connect.hpp"
#include "brindlet_player/net/session_runner.hpp"
#include "brindlet_player/start_checks.hpp"
#include "brindlet_player/stream_run.hpp"

namespace brindlet_player::net {

/// The join's plan from the run's `NetConfig`: the client identity, every
/// door with the pin, the relay with its ticket as the token, the `Hello`.
JoinPlan join_plan(const NetConfig& config);

/// The body of the thread `net`: runs sessions until the run ends and sends
/// the end to the main loop last. `handlers`: the per-connection handlers
/// (absent: the Player's own, `track_handlers`).
void run_net_thread(NetThreadInputs inputs, HandlersFactory handlers = {});

}  // namespace brindlet_player::net
