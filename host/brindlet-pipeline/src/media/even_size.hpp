#pragma once

#include <algorithm>
#include <cstdint>

namespace brindlet_pipeline {

// A picture side the encoders take: even, and at least 2.
inline std::uint32_t even_at_least_2(std::uint32_t v) { return std::max<std::uint32_t>(v, 2) & ~1u; }

}  // namespace brindlet_pipeline
