// The synthetic test stream's bytes and sizes, and the picture clock.
#include <brindlet_pipeline/test_stream.hpp>

#include <gtest/gtest.h>

namespace brindlet_pipeline {
namespace {

TEST(TestStream, FrameZeroLayout) {
  std::vector<std::uint8_t> unit(29);
  write_test_unit(unit, 0, true);
  // Start code, type byte (0x65 for a key picture, 0x41 otherwise), then the frame number and the
  // unit's length, 29, both as little-endian 32-bit values.
  EXPECT_EQ(std::vector<std::uint8_t>(unit.begin(), unit.begin() + 13),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0, 0, 0, 0, 29, 0, 0, 0}));
  // For frame 0 the filler equals (k * 7) >> 3, with k counted from byte 13: k = 2 gives 14 >> 3 =
  // 1 and k = 9 gives 63 >> 3 = 7.
  EXPECT_EQ(std::vector<std::uint8_t>(unit.begin() + 13, unit.begin() + 23),
            (std::vector<std::uint8_t>{0, 0, 1, 2, 3, 4, 5, 6, 7, 7}));
  std::vector<std::uint8_t> later(20);
  write_test_unit(later, 0x01020304, false);
  EXPECT_EQ(later[4], 0x41);
  EXPECT_EQ(std::vector<std::uint8_t>(later.begin() + 5, later.begin() + 9), (std::vector<std::uint8_t>{4, 3, 2, 1}));
  // Wrapping 32-bit arithmetic: (0x01020304 * 433) >> 3, low byte.
  EXPECT_EQ(later[13], static_cast<std::uint8_t>((0x01020304u * 433u) >> 3));
}

TEST(TestStream, SizesFollowBitrateAndRate) {
  // 6000 kbps at 60 pictures a second averages 12500 bytes. Ordinary sizes stay within a quarter
  // of that, 9375 to 15624, and a key picture takes six times the average, 75000.
  TestStream stream(60, 6000);
  EXPECT_EQ(stream.pool()->size(), 6u);
  EXPECT_EQ(stream.pool()->take()->get().size(), 1u << 20);
  std::size_t low = SIZE_MAX, high = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::size_t s = stream.next_size(false, 1u << 20);
    low = std::min(low, s);
    high = std::max(high, s);
  }
  EXPECT_GE(low, 9375u);
  EXPECT_LE(high, 15624u);
  EXPECT_LT(low, 9600u);   // the jitter really spans the range
  EXPECT_GT(high, 15400u);
  EXPECT_EQ(stream.next_size(true, 1u << 20), 75000u);
  // The second argument caps the size, even for a key picture.
  EXPECT_EQ(stream.next_size(true, 1000), 1000u);

  // 1 kbps averages about 2 bytes a picture, so both kinds are raised to the 29-byte minimum.
  TestStream trickle(60, 1);
  EXPECT_EQ(trickle.next_size(false, 1u << 20), 29u);
  EXPECT_EQ(trickle.next_size(true, 1u << 20), 29u);
  // Large bitrates get buffers of 8 average frames.
  EXPECT_EQ(TestStream(10, 20000).pool()->take()->get().size(), 2000000u);
}

TEST(TestStream, ProduceFlagsTargetAndPoolEmpty) {
  TestStream stream(60, 6000);
  std::vector<TestUnit> held;
  TickRequest first{.frame = 0, .key = true};
  auto key = stream.produce(first, 7);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->length, 75000u);
  EXPECT_EQ(key->lease.get()[4], 0x65);
  EXPECT_EQ(key->unit_flags, 0x10101u);
  EXPECT_EQ(key->capture_us, 7u);
  EXPECT_GE(key->output_us, 1u);
  // Keeping the unit keeps its lease, so its buffer stays out of the pool; the count of six below
  // depends on this.
  held.push_back(std::move(*key));

  // The new target applies to this very picture: 600 kbps averages 1250 bytes, and a quarter more
  // gives the 1562 limit checked below.
  TickRequest refresh{.range_pending = true, .frame = 1, .target_kbps = 600};
  auto plain = stream.produce(refresh, 8);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(stream.kbps(), 600u);
  EXPECT_EQ(plain->lease.get()[4], 0x41);
  EXPECT_EQ(plain->unit_flags, 0x10101u);  // the refresh bit on an ordinary frame
  EXPECT_LE(plain->length, 1562u);
  EXPECT_EQ(test_unit_flags(false, false), 0x101u);
  held.push_back(std::move(*plain));

  // Frames 2 to 5 join the two units already held and use up the pool of six.
  for (std::uint32_t f = 2; f < 6; ++f) held.push_back(std::move(*stream.produce(TickRequest{.frame = f}, f)));
  EXPECT_FALSE(stream.produce(TickRequest{.frame = 6}, 6).has_value());  // all six held
  // Dropping one unit returns its buffer, so the next produce succeeds.
  held.pop_back();
  EXPECT_TRUE(stream.produce(TickRequest{.frame = 7}, 7).has_value());
}

TEST(FrameClock, BurstsAreAtMostFourPictures) {
  using namespace std::chrono_literals;
  // Fixed time points are passed in, so these checks don't depend on real time.
  const auto t0 = FrameClock::Clock::time_point{} + 1h;
  FrameClock clock(60, t0);
  const auto i = clock.interval();
  EXPECT_EQ(i, std::chrono::nanoseconds(16'666'666));
  EXPECT_EQ(clock.advance(t0 - 1ms), t0);  // early: sleep until due
  EXPECT_EQ(clock.next(), t0 + i);

  FrameClock late3(60, t0);
  const auto now = t0 + 3 * i;
  // Three intervals late, the pictures due at 0, 1, 2 and 3 intervals go out without sleep, and
  // the fifth call waits for the fourth interval.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(late3.advance(now), std::nullopt) << k;
  EXPECT_EQ(late3.advance(now), t0 + 4 * i);

  FrameClock late5(60, t0);
  // Five intervals late is too far behind: one picture goes out at once and the schedule restarts
  // from now, dropping the missed ones.
  const auto now5 = t0 + 5 * i;
  EXPECT_EQ(late5.advance(now5), std::nullopt);
  EXPECT_EQ(late5.advance(now5), now5 + i);  // gave up catching up: about one interval of sleep

  // A rate of zero gives a one-second interval rather than a division by zero.
  EXPECT_EQ(FrameClock(0, t0).interval(), std::chrono::seconds(1));
}

TEST(FrameClock, WaitSleepsAboutOneInterval) {
  FrameClock clock(50);
  clock.wait();  // due now
  // Timing starts after the first wait. If that one returned late, the next two take less than
  // their nominal 40 ms, hence the low bound.
  const auto start = FrameClock::Clock::now();
  clock.wait();
  clock.wait();
  const auto took = FrameClock::Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(19));  // at least one interval slept (two due in 20 ms steps)
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace brindlet_pipeline
