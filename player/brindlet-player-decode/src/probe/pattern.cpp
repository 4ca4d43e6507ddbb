/*
 * Holds the probe's test streams and checks a decoded luma plane by sampling one row at fixed
 * columns, comparing each sample with the value expected for its bit depth.
 */
#include "brindlet_player_decode/pattern.hpp"

#include <cstdlib>

namespace brindlet_player_decode::pattern {
namespace embedded {
// Made by the build from the files beside the probe's tests.
extern const std::span<const std::uint8_t> streams[10];
}  // namespace embedded

std::span<const std::uint8_t> test_stream(std::size_t index) {
  return index < kVariants.size() ? embedded::streams[index] : std::span<const std::uint8_t>{};
}

bool bars_match(std::span<const std::uint16_t> luma, std::uint32_t width, std::uint8_t depth) {
  const auto& expected = depth == 10 ? kExpected10 : kExpected8;
  const int tolerance = depth == 10 ? kTolerance10 : kTolerance8;
  // Only the last column is compared with the width, so the columns must ascend for this to cover
  // the others.
  if (width <= kColumns.back()) return false;
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    const std::size_t at = std::size_t{kRow} * width + kColumns[i];
    if (at >= luma.size()) return false;
    if (std::abs(int{luma[at]} - int{expected[i]}) > tolerance) return false;
  }
  return true;
}

}  // namespace brindlet_player_decode::pattern
