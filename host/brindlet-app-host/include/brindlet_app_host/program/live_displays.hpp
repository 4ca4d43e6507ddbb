// The displays of the people watching, as the program's session tables hold
// them, and the call the sessions make when someone starts or stops watching:
// the picture rate follows the fastest display among them, so that nobody is
// sent more pictures a second than any watching display shows.
#pragma once

#include "brindlet_app_host/program/picture_plan.hpp"
#include "brindlet_app_host/program/picture_program.hpp"
#include "brindlet_app_host/session/session_tables.hpp"
#include "brindlet_media_host/track_ops.hpp"
#include "brindlet_pipeline/video_family.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace brindlet_app_host {

/// The live sessions' display rates, read under the session tables' mutex (the
/// program state's). A session that watches no picture track has the rate 0.
class SessionDisplays final : public LiveDisplays {
 public:
  explicit SessionDisplays(std::shared_ptr<session::SessionTables> tables) : tables_(std::move(tables)) {}
  /// The highest `display_rate` among the live sessions; 0 when there are none.
  std::uint32_t fastest_display_hz() const override;

 private:
  std::shared_ptr<session::SessionTables> tables_;
};

/// What the program's display-rate follower works on.
struct DisplayFollowing {
  /// The session tables the sessions keep. Required.
  std::shared_ptr<session::SessionTables> tables;
  /// The program's one picture plan. Required.
  std::shared_ptr<PlanCell> plan;
  /// The video family's copy of the tiers, replaced by the plan's when the rate
  /// changed; absent: the family has none of its own.
  std::shared_ptr<brindlet_pipeline::SharedTiers> video_tiers;
  /// The track table whose `video` family rebuilds for a new rate; absent: none.
  std::shared_ptr<brindlet_media_host::TrackTable> table;
  /// The program's picture refresh; may be empty.
  std::function<void()> refresh_picture;
};

/// The call the viewer sessions make when a watcher joins and when one leaves
/// (`follow_fastest_display` over `SessionDisplays`). When the plan's rate
/// changed it logs the picture line, refreshes the picture facts and, under the
/// track table's mutex, lets the `video` family rebuild with the plan's tiers.
/// Runs on the thread "host"; takes the program state mutex, the plan's write
/// lock and the track table's mutex one after another, never two at once.
std::function<void()> display_follower(DisplayFollowing following);

}  // namespace brindlet_app_host
