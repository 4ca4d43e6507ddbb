// Small helpers of this component's fixed-layout readers.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>

#include "brindlet_msp/wire.hpp"

namespace brindlet_msp::reading {

// The truncation of a message of `len` bytes whose fields end at `ends`, in
// order: `Truncated` with the first end beyond `len`, or nothing when all fit.
inline std::optional<WireError> short_of(std::size_t len, std::initializer_list<std::size_t> ends) {
  for (std::size_t end : ends) {
    if (len < end) return WireError::truncated(end, len);
  }
  return std::nullopt;
}

}  // namespace brindlet_msp::reading
