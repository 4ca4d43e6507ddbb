/*
 * Passes the window numbers that fit in 32 bits to the registry as one of two groups, and reports
 * whether that failed, found no live listener, or was applied.
 */
#include "brindlet_app_host/platform/excluded_windows.hpp"

#include <algorithm>
#include <limits>

#include "brindlet_app_host/platform/records.hpp"

namespace brindlet_app_host::platform {

std::uint8_t exclude_windows_in(ExcludedWindows& registry, bool second_group,
                                std::span<const std::uint64_t> numbers) {
  std::vector<std::uint32_t> kept;
  // Larger numbers are dropped without an error: 4294967296 is skipped, not wrapped to 0.
  for (auto n : numbers)
    if (n <= std::numeric_limits<std::uint32_t>::max()) kept.push_back(static_cast<std::uint32_t>(n));
  if (!registry.set(second_group ? 2 : 1, std::move(kept))) return exclude_failed;
  return registry.live_listeners() == 0 ? exclude_no_capture : exclude_applied;
}

}  // namespace brindlet_app_host::platform
