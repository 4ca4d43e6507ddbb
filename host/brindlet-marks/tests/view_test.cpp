/*
 * Checks how a view turns received and local stroke pieces into held strokes, and how opaque a
 * stroke is at a given time. The alpha tests build view strokes directly, while the others go
 * through add or set_pointer and read the view's state back. Times are in microseconds, but keeps
 * and the steps between points are in milliseconds. The global allocation functions are replaced
 * for the whole binary, so the counter is shared by all its tests and means something only as a
 * difference around a call.
 */
#include "brindlet_marks/view.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> view_allocations{0};

using brindlet_marks::MarksView;
using brindlet_marks::Stroke;
using brindlet_marks::StrokePoint;
using brindlet_marks::ViewPoint;
using brindlet_marks::ViewStroke;
using brindlet_marks::marks_view::stroke_alpha;

// Sets the fields directly instead of going through add, so end, local and the point times can be
// combined freely. Without an end the stroke counts as unfinished.
ViewStroke view_stroke(std::uint16_t keep_ms, std::optional<std::uint64_t> end, std::uint64_t first_time,
                       std::uint64_t last_time, bool local) {
  ViewStroke s;
  s.keep_ms = keep_ms;
  s.end = end;
  s.local = local;
  s.points = {ViewPoint{.time = first_time}, ViewPoint{.time = last_time}};
  return s;
}

// Points are 10 ms apart, so three points from 1,000,000 end at 1,020,000. The first has step 0
// and lies at the start itself.
Stroke view_piece(std::uint32_t id, std::uint64_t start, int count, bool first, bool last, std::uint8_t slot = 7) {
  Stroke s{.start = start, .id = id, .keep_ms = 2000, .first = first, .last = last, .slot = slot};
  for (int i = 0; i < count; ++i)
    s.points.push_back(StrokePoint{.x = static_cast<std::uint16_t>(i * 100), .y = 0, .pressure = 0,
                                   .dt = static_cast<std::uint8_t>(i == 0 ? 0 : 10)});
  return s;
}

}  // namespace

// Counts every allocation of this binary, so a test can show a call makes none.
void* operator new(std::size_t n) {
  // Relaxed order is enough: the number alone matters, and no other data is published through it.
  view_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc{};
}
// Memory from the replaced operator new comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

TEST(ViewAlpha, KeepTwoSecondsEasesOutOverTheLast400ms) {
  constexpr std::uint64_t end = 50'000'000;
  const ViewStroke s = view_stroke(2000, end, end - 500'000, end, false);
  struct Case {
    std::uint64_t after;
    float want;
  };
  // With a keep of 2 s the fade runs from 1.6 s to 2.0 s after the end. It drops fast at first: a
  // quarter of the way in, at 1.7 s, 0.361 of the full 0.92 is left, and halfway 0.112.
  const Case cases[] = {{0, 0.92F},         {1'000'000, 0.92F}, {1'600'000, 0.92F}, {1'640'000, 0.776F},
                        {1'700'000, 0.361F}, {1'800'000, 0.112F}, {1'900'000, 0.023F}, {2'000'000, 0.0F},
                        {9'000'000, 0.0F}};
  for (const Case& c : cases) EXPECT_NEAR(stroke_alpha(s, end + c.after), c.want, 0.002F) << c.after;
  // Before its end a finished stroke is full, even far before.
  EXPECT_FLOAT_EQ(stroke_alpha(s, end - 100'000), 0.92F);
}

TEST(ViewAlpha, ShortKeepFadesOverAllOfIt) {
  constexpr std::uint64_t end = 50'000'000;
  // The keep of 300 ms is shorter than the usual 400 ms fade. The fade must then start at the end
  // and not 100 ms before it, so the alpha at the end is still full.
  const ViewStroke s = view_stroke(300, end, end - 10, end, false);
  EXPECT_FLOAT_EQ(stroke_alpha(s, end), 0.92F);
  const float early = stroke_alpha(s, end + 30'000);
  EXPECT_LT(early, 0.92F);
  EXPECT_GT(early, 0.5F);
  EXPECT_GT(stroke_alpha(s, end + 290'000), 0.0F);
  EXPECT_FLOAT_EQ(stroke_alpha(s, end + 300'000), 0.0F);
}

TEST(ViewAlpha, KeepZeroAndUnfinishedAndEarly) {
  // Keep 0 never fades, finished or not.
  EXPECT_FLOAT_EQ(stroke_alpha(view_stroke(0, 1'000, 500, 1'000, false), 999'000'000), 0.92F);
  EXPECT_FLOAT_EQ(stroke_alpha(view_stroke(0, std::nullopt, 500, 1'000, false), 999'000'000), 0.92F);
  // An unfinished stroke ends 10 s after its last point.
  const ViewStroke open = view_stroke(2000, std::nullopt, 1'000'000, 2'000'000, false);
  // The last point is at 2.0 s, so the stroke counts as ended at 12.0 s and, with its keep of 2 s,
  // fades from 13.6 s to 14.0 s.
  EXPECT_FLOAT_EQ(stroke_alpha(open, 13'600'000), 0.92F);
  EXPECT_NEAR(stroke_alpha(open, 13'700'000), 0.361F, 0.002F);
  EXPECT_FLOAT_EQ(stroke_alpha(open, 14'000'000), 0.0F);
  // A received stroke is not shown before its first point; a local one is.
  EXPECT_FLOAT_EQ(stroke_alpha(view_stroke(2000, std::nullopt, 5'000'000, 6'000'000, false), 4'999'999), 0.0F);
  EXPECT_FLOAT_EQ(stroke_alpha(view_stroke(2000, std::nullopt, 5'000'000, 6'000'000, true), 1), 0.92F);
  // A stroke without points has nothing to show, whatever the time.
  EXPECT_FLOAT_EQ(stroke_alpha(ViewStroke{}, 1), 0.0F);
}

TEST(ViewAlpha, AllocatesNothing) {
  const ViewStroke s = view_stroke(2000, 50'000'000, 49'000'000, 50'000'000, false);
  // Read after the stroke is built, since its vector of points allocates.
  const long before = view_allocations.load();
  float sum = 0.0F;
  // Runs from 1 s before the end to 3 s after it, so the full, fading and gone stages are all
  // passed through.
  for (std::uint64_t t = 49'000'000; t < 53'000'000; t += 1'000) sum += stroke_alpha(s, t);
  EXPECT_EQ(view_allocations.load(), before);
  EXPECT_GT(sum, 0.0F);
}

TEST(ViewAdd, PointsTimesPressureAndEnd) {
  MarksView view;
  Stroke s = view_piece(3, 1'000'000, 3, true, true);
  // Pressure 0 means none was measured. 1 to 255 spread over 0.0 to 1.0, so 1 becomes 0.0 and
  // still counts as pressure.
  s.points[1].pressure = 255;
  s.points[2].pressure = 1;
  view.add(s, false);
  ASSERT_EQ(view.strokes.size(), 1U);
  const ViewStroke& v = view.strokes[0];
  ASSERT_EQ(v.points.size(), 3U);
  EXPECT_EQ(v.points[0].time, 1'000'000U);
  EXPECT_EQ(v.points[2].time, 1'020'000U);
  EXPECT_FALSE(v.points[0].has_pressure);
  EXPECT_FLOAT_EQ(v.points[1].pressure, 1.0F);
  EXPECT_TRUE(v.points[2].has_pressure);
  EXPECT_FLOAT_EQ(v.points[2].pressure, 0.0F);
  EXPECT_FLOAT_EQ(v.points[1].x, 100.0F / 65535.0F);
  EXPECT_EQ(v.end, 1'020'000U);
  EXPECT_EQ(v.slot, 7);
  EXPECT_EQ(v.keep_ms, 2000);
}

TEST(ViewAdd, FirstPieceOfAHeldStrokeReplacesItsPoints) {
  MarksView view;
  view.add(view_piece(3, 1'000'000, 5, true, false), false);
  view.add(view_piece(3, 1'100'000, 4, false, false), false);
  EXPECT_EQ(view.strokes[0].points.size(), 9U);
  // The same slot and id marked as first again starts the stroke over: the nine held points go,
  // the new keep applies, and the point count falls to 2.
  Stroke again = view_piece(3, 2'000'000, 2, true, false);
  again.keep_ms = 500;
  view.add(again, false);
  ASSERT_EQ(view.strokes.size(), 1U);
  EXPECT_EQ(view.strokes[0].points.size(), 2U);
  EXPECT_EQ(view.strokes[0].keep_ms, 500);
  EXPECT_EQ(view.point_count(), 2U);
  // Another slot's stroke with the same id is another stroke.
  view.add(view_piece(3, 2'000'000, 2, true, false, 9), false);
  EXPECT_EQ(view.strokes.size(), 2U);
}

TEST(ViewAdd, LocalStrokesTakeTheMineSlotAndOwnKeep) {
  MarksView view;
  view.own_keep_ms = 1500;
  // The piece says slot 40 and keep 2000, but a local stroke takes neither. No chip is marked as
  // mine yet, so it gets the no_own_slot value.
  view.add(view_piece(1, 1'000, 1, true, false, 40), true);
  EXPECT_EQ(view.strokes[0].slot, brindlet_marks::no_own_slot);
  EXPECT_EQ(view.strokes[0].keep_ms, 1500);
  view.chips[12] = brindlet_marks::Chip{.label = "Ann", .mine = true, .slot = 12, .colour = 3};
  view.add(view_piece(2, 1'000, 1, true, false, 40), true);
  EXPECT_EQ(view.strokes[1].slot, 12);
  EXPECT_EQ(view.local_colour(), 0x5EF2C2U);
  EXPECT_EQ(view.slot_colour(99), 0xFFB45EU);
  // An empty last piece finishes the stroke at its last point; start 0 uses now.
  view.now = 77;
  // This piece has no slot set, yet it finds the stroke held under slot 12, because local pieces
  // go under the owner's slot.
  view.add(Stroke{.id = 2, .last = true}, true);
  EXPECT_EQ(view.strokes[1].end, 1'000U);
}

TEST(ViewAdd, FiftyThousandPointCapDropsTheOldest) {
  MarksView view;
  // 100 strokes of 500 points fill the cap exactly, and nothing is dropped at 50,000. One point
  // more removes stroke 1 whole, which leaves 50,001 - 500 = 49,501.
  for (std::uint32_t id = 1; id <= 100; ++id) view.add(view_piece(id, 1'000, 500, true, true), false);
  EXPECT_EQ(view.point_count(), 50'000U);
  view.add(view_piece(101, 1'000, 1, true, true), false);
  EXPECT_EQ(view.strokes.size(), 100U);
  EXPECT_EQ(view.strokes.front().id, 2U);
  EXPECT_EQ(view.point_count(), 49'501U);
  // One stroke alone may be larger.
  MarksView big;
  // Only the first piece is marked as first; otherwise each would replace the points before it and
  // the stroke would never grow past 500.
  for (int i = 0; i < 120; ++i) big.add(view_piece(1, 1'000, 500, i == 0, false), false);
  EXPECT_EQ(big.strokes.size(), 1U);
  EXPECT_EQ(big.point_count(), 60'000U);
}

TEST(ViewPointers, MovedOnlyWhenChanged) {
  MarksView view;
  view.set_pointer(4, 0.5F, 0.5F, 100);
  // A shift of 0.00005 is too small to count as movement: the time is refreshed, but moved keeps
  // its old value.
  view.set_pointer(4, 0.50005F, 0.5F, 200);
  EXPECT_EQ(view.pointers[4].moved, 100U);
  EXPECT_EQ(view.pointers[4].time, 200U);
  view.set_pointer(4, 0.6F, 0.5F, 300);
  EXPECT_EQ(view.pointers[4].moved, 300U);
}
