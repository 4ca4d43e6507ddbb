// The device clock estimator against simulated devices: callbacks of 480 frames at
// the interval a device of a given true rate asks for them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "brindlet_voice/clock.hpp"

namespace brindlet_voice {
namespace {

struct Device {
  ClockStatus status;
  int wakes = 0;
  DeviceClock clock{48000, status, [this] { ++wakes; }};
  std::uint64_t now = 10'000'000;
  double carry = 0;

  /// Runs callbacks of 480 frames for `seconds` of a device taking `hz` frames per
  /// second; `each` sees the clock after every callback.
  template <class F>
  void run(double hz, double seconds, F each) {
    const double interval = 480.0 * 1e6 / hz;
    const auto count = static_cast<int>(seconds * 1e6 / interval);
    for (int i = 0; i < count; ++i) {
      clock.begin(now);
      clock.finish(480);
      each();
      carry += interval;
      const auto whole = static_cast<std::uint64_t>(carry);
      now += whole;
      carry -= static_cast<double>(whole);
    }
  }
  void run(double hz, double seconds) {
    run(hz, seconds, [] {});
  }
};

TEST(DeviceClock, ATrueDeviceIsMeasuredWithinRoundingAndUsedAtItsNominalRate) {
  Device d;
  d.run(48000, 0.15);
  EXPECT_FALSE(d.clock.has_measured());
  d.run(48000, 0.1);
  ASSERT_TRUE(d.clock.has_measured());
  EXPECT_NEAR(d.clock.measured_hz(), 48000.0, 0.5);
  EXPECT_EQ(d.clock.used_hz(), 48000.0);
  EXPECT_NEAR(d.status.measured_hz.load(), 48000.0, 0.5);
  d.run(48000, 3);
  EXPECT_EQ(d.clock.used_hz(), 48000.0);
  EXPECT_FALSE(d.clock.off());
  EXPECT_EQ(d.wakes, 0);
}

TEST(DeviceClock, AThreePercentSlowCableIsFollowedSmoothlyWithoutTheFlag) {
  Device d;
  const double slow = 48000 * 0.97;
  double previous = d.clock.used_hz();
  double steepest = 0;
  double reached_at = -1;
  double elapsed = 0;
  d.run(slow, 3, [&] {
    elapsed += 0.01;
    steepest = std::max(steepest, std::abs(d.clock.used_hz() - previous));
    previous = d.clock.used_hz();
    if (reached_at < 0 && std::abs(d.clock.used_hz() - slow) < 2) reached_at = elapsed;
    EXPECT_FALSE(d.clock.off());
  });
  EXPECT_NEAR(d.clock.measured_hz(), slow, 1.0);
  EXPECT_NEAR(d.clock.used_hz(), slow, 1.0);
  // At most 6 % of the nominal rate per second: 30 Hz over one 10.3 ms callback.
  EXPECT_LE(steepest, 48000 * 0.06 * 480.0 / slow + 0.01);
  EXPECT_GT(reached_at, 0.5);
  EXPECT_LT(reached_at, 0.9);
  EXPECT_EQ(d.wakes, 0);
}

TEST(DeviceClock, ASevenPercentFastDeviceIsFlaggedOnceTwoSecondsOfPointsExist) {
  Device d;
  bool flagged_early = false;
  d.run(48000 * 1.07, 4, [&] {
    if (d.clock.span_us() < 2'000'000 && d.clock.off()) flagged_early = true;
    EXPECT_EQ(d.clock.used_hz(), 48000.0);
  });
  EXPECT_FALSE(flagged_early);
  EXPECT_TRUE(d.clock.off());
  EXPECT_TRUE(d.status.off.load());
  EXPECT_EQ(d.wakes, 1);
  // 4.5 % is inside the 5 % bound but not at or below 4 %: still off.
  d.run(48000 * 1.045, 6);
  EXPECT_TRUE(d.clock.off());
  EXPECT_EQ(d.clock.used_hz(), 48000.0);
  EXPECT_EQ(d.wakes, 1);
  d.run(48000 * 1.039, 6);
  EXPECT_FALSE(d.clock.off());
  EXPECT_FALSE(d.status.off.load());
  EXPECT_EQ(d.wakes, 2);
  EXPECT_GT(d.clock.used_hz(), 48000.0 * 1.03);
}

// A true device that runs dry now and then (its callbacks came too late: it
// played silence meanwhile and asks for no more than before), as under a loaded
// machine: the time it played through is missing from the frames it took, which
// made a true 48 kHz cable look 7 % slow. Each run dry restarts the measurement,
// is counted, and the clock is never taken for off.
TEST(DeviceClock, ADeviceThatRunsDryNowAndThenIsNeverTakenForOff) {
  struct Case {
    std::uint64_t dry_us;  // the silence the device played
    int every;             // callbacks between two runs dry
  };
  const Case cases[] = {{150'000, 100}, {300'000, 100}, {100'000, 250}, {450'000, 300}};
  for (const Case& c : cases) {
    Device d;
    bool flagged = false;
    std::uint64_t dry = 0;
    for (int i = 1; i <= 1200; ++i) {
      d.now += 10'000;
      if (i % c.every == 0) {
        d.now += c.dry_us;
        d.clock.ran_dry();
        ++dry;
      }
      d.clock.begin(d.now);
      d.clock.finish(480);
      flagged = flagged || d.clock.off();
    }
    EXPECT_FALSE(flagged) << c.dry_us << " us dry every " << c.every << ": measured " << d.clock.measured_hz();
    EXPECT_NEAR(d.clock.measured_hz(), 48000.0, 48.0) << c.dry_us << " us dry every " << c.every;
    EXPECT_EQ(d.status.empty_count.load(), dry);
    EXPECT_EQ(d.clock.used_hz(), 48000.0);
  }
}

TEST(DeviceClock, APauseRestartsTheMeasurementWithoutMovingTheUsedRate) {
  Device d;
  d.run(48000 * 0.98, 0.4);
  const double used = d.clock.used_hz();
  ASSERT_LT(used, 48000.0);
  ASSERT_GT(d.clock.span_us(), 0u);
  d.now += 600'000;
  EXPECT_EQ(d.clock.begin(d.now), used);
  d.clock.finish(480);
  EXPECT_EQ(d.clock.span_us(), 0u);
  // The old estimate keeps steering until the new points give one.
  d.run(48000 * 0.98, 1);
  EXPECT_NEAR(d.clock.used_hz(), 48000 * 0.98, 1.0);
}

TEST(DeviceClock, FramesGoingBackRestartTheMeasurementWithoutMovingTheUsedRate) {
  Device d;
  d.run(48000 * 0.98, 0.4);
  const double used = d.clock.used_hz();
  d.clock.set_frames_total(0);
  d.now += 10'000;
  EXPECT_EQ(d.clock.begin(d.now), used);
  d.clock.finish(480);
  EXPECT_EQ(d.clock.span_us(), 0u);
}

TEST(DeviceClock, AShortPauseIsNoRestart) {
  Device d;
  d.run(48000, 0.4);
  const auto span = d.clock.span_us();
  d.now += 400'000;
  d.clock.begin(d.now);
  d.clock.finish(480);
  EXPECT_GE(d.clock.span_us(), span);
}

}  // namespace
}  // namespace brindlet_voice
