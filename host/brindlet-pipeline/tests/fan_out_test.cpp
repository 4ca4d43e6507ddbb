// Fan-out into subscriber rings: whole pictures or nothing, room for the picture's
// units, no lease left behind, nothing from a superseded worker.
#include <gtest/gtest.h>

#include "brindlet_pipeline/fan_out.hpp"

namespace brindlet_pipeline {
namespace {

using UnitPool = brindlet_media::Pool<UnitBuffer>;

struct FanOutFixture {
  std::shared_ptr<Runner> runner;
  WorkerToken token;
  std::shared_ptr<UnitPool> pool = UnitPool::create(std::vector<UnitBuffer>(16, UnitBuffer(16, 0)));
  std::optional<FanOut> fan;

  FanOutFixture(std::uint64_t capacity, std::uint32_t ring_pictures) {
    auto cfg = RunnerConfig::video();
    cfg.ring_capacity = capacity;
    cfg.ring_pictures = ring_pictures;
    runner = Runner::create(cfg);
    // Slot 0 runs without a consumer thread, so the test reads its ring itself.
    runner->slot(0).state.store(static_cast<std::uint8_t>(SlotState::Running));
    fan.emplace(*runner, token, runner->generation());
  }
  ~FanOutFixture() { runner->slot(0).state.store(static_cast<std::uint8_t>(SlotState::Free)); }
  SubscriberSlot& slot() { return runner->slot(0); }

  // One picture of `units` units, frame number `frame`.
  void picture(std::uint32_t frame, int units) {
    fan->begin_tick();
    for (int u = 0; u < units; ++u) {
      RingItem item;
      item.frame = frame;
      item.unit = *pool->take();
      const std::uint8_t completion = u + 1 == units ? 1 : 0;
      fan->publish(item, (u == 0 ? kFirstUnit : 0) | completion_bits(completion), 100);
    }
    fan->end_published_tick();
  }
  // What the consumer would take: (frame, first unit) per item.
  std::vector<std::pair<std::uint32_t, bool>> drain() {
    std::vector<std::pair<std::uint32_t, bool>> out;
    RingItem item;
    while (slot().ring.take(item)) {
      if (item.first_unit) slot().starts.fetch_sub(1);
      out.emplace_back(item.frame, item.first_unit != 0);
      item = RingItem{};
    }
    return out;
  }
};

TEST(FanOut, ARingAtItsPictureLimitSkipsTheWholeNextPicture) {
  FanOutFixture f(16, 2);
  f.picture(1, 1);
  f.picture(2, 1);
  EXPECT_EQ(f.slot().starts.load(), 2u);
  f.picture(3, 2);  // both units skipped
  EXPECT_TRUE(f.fan->dropping(0));
  EXPECT_EQ(f.slot().dropped.load(), 2u);
  EXPECT_EQ(f.slot().wants_key.load(), 1);
  EXPECT_EQ(f.drain(), (std::vector<std::pair<std::uint32_t, bool>>{{1, true}, {2, true}}));
  f.picture(4, 2);  // taken again, from its first unit
  EXPECT_EQ(f.drain(), (std::vector<std::pair<std::uint32_t, bool>>{{4, true}, {4, false}}));
  EXPECT_EQ(f.pool->free_count(), 16u);
}

TEST(FanOut, APictureStartsOnlyWhereItsUnitsFit) {
  FanOutFixture f(8, 100);
  f.picture(1, 4);
  EXPECT_EQ(f.fan->reserve(), 1u);
  f.fan->begin_tick();
  EXPECT_EQ(f.fan->reserve(), 4u);
  RingItem extra;
  extra.first_unit = 1;
  ASSERT_TRUE(f.slot().push(extra));  // 5 of 8 used: 3 free
  f.picture(2, 1);
  EXPECT_EQ(f.slot().ring.occupancy(), 5u);
  EXPECT_EQ(f.slot().dropped.load(), 1u);
}

TEST(FanOut, AFullRingReleasesItsClone) {
  FanOutFixture f(2, 100);
  RingItem filler;
  ASSERT_TRUE(f.slot().push(filler));
  RingItem filler2;
  ASSERT_TRUE(f.slot().push(filler2));
  f.fan->begin_tick();
  {
    RingItem item;
    item.unit = *f.pool->take();
    f.fan->publish(item, kFirstUnit | completion_bits(1), 10);
    EXPECT_EQ(f.pool->free_count(), 15u);  // only the caller's share is left
  }
  EXPECT_EQ(f.pool->free_count(), 16u);
  EXPECT_EQ(f.slot().dropped.load(), 1u);
  EXPECT_EQ(f.slot().wants_key.load(), 1);
}

TEST(FanOut, ASupersededWorkerPublishesNothing) {
  FanOutFixture f(16, 2);
  f.runner->advance_generation();
  f.picture(1, 1);
  EXPECT_EQ(f.slot().ring.occupancy(), 0u);
  EXPECT_EQ(f.fan->units(), 0u);
  EXPECT_EQ(f.pool->free_count(), 16u);
}

TEST(FanOut, PausedAndStoppedSlotsGetNothing) {
  FanOutFixture f(16, 2);
  f.slot().paused.store(1);
  f.picture(1, 1);
  EXPECT_EQ(f.slot().ring.occupancy(), 0u);
  f.slot().paused.store(0);
  f.slot().state.store(static_cast<std::uint8_t>(SlotState::Stopping));
  f.picture(2, 1);
  EXPECT_EQ(f.slot().ring.occupancy(), 0u);
  EXPECT_EQ(f.slot().dropped.load(), 0u);
}

}  // namespace
}  // namespace brindlet_pipeline
