/*
 * Checks the wire bytes and send interval of ClockPing, then the arithmetic by which ClockSync
 * turns the four times of a ping and its pong into an offset and a round trip. Single samples
 * probe rounding and the ends of the integer ranges. A longer run fills the sixteen slots,
 * overwrites the oldest and resets them.
 */
#include "brindlet_msp/clock.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace brindlet_msp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

TEST(ClockPing, GoldenBytes) {
  const auto b = ClockPing{0x0102, 0x1122334455667788}.bytes();
  // Values go out low byte first: 0x0102 becomes 02 01 at bytes 4 and 5, and the 64-bit value
  // fills bytes 8 to 15.
  EXPECT_EQ(Bytes(b.begin(), b.end()),
            (Bytes{0, 0, 0x30, 1, 0x02, 0x01, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
}

TEST(ClockPing, EveryTenthOfASecondForThreeSecondsThenEverySecond) {
  EXPECT_EQ(ClockPing::interval(0s), 100ms);
  EXPECT_EQ(ClockPing::interval(2999ms), 100ms);
  EXPECT_EQ(ClockPing::interval(3s), 1000ms);
  EXPECT_EQ(ClockPing::interval(1h), 1000ms);
}

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// One sample each: the pong's three times and t3, the offset and round trip.
TEST(ClockSync, OneSampleOffsetAndRoundTrip) {
  struct Case {
    const char* name;
    std::uint64_t t0, t1, t2, t3;
    std::int64_t offset;
    std::uint64_t rtt;
  };
  // The offset is ((t1 - t0) + (t2 - t3)) / 2; the round trip is (t3 - t0) - (t2 - t1), with a
  // negative difference counted as zero. "host ahead" gives (50000 + 49980) / 2 = 49990 and 30 -
  // 10 = 20. The sum can outgrow 64 bits: u64_max + 1 halves to 2^63, one more than i64 holds, so
  // i64_max is expected.
  const Case cases[] = {
      {"host ahead", 1000, 51000, 51010, 1030, 49990, 20},
      {"host behind", 90000, 10000, 10000, 90100, -80050, 100},
      {"odd sum rounds toward zero, up", 0, 1, 0, 0, 0, 0},
      {"odd sum rounds toward zero, down", 0, 0, 0, 3, -1, 3},
      {"host clock stepped back: no holding time", 100, 500, 400, 300, 250, 200},
      {"pong before ping: no round trip", 300, 500, 500, 200, 250, 0},
      {"holding longer than the round trip", 0, 0, 500, 100, 200, 0},
      {"offset near +2^63", 0, u64_max, 1, 0, i64_max, 0},
      {"offset near -2^63", u64_max, 0, 0, 1, i64_min, 0},
      {"offset one short of -2^63", u64_max, 0, 2, 1, i64_min + 1, 0},
      {"beyond the range of i64", 0, u64_max, u64_max, 0, i64_max, 0},
  };
  for (const auto& c : cases) {
    ClockSync sync;
    sync.add_sample(ClockPong{0, c.t0, c.t1, c.t2}, c.t3);
    ASSERT_TRUE(sync.newest()) << c.name;
    EXPECT_EQ(sync.newest()->offset_us, c.offset) << c.name;
    EXPECT_EQ(sync.newest()->rtt_us, c.rtt) << c.name;
    ASSERT_TRUE(sync.best()) << c.name;
    EXPECT_EQ(*sync.best(), (ClockSync::Estimate{c.offset, c.rtt})) << c.name;
  }
}

// Adds a sample whose round trip is `rtt` (even) and whose offset is `offset`.
void add(ClockSync& sync, std::uint64_t rtt, std::int64_t offset) {
  // Half the round trip added here cancels out in the offset formula, leaving exactly `offset`; an
  // odd `rtt` would leave an odd sum to round.
  const std::uint64_t host = static_cast<std::uint64_t>(1000 + offset) + rtt / 2;
  sync.add_sample(ClockPong{0, 1000, host, host}, 1000 + rtt);
}

TEST(ClockSync, BestIsTheSmallestRoundTripOfTheLastSixteen) {
  ClockSync sync;
  EXPECT_FALSE(sync.newest());
  EXPECT_FALSE(sync.best());
  // Slots 0 and 5 share the smallest round trip.
  for (std::int64_t i = 0; i < 16; ++i) add(sync, i == 0 || i == 5 ? 10 : 100 + 2 * i, i);
  EXPECT_EQ(sync.count(), 16u);
  EXPECT_EQ(sync.next(), 0u);
  EXPECT_EQ(sync.newest()->offset_us, 15);
  EXPECT_EQ(sync.best(), (ClockSync::Estimate{0, 10})) << "equal round trips: the lower slot wins";
  // The 17th sample takes slot 0: slot 5 is the best now.
  add(sync, 500, 77);
  // The write position moves on to slot 1, while the count stays at sixteen.
  EXPECT_EQ(sync.next(), 1u);
  EXPECT_EQ(sync.count(), 16u);
  EXPECT_EQ(sync.samples()[0], (ClockSync::Sample{true, 77, 500}));
  EXPECT_EQ(sync.newest()->rtt_us, 500u);
  EXPECT_EQ(sync.best(), (ClockSync::Estimate{5, 10}));
  sync.reset();
  EXPECT_FALSE(sync.best());
  EXPECT_EQ(sync.count(), 0u);
}

}  // namespace
}  // namespace brindlet_msp
