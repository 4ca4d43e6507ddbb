#pragma once
// The adaptation log: every change the rate controller makes to a video track's
// bitrate, parity share, pacing mode or frame spread, with the reason and the
// figures behind it, and its one-sentence English rendering.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "brindlet_netctl/clock.hpp"

namespace brindlet_netctl {

/// What an adaptation changed.
enum class AdaptationKind : std::uint8_t {
  bitrate = 0,  ///< `from`/`to` in kbps
  parity = 1,   ///< `from`/`to` in percent
  pacing = 2,   ///< 0 = bursts, anything else = smooth
  spread = 3,   ///< 100 × the frame-spread factor
};

/// The most entries the controller keeps; older ones drop out.
inline constexpr std::size_t adaptation_ring_size = 16;
/// The longest rendered sentence, in bytes of UTF-8.
inline constexpr std::size_t adaptation_text_max = 200;

/// One rate-control change. A quick series of like changes is folded into one
/// entry whose `steps` counts them.
struct Adaptation {
  Instant at{};                        ///< the latest change this entry stands for
  std::array<double, 3> values{};      ///< the reason's figures (x, y, z)
  std::uint64_t sequence = 0;          ///< the controller's counter when stored or folded
  std::uint32_t from = 0;              ///< old value
  std::uint32_t to = 0;                ///< new value
  std::int32_t steps = 1;              ///< changes folded into this entry
  AdaptationKind kind = AdaptationKind::bitrate;
  std::uint8_t reason = 0;             ///< 0..20; selects the sentence

  /// Adds `entry` to `ring` (oldest first): folds it into the newest entry of the
  /// same kind when that has the same reason, is not a pacing change and is at
  /// most 2 s older (a clock that went backwards counts as 0 s); otherwise appends
  /// it, dropping the oldest entries beyond 16. Either way the entry's sequence is
  /// taken from `counter`, which then grows by one.
  static void record(std::vector<Adaptation>& ring, std::uint64_t& counter, const Adaptation& entry);

  /// The entry as one English sentence of at most 200 bytes, cut on a character
  /// boundary, e.g. "bitrate 8000 → 6800 kbps: loss of 3.5% while the delay rose by
  /// 12 ms (client received 8000 kbps)".
  static std::string fmt(const Adaptation& entry);
};

}  // namespace brindlet_netctl
