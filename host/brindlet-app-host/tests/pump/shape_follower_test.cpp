// Following the shared source's size: a display at once, a window only after the
// same new size on two ticks in a row.
#include "brindlet_app_host/pump/shape_follower.hpp"

#include <gtest/gtest.h>

namespace brindlet_app_host::pump {
namespace {

platform::SourceInfo sized(std::string id, std::uint8_t kind, std::int64_t w, std::int64_t h) {
  platform::SourceInfo info;
  info.entry.id = std::move(id);
  info.entry.kind = kind;
  info.entry.width = w;
  info.entry.height = h;
  return info;
}

TEST(ShapeFollower, AWindowFollowsAfterTwoEqualTicks) {
  ShapeFollower f;
  const auto stored = sized("window:5", 1, 800, 600);
  EXPECT_FALSE(f.tick(stored, sized("window:5", 1, 900, 600)));
  auto accepted = f.tick(stored, sized("window:5", 1, 900, 600));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->entry.width, 900);
  // Accepting forgets the pending change: the next differing tick starts over.
  EXPECT_FALSE(f.tick(stored, sized("window:5", 1, 900, 600)));
}

TEST(ShapeFollower, AWindowBeingResizedIsNotFollowed) {
  ShapeFollower f;
  const auto stored = sized("window:5", 1, 800, 600);
  for (std::int64_t w = 801; w < 820; ++w) EXPECT_FALSE(f.tick(stored, sized("window:5", 1, w, 600))) << w;
}

TEST(ShapeFollower, ADisplayFollowsAtOnce) {
  ShapeFollower f;
  const auto stored = sized("display:1", 0, 1920, 1080);
  auto accepted = f.tick(stored, sized("display:1", 0, 2560, 1440));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->entry.height, 1440);
}

TEST(ShapeFollower, AnUnchangedOrMissingAnswerChangesNothing) {
  ShapeFollower f;
  const auto stored = sized("window:5", 1, 800, 600);
  EXPECT_FALSE(f.tick(stored, sized("window:5", 1, 900, 600)));
  EXPECT_FALSE(f.tick(stored, std::nullopt));  // a failed query keeps the pending change
  EXPECT_TRUE(f.tick(stored, sized("window:5", 1, 900, 600)));

  EXPECT_FALSE(f.tick(stored, sized("window:5", 1, 900, 600)));
  EXPECT_FALSE(f.tick(stored, sized("window:5", 1, 800, 600)));  // back to the stored size: forgotten
  EXPECT_FALSE(f.tick(stored, sized("window:5", 1, 900, 600)));
}

}  // namespace
}  // namespace brindlet_app_host::pump
