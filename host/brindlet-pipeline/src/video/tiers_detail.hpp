#pragma once
// Small arithmetic shared by the tier sizing files.

#include <brindlet_pipeline/tiers.hpp>

#include <algorithm>
#include <cstdint>
#include <tuple>

namespace brindlet_pipeline::tiers_detail {

inline std::uint32_t even(std::uint64_t v) { return static_cast<std::uint32_t>(v) & ~1u; }
inline std::uint32_t at_least_2_even(std::uint64_t v) { return std::max<std::uint32_t>(2, even(v)); }

/// The lowest bitrate a tier of `codec` gets when it is scaled down.
inline std::uint32_t floor_kbps(TierCodec codec) { return codec == TierCodec::h264 ? 1500 : 1000; }

/// (w, h) shrunk into (max_w, max_h) keeping its shape when it is larger; each
/// side below 3 becomes 2, then each is rounded down to even.
std::pair<std::uint32_t, std::uint32_t> shrink_into(std::uint32_t w, std::uint32_t h, std::uint32_t max_w,
                                                    std::uint32_t max_h);

/// (w, h) scaled so that its smaller side is `p`.
std::pair<std::uint32_t, std::uint32_t> scale_to_height(std::uint32_t w, std::uint32_t h, std::uint32_t p);

/// `bitrate` scaled by the area ratio (64-bit, quotient as u32).
inline std::uint32_t scale_kbps(std::uint32_t kbps, std::uint64_t new_area, std::uint64_t old_area) {
  return static_cast<std::uint32_t>(std::uint64_t{kbps} * new_area / std::max<std::uint64_t>(1, old_area));
}

}  // namespace brindlet_pipeline::tiers_detail
