#include "brindlet_app_host/run/feeders.hpp"

namespace brindlet_app_host::run {

std::optional<SourceShape> ShapeFollower::tick(const SourceShape& stored, const std::optional<SourceShape>& answer) {
  if (!answer) return std::nullopt;
  if (answer->geometry == stored.geometry) {
    pending_.reset();
    return std::nullopt;
  }
  // A window being dragged or resized is followed once it stayed the same for
  // two ticks in a row.
  if (answer->window && pending_ != answer) {
    pending_ = answer;
    return std::nullopt;
  }
  pending_.reset();
  return answer;
}

GrantWatch::Act GrantWatch::tick(bool allowed, bool share_failed) {
  const bool granted = allowed && !allowed_;
  allowed_ = allowed;
  if (!granted) return Act::none;
  return share_failed ? Act::retry_share : Act::wake_pump;
}

}  // namespace brindlet_app_host::run
