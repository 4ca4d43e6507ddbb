// Video units from the reassembler to the video thread through a queue of 8,
// read by a counting consumer: lost numbers merge into one range, a full queue
// costs the unit and not the wait, and unfinished units expire on the tick.
#include "brindlet_player/net/tracks_handoff.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

#include "brindlet_msp/wire.hpp"

namespace brindlet_player::net {
namespace {

namespace reassembly = brindlet_msp::reassembly;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t ms = 1000;
constexpr std::uint64_t t0 = 10'000'000;  // a Player clock well past its start
constexpr std::size_t shard = 8;

// Data packet `index` of a one-group unit of `k` data packets and no parity,
// on picture track `track`.
Bytes packet(std::uint32_t unit, std::uint32_t sequence, std::uint8_t index = 0, std::uint16_t k = 1,
             std::uint16_t track = 1) {
  Bytes p(reassembly::header_bytes + shard, 0);
  brindlet_msp::store_u16(p.data(), track);  // the video track
  p[2] = 1;                              // media data
  p[3] = 1u << 2;                        // the unit's last group
  p[4] = 0;                              // group 0
  p[5] = index;
  brindlet_msp::store_u16(p.data() + 6, k);
  brindlet_msp::store_u16(p.data() + 8, 0);
  brindlet_msp::store_u32(p.data() + 10, unit);
  brindlet_msp::store_u32(p.data() + 14, sequence);
  brindlet_msp::store_u32(p.data() + 18, static_cast<std::uint32_t>(k * shard));
  for (std::size_t i = 0; i < shard; ++i) p[reassembly::header_bytes + i] = static_cast<std::uint8_t>(unit + i);
  return p;
}

// What the video thread saw: units by number and lost ranges, in order.
struct Seen {
  std::vector<std::uint32_t> units;
  std::vector<reassembly::Span> lost;
  int others = 0;
  bool operator==(const Seen&) const = default;
};

class UnitHandoffTest : public ::testing::Test {
 protected:
  UnitHandoffTest() { fresh(); }

  // A new connection's hand-off over a new queue of 8.
  void fresh() {
    auto [tx, rx] = video::make_video_queue(8);
    handoff_.reset();
    rx_ = std::move(rx);
    handoff_ = std::make_unique<UnitHandoff>(std::move(tx), shared_);
  }

  // Takes everything waiting, in order, dropping the units.
  template <class Each>
  void drain(Each&& each) {
    for (;;) {
      auto got = rx_.recv_for(std::chrono::nanoseconds(0));
      auto* message = std::get_if<video::VideoMessage>(&got);
      if (message == nullptr) return;
      each(*message);
    }
  }

  // The counting consumer.
  Seen consume() {
    Seen seen;
    drain([&](const video::VideoMessage& message) {
      if (auto* unit = std::get_if<video::VideoMessage::Unit>(&message.what)) {
        seen.units.push_back(unit->unit.number());
      } else if (auto* lost = std::get_if<video::VideoMessage::Lost>(&message.what)) {
        seen.lost.push_back({lost->lo, lost->hi});
      } else {
        ++seen.others;
      }
    });
    return seen;
  }

  // What the video thread was given, in order: "unit N" and "lost A-B".
  std::vector<std::string> consume_in_order() {
    std::vector<std::string> order;
    drain([&](const video::VideoMessage& message) {
      if (auto* unit = std::get_if<video::VideoMessage::Unit>(&message.what)) {
        order.push_back("unit " + std::to_string(unit->unit.number()));
      } else if (auto* lost = std::get_if<video::VideoMessage::Lost>(&message.what)) {
        order.push_back("lost " + std::to_string(lost->lo) + "-" + std::to_string(lost->hi));
      }
    });
    return order;
  }

  bool push(const Bytes& p, std::uint64_t at) { return handoff_->on_datagram(p, 1, at); }

  std::shared_ptr<StatsCounters> shared_ = std::make_shared<StatsCounters>();
  video::VideoQueueReceiver rx_;
  std::unique_ptr<UnitHandoff> handoff_;
};

TEST_F(UnitHandoffTest, GapsWithLossAreReportedOnceAndWrappingNumbersFollowEachOther) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> units;  // unit, sequence of its one packet
    Seen want;
  };
  const std::vector<Case> cases = {
      {"units 10, 12 complete, a packet lost between", {{10, 0}, {12, 2}}, {{10, 12}, {{11, 11}}, 0}},
      {"units 10, 12 complete, nothing lost", {{10, 0}, {12, 1}}, {{10, 12}, {}, 0}},
      {"4294967295 then 0, a packet lost between", {{4294967295u, 0}, {0, 2}}, {{4294967295u, 0}, {}, 0}},
  };
  for (const auto& c : cases) {
    fresh();
    std::uint64_t at = t0;
    for (const auto& [unit, sequence] : c.units) (void)push(packet(unit, sequence), at += ms);
    (void)handoff_->tick(at + ms);
    EXPECT_EQ(consume(), c.want) << c.name;
  }
}

// After a move to another tier, the track left behind still has datagrams on
// their way: only the configured picture track's reach the video thread, and
// the old track's higher unit numbers leave the new track's units whole and
// in order (taken for late, they were all lost until a key frame of the old
// numbering came).
TEST_F(UnitHandoffTest, OnlyTheConfiguredPictureTracksDatagramsReachTheVideoThread) {
  struct Case {
    std::string name;
    std::optional<std::uint16_t> configured;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> datagrams;  // track, unit (one packet each)
    Seen want;
  };
  const std::vector<Case> cases = {
      {"the configured track", 10, {{10, 0}, {10, 1}}, {{0, 1}, {}, 0}},
      {"the track left behind, mixed with the new one", 10, {{1, 470}, {10, 0}, {1, 471}, {10, 1}, {1, 472}, {10, 2}},
       {{0, 1, 2}, {}, 0}},
      {"no picture track configured", std::nullopt, {{1, 5}, {10, 6}}, {}},
  };
  for (const auto& c : cases) {
    fresh();
    std::uint64_t at = t0;
    std::uint32_t sequence = 0;
    for (const auto& [track, unit] : c.datagrams) {
      (void)handoff_->on_datagram(packet(unit, track == 1 ? unit : sequence++, 0, 1, track), c.configured, at += ms);
    }
    (void)handoff_->tick(at + ms);
    EXPECT_EQ(consume(), c.want) << c.name;
    EXPECT_EQ(handoff_->reassembler().counters().abandoned, 0u) << c.name;
    EXPECT_EQ(handoff_->reassembler().counters().late, 0u) << c.name;
  }
}

TEST_F(UnitHandoffTest, AFullQueueDropsTheUnitsAndReportsThemAsOneRange) {
  for (int i = 0; i < 8; ++i) ASSERT_EQ(handoff_->video().try_send({video::VideoMessage::Redraw{}}), video::Offered::Sent);
  std::uint64_t at = t0;
  for (std::uint32_t unit : {20u, 21u, 22u}) (void)push(packet(unit, unit), at += ms);
  EXPECT_EQ(shared_->dropped_pictures.load(), 3u);
  EXPECT_EQ(handoff_->reassembler().pool()->free_count(), reassembly::slot_count) << "dropped units give their slots back";
  (void)handoff_->tick(at + ms);  // still full: the range waits
  EXPECT_EQ(consume(), (Seen{{}, {}, 8}));
  (void)handoff_->tick(at + 2 * ms);
  (void)push(packet(23, 23), at + 3 * ms);
  EXPECT_EQ(consume(), (Seen{{23}, {{20, 22}}, 0}));
}

TEST_F(UnitHandoffTest, UnfinishedUnitsExpireAfterNewerPacketsOrSilence) {
  // Unit 5's first packet at t0, a packet of unit 6 40 ms later: unit 5 is
  // kept, however late the tick.
  (void)push(packet(5, 0, 0, 2), t0);
  (void)push(packet(6, 1, 0, 2), t0 + 40 * ms);
  EXPECT_FALSE(handoff_->tick(t0 + 60 * ms));
  EXPECT_EQ(handoff_->reassembler().active_unit(0), 5u);
  EXPECT_EQ(consume(), Seen{});

  // The packet of unit 6 60 ms later: unit 5 goes at the next tick, unit 6 stays.
  fresh();
  (void)push(packet(5, 0, 0, 2), t0);
  (void)push(packet(6, 1, 0, 2), t0 + 60 * ms);
  EXPECT_EQ(handoff_->reassembler().active_unit(0), 5u) << "nothing expires between ticks";
  EXPECT_TRUE(handoff_->tick(t0 + 60 * ms));
  EXPECT_FALSE(handoff_->reassembler().active_unit(0));
  EXPECT_EQ(handoff_->reassembler().active_unit(1), 6u);
  EXPECT_EQ(consume(), (Seen{{}, {{5, 5}}, 0}));

  // No packet after unit 7's first: kept through 250 ms, given up on the
  // first tick after.
  fresh();
  (void)push(packet(7, 0, 0, 2), t0);
  std::optional<std::uint64_t> abandoned_at;
  for (std::uint64_t now = t0; now <= t0 + 600 * ms && !abandoned_at; now += 10 * ms) {
    if (handoff_->tick(now)) abandoned_at = now;
  }
  ASSERT_TRUE(abandoned_at);
  EXPECT_EQ(*abandoned_at - t0, 260 * ms);
  EXPECT_EQ(handoff_->reassembler().counters().abandoned, 1u);
  EXPECT_EQ(consume(), (Seen{{}, {{7, 7}}, 0}));
}

TEST_F(UnitHandoffTest, AFinishedUnitAbandonsAnOlderOneStillOpen) {
  (void)push(packet(98, 0, 0, 2), t0);
  EXPECT_TRUE(push(packet(100, 1), t0 + ms));
  EXPECT_EQ(handoff_->reassembler().counters().abandoned, 1u);
  (void)handoff_->tick(t0 + 2 * ms);
  EXPECT_EQ(consume(), (Seen{{100}, {{98, 98}}, 0}));
}

// The unit after a loss may refer to a lost one: the video thread has to hear
// of the loss first, or it decodes that unit onto a missing reference.
TEST_F(UnitHandoffTest, TheLossGoesToTheVideoThreadBeforeTheUnitAfterIt) {
  struct Case {
    std::string name;
    std::function<void()> feed;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a whole unit lost between two",
       [&] {
         (void)push(packet(10, 0), t0);
         EXPECT_TRUE(push(packet(12, 2), t0 + ms));
       },
       {"unit 10", "lost 11-11", "unit 12"}},
      {"an unfinished unit given up by a later one",
       [&] {
         (void)push(packet(98, 0, 0, 2), t0);
         EXPECT_TRUE(push(packet(100, 1), t0 + ms));
       },
       {"lost 98-98", "unit 100"}},
  };
  for (const auto& c : cases) {
    fresh();
    c.feed();
    EXPECT_EQ(consume_in_order(), c.want) << c.name;
  }
}

TEST_F(UnitHandoffTest, AResetForgetsUnitsAndTheHeldRange) {
  (void)push(packet(30, 0, 0, 2), t0);
  handoff_->lost()->note(3, 4);
  handoff_->reset();
  EXPECT_FALSE(handoff_->reassembler().active_unit(0));
  EXPECT_FALSE(handoff_->lost()->peek());
  (void)handoff_->tick(t0 + 900 * ms);
  EXPECT_EQ(consume(), (Seen{{}, {}, 1})) << "only the reset";
}

// Resident bytes of this process.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST(UnitHandoffPools, AJoinsBuffersAreAllocatedButNotTouched) {
  auto [tx, rx] = video::make_video_queue(8);
  const std::uint64_t before = resident_bytes();
  auto handoff = std::make_unique<UnitHandoff>(tx, std::make_shared<StatsCounters>());
  const std::uint64_t grown = resident_bytes() - std::min(before, resident_bytes());
  const std::uint64_t allocated = std::uint64_t{reassembly::slot_count} * reassembly::slot_bytes +
                                  std::uint64_t{reassembly::stream_buffer_count} * reassembly::stream_buffer_bytes;
  EXPECT_EQ(allocated, 132u * 1024 * 1024);
  EXPECT_EQ(handoff->reassembler().pool()->free_count(), reassembly::slot_count);
  EXPECT_EQ(handoff->stream_pool()->free_count(), reassembly::stream_buffer_count);
  RecordProperty("join_resident_bytes", std::to_string(grown));
  std::printf("a join's pools: %llu bytes allocated, %llu resident\n", static_cast<unsigned long long>(allocated),
              static_cast<unsigned long long>(grown));
  EXPECT_LT(grown, allocated / 4) << "the buffers were written to when they were made";
}

}  // namespace
}  // namespace brindlet_player::net
