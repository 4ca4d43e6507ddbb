/*
 * Tests the ring that keeps the newest units of a track, from its plain store up to the waiting
 * and packet-copying wrapper around it. Most tests build a small RingStore, push units with
 * hand-picked times and fill bytes, and then compare sequence numbers, byte offsets and raw
 * contents with values worked out by hand. Sequence numbers run from first() up to but not
 * including end(), so an eviction shows as a higher first() and a cut as a lower end(). Later
 * tests use real time and a child process to check the locked buffer, the memory jobs and the
 * wake-up of a waiting reader.
 */
#include "brindlet_rewind/ring.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace {

using brindlet_rewind::RewindEntry;
using brindlet_rewind::RewindRing;
using brindlet_rewind::RingStore;
namespace uf = brindlet_rewind::unit_flags;

// A nonzero not_anchor overrides the anchor flag: such a unit cannot end the wait for an anchor
// and find_anchor passes over it. The payload is not part of the entry; push takes it separately.
RewindEntry ring_unit(std::uint64_t time_us, bool anchor, std::uint8_t not_anchor = 0) {
  RewindEntry e;
  e.time_us = time_us;
  e.flags = anchor ? uf::anchor : 0;
  e.not_anchor = not_anchor;
  return e;
}

std::vector<std::uint8_t> ring_bytes(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

// Answers true for an empty span as well, so a caller has to pass a range that really holds bytes.
bool ring_all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(RewindRingPush, FreshRingWaitsForAUsableAnchor) {
  RingStore s(64, 8, 10'000'000);
  EXPECT_TRUE(s.awaiting_anchor());
  EXPECT_FALSE(s.push(ring_unit(1, false), ring_bytes(4, 1)));
  EXPECT_FALSE(s.push(ring_unit(2, true, 1), ring_bytes(4, 2))) << "a keyframe that is no anchor";
  EXPECT_TRUE(s.awaiting_anchor());
  EXPECT_TRUE(s.push(ring_unit(3, true), ring_bytes(4, 3)));
  EXPECT_FALSE(s.awaiting_anchor());
  EXPECT_TRUE(s.push(ring_unit(4, false), ring_bytes(4, 4)));
  // Refused units use up no sequence number: of the four pushes two were taken, and they are
  // numbers 0 and 1.
  EXPECT_EQ(s.first(), 0u);
  EXPECT_EQ(s.end(), 2u);
}

TEST(RewindRingPush, OversizePayloadIsRefusedAndRearmsTheWait) {
  RingStore s(16, 8, 10'000'000);
  ASSERT_TRUE(s.push(ring_unit(1, true), ring_bytes(16, 1))) << "exactly the buffer fits";
  EXPECT_FALSE(s.push(ring_unit(2, true), ring_bytes(17, 2))) << "even an anchor";
  EXPECT_TRUE(s.awaiting_anchor());
  // One byte would fit easily, so this refusal comes from the wait that the oversize push set
  // again.
  EXPECT_FALSE(s.push(ring_unit(3, false), ring_bytes(1, 3)));
  EXPECT_TRUE(s.push(ring_unit(4, true), ring_bytes(1, 4)));
}

TEST(RewindRingPush, PayloadAcrossTheEndReadsBackWhole) {
  RingStore s(10, 8, 10'000'000);
  ASSERT_TRUE(s.push(ring_unit(1, true), ring_bytes(7, 0xaa)));
  std::vector<std::uint8_t> wrapped{1, 2, 3, 4, 5, 6};
  // The first unit fills offsets 0 to 6. These six bytes go to 7, 8, 9 and then 0, 1, 2, which
  // overwrites part of the first unit, so it has to be evicted (7 + 6 = 13, over 10).
  ASSERT_TRUE(s.push(ring_unit(2, false), wrapped));
  EXPECT_EQ(s.first(), 1u) << "the first unit's bytes were needed";
  // Starts with stale bytes to show that read replaces the contents instead of appending to them.
  std::vector<std::uint8_t> scratch{9, 9};
  const auto e = s.read(1, scratch);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->at, 7u);
  EXPECT_EQ(e->len, 6u);
  EXPECT_EQ(scratch, wrapped);
  EXPECT_FALSE(s.read(0, scratch)) << "evicted";
  // A failed read empties the scratch buffer, so a caller cannot mistake the previous unit's bytes
  // for the one it asked for.
  EXPECT_TRUE(scratch.empty());
  EXPECT_FALSE(s.read(2, scratch)) << "not yet written";
}

// Each row: what the newest unit pushes out, by the limit that binds.
struct RingEvictCase {
  const char* what;
  std::size_t bytes;
  std::size_t slots;
  std::uint64_t max_age_us;
  std::uint64_t second_time_us;
  std::size_t second_len;
  // The sequence number of the oldest unit left after the second push: 0 when the first unit
  // stays, 1 when it was evicted.
  std::uint64_t first_after;
};

TEST(RewindRingPush, EvictsByBytesSlotsAndAge) {
  // The first unit is always 10 bytes at time 1,000. With a limit of 1,000,000, a second unit at
  // 1,001,000 leaves it in place and one at 1,001,001 evicts it. In the last row 10 + 10 bytes
  // exceed 15, though slots and age would allow both.
  const RingEvictCase cases[] = {
      {"room, slot and age all fine", 100, 4, 1'000'000, 1'000'000 + 1'000, 10, 0},
      {"age: 1,000,001 us newer with room left", 100, 4, 1'000'000, 1'000 + 1'000'001, 10, 1},
      {"age: exactly the length stays", 100, 4, 1'000'000, 1'000 + 1'000'000, 10, 0},
      {"slots", 100, 1, 1'000'000, 2'000, 10, 1},
      {"bytes", 15, 4, 1'000'000, 2'000, 10, 1},
  };
  for (const auto& c : cases) {
    RingStore s(c.bytes, c.slots, c.max_age_us);
    ASSERT_TRUE(s.push(ring_unit(1'000, true), ring_bytes(10, 1))) << c.what;
    ASSERT_TRUE(s.push(ring_unit(c.second_time_us, false), ring_bytes(c.second_len, 2))) << c.what;
    EXPECT_EQ(s.first(), c.first_after) << c.what;
    EXPECT_EQ(s.end(), 2u) << c.what;
  }
}

struct RingAnchorCase {
  const char* what;
  std::uint64_t from_us;
  std::uint64_t not_before_us;
  std::optional<std::uint64_t> seq;
};

TEST(RewindRingFindAnchor, ChoosesByFromAndNotBefore) {
  // Units 0..4 at 200, 300, ..., 600; usable anchors at 200 (seq 0) and 400 (seq 2);
  // a keyframe that is no anchor at 500 (seq 3).
  RingStore s(1000, 16, 10'000'000);
  ASSERT_TRUE(s.push(ring_unit(200, true), ring_bytes(1, 0)));
  ASSERT_TRUE(s.push(ring_unit(300, false), ring_bytes(1, 0)));
  ASSERT_TRUE(s.push(ring_unit(400, true), ring_bytes(1, 0)));
  // Flagged as an anchor but ruled out by its nonzero not_anchor, so a search from 10,000 answers
  // 2 and not 3.
  ASSERT_TRUE(s.push(ring_unit(500, true, 7), ring_bytes(1, 0)));
  ASSERT_TRUE(s.push(ring_unit(600, false), ring_bytes(1, 0)));
  ASSERT_EQ(s.first(), 0u);
  ASSERT_EQ(s.end(), 5u);
  // The search takes the last usable anchor at or before from_us, or the first one when there is
  // none. If that lies before not_before_us it moves forward: from 250 the choice is 200, which is
  // before 300, so the answer is the anchor at 400. With 401 only the unusable 500 is left, so
  // there is no answer.
  const RingAnchorCase cases[] = {
      {"before every anchor: the first", 50, 0, 0},
      {"between anchors: the last before", 350, 0, 0},
      {"exactly at an anchor", 400, 0, 2},
      {"after all: the last", 10'000, 0, 2},
      {"not before moves forward", 250, 300, 2},
      {"an anchor exactly at not before", 250, 400, 2},
      {"not before after every anchor", 250, 401, std::nullopt},
      {"the chosen one is exactly at not before", 200, 200, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(s.find_anchor(c.from_us, c.not_before_us), c.seq) << c.what;
  RingStore none(100, 4, 10'000'000);
  EXPECT_EQ(none.find_anchor(0, 0), std::nullopt) << "an empty ring";
}

TEST(RewindRingCut, AfterTheNewestMarksTheNextUnit) {
  RingStore s(100, 8, 10'000'000);
  ASSERT_TRUE(s.push(ring_unit(100, true), ring_bytes(4, 1)));
  s.cut_from(200);
  EXPECT_EQ(s.end(), 1u) << "nothing removed";
  EXPECT_TRUE(s.gap_pending());
  EXPECT_FALSE(s.awaiting_anchor());
  // A unit that is no anchor is taken here because the cut removed nothing and so did not set the
  // wait again.
  ASSERT_TRUE(s.push(ring_unit(300, false), ring_bytes(4, 2)));
  EXPECT_EQ(s.entry(1)->flags & uf::after_gap, uf::after_gap);
  ASSERT_TRUE(s.push(ring_unit(400, false), ring_bytes(4, 3)));
  EXPECT_EQ(s.entry(2)->flags & uf::after_gap, 0) << "only the first unit after the cut";
}

TEST(RewindRingCut, RemovesTheNewestAndZeroesTheirBytes) {
  RingStore s(12, 8, 10'000'000);
  ASSERT_TRUE(s.push(ring_unit(100, true), ring_bytes(5, 1)));
  ASSERT_TRUE(s.push(ring_unit(200, false), ring_bytes(5, 2)));
  ASSERT_TRUE(s.push(ring_unit(300, true), ring_bytes(5, 3)));  // wraps: evicts the first
  ASSERT_EQ(s.first(), 1u);
  // The cut includes its own time: the unit at exactly 300 goes, the one at 200 stays.
  s.cut_from(300);
  EXPECT_EQ(s.end(), 2u);
  // written() is a running total, not an offset in the buffer: it stood at 15 after three units of
  // 5 bytes, in a buffer of 12.
  EXPECT_EQ(s.written(), 10u) << "back to the removed unit's start";
  EXPECT_TRUE(s.gap_pending()) << "an older unit remains";
  EXPECT_TRUE(s.awaiting_anchor());
  // The removed unit's bytes ran over 10, 11, 0, 1, 2: zero now; unit 1 keeps its own.
  const auto raw = s.raw_bytes();
  EXPECT_TRUE(ring_all_zero(raw.subspan(10, 2)));
  EXPECT_TRUE(ring_all_zero(raw.subspan(0, 3)));
  // Counts over the whole buffer, so it fails both if the cut zeroed too much and if a copy of
  // unit 1 were left elsewhere.
  EXPECT_EQ(std::count(raw.begin(), raw.end(), std::uint8_t{2}), 5);
  std::vector<std::uint8_t> scratch;
  ASSERT_TRUE(s.read(1, scratch));
  EXPECT_EQ(scratch, ring_bytes(5, 2));
  ASSERT_TRUE(s.push(ring_unit(400, true), ring_bytes(2, 4)));
  // Number 2 is used again: the removed unit had it, and the cut took end() back to 2.
  EXPECT_EQ(s.entry(2)->flags & uf::after_gap, uf::after_gap);
}

TEST(RewindRingCut, CuttingEverythingLeavesNoMark) {
  RingStore s(100, 8, 10'000'000);
  ASSERT_TRUE(s.push(ring_unit(100, true), ring_bytes(4, 1)));
  ASSERT_TRUE(s.push(ring_unit(200, false), ring_bytes(4, 2)));
  s.cut_from(100);
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(s.gap_pending());
  EXPECT_TRUE(ring_all_zero(s.raw_bytes()));
  ASSERT_TRUE(s.push(ring_unit(300, true), ring_bytes(4, 3)));
  EXPECT_EQ(s.end(), 1u) << "the cut took the end back to the oldest unit removed";
  EXPECT_EQ(s.entry(0)->flags & uf::after_gap, 0);
  EXPECT_EQ(s.entry(0)->at, 0u) << "the next unit writes where the removed ones were";
  // The first call removes the one unit left, the second finds the ring already empty; neither may
  // leave a mark.
  s.cut_from(0);
  s.cut_from(0);
  EXPECT_FALSE(s.gap_pending()) << "an empty ring is never marked";
}

TEST(RewindRingClear, ZeroesAndNumbersGoOn) {
  RingStore s(100, 8, 10'000'000);
  ASSERT_TRUE(s.push(ring_unit(100, true), ring_bytes(30, 7)));
  ASSERT_TRUE(s.push(ring_unit(200, false), ring_bytes(30, 8)));
  s.cut_from(1'000);  // a pending gap mark is dropped by the clear
  s.clear();
  EXPECT_TRUE(s.empty());
  // Unlike a cut, a clear does not take numbers back: units 0 and 1 are gone and the next one
  // taken is 2.
  EXPECT_EQ(s.first(), 2u);
  EXPECT_EQ(s.end(), 2u);
  EXPECT_EQ(s.used_bytes(), 0u);
  EXPECT_TRUE(ring_all_zero(s.raw_bytes()));
  EXPECT_FALSE(s.push(ring_unit(300, false), ring_bytes(3, 1))) << "the first unit taken is an anchor";
  ASSERT_TRUE(s.push(ring_unit(400, true), ring_bytes(3, 2)));
  EXPECT_EQ(s.end(), 3u);
  // Compares the whole flags value, so a leftover after_gap bit would fail here too.
  EXPECT_EQ(s.entry(2)->flags, uf::anchor);
  EXPECT_EQ(s.used_bytes(), 3u);
}

TEST(RewindRingBytes, StartZeroedAndAtLeastOneByte) {
  brindlet_rewind::LockedBytes bytes(4096);
  EXPECT_EQ(bytes.size(), 4096u);
  EXPECT_TRUE(ring_all_zero({bytes.data(), bytes.size()}));
  brindlet_rewind::LockedBytes tiny(0);
  EXPECT_EQ(tiny.size(), 1u);
}

// Locking half a gigabyte in brings in every page of it, and zeroing it at the
// end writes every page again: over a tenth of a second on any machine, which
// the host's pump waited out whenever a setting changed the kept tracks. The
// memory thread does both now; the buffer is still zero-filled from the start.
TEST(RewindRingBytes, AHalfGigabyteBufferIsMadeAndLetGoWithoutTheCallerWaitingOnItsPages) {
  const auto t0 = std::chrono::steady_clock::now();
  {
    brindlet_rewind::LockedBytes bytes(std::size_t{512} << 20);
    // Reads the last byte at once, whether or not the memory thread has finished its work on the
    // buffer.
    EXPECT_EQ(bytes.data()[bytes.size() - 1], 0);
  }
  // The inner scope has closed by now, so the limit covers both making the buffer and letting it
  // go.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
}

// A process that exits while a memory job is under way lets it end before the
// statics go: a job may log, and the exit destroys the loggers' registry. A
// job that ran on into it read freed memory (under the sanitizers its report
// then hung the exit's leak check).
TEST(RewindRingBytes, AnExitWaitsForTheMemoryJobUnderWay) {
  // A child of its own, started afresh: a forked one would have no memory thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::promise<void> started;
        brindlet_rewind::after_memory_jobs([&started] {
          // Signals from inside the job, so the exit below cannot begin before the job is running.
          // The promise outlives that use, because std::exit does not destroy the locals of the
          // block that calls it.
          started.set_value();
          // Keeps the job running well after the main thread has called std::exit.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          spdlog::info("a memory job logs as the process exits");
          // Written last and to standard error, the stream the exit test matches: the text appears
          // only if the job got past its log call.
          std::fprintf(stderr, "the job under way ended\n");
        });
        started.get_future().wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "the job under way ended");
}

TEST(RewindRingWait, ReturnsAfterAboutFiftyMillisecondsOrAtOnceOnAWake) {
  RewindRing ring("audio", 64, 8, 1'000'000, {});
  const auto t0 = std::chrono::steady_clock::now();
  ring.wait_change();
  const auto idle = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(idle, std::chrono::milliseconds(50));
  EXPECT_LT(idle, std::chrono::milliseconds(500));

  std::thread pusher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)ring.write()->push(ring_unit(1, true), ring_bytes(1, 1));
    ring.wake();
  });
  const auto t1 = std::chrono::steady_clock::now();
  ring.wait_change();
  const auto woken = std::chrono::steady_clock::now() - t1;
  // Joined before the checks, since the thread uses the ring by reference and destroying a
  // joinable std::thread ends the program.
  pusher.join();
  // Below the 50 ms that an idle wait lasts, so only the wake, sent after about 5 ms, can explain
  // the return.
  EXPECT_LT(woken, std::chrono::milliseconds(45));
  EXPECT_EQ(ring.generation(), 1u);
}

TEST(RewindRingPackets, CopiesTheSpanWithTheChannelCount) {
  brindlet_pipeline::AudioMedia audio;
  audio.format.channels = 1;
  RewindRing ring("audio", 64, 8, 10'000'000, brindlet_pipeline::TrackMedia{audio});
  for (std::uint64_t t = 100; t <= 500; t += 100) {
    auto e = ring_unit(t, true);
    ASSERT_TRUE(ring.write()->push(e, ring_bytes(2, static_cast<std::uint8_t>(t / 100))));
  }
  std::vector<std::uint8_t> scratch;
  // The span includes its start and excludes its end: 200 and 300 are copied, 400 is not.
  const auto got = ring.packets(200, 400, scratch);
  ASSERT_EQ(got.packets.size(), 2u);
  EXPECT_EQ(got.packets[0].time_us, 200u);
  EXPECT_EQ(got.packets[0].payload, ring_bytes(2, 2));
  EXPECT_EQ(got.packets[1].time_us, 300u);
  EXPECT_EQ(got.packets[1].flags, 1);
  EXPECT_EQ(got.channels, 1);
  RewindRing video("video.main", 64, 8, 10'000'000, brindlet_pipeline::TrackMedia{brindlet_pipeline::VideoMedia{}});
  EXPECT_EQ(video.packets(0, 1'000, scratch).channels, 2) << "not sound: two channels";
}

}  // namespace
