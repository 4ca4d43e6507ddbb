// Small helpers of this component's fixed-layout readers.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>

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

// The head of a versioned body (u16, then the version byte): `Truncated` 2 or
// 3, then `UnsupportedVersion` for a version other than 1.
inline std::optional<WireError> version_one(std::span<const std::uint8_t> body) {
  if (auto e = short_of(body.size(), {2, 3})) return e;
  if (body[2] != 1) return WireError::unsupported_version(body[2]);
  return std::nullopt;
}

}  // namespace brindlet_msp::reading
