/*
 * Names the largest value an unsigned 64-bit integer can hold.
 */
#pragma once

#include <cstdint>
#include <limits>

namespace brindlet_clips {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

}  // namespace brindlet_clips
