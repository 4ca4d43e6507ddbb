// Failures of the shared picture: how a failure text is classified, the record the
// program keeps while the picture is broken, and the back-off of the retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_app_host::pump {

/// The window check of a failure of a source that is not a window (or none).
inline constexpr std::uint8_t kNotAWindow = 255;
/// The window check of a window that was gone at the failure (paused `app_closed`).
inline constexpr std::uint8_t kWindowGone = 0;
/// The window check of a window that still existed (paused `not_capturable`).
inline constexpr std::uint8_t kWindowThere = 2;

/// The stored failure of the shared picture.
struct ShareFailure {
  std::string text;         ///< as the video family reported it
  std::string_view reason;  ///< "no_encoder" or "capture_failed"
  std::uint8_t window_check = kNotAWindow;
  bool operator==(const ShareFailure&) const = default;
};

/// "no_encoder" when `text` contains "no encoder" or begins with "encode:", else
/// "capture_failed".
std::string_view failure_reason(std::string_view text) noexcept;

/// Failures 300 s or more after the previous one start the back-off again.
inline constexpr std::chrono::seconds kRetryResetAfter{300};
/// The longest retry delay (unless the base delay is longer).
inline constexpr std::chrono::seconds kRetryCap{60};

/// The program's memory of recent share failures.
struct ShareRetry {
  std::uint32_t count = 0;
  std::optional<std::chrono::steady_clock::time_point> last_failure;
  bool pending = false;
};

/// The retry decision for a failure at `now`: none when a retry is pending or the
/// window is gone (`window_check` 0). Otherwise the count restarts at 0 (no earlier
/// failure, or one `kRetryResetAfter` or more ago; a later one counts as recent) or
/// grows by 1, the failure time becomes `now`, a retry becomes pending, and the
/// delay is `base` × 2^min(count, 16), at most the larger of `base` and 60 s.
std::optional<std::chrono::milliseconds> decide_retry(ShareRetry& retry, std::chrono::steady_clock::time_point now,
                                                      std::chrono::milliseconds base, std::uint8_t window_check);

}  // namespace brindlet_app_host::pump
