#include "brindlet_app_host/run/source_refresh.hpp"

#include "brindlet_app_host/pump/shape_follower.hpp"

namespace brindlet_app_host::run {

boost::asio::awaitable<void> source_refresh_task(std::shared_ptr<TaskSet> set, pump::ProgramState& state,
                                                 SourceQuery query, std::shared_ptr<WakeUp> pump_wake,
                                                 std::chrono::steady_clock::duration interval) {
  pump::ShapeFollower follower;
  // Written with no `continue` and no await inside a loop's condition: g++ 12
  // turns such a loop into one that skips the await and spins.
  for (bool first = true;; first = false) {
    if (!first) {
      const bool going = co_await set->sleep(interval);
      if (!going) co_return;
    }
    std::optional<platform::SourceInfo> shared;
    {
      std::lock_guard lock(state.mutex);
      shared = state.record.shared;
    }
    if (shared) {
      auto answer = co_await query(*shared);
      if (set->aborted()) co_return;
      if (auto accepted = follower.tick(*shared, answer)) {
        {
          std::lock_guard lock(state.mutex);
          state.record.pending_shape = std::move(accepted);
        }
        pump_wake->raise();
      }
    }
  }
}

}  // namespace brindlet_app_host::run
