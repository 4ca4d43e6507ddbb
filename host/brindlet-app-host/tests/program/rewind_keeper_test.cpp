/*
 * Drives a real rewind keeper through the buffer the host puts in front of it. Settings given to
 * the buffer are read back from the keeper in the keeper's own field order, and blocking or
 * cutting through the buffer is checked on a ring the keeper handed out. Both objects share the
 * one keeper, so each effect can be seen from either side.
 */
#include "brindlet_app_host/program/rewind_keeper.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace bah = brindlet_app_host;
namespace br = brindlet_rewind;

// The third and fourth fields change places on the way to the keeper: true, false arrives as
// false, true. Either of them being set is enough for keeping(), and with both false it stops.
TEST(RewindKeeperBuffer, ConfigurationsBecomeTheKeepersSettings) {
  auto keeper = std::make_shared<br::Rewind>(1'000'000'000);
  bah::KeeperBuffer buffer(keeper);
  buffer.configure(bah::executor::RewindConfig{"video.main", 45, true, false, true, {}});
  EXPECT_EQ(keeper->settings(), (br::RewindSettings{"video.main", 45, false, true, true, {}}));
  EXPECT_TRUE(buffer.keeping());
  EXPECT_EQ(buffer.config(), (bah::RewindConfig{"video.main", 45, true, false, true, {}}))
      << "the picture refresh sees what the rewind update set";

  buffer.replace(bah::RewindConfig{std::nullopt, 10, false, true, false, {}});
  EXPECT_EQ(keeper->settings(), (br::RewindSettings{std::nullopt, 10, true, false, false, {}}))
      << "the owner's recording keeps every video track";
  EXPECT_TRUE(buffer.keeping());
  buffer.replace(bah::RewindConfig{"video.main", 10, false, false, true, {}});
  EXPECT_FALSE(buffer.keeping());
}

TEST(RewindKeeperBuffer, BlockedIsPrivateAndTheCutRemovesTheNewest) {
  auto keeper = std::make_shared<br::Rewind>(1'000'000'000);
  bah::KeeperBuffer buffer(keeper);
  buffer.configure(bah::executor::RewindConfig{"video.main", 30, true, false, true, {}});
  brindlet_pipeline::AudioMedia audio;
  auto ring = keeper->ring_for("audio", brindlet_pipeline::TrackMedia{audio});
  ASSERT_TRUE(ring);
  // Pushes three sound entries of 1,000 bytes each, at 1.0, 1.5 and 2.0 seconds.
  for (std::uint64_t t = 1'000'000; t <= 2'000'000; t += 500'000) {
    br::RewindEntry e;
    e.time_us = t;
    e.flags = br::unit_flags::sound;
    const std::vector<std::uint8_t> bytes(1'000, 7);
    ASSERT_TRUE(ring->write()->push(e, bytes));
  }
  EXPECT_FALSE(buffer.blocked());
  // swap_blocked() returns the value it replaces: false here, and true at the end of the test.
  EXPECT_FALSE(buffer.swap_blocked(true));
  EXPECT_TRUE(buffer.blocked());
  EXPECT_TRUE(keeper->is_private());
  EXPECT_EQ(ring->read()->end(), 3u) << "the flag alone cuts nothing";
  const auto generation = ring->generation();
  // The cut includes its own time, so the entries at 1.5 and 2.0 seconds both go and one entry of
  // 1,000 bytes stays.
  buffer.cut_since(1'500'000);
  EXPECT_EQ(ring->read()->end(), 1u);
  EXPECT_GT(ring->generation(), generation) << "readers are woken";

  const auto held = buffer.held();
  EXPECT_EQ(held.bytes, 1'000u);
  EXPECT_TRUE(held.private_app);
  EXPECT_EQ(held.held_s, 0u) << "sound is not the named track";
  EXPECT_TRUE(buffer.swap_blocked(false));
}

}  // namespace
