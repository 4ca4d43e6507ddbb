// The frame-size controller: a big frame cuts the rate and raises the floor, calm
// runs take back a step, a high floor held for a second means struggling.
#include "av/frame_size_controller.hpp"

#include <gtest/gtest.h>

namespace brindlet_enc_vt::av {
namespace {

constexpr std::uint32_t kKbps = 6000;                 // 12500 bytes a frame at 60
constexpr std::uint32_t kAverage = kKbps * 125 / 60;

TEST(FrameSizeController, ABigFrameSetsFloor38AndThreeQuartersOfTheRate) {
  FrameSizeController c;
  auto step = c.observe(2 * kAverage, kKbps, 60, 1);
  ASSERT_TRUE(step);
  EXPECT_EQ(c.qp_floor(), 38);
  EXPECT_EQ(c.rate_percent(), 75u);
  EXPECT_EQ(step->kbps, kKbps * 3 / 4);
  EXPECT_EQ(step->qp_floor, 38);
  EXPECT_DOUBLE_EQ(step->fps, 60.0);
  // The next big frames climb by 3 up to 51 and cut by a quarter down to 10 %.
  const std::pair<int, unsigned> after[] = {{41, 56}, {44, 42}, {47, 31}, {50, 23}, {51, 17}, {51, 12}, {51, 10}, {51, 10}};
  for (auto [floor, percent] : after) {
    c.observe(2 * kAverage, kKbps, 60, 1);
    EXPECT_EQ(c.qp_floor(), floor);
    EXPECT_EQ(c.rate_percent(), percent);
  }
}

TEST(FrameSizeController, AFrameAtOneAndAHalfAveragesIsCalm) {
  FrameSizeController c;
  EXPECT_FALSE(c.observe(kAverage * 3 / 2, kKbps, 60, 1));
  EXPECT_EQ(c.qp_floor(), 0);
  EXPECT_EQ(c.calm_frames(), 1u);
}

TEST(FrameSizeController, TwoSecondsOfCalmFramesTakeBackOneStepAndStruggleAtTheSixtiethFrame) {
  FrameSizeController c;
  ASSERT_TRUE(c.observe(2 * kAverage, kKbps, 60, 1));  // frame 1: floor 38
  for (int frame = 2; frame <= 121; ++frame) {
    auto step = c.observe(kAverage, kKbps, 60, 1);
    EXPECT_EQ(c.struggling(), frame >= 60 && frame < 121) << "frame " << frame;
    if (frame < 121) {
      EXPECT_FALSE(step) << "frame " << frame;
    } else {
      ASSERT_TRUE(step);  // the 120th calm frame
      EXPECT_EQ(c.qp_floor(), 37);
      EXPECT_EQ(c.rate_percent(), 80u);
      EXPECT_EQ(step->kbps, kKbps * 80 / 100);
    }
  }
  EXPECT_EQ(c.high_qp_frames(), 0u);
}

TEST(FrameSizeController, ZeroRatesCountAsOneAndTheRateNeverDropsToZero) {
  FrameSizeController c;
  auto step = c.observe(200, 1, 0, 0);  // fps 1: 125 bytes a frame
  ASSERT_TRUE(step);
  EXPECT_DOUBLE_EQ(step->fps, 1.0);
  EXPECT_EQ(step->kbps, 1u);
  // Calm runs at fps 1 are two frames long.
  EXPECT_FALSE(c.observe(10, 1, 0, 0));
  EXPECT_TRUE(c.observe(10, 1, 0, 0));
}

TEST(FrameSizeController, AFloorThatCannotBeSetMeansStruggling) {
  FrameSizeController c;
  c.floor_failed();
  EXPECT_TRUE(c.struggling());
}

}  // namespace
}  // namespace brindlet_enc_vt::av
