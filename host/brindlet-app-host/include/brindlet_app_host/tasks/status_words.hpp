// The words the status tasks measure and the model shows: the network check's
// verdict, and a viewer's connection quality and route. Kept apart from the tasks
// so that the model service can hold them without the tasks' runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brindlet_app_host::tasks {

/// The verdict, stored as its byte in `reach.verdict`.
enum class ReachVerdict : std::uint8_t { direct_likely = 0, direct_possible = 1, relay_likely = 2, could_not_tell = 3 };
/// "direct_likely", "direct_possible", "relay_likely", "could_not_tell".
std::string_view verdict_word(ReachVerdict verdict);

/// How a session reaches the host: 0 directly, 1 through a relay leg.
enum class Route : std::uint8_t { direct = 0, relay = 1 };
/// "direct", "relay".
std::string_view route_word(Route route);

/// A delay at or above this is slow.
inline constexpr std::uint64_t slow_delay_ms = 120;

/// A viewer's connection quality as its row shows it.
struct Quality {
  std::uint64_t delay_ms = 0;
  bool slow = false;
  bool operator==(const Quality&) const = default;
};

/// The quality fields of a `people` row.
struct ViewerQuality {
  std::optional<Quality> quality;
  std::optional<Route> route;
};

}  // namespace brindlet_app_host::tasks
