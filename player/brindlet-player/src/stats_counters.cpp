#include "brindlet_player/stats_counters.hpp"

namespace brindlet_player {

std::shared_ptr<StatsCounters> StatsCounters::create(const StreamArgs& args) {
  auto shared = std::make_shared<StatsCounters>();
  shared->overlay.store(args.overlay);
  shared->sound_silenced.store(args.mute);
  return shared;
}

}  // namespace brindlet_player
