// The view's handling of the owner's strokes and chips, and when it animates.
#include "brindlet_marks/view.hpp"

#include <gtest/gtest.h>

namespace brindlet_marks {
namespace {

Stroke view_own_piece(std::uint32_t id, std::uint64_t start, std::uint16_t keep_ms, std::uint8_t slot) {
  return Stroke{.points = {StrokePoint{.x = 0, .y = 0, .pressure = 0, .dt = 0},
                           StrokePoint{.x = 100, .y = 100, .pressure = 0, .dt = 100}},
                .start = start,
                .id = id,
                .keep_ms = keep_ms,
                .first = true,
                .last = true,
                .slot = slot};
}

TEST(ViewOwn, MyChipTakesTheMarkAndSetsTheKeepOfMyStrokes) {
  MarksView view;
  view.add(view_own_piece(1, 1000, 0, 0), true);
  view.add(view_own_piece(2, 1000, 3000, 5), false);
  view.set_chip(Chip{.person = "a", .label = "A", .keep_ms = 4000, .mine = true, .slot = 4});
  view.set_chip(Chip{.person = "b", .label = "B", .keep_ms = 6000, .mine = true, .slot = 5});
  EXPECT_FALSE(view.chips.at(4).mine);
  EXPECT_EQ(view.own_slot(), 5);
  EXPECT_EQ(view.own_keep_ms, 6000);
  EXPECT_EQ(view.strokes[0].keep_ms, 6000);  // drawn here
  EXPECT_EQ(view.strokes[1].keep_ms, 6000);  // received under my slot
  // Someone else's chip changes nothing of mine.
  view.set_chip(Chip{.person = "c", .label = "C", .keep_ms = 1000, .mine = false, .slot = 6});
  EXPECT_EQ(view.own_keep_ms, 6000);
}

TEST(ViewOwn, RemovingMineAllOrOneLocalStrokeById) {
  MarksView view;
  view.set_chip(Chip{.person = "me", .label = "Me", .keep_ms = 0, .mine = true, .slot = 2});
  view.add(view_own_piece(7, 1000, 0, 0), true);
  view.add(view_own_piece(8, 1000, 0, 0), true);
  view.add(view_own_piece(7, 1000, 0, 2), false);  // mine, under the host's numbering
  view.add(view_own_piece(7, 1000, 0, 3), false);  // another person's
  EXPECT_EQ(view.remove_own(7), 1u);
  EXPECT_EQ(view.strokes.size(), 3u);
  EXPECT_EQ(view.point_count(), 6u);
  EXPECT_EQ(view.remove_own(), 2u);
  ASSERT_EQ(view.strokes.size(), 1u);
  EXPECT_EQ(view.strokes[0].slot, 3);
  EXPECT_EQ(view.point_count(), 2u);
}

TEST(ViewOwn, AnimatingWhileDrawnOutOrFading) {
  MarksView view;
  // Points at 1.0 s and 1.1 s, ended at 1.1 s, kept 2 s: fades from 2.7 s to 3.1 s.
  view.add(view_own_piece(1, 1'000'000, 2000, 3), false);
  struct Case {
    std::uint64_t t;
    bool animating;
  };
  const Case cases[] = {
      {900'000, false},    // not visible yet
      {1'050'000, true},   // being drawn out
      {1'100'000, false},  // drawn, not fading
      {2'699'999, false},
      {2'700'000, true},  // the fade begins
      {3'099'000, true},
      {3'100'000, false},  // gone
  };
  for (const Case& c : cases) EXPECT_EQ(view.animating(c.t), c.animating) << c.t;

  MarksView mine;
  mine.add(view_own_piece(1, 1'000'000, 0, 0), true);  // drawn here and kept: never animates
  EXPECT_FALSE(mine.animating(1'050'000));
}

}  // namespace
}  // namespace brindlet_marks
