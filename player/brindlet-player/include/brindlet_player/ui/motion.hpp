// `Motion` and `Curve`: every value of the Player's interface that moves (an
// opacity, an offset, a scale) travels from one number to another over a
// duration along an easing curve. Motions are plain values evaluated against an
// instant the caller passes in; nothing runs in the background, so the same
// instant always gives the same value.
//
// Evaluation allocates nothing: the interface evaluates about a dozen motions a
// frame.
#pragma once

#include <chrono>
#include <cstdint>

namespace brindlet_player::ui {

using Clock = std::chrono::steady_clock;

/// An easing curve: maps progress 0..1 to an amount that starts at 0 and ends
/// at 1 (the spring overshoots on the way).
enum class Curve : std::uint8_t {
  Linear,
  Standard,  ///< cubic Bézier (0.25, 0.1), (0.25, 1)
  Quick,     ///< cubic Bézier (0.2, 0.8), (0.2, 1)
  Spring,    ///< a piecewise-linear settle through 24 points, peaking near 1.163
};

/// The curve's amount at `progress` (clamped to 0..1 first; NaN counts as 0).
/// Every curve gives exactly 0 at 0 and exactly 1 at 1.
[[nodiscard]] float ease(Curve curve, float progress) noexcept;

/// The amount of a cubic Bézier from (0, 0) to (1, 1) with control points
/// (x1, y1) and (x2, 1) at `progress`: the curve's t whose x is `progress`
/// (a few Newton steps, then bisection when the slope is flat), then y(t).
[[nodiscard]] float ease_bezier(double x1, double y1, double x2, float progress) noexcept;

struct Motion {
  Clock::time_point start{};
  Clock::duration duration{};  ///< zero: the motion is at its end at once
  float from = 0;
  float to = 0;
  Curve curve = Curve::Linear;

  /// A motion resting at `value` since `now`.
  [[nodiscard]] static Motion resting(float value, Clock::time_point now) noexcept {
    return Motion{now, Clock::duration::zero(), value, value, Curve::Linear};
  }

  /// The value at `now`. A start in the future counts as progress 0.
  [[nodiscard]] float value(Clock::time_point now) const noexcept;
  /// The run's progress 0..1 at `now` (1 for a zero duration).
  [[nodiscard]] float progress(Clock::time_point now) const noexcept;
  /// Whether the motion has come to rest at `to` by `now`.
  [[nodiscard]] bool finished(Clock::time_point now) const noexcept;

  /// Heads for `target` over `length` along `curve`, starting from the value
  /// at `now` so that nothing jumps. A retarget to the value the motion already
  /// heads for changes nothing (a running motion keeps running). With
  /// `reduce_motion` the new run has no duration: the value is `target` at once.
  void retarget(float target, Clock::duration length, Curve curve, Clock::time_point now, bool reduce_motion) noexcept;

  /// When the falling half of an interrupted highlight of fixed length
  /// `length` counts as having started, so that it falls (as 1 − `ease`) from
  /// the amount the rising half had reached along `curve` by `now`. For the
  /// linear curve that is `now − (length − min(now − rose_at, length))`; for a
  /// curve that is not symmetric the same rule would start the fall from another
  /// amount (the standard curve at half time has risen to 0.80 but would fall
  /// from 0.20), so the start is found on the curve itself. A finished rise
  /// falls from the top (`now`); one not yet begun is already over.
  [[nodiscard]] static Clock::time_point reverse(Clock::time_point rose_at, Clock::duration length, Curve curve,
                                                 Clock::time_point now) noexcept;
};

}  // namespace brindlet_player::ui
