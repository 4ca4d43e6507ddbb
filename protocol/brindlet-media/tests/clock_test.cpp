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

}  // namespace
