/*
 * Finds the fastest display rate among the live sessions and builds the callback that makes the
 * picture plan follow it.
 */
#include "brindlet_app_host/program/live_displays.hpp"

#include <algorithm>
#include <mutex>

namespace brindlet_app_host {

// With no live session the answer is 0.
std::uint32_t SessionDisplays::fastest_display_hz() const {
  std::uint32_t fastest = 0;
  std::lock_guard lock(tables_->mutex);
  for (const auto& [id, live] : tables_->live) fastest = std::max(fastest, live.display_rate);
  return fastest;
}

std::function<void()> display_follower(DisplayFollowing f) {
  return [f = std::move(f)] {
    const SessionDisplays displays(f.tables);
    DisplayFollower follower{displays, f.plan->mutex, f.plan->plan, {}, f.refresh_picture, {}};
    // No encoder probe runs beside the host in this build, so none is told.
    follower.maintain_video = [&f](const PicturePlan& plan) {
      // The new tiers go in before the table is asked to maintain the video tracks, so that call
      // can work from them.
      if (f.video_tiers) f.video_tiers->replace(plan.tiers);
      if (f.table) f.table->with([](brindlet_pipeline::Tracks& tracks) { tracks.maintain("video"); });
    };
    (void)follow_fastest_display(follower);
  };
}

}  // namespace brindlet_app_host
