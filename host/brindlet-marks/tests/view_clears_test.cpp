// The owner's upkeep of a view: pending clears applied when their time comes,
// and strokes whose fade is over removed.
#include "brindlet_marks/view.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace bm = brindlet_marks;

// A view holding: a local stroke from 1000, slot 3's strokes from 1000 and 5000,
// slot 4's stroke from 1000, and an empty stroke of slot 3.
bm::MarksView clears_view() {
  bm::MarksView view;
  auto piece = [](std::uint32_t id, std::uint64_t start, std::uint8_t slot, int count) {
    // keep_ms 0 means a stroke never fades by itself, so what goes missing in the clear cases was
    // taken by a clear.
    bm::Stroke s{.start = start, .id = id, .keep_ms = 0, .first = true, .last = true, .slot = slot};
    // The last value of a point is its time step; with 0 everywhere, a piece lies wholly at its
    // start time. A count of 0 gives the stroke without points.
    for (int i = 0; i < count; ++i) s.points.push_back({static_cast<std::uint16_t>(i * 500), 0, 0, 0});
    return s;
  };
  view.add(piece(1, 1000, 0, 2), true);
  view.add(piece(2, 1000, 3, 2), false);
  view.add(piece(3, 5000, 3, 2), false);
  view.add(piece(4, 1000, 4, 2), false);
  view.add(piece(5, 1000, 3, 0), false);
  return view;
}

// Ids come out in the view's own order, so comparing with a list also checks that removal keeps
// the order of the rest.
std::vector<std::uint32_t> clears_ids(const bm::MarksView& view) {
  std::vector<std::uint32_t> out;
  for (const auto& s : view.strokes) out.push_back(s.id);
  return out;
}

struct ClearCase {
  const char* name;
  std::vector<bm::ViewClear> clears;
  std::uint64_t t;
  std::vector<std::uint32_t> left;
  std::size_t pending;
};

TEST(MarksViewClears, AppliedInTheirTimeToTheirStrokes) {
  // A clear is {time, slot, all}. With {2000, 3, false}, strokes 2 and 5 go: slot 3, from 1000.
  // Stroke 3 starts at 5000 and stays. With time 0 stroke 3 goes as well, although it starts after
  // t = 3000.
  const ClearCase cases[] = {
      {"all up to 2000, the owner's too", {{2000, 3, true}}, 3000, {3}, 0},
      {"slot 3 up to 2000: others' strokes only", {{2000, 3, false}}, 3000, {1, 3, 4}, 0},
      {"time 0 covers everything so far", {{0, 3, false}}, 3000, {1, 4}, 0},
      {"a clear not due yet stays", {{4000, 0, true}}, 3000, {1, 2, 3, 4, 5}, 1},
      {"due ones go, later ones wait", {{2000, 4, false}, {9000, 3, true}}, 3000, {1, 2, 3, 5}, 1},
  };
  for (const ClearCase& c : cases) {
    // Applying clears changes the view, so a case starts from a fresh one.
    bm::MarksView view = clears_view();
    view.clears = c.clears;
    view.apply_due_clears(c.t);
    EXPECT_EQ(clears_ids(view), c.left) << c.name;
    EXPECT_EQ(view.clears.size(), c.pending) << c.name;
    std::size_t points = 0;
    // The view's point count has to follow removals, so it is compared with a sum over the strokes
    // that are left.
    for (const auto& s : view.strokes) points += s.points.size();
    EXPECT_EQ(view.point_count(), points) << c.name;
  }
}

TEST(MarksViewClears, ExpiryTakesStrokesWhoseFadeIsOver) {
  bm::MarksView view;
  view.add(bm::Stroke{.points = {{0, 0, 0, 0}}, .start = 1'000'000, .id = 1, .keep_ms = 2000, .first = true,
                      .last = true, .slot = 3},
           false);
  view.add(bm::Stroke{.points = {{0, 0, 0, 0}}, .start = 1'000'000, .id = 2, .keep_ms = 0, .first = true,
                      .last = true, .slot = 3},
           false);
  // The one point is at 1,000,000 µs and the keep is 2000 ms, so the fade is over at 3,000,000
  // exactly; one microsecond earlier nothing is removed.
  EXPECT_EQ(view.expire(2'999'999), 0u);
  EXPECT_EQ(view.expire(3'000'000), 1u);
  EXPECT_EQ(clears_ids(view), std::vector<std::uint32_t>{2}) << "a stroke kept until cleared stays";
  EXPECT_EQ(view.point_count(), 1u);
}

TEST(MarksViewClears, ChipCountsAgreeWithTheChips) {
  bm::MarksView view;
  view.chips[3] = bm::Chip{.person = "ann", .label = "Ann", .keep_ms = 0, .mine = false, .slot = 3, .colour = 1};
  view.chips[4] = bm::Chip{.person = "bo", .label = "", .keep_ms = 0, .mine = false, .slot = 4, .colour = 2};
  // Counts the chips from the list itself, so the shortcut chip_counts cannot drift from what
  // chips_at returns.
  auto counted = [&](std::uint64_t t) {
    bm::MarksView::ChipCounts c;
    for (const auto& chip : view.chips_at(t)) {
      ++c.chips;
      if (!chip.label.empty()) ++c.labelled;
    }
    return c;
  };
  const std::uint64_t t = 10'000'000;
  EXPECT_EQ(view.chip_counts(t), (bm::MarksView::ChipCounts{0, 0})) << "no pointers";
  view.set_pointer(3, 0.5F, 0.5F, t);
  EXPECT_EQ(view.chip_counts(t), counted(t)) << "one person: a dot alone";
  EXPECT_EQ(view.chip_counts(t).labelled, 0u);
  view.set_pointer(4, 0.2F, 0.2F, t);
  // Slot 5 has no chip entry and slot 4 has an empty label, so three pointers give three chips but
  // one label.
  view.set_pointer(5, 0.1F, 0.1F, t);
  EXPECT_EQ(view.chip_counts(t), counted(t)) << "three people";
  EXPECT_EQ(view.chip_counts(t), (bm::MarksView::ChipCounts{3, 1})) << "only a named chip shows a label";
  EXPECT_EQ(view.chip_counts(t + 2'500'000), counted(t + 2'500'000)) << "still pointers lose their labels";
  EXPECT_EQ(view.chip_counts(t + 2'500'000).labelled, 0u);
  // All three pointers belong to other people, so showing the owner's marks alone leaves no chips,
  // even at the time when there were three.
  view.own_only = true;
  EXPECT_EQ(view.chip_counts(t), (bm::MarksView::ChipCounts{0, 0}));
}

}  // namespace
