// The shared-source refresh's decision: when the platform's description of the
// shared source has a new size, a display is followed at once and a window only
// once the same new size was seen on two ticks in a row, so a window being dragged
// or resized is not followed on every step.
#pragma once

#include "brindlet_app_host/platform/records.hpp"

#include <optional>

namespace brindlet_app_host::pump {

class ShapeFollower {
 public:
  /// One tick. `stored` is the shared source as the program holds it, `answer` the
  /// platform's current description (none when the query failed: nothing changes).
  /// Returns the description to hand to the pump (the pending shape), or none.
  std::optional<platform::SourceInfo> tick(const platform::SourceInfo& stored,
                                           const std::optional<platform::SourceInfo>& answer);

 private:
  std::optional<platform::SourceInfo> pending_;
};

}  // namespace brindlet_app_host::pump
