/*
 * Checks that report words become trail steps only between begin and take, and that a word of the
 * wrong shape is kept under the name other.
 */
#include "brindlet_app_host/start_trail.hpp"

#include <gtest/gtest.h>

namespace host = brindlet_app_host;

namespace {

TEST(StartTrail, StepsUntilTaken) {
  host::reports::note_recent("before");  // no trail yet: nothing recorded
  EXPECT_EQ(host::start_trail::take(), std::nullopt);
  host::start_trail::begin();
  host::reports::note_recent("data");
  host::reports::note_recent("Not A Word");
  // All lower case like "data", so its 65 characters are what make it other.
  host::reports::note_recent(std::string(65, 'a'));
  auto steps = host::start_trail::take();
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), 3u);
  EXPECT_EQ((*steps)[0].first, "data");
  EXPECT_EQ((*steps)[1].first, "other");
  EXPECT_EQ((*steps)[2].first, "other");
  host::reports::note_recent("late");  // closed: not taken
  EXPECT_EQ(host::start_trail::take()->size(), 3u);
}

}  // namespace
