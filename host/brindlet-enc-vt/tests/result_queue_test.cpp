// The result queue: bounded at 8 with the oldest pushed out (its slot freed),
// times matched by frame number, late units marked, and the wait's timeout.
#include "av/result_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brindlet_enc_vt::av {
namespace {

using namespace std::chrono_literals;

EncodedFrame frame_in_slot(ResultQueue& q, std::uint32_t n) {
  auto slot = q.pool()->take();
  EXPECT_TRUE(slot);
  EncodedFrame f;
  f.lease = std::move(*slot);
  f.frame = n;
  f.length = 1;
  return f;
}

TEST(ResultQueue, NineResultsLeaveEightAndTheFirstSlotIsFreeAgain) {
  ResultQueue q(1024);
  std::vector<std::uint64_t> seqs;
  for (std::uint32_t n = 0; n < 8; ++n) seqs.push_back(q.note_submit(n, n, n));
  for (std::uint32_t n = 0; n < 8; ++n) q.push(seqs[n], frame_in_slot(q, n));
  EXPECT_EQ(q.pool()->free_count(), 0u);
  q.push(q.note_submit(8, 8, 8), EncoderError{EncoderError::Busy{}});
  EXPECT_EQ(q.size(), 8u);
  auto slot = q.pool()->take();
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->index(), 0u);  // frame 0's slot
  for (std::uint32_t n = 1; n < 8; ++n) {
    auto f = q.pop(0ns);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frame, n);
  }
  auto busy = q.pop(0ns);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(std::holds_alternative<EncoderError::Busy>(busy.error().value));
}

TEST(ResultQueue, TimesComeFromTheRecordUnlessFrameNPlus8OverwroteIt) {
  ResultQueue q(16);
  q.note_submit(3, 100, 110);
  EXPECT_EQ(q.take_times(3, 999).capture_us, 100u);
  EXPECT_EQ(q.take_times(3, 999).capture_us, 999u);  // taken once
  q.note_submit(5, 100, 110);
  q.note_submit(13, 200, 210);  // same record
  const FrameTimes late = q.take_times(5, 999);
  EXPECT_EQ(late.capture_us, 999u);
  EXPECT_EQ(late.submit_us, 999u);
}

// A late unit is still a whole picture: it is marked late, never as a part of
// the newer picture (a viewer cannot decode two pictures as one).
TEST(ResultQueue, OnlyAUnitOlderThanTheNewestSubmissionIsMarkedLate) {
  ResultQueue q(16);
  const auto a = q.note_submit(0, 0, 0);
  EXPECT_FALSE(q.pop(0ns));  // the caller gave up on frame 0
  const auto b = q.note_submit(1, 0, 0);
  q.push(a, frame_in_slot(q, 0));
  q.push(b, frame_in_slot(q, 1));
  auto first = q.pop(1s);
  auto second = q.pop(1s);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->late);
  EXPECT_FALSE(second->late);
  EXPECT_EQ(first->completion, 1);
  EXPECT_EQ(second->completion, 1);
}

TEST(ResultQueue, APopWaitsForAPushFromAnotherThread) {
  ResultQueue q(16);
  const auto seq = q.note_submit(0, 0, 0);
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    q.push(seq, frame_in_slot(q, 0));
  });
  auto f = q.pop(10s);
  producer.join();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->completion, 1);
  EXPECT_FALSE(f->late);
}

TEST(ResultQueue, HeadersAreTheFirstOnesOffered) {
  ResultQueue q(16);
  EXPECT_EQ(q.headers(), nullptr);
  const std::uint8_t first[] = {0, 0, 0, 1, 0x67};
  const std::uint8_t second[] = {0, 0, 0, 1, 0x68};
  q.offer_headers(first);
  q.offer_headers(second);
  ASSERT_NE(q.headers(), nullptr);
  EXPECT_EQ(*q.headers(), std::vector<std::uint8_t>(std::begin(first), std::end(first)));
}

}  // namespace
}  // namespace brindlet_enc_vt::av
