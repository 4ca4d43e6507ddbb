#include "brindlet_media/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

// This binary must not read the media clock before this test: the first reading of
// the process is the one that lands on 1.
TEST(MediaClock, FirstReadingIsOneAndTimeMovesForward) {
  EXPECT_EQ(brindlet_media::now_us(), 1u);
  std::uint64_t last = 1;
  for (int i = 0; i < 1000; ++i) {
    const auto t = brindlet_media::now_us();
    ASSERT_GE(t, last);
    last = t;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto later = brindlet_media::now_us();
  EXPECT_GE(later - last, 4'000u);
  EXPECT_LT(later - last, 5'000'000u);  // generous: a loaded machine may stall us
}

// Both halves name one moment: the media half lies between readings taken
// around the call, and the wall half moves with it.
TEST(MediaClock, AWallReadingPairsTheTwoClocksAtOneMoment) {
  const auto unix_us = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const auto wall_before = unix_us();
  const auto before = brindlet_media::now_us();
  const auto first = brindlet_media::wall_and_now_us();
  const auto after = brindlet_media::now_us();
  const auto wall_after = unix_us();
  EXPECT_GE(first.media_us, before);
  EXPECT_LE(first.media_us, after);
  EXPECT_GE(first.wall_us, wall_before);
  EXPECT_LE(first.wall_us, wall_after);

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto second = brindlet_media::wall_and_now_us();
  const auto media = static_cast<std::int64_t>(second.media_us - first.media_us);
  const auto wall = static_cast<std::int64_t>(second.wall_us - first.wall_us);
  EXPECT_GE(media, 20'000);
  EXPECT_NEAR(static_cast<double>(wall - media), 0.0, 1'000.0);  // unless the wall clock is stepped meanwhile
}

}  // namespace
