// The model's part of a host that stops: everyone connected leaves with the
// why `host_ended`, before their sessions are closed.
#pragma once

#include "brindlet_app_host/program/model_service.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace brindlet_app_host::run {

/// For a run that ends with Stop (a Restart or an Update keeps the rows for the
/// next host), under the model service's mutex, which the caller must not hold:
/// for every `people` row in row order, ends the person's session with the
/// why host_ended (`Program::end_session`: the kept entry {"kind": "ended",
/// "code": "host_ended"}, and `session.ended` told to the person at `wall_ms`),
/// lowering the view link's count (never below 0) for one who came by it; empties the rows and
/// the tasks' per-person status; queues `EndSessions` {ids, host_ended} when
/// there was anyone; marks the host domain for a rebuild; flushes. Gives the
/// ids in row order.
std::vector<std::string> end_people_at_stop(HostModelService& service, std::int64_t wall_ms);

}  // namespace brindlet_app_host::run
