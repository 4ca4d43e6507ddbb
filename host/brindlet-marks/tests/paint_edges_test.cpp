// The marks as a viewer's screen shows them, checked through the pixels and the
// cache the painter leaves: widths as the alpha summed across a line (within
// 0.1 px), discs by their covered area, chips by exact pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "brindlet_marks/paint.hpp"
#include "brindlet_marks/view.hpp"
#include "support/marks_pixels.hpp"

namespace {

using brindlet_marks::Chip;
using brindlet_marks::MarksPaintCache;
using brindlet_marks::MarksView;
using brindlet_marks::PictureRect;
using brindlet_marks::Pixmap;
using brindlet_marks::Stroke;
using brindlet_marks::StrokePoint;

constexpr std::uint64_t edges_start = 5'000'000;

struct EdgesPoint {
  double x;
  double y;
  std::uint8_t pressure = 0;  // the wire byte: 0 none, 1..255 for 0..1
  std::uint8_t dt_ms = 0;
};

// A received stroke of slot 3 through output pixels, its first point at edges_start.
Stroke edges_stroke(std::initializer_list<EdgesPoint> at, PictureRect rect, std::uint16_t keep_ms = 0,
                    bool last = true, std::uint8_t slot = 3) {
  Stroke s{.start = edges_start, .id = 1, .keep_ms = keep_ms, .first = true, .last = last, .slot = slot};
  for (const EdgesPoint& p : at)
    s.points.push_back(StrokePoint{.x = marks_test::wire_unit(p.x - rect.x, rect.w),
                                   .y = marks_test::wire_unit(p.y - rect.y, rect.h),
                                   .pressure = p.pressure,
                                   .dt = p.dt_ms});
  return s;
}

Pixmap edges_paint(const MarksView& view, MarksPaintCache& cache, PictureRect rect, std::uint32_t w, std::uint32_t h,
                   std::uint64_t t, float scale = 1.0F) {
  Pixmap out = Pixmap::blank(w, h);
  view.paint_into(cache, out, rect, t, scale);
  return out;
}

}  // namespace

TEST(PaintEdgesWidth, DiscsAndSegmentsFollowPressureAndPictureHeight) {
  struct Case {
    const char* what;
    float height;
    std::vector<std::uint8_t> pressures;  // one point: a disc; two: one segment
    double want;                          // disc diameter or segment width, pixels
  };
  const Case cases[] = {
      {"disc with pressure 1", 1080, {255}, 5.0},
      {"disc without pressure", 1080, {0}, 3.0},
      {"pressures 0 then 1", 1080, {1, 255}, 3.5},
      {"pressures 0 then 1 on 540", 540, {1, 255}, 1.75},
      {"thinner than half a pixel", 100, {0, 0}, 0.5},
  };
  for (const Case& c : cases) {
    const PictureRect rect{0, 0, 200, c.height};
    MarksView view;
    if (c.pressures.size() == 1) {
      view.add(edges_stroke({{100, 50, c.pressures[0]}}, rect), false);
    } else {
      view.add(edges_stroke({{20, 50.5, c.pressures[0]}, {180, 50.5, c.pressures[1]}}, rect), false);
    }
    MarksPaintCache cache;
    const Pixmap out = edges_paint(view, cache, rect, 200, 100, edges_start);
    if (c.pressures.size() == 1) {
      const double r = c.want / 2.0;
      EXPECT_NEAR(marks_test::total_alpha(out) / 0.92, M_PI * r * r, M_PI * r * r * 0.1) << c.what;
      EXPECT_EQ(marks_test::pixel_alpha(out, 100, 50 + static_cast<std::uint32_t>(std::ceil(r)) + 1), 0U) << c.what;
    } else {
      EXPECT_NEAR(marks_test::column_alpha(out, 100) / 0.92, c.want, 0.1) << c.what;
    }
  }
}

TEST(PaintEdgesReplay, StrokeIsDrawnThroughItsDuePointsOnly) {
  const PictureRect rect{0, 0, 200, 1080};
  MarksView view;
  // Ten points 20 px and 100 ms apart along y = 50: at +300 ms four are due.
  Stroke s = edges_stroke({{10, 50}}, rect);
  for (int i = 1; i < 10; ++i)
    s.points.push_back(StrokePoint{.x = marks_test::wire_unit(10 + 20 * i, 200),
                                   .y = marks_test::wire_unit(50, 1080),
                                   .pressure = 0,
                                   .dt = 100});
  view.add(s, false);
  MarksPaintCache cache;

  const Pixmap four = edges_paint(view, cache, rect, 200, 100, edges_start + 300'000);
  EXPECT_GT(marks_test::pixel_alpha(four, 60, 50), 200U);  // between the 3rd and 4th points
  EXPECT_EQ(marks_test::pixel_alpha(four, 80, 50), 0U);    // past the 4th (x = 70)
  EXPECT_TRUE(view.animating(edges_start + 300'000));

  const Pixmap all = edges_paint(view, cache, rect, 200, 100, edges_start + 900'000);
  EXPECT_GT(marks_test::pixel_alpha(all, 180, 50), 200U);
  EXPECT_FALSE(view.animating(edges_start + 900'000));  // all due, kept: nothing moves

  const Pixmap none = edges_paint(view, cache, rect, 200, 100, edges_start - 1);
  EXPECT_EQ(marks_test::total_alpha(none), 0.0);
  EXPECT_FALSE(view.animating(edges_start - 1));
}

TEST(PaintEdgesFade, KeptThreeSecondsFadesOverItsLast400ms) {
  const PictureRect rect{0, 0, 200, 1080};
  MarksView view;
  view.add(edges_stroke({{20, 50}, {180, 50}}, rect, 3000), false);
  const std::uint64_t lifted = edges_start;  // both points at the start, and last: lifted then
  MarksPaintCache cache;
  struct Case {
    std::uint64_t after;
    std::uint32_t low;  // alpha at the middle of the line, within [low, high]
    std::uint32_t high;
    bool animating;
  };
  const Case cases[] = {{0, 234, 236, false},
                        {2'599'999, 234, 236, false},
                        {2'600'000, 234, 236, true},
                        {2'800'000, 1, 233, true},
                        {3'000'000, 0, 0, false}};
  for (const Case& c : cases) {
    const Pixmap out = edges_paint(view, cache, rect, 200, 100, lifted + c.after);
    EXPECT_GE(marks_test::pixel_alpha(out, 100, 50), c.low) << c.after;
    EXPECT_LE(marks_test::pixel_alpha(out, 100, 50), c.high) << c.after;
    EXPECT_EQ(view.animating(lifted + c.after), c.animating) << c.after;
  }
}

TEST(PaintEdgesFade, SelfOverlapShowsTheOpacityOfAPlainPart) {
  const PictureRect rect{0, 0, 100, 1080};
  MarksView view;
  // Out and back along one line: the whole return run lies over the first.
  view.add(edges_stroke({{10, 50}, {90, 50}, {30, 50}}, rect), false);
  MarksPaintCache cache;
  const Pixmap out = edges_paint(view, cache, rect, 100, 100, edges_start);
  EXPECT_EQ(out.at(50, 50), out.at(20, 50));  // doubled against single
  EXPECT_NEAR(marks_test::pixel_alpha(out, 50, 50), 235, 1);
}

TEST(PaintEdgesPeople, OnlyMineHidesOthersStrokesEveryChipAndTheirAnimation) {
  const PictureRect rect{0, 0, 400, 1080};  // 3 px lines on a 400 × 200 target
  MarksView view;
  view.chips[3] = Chip{.label = "Ann", .slot = 3, .colour = 1};
  view.chips[4] = Chip{.label = "Bo", .slot = 4, .colour = 2};
  view.set_pointer(3, 0.25F, 0.1F, edges_start);
  view.set_pointer(4, 0.75F, 0.15F, edges_start);
  Stroke drawing_out = edges_stroke({{10, 150}, {100, 150, 0, 200}}, rect, 0, false, 4);
  view.add(drawing_out, false);
  Stroke mine = edges_stroke({{10, 20}, {300, 20}}, rect);
  mine.id = 2;
  view.add(mine, true);
  const std::uint64_t t = edges_start + 100'000;

  ASSERT_EQ(view.chips_at(t).size(), 2U);
  EXPECT_EQ(view.chips_at(t)[0].label, "Ann");
  EXPECT_TRUE(view.animating(t));

  view.own_only = true;
  EXPECT_TRUE(view.chips_at(t).empty());
  EXPECT_FALSE(view.animating(t));
  MarksPaintCache cache;
  const Pixmap out = edges_paint(view, cache, rect, 400, 200, t);
  EXPECT_GT(marks_test::pixel_alpha(out, 150, 20), 200U);  // my stroke stays
  double elsewhere = 0;
  for (std::uint32_t y = 30; y < 200; ++y)
    for (std::uint32_t x = 0; x < 400; ++x) elsewhere += marks_test::pixel_alpha(out, x, y);
  EXPECT_EQ(elsewhere, 0.0);
  EXPECT_EQ(cache.chips().renders(), 0U);
}

TEST(PaintEdgesPeople, ChipsAtLabelsOnlyWhileSeveralAreAboutAndThePointerIsFresh) {
  MarksView view;
  view.chips[3] = Chip{.label = "Ann", .slot = 3, .colour = 6};
  view.chips[5] = Chip{.label = "Cy", .slot = 5, .colour = 3};
  view.set_pointer(5, 0.5F, 0.25F, edges_start);
  const auto one = view.chips_at(edges_start);
  ASSERT_EQ(one.size(), 1U);
  EXPECT_EQ(one[0].label, "");  // one person alone: a dot without a name
  EXPECT_EQ(one[0].colour, 0x5EF2C2U);
  EXPECT_EQ(one[0].x, 0.5F);
  EXPECT_EQ(one[0].y, 0.25F);

  view.set_pointer(3, 0.1F, 0.1F, edges_start);
  struct Case {
    std::uint64_t t;
    const char* label;
  };
  const Case cases[] = {{edges_start, "Ann"}, {edges_start + 1'999'999, "Ann"}, {edges_start + 2'000'000, ""}};
  for (const Case& c : cases) {
    const auto chips = view.chips_at(c.t);
    ASSERT_EQ(chips.size(), 2U);
    EXPECT_EQ(chips[0].slot, 3);  // slot order
    EXPECT_EQ(chips[0].label, c.label) << c.t;
    EXPECT_EQ(chips[0].colour, 0xC9A8FFU);  // colour 6 mod 5
  }
  // A person without a chip is drawn in colour 0 and never named.
  view.set_pointer(9, 0.9F, 0.9F, edges_start);
  EXPECT_EQ(view.chips_at(edges_start)[2].colour, 0xFFB45EU);
  EXPECT_EQ(view.chips_at(edges_start)[2].label, "");
}

TEST(PaintEdgesChips, ScaleTwoDotRimBubbleAndItsColour) {
  const PictureRect rect{0, 0, 400, 200};
  MarksView view;
  view.chips[3] = Chip{.label = "Maria", .slot = 3, .colour = 3};  // #5EF2C2
  view.chips[4] = Chip{.label = "Bo", .slot = 4, .colour = 1};
  view.set_pointer(3, 0.25F, 0.5F, edges_start);  // (100, 100)
  view.set_pointer(4, 0.75F, 0.9F, edges_start);
  MarksPaintCache cache;
  const Pixmap out = edges_paint(view, cache, rect, 400, 200, edges_start, 2.0F);

  // Dot of radius 10 in the colour, the dark rim out to 13, nothing beyond on the left.
  EXPECT_EQ(out.at(100 - 9, 100), 0xFF5EF2C2U);
  EXPECT_EQ(out.at(100, 100 - 9), 0xFF5EF2C2U);
  EXPECT_EQ(out.at(100 - 11, 100), 0xFF09050FU);
  EXPECT_EQ(out.at(100, 100 - 12), 0xFF09050FU);
  EXPECT_EQ(out.at(100 - 14, 100), 0U);

  // The bubble: 36 high, its left edge 26 px right of the dot's centre.
  std::uint32_t top = 200, bottom = 0, left = 400;
  for (std::uint32_t y = 0; y < 150; ++y)
    for (std::uint32_t x = 100 + 14; x < 400; ++x)
      if (marks_test::pixel_alpha(out, x, y) != 0) {
        top = std::min(top, y), bottom = std::max(bottom, y);
        left = std::min(left, x);
      }
  EXPECT_EQ(left, 126U);
  EXPECT_EQ(bottom - top + 1, 36U);
  EXPECT_EQ(top, 82U);

  // Inside its left padding: alpha 0.7112, each channel (C × 0.24 + K) / 0.7112 before
  // premultiplying, so C × 0.24 + K once premultiplied.
  const std::uint32_t body = out.at(129, 100);
  EXPECT_NEAR(body >> 24, 0.7112 * 255, 1.0);
  EXPECT_NEAR((body >> 16) & 0xFF, 0x5E * 0.24 + 12.2512, 1.0);
  EXPECT_NEAR((body >> 8) & 0xFF, 0xF2 * 0.24 + 8.0104, 1.0);
  EXPECT_NEAR(body & 0xFF, 0xC2 * 0.24 + 18.848, 1.0);
  EXPECT_EQ(cache.chips().renders(), 2U);  // Maria and Bo

  // The same labels at scale 1: two more bubbles, all four kept.
  (void)edges_paint(view, cache, rect, 400, 200, edges_start, 1.0F);
  EXPECT_EQ(cache.chips().renders(), 4U);
  EXPECT_EQ(cache.chips().cached(), 4U);
  (void)edges_paint(view, cache, rect, 400, 200, edges_start, 2.0F);
  EXPECT_EQ(cache.chips().renders(), 4U);
}

TEST(PaintEdgesSafety, HostileStrokesAreSkippedAndTheRestPainted) {
  const PictureRect rect{0, 0, 100, 1080};
  MarksView view;
  view.add(edges_stroke({{10, 50}, {90, 50}}, rect), false);
  MarksPaintCache cache;
  // A picture rectangle so large that every point lies beyond any screen.
  Pixmap far = Pixmap::blank(100, 100);
  view.paint_into(cache, far, PictureRect{-3e38F, -3e38F, 3e38F, 3e38F}, edges_start, 1.0F);
  EXPECT_EQ(marks_test::total_alpha(far), 0.0);
  // A target too wide to draw into keeps its bytes; one pixel narrower is painted.
  for (const std::uint32_t width : {32767U, 32766U}) {
    const Pixmap out = edges_paint(view, cache, rect, width, 100, edges_start);
    EXPECT_EQ(marks_test::pixel_alpha(out, 50, 50) > 200U, width == 32766U) << width;
  }
  // The same cache still paints a normal target afterwards.
  EXPECT_GT(marks_test::pixel_alpha(edges_paint(view, cache, rect, 100, 100, edges_start), 50, 50), 200U);
}
