/*
 * Sorts a failure's text into a reason word and works out how long to wait before the share is
 * tried again. Failures that follow closely on each other double the delay, and while `pending` is
 * set no further retry is given.
 */
#include "brindlet_app_host/pump/share_failure.hpp"

#include <algorithm>

namespace brindlet_app_host::pump {

std::string_view failure_reason(std::string_view text) noexcept {
  if (text.find("no encoder") != std::string_view::npos || text.starts_with("encode:")) return "no_encoder";
  return "capture_failed";
}

std::optional<std::chrono::milliseconds> decide_retry(ShareRetry& retry, std::chrono::steady_clock::time_point now,
                                                      std::chrono::milliseconds base, std::uint8_t window_check) {
  if (retry.pending || window_check == kWindowGone) return std::nullopt;
  // An earlier failure time after `now` (a clock oddity) counts as recent.
  const bool recent = retry.last_failure && (*retry.last_failure > now || now - *retry.last_failure < kRetryResetAfter);
  retry.count = recent ? retry.count + 1 : 0;
  retry.last_failure = now;
  retry.pending = true;

  using Ms = std::chrono::milliseconds;
  const auto max = Ms::max().count();
  const auto shift = std::min<std::uint32_t>(retry.count, 16);
  const auto b = std::max<Ms::rep>(base.count(), 0);
  // A base of 500 ms and a count of 3 give 500 << 3 = 4000 ms before the cap. Comparing with `max
  // >> shift` first keeps the shift from overflowing.
  const Ms::rep delay = b > (max >> shift) ? max : (b << shift);
  // A base above `kRetryCap` raises the cap to itself.
  const Ms cap = std::max<Ms>(base, std::chrono::duration_cast<Ms>(kRetryCap));
  return std::min(Ms(delay), cap);
}

}  // namespace brindlet_app_host::pump
