/*
 * Checks the easing curves and the Motion value that runs along them. Curves are held to exact end
 * values, to listed points and to a separately written Bezier solver. The Motion tests pass in
 * each moment as an offset from one fixed time point, so nothing sleeps or reads a clock. The
 * reverse test feeds the returned start time back through ease to see that rise and fall meet.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "brindlet_player/ui/motion.hpp"

namespace {

namespace ui = brindlet_player::ui;
using std::chrono::milliseconds;

const ui::Clock::time_point motion_t0{std::chrono::seconds(1000)};

/// An independent solver: bisection on x to far below the tolerance under test.
double motion_reference_bezier(double x1, double y1, double x2, double p) {
  // The end points are fixed at 0 and 1, so only the control points' x values enter. With both in
  // 0..1, x never falls as t grows, which the bisection below needs.
  const auto x_at = [&](double t) { return 3 * (1 - t) * (1 - t) * t * x1 + 3 * (1 - t) * t * t * x2 + t * t * t; };
  double lo = 0;
  double hi = 1;
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2;
    (x_at(mid) < p ? lo : hi) = mid;
  }
  const double t = (lo + hi) / 2;
  // The second control point's y is taken as 1, so the reference fits only curves of that shape.
  return 3 * (1 - t) * (1 - t) * t * y1 + 3 * (1 - t) * t * t + t * t * t;
}

TEST(UiMotionCurve, EveryCurveStartsAtZeroAndEndsAtOne) {
  for (const ui::Curve curve : {ui::Curve::Linear, ui::Curve::Standard, ui::Curve::Quick, ui::Curve::Spring}) {
    SCOPED_TRACE(static_cast<int>(curve));
    // Compared exactly, so a motion that has ended can rest on its target with no remainder.
    EXPECT_EQ(ui::ease(curve, 0.0F), 0.0F);
    EXPECT_EQ(ui::ease(curve, 1.0F), 1.0F);
    // Outside 0..1 (and NaN) the progress is clamped first.
    EXPECT_EQ(ui::ease(curve, -0.5F), 0.0F);
    EXPECT_EQ(ui::ease(curve, 7.0F), 1.0F);
    EXPECT_EQ(ui::ease(curve, std::numeric_limits<float>::quiet_NaN()), 0.0F);
  }
}

TEST(UiMotionCurve, SpringPassesThroughItsPoints) {
  struct Case {
    float percent;
    float value;
  };
  // The values overshoot 1, with the highest listed here at 27.1%. At 1.05% a straight line from 0
  // to the 2.1% point would give 0.0175; expecting 0.009 means the curve bends in between.
  const Case cases[] = {
      {24.3F, 1.149F},
      {25.7F, 1.159F},
      {27.1F, 1.163F},
      {28.5F, 1.161F},
      {29.9F, 1.154F},
      // Between two stops the curve is a straight line.
      {8.65F, (0.141F + 0.723F) / 2},
      {2.1F, 0.035F},
      {1.05F, 0.009F},
      {100.0F, 1.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    EXPECT_NEAR(ui::ease(ui::Curve::Spring, c.percent / 100.0F), c.value, 1e-4);
  }
}

TEST(UiMotionCurve, BezierCurvesAgreeWithAnIndependentSolver) {
  struct Case {
    ui::Curve curve;
    double x1, y1, x2;
  };
  for (const Case& c : {Case{ui::Curve::Standard, 0.25, 0.1, 0.25}, Case{ui::Curve::Quick, 0.2, 0.8, 0.2}}) {
    for (int i = 0; i <= 1000; ++i) {
      const double p = i / 1000.0;
      SCOPED_TRACE(p);
      EXPECT_NEAR(ui::ease(c.curve, static_cast<float>(p)), motion_reference_bezier(c.x1, c.y1, c.x2, p), 1e-4);
    }
  }
}

TEST(UiMotionCurve, ExtremeControlPointsStillSolve) {
  // Both x control points at 1: the slope nearly vanishes towards the end, where
  // Newton crawls and bisection has to finish.
  for (const double p : {0.001, 0.05, 0.3, 0.9}) {
    SCOPED_TRACE(p);
    // With these control points x(t) is 1 - (1 - t)^3, whose slope 3(1 - t)^2 reaches 0 at t = 1.
    EXPECT_NEAR(ui::ease_bezier(1.0, 0.0, 1.0, static_cast<float>(p)), motion_reference_bezier(1.0, 0.0, 1.0, p), 1e-4);
  }
}

TEST(UiMotion, RunsFromItsStartToItsTarget) {
  ui::Motion m = ui::Motion::resting(0.0F, motion_t0);
  m.retarget(10.0F, milliseconds(1000), ui::Curve::Linear, motion_t0, false);
  EXPECT_FLOAT_EQ(m.value(motion_t0), 0.0F);
  EXPECT_NEAR(m.value(motion_t0 + milliseconds(250)), 2.5F, 1e-4);
  EXPECT_FALSE(m.finished(motion_t0 + milliseconds(999)));
  // The end instant itself counts as finished; one millisecond earlier does not.
  EXPECT_TRUE(m.finished(motion_t0 + milliseconds(1000)));
  EXPECT_FLOAT_EQ(m.value(motion_t0 + milliseconds(5000)), 10.0F);
}

TEST(UiMotion, RetargetToTheSameTargetDoesNotRestart) {
  ui::Motion m = ui::Motion::resting(0.0F, motion_t0);
  m.retarget(1.0F, milliseconds(1000), ui::Curve::Standard, motion_t0, false);
  const ui::Motion before = m;
  // The new duration and curve are ignored along with the new start, so repeating a target cannot
  // stretch or restart a running motion.
  m.retarget(1.0F, milliseconds(300), ui::Curve::Quick, motion_t0 + milliseconds(500), false);
  EXPECT_EQ(m.start, before.start);
  EXPECT_EQ(m.duration, before.duration);
  EXPECT_EQ(m.curve, before.curve);
  EXPECT_FLOAT_EQ(m.value(motion_t0 + milliseconds(600)), before.value(motion_t0 + milliseconds(600)));
}

TEST(UiMotion, RetargetWhileRunningStartsFromTheCurrentValue) {
  ui::Motion m = ui::Motion::resting(0.0F, motion_t0);
  m.retarget(1.0F, milliseconds(1000), ui::Curve::Linear, motion_t0, false);
  const auto mid = motion_t0 + milliseconds(400);
  // 400 of 1000 ms on a linear run gives 0.4, which must become the new from value or the motion
  // would jump.
  const float reached = m.value(mid);
  m.retarget(0.0F, milliseconds(1000), ui::Curve::Quick, mid, false);
  EXPECT_FLOAT_EQ(m.value(mid), reached);
  EXPECT_FLOAT_EQ(m.from, reached);
  EXPECT_FLOAT_EQ(m.value(mid + milliseconds(1000)), 0.0F);
}

TEST(UiMotion, AStartInTheFutureEvaluatesAsProgressZero) {
  ui::Motion m = ui::Motion::resting(3.0F, motion_t0);
  // A later start acts as a delay: the value holds at 3 and the motion is not yet finished.
  m.retarget(5.0F, milliseconds(200), ui::Curve::Spring, motion_t0 + milliseconds(100), false);
  EXPECT_FLOAT_EQ(m.value(motion_t0), 3.0F);
  EXPECT_FALSE(m.finished(motion_t0));
}

TEST(UiMotion, ReduceMotionLandsAtOnce) {
  ui::Motion m = ui::Motion::resting(0.0F, motion_t0);
  m.retarget(-14.0F, milliseconds(500), ui::Curve::Quick, motion_t0, true);
  // A zero length must count as complete at its own start instant, not be used as a divisor.
  EXPECT_EQ(m.duration, ui::Clock::duration::zero());
  EXPECT_FLOAT_EQ(m.value(motion_t0), -14.0F);
  EXPECT_TRUE(m.finished(motion_t0));
}

TEST(UiMotion, ReverseFallsFromWhereTheRiseGot) {
  const milliseconds length(140);
  const auto near = [](ui::Clock::time_point got, ui::Clock::time_point want) {
    return std::chrono::abs(got - want) < std::chrono::microseconds(1);
  };
  // Linear: interrupted after 50 ms, the fall counts as 90 ms old, so it has 50 ms to go.
  EXPECT_TRUE(near(ui::Motion::reverse(motion_t0, length, ui::Curve::Linear, motion_t0 + milliseconds(50)),
                   motion_t0 - milliseconds(40)));
  // Spring has no place in this list: it rises past 1 and comes back, so one amount can belong to
  // several moments.
  for (const ui::Curve curve : {ui::Curve::Linear, ui::Curve::Standard, ui::Curve::Quick}) {
    SCOPED_TRACE(static_cast<int>(curve));
    // A finished rise falls from the top; a rise not yet begun has nothing to fall.
    EXPECT_TRUE(near(ui::Motion::reverse(motion_t0, length, curve, motion_t0 + milliseconds(500)),
                     motion_t0 + milliseconds(500)));
    // A fall that began one full length before now is already over.
    EXPECT_TRUE(near(ui::Motion::reverse(motion_t0 + milliseconds(10), length, curve, motion_t0), motion_t0 - length));
    // In between, the fall starts from the amount the rise had reached.
    for (const int ms : {10, 35, 70, 105, 130}) {
      const auto now = motion_t0 + milliseconds(ms);
      const float reached = ui::ease(curve, static_cast<float>(ms) / 140.0F);
      const auto fall = ui::Motion::reverse(motion_t0, length, curve, now);
      // Linear at 35 ms: reached is 0.25, the fall starts 105 ms before now, and 1 - 105/140 is
      // 0.25 again.
      const float falls_from = 1.0F - ui::ease(curve, std::chrono::duration<float>(now - fall) / length);
      EXPECT_NEAR(falls_from, reached, 1e-4) << ms;
    }
  }
}

}  // namespace
