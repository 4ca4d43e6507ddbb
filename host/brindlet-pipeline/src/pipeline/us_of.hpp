#pragma once

#include "brindlet_pipeline/stage.hpp"

#include <cstdint>

namespace brindlet_pipeline {

// A duration in whole microseconds, none when it is not positive.
inline std::uint64_t us_of(Duration d) { return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1000); }

}  // namespace brindlet_pipeline
