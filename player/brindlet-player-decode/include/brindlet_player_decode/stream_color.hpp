#pragma once
// The colour description a stream's parameter sets give.

#include <cstdint>

namespace brindlet_player_decode {

/// Colour as the parameter sets name it. Code points are those of ITU-T H.273;
/// the value 2 (unspecified) never counts as named.
struct StreamColor {
  static constexpr std::uint8_t kRangeLimited = 0;
  static constexpr std::uint8_t kRangeFull = 1;
  static constexpr std::uint8_t kRangeUnknown = 2;
  static constexpr std::uint8_t kLocationUnknown = 0xFF;

  std::uint8_t primaries_named = 0;
  std::uint8_t primaries = 0;
  std::uint8_t transfer_named = 0;
  std::uint8_t transfer = 0;
  std::uint8_t matrix_named = 0;
  std::uint8_t matrix = 0;
  std::uint8_t range = kRangeUnknown;
  /// Chroma siting code as the parameter-set reader gives it.
  std::uint8_t chroma_location = kLocationUnknown;

  bool operator==(const StreamColor&) const = default;
};

}  // namespace brindlet_player_decode
