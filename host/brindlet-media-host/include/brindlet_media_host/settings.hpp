#pragma once
// What the sessions task hands every session's media driver, shared and read-only
// for the driver: the tier the session was given, the optional bitrate budget and
// tier policy, the status subscribers, and which events to produce.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "brindlet_media_host/status.hpp"
#include "brindlet_media_host/tier_steps.hpp"
#include "brindlet_netctl/budget.hpp"
#include "brindlet_pipeline/tiers.hpp"

namespace brindlet_media_host {

struct MediaSettings {
  brindlet_pipeline::VideoTierConfig initial_settings;  ///< the tier given at admission
  std::string initial_track;                           ///< "video." + that tier's name
  std::optional<std::chrono::milliseconds> session_limit;  ///< longest a session may last
  std::shared_ptr<brindlet_netctl::SharedBudget> budget;   ///< none: no budget feed, no cap
  std::shared_ptr<const TierSteps> tiers;                  ///< none: the picture never changes tier
  std::shared_ptr<StatusSubscribers> status_subscribers;   ///< none: status objects reach the sink only
  bool stats_events = false;  ///< emit the "stats" event every second
  bool track_events = false;  ///< let `publish_track_events` run
  std::uint8_t fec_percent = 20;  ///< FEC share assumed for the relay cap
};

}  // namespace brindlet_media_host
