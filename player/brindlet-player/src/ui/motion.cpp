/*
 * Turns a moment in time into an animated number. A motion holds its start, length, end values and
 * curve, and its value is worked out afresh from the time passed in, so nothing has to be ticked.
 * Progress is the elapsed share of the length, the curve bends it, and the result is mixed between
 * the two ends. Retargeting carries on from the value reached at that moment. The bezier curves
 * are solved numerically and the spring is read from a table.
 */
#include "brindlet_player/ui/motion.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace brindlet_player::ui {
namespace {

constexpr double x_tolerance = 1e-5;
constexpr int newton_steps = 7;
constexpr int halvings = 30;

/// One point of the spring: its value and, for some, where it stands in percent
/// of the progress. Points without a stop are spaced evenly between their
/// neighbours that have one.
struct SpringPoint {
  float value;
  std::optional<float> stop;
};

// The first and last points must have a stop, because the search starts on one and can end on the
// other. Values go past 1 on purpose of the curve's shape: a spring motion from 0 to 10 peaks at
// 11.63.
constexpr std::array<SpringPoint, 24> spring_points{{
    {0.0F, 0.0F},    {0.009F, {}},    {0.035F, 2.1F},  {0.141F, 4.4F},  {0.723F, 12.9F}, {0.938F, 16.7F},
    {1.017F, {}},    {1.077F, {}},    {1.121F, {}},    {1.149F, 24.3F}, {1.159F, {}},    {1.163F, {}},
    {1.161F, {}},    {1.154F, 29.9F}, {1.129F, 32.8F}, {1.051F, 39.6F}, {1.017F, 43.1F}, {0.991F, {}},
    {0.977F, 51.0F}, {0.974F, 53.8F}, {0.975F, 57.1F}, {0.997F, 69.8F}, {1.003F, 76.9F}, {1.0F, 100.0F},
}};

[[noreturn]] void spring_table_fault() {
  std::fputs("brindlet-player: the spring curve's search ended on a point without a known stop\n", stderr);
  std::abort();
}

float stop_of(const SpringPoint& point) {
  if (!point.stop) spring_table_fault();
  return *point.stop;
}

float ease_spring(float p) {
  const float d = p * 100.0F;
  std::size_t e = 0;
  std::size_t n = 0;
  // Finds the stretch between two known stops that holds d. For p = 0.01, d is 1.0, e is 0 and n
  // is 2, since point 1 has no stop and is skipped.
  for (;;) {
    n = e + 1;
    while (n + 1 < spring_points.size() && !spring_points[n].stop) ++n;
    if (d <= stop_of(spring_points[n]) || n + 1 == spring_points.size()) break;
    e = n;
  }
  const float from_stop = stop_of(spring_points[e]);
  const auto k = static_cast<float>(n - e);
  // Position within the stretch, counted in points. With d = 1.0 between stops 0 and 2.1 and k =
  // 2, f is about 0.95, so the result is about 0.95 of the way from 0 to 0.009.
  const float f = std::clamp((d - from_stop) / (stop_of(spring_points[n]) - from_stop) * k, 0.0F, k);
  // When d lies exactly on the end stop, f equals k; the cap keeps e + i + 1 within the stretch
  // and the mix then gives the end value.
  const auto i = std::min(static_cast<std::size_t>(std::floor(f)), n - e - 1);
  const float low = spring_points[e + i].value;
  const float high = spring_points[e + i + 1].value;
  return low + (f - static_cast<float>(i)) * (high - low);
}

}  // namespace

// The second control point's height is fixed at 1. Progress is a place on the x axis, so the
// curve's parameter t must be solved for before y can be read.
float ease_bezier(double x1, double y1, double x2, float progress) noexcept {
  const double p = std::isnan(progress) ? 0.0 : std::clamp(static_cast<double>(progress), 0.0, 1.0);
  const auto x_at = [&](double t) {
    const double u = 1.0 - t;
    return 3.0 * u * u * t * x1 + 3.0 * u * t * t * x2 + t * t * t;
  };
  const auto y_at = [&](double t) {
    const double u = 1.0 - t;
    return 3.0 * u * u * t * y1 + 3.0 * u * t * t + t * t * t;
  };
  const auto solve = [&]() {
    double t = p;
    if (std::abs(x_at(t) - p) < x_tolerance) return t;
    for (int step = 0; step < newton_steps; ++step) {
      const double u = 1.0 - t;
      const double slope = 3.0 * u * u * x1 + 6.0 * u * t * (x2 - x1) + 3.0 * t * t * (1.0 - x2);
      // Dividing by a nearly flat slope would throw t far away, so the halving below takes over.
      if (std::abs(slope) < 1e-6) break;
      t = std::clamp(t - (x_at(t) - p) / slope, 0.0, 1.0);
      if (std::abs(x_at(t) - p) < x_tolerance) return t;
    }
    // Halving relies on x rising with t, which holds while x1 and x2 lie between 0 and 1.
    double lo = 0.0;
    double hi = 1.0;
    t = p;
    for (int half = 0; half < halvings; ++half) {
      const double x = x_at(t);
      if (std::abs(x - p) < x_tolerance) return t;
      (x < p ? lo : hi) = t;
      t = (lo + hi) / 2.0;
    }
    return t;
  };
  // The ends are exact whatever the solver's tolerance.
  if (p <= 0.0) return 0.0F;
  if (p >= 1.0) return 1.0F;
  return static_cast<float>(y_at(solve()));
}

float ease(Curve curve, float progress) noexcept {
  const float p = std::isnan(progress) ? 0.0F : std::clamp(progress, 0.0F, 1.0F);
  switch (curve) {
    case Curve::Linear:
      return p;
    case Curve::Standard:
      return ease_bezier(0.25, 0.1, 0.25, p);
    case Curve::Quick:
      return ease_bezier(0.2, 0.8, 0.2, p);
    case Curve::Spring:
      return ease_spring(p);
  }
  return p;
}

float Motion::progress(Clock::time_point now) const noexcept {
  // Tested before the start time, so a motion without length is finished at any moment and the
  // division below never sees zero.
  if (duration <= Clock::duration::zero()) return 1.0F;
  if (now <= start) return 0.0F;
  const float elapsed = std::chrono::duration<float>(now - start).count();
  const float length = std::chrono::duration<float>(duration).count();
  return std::min(elapsed / length, 1.0F);
}

float Motion::value(Clock::time_point now) const noexcept {
  const float p = progress(now);
  // Returns the target itself, free of rounding from the mix.
  if (p >= 1.0F) return to;
  return from + (to - from) * ease(curve, p);
}

bool Motion::finished(Clock::time_point now) const noexcept { return progress(now) >= 1.0F; }

void Motion::retarget(float target, Clock::duration length, Curve new_curve, Clock::time_point now,
                      bool reduce_motion) noexcept {
  // A repeated call with the same target leaves the running motion alone instead of restarting it.
  if (to == target) return;
  // Must come first: value() still needs the old start, length, target and curve.
  from = value(now);
  start = now;
  duration = reduce_motion ? Clock::duration::zero() : length;
  to = target;
  curve = new_curve;
}

// Gives the start time a fall must pretend to have so that it begins at the height the rise had
// reached. On a linear curve of 100 ms left after 30 ms, the height is 0.3, the fall is 0.7 done,
// and the result is now minus 70 ms.
Clock::time_point Motion::reverse(Clock::time_point rose_at, Clock::duration length, Curve curve,
                                  Clock::time_point now) noexcept {
  if (length <= Clock::duration::zero()) return now;
  const Clock::duration elapsed = now > rose_at ? std::min(now - rose_at, length) : Clock::duration::zero();
  const float reached = ease(curve, std::chrono::duration<float>(elapsed) / std::chrono::duration<float>(length));
  // The fall's progress q with 1 − ease(q) = reached: the curves highlights use
  // rise monotonically, so halving finds it.
  double lo = 0.0;
  double hi = 1.0;
  for (int half = 0; half < halvings; ++half) {
    const double mid = (lo + hi) / 2.0;
    (1.0 - ease(curve, static_cast<float>(mid)) > reached ? lo : hi) = mid;
  }
  // The search only comes close to its ends, so a full rise falls from now and a rise that never
  // began counts as fully fallen.
  if (reached >= 1.0F) hi = 0.0;
  if (reached <= 0.0F) hi = 1.0;
  return now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(length) * hi);
}

}  // namespace brindlet_player::ui
