// The shared-source refresh task: every 2 seconds it asks the platform how the
// shared source looks now and, when its size changed, leaves the new
// description for the pump, which restarts the share on it. A display is
// followed at once; a window only once two ticks in a row agree, so one that
// is being dragged or resized is not followed at every step.
#pragma once

#include "brindlet_app_host/platform/records.hpp"
#include "brindlet_app_host/pump/context.hpp"
#include "brindlet_app_host/run/task_set.hpp"
#include "brindlet_app_host/run/wake_up.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace brindlet_app_host::run {

/// The platform's current description of a source (asked off the runtime
/// thread, for the platform may block); none when the query failed or the
/// source is gone.
using SourceQuery =
    std::function<boost::asio::awaitable<std::optional<platform::SourceInfo>>(const platform::SourceInfo& shared)>;

/// Ticks every `interval`, the first tick at once, until `set` is aborted. Each
/// tick reads the shared source under `state`'s mutex (nothing shared: nothing
/// to do), asks `query`, and when the answer is to be followed stores it as the
/// pending shape (replacing an older one; the shared source itself is the
/// pump's to replace) and raises `pump_wake`.
boost::asio::awaitable<void> source_refresh_task(std::shared_ptr<TaskSet> set, pump::ProgramState& state,
                                                 SourceQuery query, std::shared_ptr<WakeUp> pump_wake,
                                                 std::chrono::steady_clock::duration interval = std::chrono::seconds(2));

}  // namespace brindlet_app_host::run
