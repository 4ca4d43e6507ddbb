/*
 * Drives a pen by hand through begin, add_point, lift, flush and refill, with times given in
 * microseconds. A point that passes thinning and the token budget joins the open piece and, at
 * once, the stroke in the local view. Pieces leave the pen when they reach 512 points, on a flush
 * or at the lift, while the view keeps the stroke whole. The tests read the pen's fields directly
 * after each step, so the order of calls matters.
 */
#include "brindlet_marks/pen.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using brindlet_marks::MarksView;
using brindlet_marks::Pen;

// One step of the 16-bit wire coordinate, so that n * pen_unit is stored as n.
constexpr float pen_unit = 1.0F / 65535.0F;

}  // namespace

TEST(PenThinning, FifteenUnitsAtEqualPressureDroppedSixteenKept) {
  MarksView view;
  Pen pen;
  pen.begin(1'000'000, view, false, 0.0F, 0.0F, 0.0F);
  // Each axis is compared on its own: the diagonal distance is about 21 units, yet 15 on either
  // axis is too little. A dropped point costs no token, so only the first point's shows.
  pen.add_point(false, 1'010'000, view, false, 15 * pen_unit, 15 * pen_unit, 0.0F);
  ASSERT_EQ(pen.open->size(), 1U);
  EXPECT_DOUBLE_EQ(pen.tokens, 999.0);
  // Distance is measured from the last kept point at 0, not from the dropped one at 15, which is
  // just one unit away.
  pen.add_point(false, 1'020'000, view, false, 16 * pen_unit, 0.0F, 0.0F);
  ASSERT_EQ(pen.open->size(), 2U);
  EXPECT_EQ(pen.open->back().x, 16);
  // Same place, another pressure: kept.
  pen.add_point(true, 1'030'000, view, false, 16 * pen_unit, 0.0F, 0.5F);
  EXPECT_EQ(pen.open->size(), 3U);
  // Every accepted point is already in the local view.
  ASSERT_EQ(view.strokes.size(), 1U);
  EXPECT_EQ(view.strokes[0].points.size(), 3U);
  EXPECT_TRUE(view.strokes[0].local);
}

TEST(PenBudget, FirstPointAtZeroTokensKeptThenDroppedUntilRefill) {
  MarksView view;
  Pen pen;
  pen.tokens = 0.0;
  pen.refilled_at = 5'000'000;
  // A stroke's first point is kept even without budget and leaves a debt of one token, which the
  // refill must pay off before another point fits.
  pen.begin(5'000'000, view, false, 0.1F, 0.1F, 0.0F);
  EXPECT_EQ(pen.open->size(), 1U);
  EXPECT_DOUBLE_EQ(pen.tokens, -1.0);
  pen.add_point(false, 5'001'000, view, false, 0.5F, 0.5F, 0.0F);
  EXPECT_EQ(pen.open->size(), 1U);
  pen.refill(5'001'999);  // −1 + 1.999 < 1
  // The point's own time would allow a refill, but add_point does not do one. Only refill raises
  // the tokens, by one per millisecond.
  pen.add_point(false, 5'002'000, view, false, 0.5F, 0.5F, 0.0F);
  EXPECT_EQ(pen.open->size(), 1U);
  pen.refill(5'002'000);  // −1 + 2 = 1
  EXPECT_DOUBLE_EQ(pen.tokens, 1.0);
  pen.add_point(false, 5'002'000, view, false, 0.5F, 0.5F, 0.0F);
  EXPECT_EQ(pen.open->size(), 2U);
  // A clock that goes back adds nothing; the cap is 1000.
  pen.refill(4'000'000);
  EXPECT_DOUBLE_EQ(pen.tokens, 0.0);
  pen.refill(60'000'000);
  EXPECT_DOUBLE_EQ(pen.tokens, 1000.0);
}

TEST(PenPieces, SixHundredPointsCutAt512AndLiftEndsWithTheRest) {
  MarksView view;
  Pen pen;
  // Enough tokens for 600 points, set above the usual cap. This holds because no refill runs here,
  // and steps of 20 units get past thinning.
  pen.tokens = 10'000.0;
  pen.begin(1'000'000, view, false, 0.0F, 0.0F, 0.0F);
  for (int i = 1; i < 600; ++i)
    pen.add_point(false, 1'000'000 + static_cast<std::uint64_t>(i) * 1000, view, false,
                  static_cast<float>(i * 20) * pen_unit, 0.0F, 0.0F);
  ASSERT_EQ(pen.finished.size(), 1U);
  EXPECT_EQ(pen.finished[0].points.size(), 512U);
  EXPECT_TRUE(pen.finished[0].first);
  EXPECT_FALSE(pen.finished[0].last);
  EXPECT_EQ(pen.finished[0].start, 1'000'000U);
  ASSERT_TRUE(pen.open);
  EXPECT_EQ(pen.open->size(), 88U);
  // The next piece starts over: dt 0 and its own start.
  EXPECT_EQ(pen.open->front().dt, 0);
  // Points 0 to 511 fill the first piece, so the second starts with point 512, at 1'000'000 + 512
  // × 1000.
  EXPECT_EQ(pen.piece_start, 1'512'000U);

  pen.pointer_state = 1;
  pen.lift(1'700'000, view);
  ASSERT_EQ(pen.finished.size(), 2U);
  EXPECT_EQ(pen.finished[1].points.size(), 88U);
  EXPECT_FALSE(pen.finished[1].first);
  EXPECT_TRUE(pen.finished[1].last);
  EXPECT_FALSE(pen.open);
  EXPECT_EQ(pen.pointer_state, 0);
  EXPECT_TRUE(pen.moved);
  ASSERT_EQ(view.strokes.size(), 1U);
  EXPECT_EQ(view.strokes[0].points.size(), 600U);
  // The stroke ends at its last point, number 599, not at the later time of the lift.
  EXPECT_EQ(view.strokes[0].end, 1'599'000U);
}

TEST(PenPieces, FlushSendsGatheredPointsAndContinues) {
  MarksView view;
  Pen pen;
  pen.begin(1'000'000, view, false, 0.0F, 0.0F, 0.0F);
  pen.add_point(false, 1'010'000, view, false, 0.5F, 0.0F, 0.0F);
  const auto out = pen.flush();
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].points.size(), 2U);
  EXPECT_TRUE(out[0].first);
  EXPECT_FALSE(out[0].last);
  EXPECT_TRUE(pen.continued);
  // Nothing was gathered since the last flush, so no empty piece is sent while the pen is still
  // down. After the lift an empty piece does go out, because it carries the end of the stroke.
  EXPECT_TRUE(pen.flush().empty());
  pen.lift(1'020'000, view);
  const auto end = pen.flush();
  ASSERT_EQ(end.size(), 1U);
  EXPECT_TRUE(end[0].points.empty());
  EXPECT_FALSE(end[0].first);
  EXPECT_TRUE(end[0].last);
}

TEST(PenPoint, DtCapsAndEarlierTimes) {
  MarksView view;
  Pen pen;
  pen.begin(1'000'000, view, false, 0.0F, 0.0F, 0.0F);
  // The gap is 300 ms, more than a byte can hold, so dt stops at 255.
  pen.add_point(false, 1'300'000, view, false, 0.5F, 0.0F, 0.0F);
  EXPECT_EQ(pen.open->back().dt, 255);
  pen.add_point(false, 1'100'000, view, false, 0.9F, 0.0F, 0.0F);
  EXPECT_EQ(pen.open->back().dt, 0);
  // An earlier time gives dt 0 and leaves last_time alone. The next gap is thus 42.5 ms from
  // 1'300'000, cut to 42, rather than 242 from the earlier point.
  EXPECT_EQ(pen.last_time, 1'300'000U);
  pen.add_point(false, 1'342'500, view, false, 0.2F, 0.0F, 0.0F);
  EXPECT_EQ(pen.open->back().dt, 42);
}

TEST(PenPoint, PressureAndCoordinateBytes) {
  struct Case {
    bool has_pressure;
    float pressure;
    float x;
    std::uint8_t want_pressure;
    std::uint16_t want_x;
  };
  // Values are clamped, scaled and rounded: 0.5 × 255 = 127.5 gives 128, and 0.5 × 65535 gives
  // 32768. A pen that reports pressure never stores less than 1, since 0 marks a pen without it. A
  // NaN coordinate becomes 0.
  const Case cases[] = {
      {true, 0.5F, 0.5F, 128, 32768}, {true, 1.7F, -0.1F, 255, 0},  {false, 0.7F, 1.2F, 0, 65535},
      {true, 0.0F, NAN, 1, 0},        {true, -3.0F, 1.0F, 1, 65535},
  };
  for (const Case& c : cases) {
    MarksView view;
    Pen pen;
    pen.begin(1'000'000, view, c.has_pressure, c.x, 0.25F, c.pressure);
    ASSERT_EQ(pen.open->size(), 1U);
    EXPECT_EQ(pen.open->front().pressure, c.want_pressure) << c.pressure;
    EXPECT_EQ(pen.open->front().x, c.want_x) << c.x;
    EXPECT_EQ(pen.open->front().y, 16384);
  }
}

TEST(PenStroke, NoOpenStrokeRecordsNothingAndIdsWrap) {
  MarksView view;
  Pen pen;
  pen.add_point(false, 1, view, false, 0.5F, 0.5F, 0.0F);
  EXPECT_FALSE(pen.open);
  EXPECT_TRUE(view.strokes.empty());
  pen.next_id = 0xFFFFFFFFU;
  pen.begin(10, view, false, 0.5F, 0.5F, 0.0F);
  EXPECT_EQ(pen.stroke_id, 0xFFFFFFFFU);
  // Ids wrap from the largest value to 1, skipping 0.
  EXPECT_EQ(pen.next_id, 1U);
  // Beginning again lifts the open stroke first.
  pen.begin(20, view, false, 0.5F, 0.5F, 0.0F);
  EXPECT_EQ(pen.stroke_id, 1U);
  ASSERT_EQ(pen.finished.size(), 1U);
  EXPECT_TRUE(pen.finished[0].last);
}
