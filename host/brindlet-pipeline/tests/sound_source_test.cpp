// The sound sources: the tone's samples and pacing on a clock the test moves, and
// the silence's pacing on the real media clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "brindlet_pipeline/sound_source.hpp"
#include "support/manual_clock.hpp"

namespace brindlet_pipeline {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

TEST(ToneSource, FirstBlockAtOnceThenOneEveryTenMilliseconds) {
  auto clock = std::make_shared<ManualClock>(true);
  ToneSource tone(clock);
  const auto start = clock->now_us();
  auto first = tone.read(0ns);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->timestamp_us, start) << "made at once";
  EXPECT_FALSE((*first)->filled);
  EXPECT_EQ((*first)->format, kChainFormat);
  EXPECT_EQ((*first)->samples.size(), 960u);

  // Due 10 ms from now: a shorter wait gives nothing after waiting it out.
  auto early = tone.read(4ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  EXPECT_EQ(clock->now_us(), start + 4'000);
  auto second = tone.read(50ms);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->timestamp_us, start + 10'000) << "slept until it was due";
}

TEST(ToneSource, AReaderThirtyFiveMillisecondsLateGetsOneBlock) {
  auto clock = std::make_shared<ManualClock>(true);
  ToneSource tone(clock);
  ASSERT_TRUE(tone.read(0ns).value());
  const auto start = clock->now_us();
  clock->advance(45ms);  // the next block was due at +10 ms
  int at_once = 0;
  while (at_once < 10 && tone.read(0ns).value()) ++at_once;
  EXPECT_EQ(at_once, 1) << "not the four blocks the reader missed";
  auto next = tone.read(50ms);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->timestamp_us, start + 55'000) << "the cadence goes on from the late block";
}

// A reader a little late each time (as under load) still stamps every block
// on the 10 ms cadence: the stamps say when the sound was, not when it was read.
TEST(ToneSource, AReaderAFewMillisecondsLateKeepsTheCadenceInTheStamps) {
  auto clock = std::make_shared<ManualClock>(true);
  ToneSource tone(clock);
  const auto start = clock->now_us();
  std::vector<std::uint64_t> stamps;
  for (int b = 0; b < 5; ++b) {
    auto block = tone.read(0ns);
    ASSERT_TRUE(block && *block) << b;
    stamps.push_back((*block)->timestamp_us - start);
    clock->advance(b % 2 == 0 ? 16ms : 4ms);  // 6 ms late, then on time again
  }
  EXPECT_EQ(stamps, (std::vector<std::uint64_t>{0, 10'000, 20'000, 30'000, 40'000}));
}

TEST(ToneSource, FourFourtyHertzLeftSixSixtyRightAtAFifth) {
  ToneSource tone(std::make_shared<ManualClock>(true));
  double worst = 0;
  for (int b = 0; b < 30; ++b) {
    auto block = tone.read(50ms);
    ASSERT_TRUE(block && *block);
    const auto samples = (*block)->samples;
    for (std::size_t f = 0; f < 480; ++f) {
      const double n = static_cast<double>(b * 480 + f);
      const double left = 0.2 * std::sin(2 * std::numbers::pi * 440 * n / 48000);
      const double right = 0.2 * std::sin(2 * std::numbers::pi * 660 * n / 48000);
      worst = std::max({worst, std::abs(samples[2 * f] - left), std::abs(samples[2 * f + 1] - right)});
    }
  }
  EXPECT_LT(worst, 1e-6) << "the phases run on across blocks without drifting";
}

TEST(ToneSource, AThirdChannelCarriesFiveFiftyHertzAndMoreAreSilent) {
  ToneSource tone(std::make_shared<ManualClock>(true), AudioFormat{48000, 4, 240});
  auto block = tone.read(50ms);
  ASSERT_TRUE(block && *block);
  const auto s = (*block)->samples;
  ASSERT_EQ(s.size(), 960u);
  for (std::size_t f = 0; f < 240; ++f) {
    EXPECT_NEAR(s[4 * f + 2], 0.2 * std::sin(2 * std::numbers::pi * 550 * f / 48000.0), 1e-6);
    EXPECT_EQ(s[4 * f + 3], 0.0f);
  }
}

TEST(SilenceSource, GivesTenMillisecondsOfSilence) {
  SilenceSource sound;
  const auto frame = sound.read(0ns);
  const auto first_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(frame && *frame) << "the first block is due at once";
  // Asked again at once, the next one is not yet due. A loaded machine can take
  // the whole cadence between the two calls; only a quick second call tells.
  const bool early = sound.read(0ns).value().has_value();
  if (std::chrono::steady_clock::now() - first_at < 9ms) {
    EXPECT_FALSE(early) << "the next one is 10 ms away";
  }
  const auto& block = **frame;
  EXPECT_EQ(block.samples.size_bytes(), 3840u);
  EXPECT_TRUE(std::all_of(block.samples.begin(), block.samples.end(), [](float s) { return s == 0.0f; }));
  EXPECT_EQ(block.format, kChainFormat);
  EXPECT_TRUE(block.filled);
  EXPECT_GT(block.timestamp_us, 0u);
  const auto first_stamp = block.timestamp_us;

  std::this_thread::sleep_for(12ms);
  const auto later = sound.read(0ns);
  ASSERT_TRUE(later && *later);
  EXPECT_GT((*later)->timestamp_us, first_stamp);
}

TEST(SilenceSource, WaitsForTheCadence) {
  SilenceSource sound;
  ASSERT_TRUE(sound.read(0ns).value());
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(sound.read(1s).value());
  const auto took = std::chrono::steady_clock::now() - t0;
  // Ten 10 ms blocks; t0 is read after the first one returned, which a loaded
  // machine can make a few ms late against the cadence.
  EXPECT_GE(took, 80ms);
  EXPECT_LT(took, 5s);
}

TEST(SilenceSource, DoesNotCatchUpAfterAStall) {
  SilenceSource sound;
  ASSERT_TRUE(sound.read(0ns).value());
  std::this_thread::sleep_for(1s);
  int at_once = 0;
  while (at_once < 200 && sound.read(0ns).value()) ++at_once;
  EXPECT_GE(at_once, 1);
  EXPECT_LE(at_once, 2) << "not the 100 blocks the stall missed";
  // Then one every 10 ms again.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sound.read(1s).value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 40ms);
}

}  // namespace
}  // namespace brindlet_pipeline
