// The jitter buffer of one talking session: storing, the target rule, playout with
// redundancy, concealment, holds, dry-out and trimming, with real Opus packets.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "brindlet_voice/hub.hpp"
#include "brindlet_voice/jitter.hpp"
#include "support/tone.hpp"

namespace brindlet_voice {
namespace {

// The 16-bit sequence numbers are widened to 64 bits from here: a first packet 7 becomes base + 7.
// Starting this high leaves room to count back below the first packet without wrapping.
constexpr std::uint64_t base = std::uint64_t{1} << 32;
constexpr std::uint64_t jitter_t0 = 50'000'000;

// Works on one `SessionVoice` without a hub: `put` stores a packet, `pull` produces the next 10
// ms, and the tests read the counters directly.
struct Buffer : ::testing::Test {
  std::unique_ptr<SessionVoice> v = SessionVoice::create().value();
  testing::ToneEncoder tone;
  std::vector<std::uint8_t> packet = tone.next();

  /// Packet `seq` sent at seq × 10 ms and arriving with a constant 30 ms transit,
  /// plus `late_us`.
  void put(std::uint16_t seq, std::uint64_t late_us = 0) {
    const std::uint64_t sent = std::uint64_t{seq} * 10'000;
    v->store(packet, seq, sent, jitter_t0 + sent + 30'000 + late_us);
  }
};

// The expected words are libopus's own for its codes -7 and -1.
TEST(OpusFailure, NamesTheCallLibopusTextAndTheCode) {
  EXPECT_EQ(opus_failure("opus_decoder_create", -7), "opus_decoder_create: memory allocation failed (-7)");
  EXPECT_EQ(opus_failure("opus_decoder_create", -1), "opus_decoder_create: invalid argument (-1)");
}

// The jitter rows fit three times the jitter plus 10 ms, rounded: 5 ms gives 25, and 3.5 ms gives
// 20.5 and so 21. The period rows fit the period plus 10. Where jitter and peak are both set the
// larger demand wins, not the sum. Results stay within 20 and 120, even for huge or negative
// input.
TEST(TargetRule, FollowsJitterPeakAndPeriodWithinItsBounds) {
  struct Case {
    double jitter_us, peak_us;
    std::uint32_t period_ms, target;
  };
  const Case cases[] = {
      {0, 0, 0, 20},         {0, 0, 10, 20},        {5'000, 0, 0, 25},  {0, 30'000, 0, 50},
      {4'000, 30'000, 0, 50}, {0, 0, 40, 50},       {0, 0, 43, 53},     {1e9, 0, 0, 120},
      {0, 0, 500, 120},      {3'166.5, 0, 0, 20},  {3'500, 0, 0, 21},  {-1e30, -1e30, 0, 20},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(target_rule(c.jitter_us, c.peak_us, c.period_ms), c.target)
        << c.jitter_us << " " << c.peak_us << " " << c.period_ms;
  }
}

// The target of 20 ms is two packets, so one alone does not start playout. The first pull then
// adds one packet's 480 samples to the ring and moves `next` on by one.
TEST_F(Buffer, InOrderWithConstantTransitHasNoJitterAndPlaysOnceTwoPacketsAreBuffered) {
  put(7);
  EXPECT_EQ(v->state, Playout::buffering);
  EXPECT_FALSE(v->pull());
  put(8);
  EXPECT_EQ(v->jitter, 0.0);
  EXPECT_EQ(v->peak, 0.0);
  EXPECT_EQ(v->target_ms, 20u);
  EXPECT_TRUE(v->pull());
  EXPECT_EQ(v->state, Playout::playing);
  EXPECT_EQ(v->decoded, 1u);
  EXPECT_EQ(v->ring_fill, 480u);
  EXPECT_EQ(v->next, base + 8);
}

// Every packet's transit differs from the one before by 20 ms, so the jitter climbs towards 20'000
// µs. At 15 ms the rule already asks for 3 × 15 + 10 = 55.
TEST_F(Buffer, TransitVariationRaisesJitterAndTarget) {
  for (std::uint16_t s = 0; s < 200; ++s) put(s, s % 2 == 0 ? 0 : 20'000);
  EXPECT_GT(v->jitter, 15'000.0);
  EXPECT_GT(v->peak, 19'000.0);
  EXPECT_GE(v->target_ms, 55u);
}

TEST_F(Buffer, SenderTimesOnlyCountInWrappingDifferences) {
  // A sender clock about to wrap: constant transit all the same.
  for (std::uint16_t s = 0; s < 20; ++s) {
    // Reaches the largest 64-bit value at s = 5 and wraps at s = 6. The difference between
    // neighbours stays 10'000 across the wrap, which is why only differences may be used.
    const std::uint64_t sent = ~std::uint64_t{0} - 50'000 + std::uint64_t{s} * 10'000;
    v->store(packet, s, sent, jitter_t0 + std::uint64_t{s} * 10'000);
  }
  EXPECT_EQ(v->jitter, 0.0);
  EXPECT_EQ(v->peak, 0.0);
  EXPECT_EQ(v->target_ms, 20u);
  EXPECT_EQ(v->received, 20u);
}

// From 1000 to 1150 is a jump of 150 and starts anew; from 1150 to 1250 is exactly 100 and does
// not. The limit is the same going back.
TEST_F(Buffer, SequenceJumpsBeyondOneHundredRestart) {
  put(1000);
  put(1150);
  EXPECT_EQ(v->restarts, 1u);
  EXPECT_EQ(v->last, base + 1150);
  EXPECT_EQ(v->next, base + 1150);
  put(1250);
  EXPECT_EQ(v->restarts, 1u);
  EXPECT_EQ(v->last, base + 1250);
  put(1150);  // 100 back: still the same stream, already stored
  EXPECT_EQ(v->restarts, 1u);
  EXPECT_EQ(v->duplicates, 1u);
}

// After 65535 the number 0 is read as one step forward, not as a jump back of 65535, so three
// packets in a row are 30 ms.
TEST_F(Buffer, SixteenBitWrapContinuesTheNumbering) {
  put(65535);
  put(0);
  put(1);
  EXPECT_EQ(v->restarts, 0u);
  EXPECT_EQ(v->last, base + 65535 + 2);
  EXPECT_EQ(v->buffered_ms(), 30u);
}

// Only the length is checked on storing: the longest payload is taken although its bytes never
// came from the encoder. A refused packet must not start the numbering either, hence `has_last`.
TEST_F(Buffer, EmptyAndOversizedPayloadsAreNotStored) {
  const std::vector<std::uint8_t> too_long(max_payload + 1, 0x55);
  v->store({}, 1, 0, jitter_t0);
  v->store(too_long, 2, 0, jitter_t0);
  EXPECT_EQ(v->received, 0u);
  EXPECT_FALSE(v->has_last);
  EXPECT_EQ(v->state, Playout::idle);
  const std::vector<std::uint8_t> longest(max_payload, 0x55);
  v->store(longest, 3, 0, jitter_t0);
  EXPECT_EQ(v->received, 1u);
}

// The two pulls play 9 and 10, which leaves `next` at 11. From then on 8 can no longer be played,
// so it counts as late and not as received.
TEST_F(Buffer, OlderThanNextIsLateWhilePlayingAndTheNewStartWhileBuffering) {
  put(10);
  put(9);  // buffering: the older packet becomes the start
  EXPECT_EQ(v->next, base + 9);
  EXPECT_EQ(v->late, 0u);
  put(11);
  ASSERT_TRUE(v->pull());
  ASSERT_TRUE(v->pull());
  put(8);  // playing, behind next
  EXPECT_EQ(v->late, 1u);
  EXPECT_EQ(v->received, 3u);
  EXPECT_EQ(v->next, base + 11);
}

// Opus can carry a coarse copy of the previous frame inside a packet, so 2 can be rebuilt as long
// as 3 is there when its turn comes.
TEST_F(Buffer, OneLostPacketIsRebuiltFromTheNextOnesRedundancy) {
  put(0);
  put(1);
  put(3);
  put(4);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(v->pull()) << i;
  EXPECT_EQ(v->fec, 1u);
  EXPECT_EQ(v->decoded, 4u);  // 0, 1, then 2 rebuilt, 3 and 4 from their own packets
  EXPECT_EQ(v->held, 0u);
  EXPECT_EQ(v->concealed, 0u);
  EXPECT_EQ(v->state, Playout::playing);
}

// With nothing newer buffered, three pulls are bridged and the fourth gives up. Running dry is
// counted once, however often `pull` is called afterwards. It also forgets the last number, so 40
// is a new start and not a gap after 4.
TEST_F(Buffer, SilentSenderIsConcealedThreeTimesWhileHeldThenRunsDry) {
  for (std::uint16_t s = 0; s < 5; ++s) put(s);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(v->pull());
  EXPECT_TRUE(v->pull());
  EXPECT_TRUE(v->pull());
  EXPECT_TRUE(v->pull());
  EXPECT_FALSE(v->pull());
  EXPECT_EQ(v->concealed, 3u);
  EXPECT_EQ(v->held, 3u);
  EXPECT_EQ(v->dry, 1u);
  EXPECT_EQ(v->state, Playout::idle);
  EXPECT_FALSE(v->has_last);
  EXPECT_FALSE(v->pull());
  EXPECT_EQ(v->dry, 1u);
  // The sender comes back: a new start.
  put(40);
  EXPECT_EQ(v->state, Playout::buffering);
  EXPECT_EQ(v->next, base + 40);
}

TEST_F(Buffer, AGapThatStaysOpenIsConcealedThenSkipped) {
  put(0);
  put(1);
  put(5);
  put(6);
  put(7);
  ASSERT_TRUE(v->pull());
  ASSERT_TRUE(v->pull());
  // 2, 3 and 4 are missing but 5 is buffered, and the span is above the target: 2
  // and 3 are concealed and skipped without holding, 4 is rebuilt from 5.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(v->pull());
  EXPECT_EQ(v->concealed, 2u);
  EXPECT_EQ(v->fec, 1u);
  EXPECT_EQ(v->held, 0u);
  EXPECT_EQ(v->next, base + 5);
}

// After the pull, packets 1 to 8 make 80 ms, exactly 20 + 60, and that is still allowed. Packet 9
// makes it 90, so 1 to 7 are dropped at once and 8 and 9 remain.
TEST_F(Buffer, ABufferGrownBeyondTargetPlusSixtyIsTrimmedInOneStep) {
  put(0);
  put(1);
  ASSERT_TRUE(v->pull());
  for (std::uint16_t s = 2; s <= 8; ++s) put(s);
  EXPECT_EQ(v->trimmed, 0u);
  EXPECT_EQ(v->buffered_ms(), 80u);
  put(9);
  EXPECT_EQ(v->trimmed, 7u);
  EXPECT_EQ(v->buffered_ms(), 20u);
  EXPECT_EQ(v->next, base + 8);
}

// The period sets the target, 15 ms giving 25 and 41 ms giving 51. Packets are 10 ms long, so
// these keep 3 and 6 packets; rounding down would leave less than the target.
TEST(Trim, KeepsTheTargetRoundedUpToWholePackets) {
  struct Case {
    std::uint32_t period_ms, target_ms;
    std::uint64_t kept;
  };
  for (const Case c : {Case{0, 20, 2}, Case{15, 25, 3}, Case{41, 51, 6}}) {
    auto v = SessionVoice::create().value();
    testing::ToneEncoder tone;
    const auto packet = tone.next();
    v->period_ms = c.period_ms;
    std::uint16_t seq = 0;
    auto put = [&] { v->store(packet, seq, seq * 10'000ull, jitter_t0 + seq * 10'000ull), ++seq; };
    while (!v->pull()) put();
    ASSERT_EQ(v->target_ms, c.target_ms);
    std::uint64_t next_before = v->next;
    // Nothing is pulled here, so each `put` lets the buffer grow until one triggers the trim.
    // `next_before` holds the position just before that `put`, and `trimmed` must equal the
    // distance skipped.
    while (v->trimmed == 0) {
      next_before = v->next;
      put();
    }
    EXPECT_EQ(v->buffered_ms(), c.kept * 10) << c.target_ms;
    EXPECT_EQ(v->next, v->last + 1 - c.kept) << c.target_ms;
    EXPECT_EQ(v->trimmed, v->next - next_before) << c.target_ms;
  }
}

// 1 and 33 are 32 apart and share a slot. The newer packet wins, and the loss of the unplayed one
// is counted.
TEST_F(Buffer, ANewerPacketInAnUnplayedSlotCountsAsOverwritten) {
  put(0);
  put(1);
  put(33);  // slot of 1, still waiting
  EXPECT_EQ(v->overwritten, 1u);
  EXPECT_EQ(v->slots[(base + 1) % slot_count].seq, base + 33);
}

// The transit is constant, so the target comes from the period alone: 40 + 10 = 50.
TEST_F(Buffer, LongDevicePeriodRaisesEveryTarget) {
  v->period_ms = 40;
  for (std::uint16_t s = 0; s < 10; ++s) put(s);
  EXPECT_EQ(v->target_ms, 50u);
}

// The 480 samples already decoded and the resampling ratio survive, while counters, slots,
// numbering and the device period go back to their starting values. With the period at 0 the
// target falls back to 20.
TEST_F(Buffer, ResetKeepsDecoderAndResamplerButForgetsTheStream) {
  for (std::uint16_t s = 0; s < 4; ++s) put(s, s * 1'000);
  ASSERT_TRUE(v->pull());
  v->ratio = 1.003;
  v->period_ms = 43;
  v->reset_jitter();
  EXPECT_EQ(v->state, Playout::idle);
  EXPECT_FALSE(v->has_last);
  EXPECT_EQ(v->received, 0u);
  EXPECT_EQ(v->decoded, 0u);
  EXPECT_EQ(v->jitter, 0.0);
  EXPECT_EQ(v->period_ms, 0u);
  EXPECT_EQ(v->target_ms, 20u);
  EXPECT_EQ(v->ring_fill, 480u);
  EXPECT_EQ(v->ratio, 1.003);
  for (const auto& slot : v->slots) EXPECT_FALSE(slot.present);
}

}  // namespace
}  // namespace brindlet_voice
