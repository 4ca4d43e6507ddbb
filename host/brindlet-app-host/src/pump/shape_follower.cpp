/*
 * Decides when a shared source's new size is taken over. A window's new size must be seen a second
 * time, with `pending_` holding the first sighting, while other sources switch at once.
 */
#include "brindlet_app_host/pump/shape_follower.hpp"

namespace brindlet_app_host::pump {

namespace {
bool same_geometry(const platform::SourceInfo& a, const platform::SourceInfo& b) {
  return a.entry.width == b.entry.width && a.entry.height == b.entry.height;
}
}  // namespace

std::optional<platform::SourceInfo> ShapeFollower::tick(const platform::SourceInfo& stored,
                                                        const std::optional<platform::SourceInfo>& answer) {
  if (!answer) return std::nullopt;
  if (same_geometry(*answer, stored)) {
    pending_.reset();
    return std::nullopt;
  }
  const bool window = stored.entry.kind == 1;
  if (window) {
    // For widths 800, 900, 1000, 1000 with 800 stored, only the second 1000 is returned.
    const bool seen_before = pending_ && pending_->entry.id == answer->entry.id && same_geometry(*pending_, *answer);
    if (!seen_before) {
      pending_ = answer;
      return std::nullopt;
    }
  }
  pending_.reset();
  return answer;
}

}  // namespace brindlet_app_host::pump
