#include "brindlet_player/stats_counters.hpp"

namespace brindlet_player {

std::shared_ptr<StatsCounters> StatsCounters::create(const StreamArgs& args) {
  auto shared = std::make_shared<StatsCounters>();
  shared->overlay.store(args.overlay);
  shared->sound_silenced.store(args.mute);
  // An on-glass entry holds no unit until the presenting thread fills it.
  for (auto& unit : shared->glass_unit) unit.store(0xFFFFFFFFU);
  return shared;
}

}  // namespace brindlet_player
