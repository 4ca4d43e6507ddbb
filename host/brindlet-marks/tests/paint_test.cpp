// The painter checked through the pixels it leaves: widths as the alpha summed
// across a line (within 0.1 px), discs by their covered area (within 10 %), chips by
// the box their pixels fill.
#include "brindlet_marks/paint.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/marks_pixels.hpp"

namespace {

using brindlet_marks::MarksPainter;
using brindlet_marks::MarksView;
using brindlet_marks::Pixmap;
using brindlet_marks::PictureRect;
using brindlet_marks::Stroke;
using brindlet_marks::StrokePoint;

// Times are microseconds. Ten seconds leaves room to subtract the one and three seconds used below
// without wrapping the unsigned value.
constexpr std::uint64_t paint_now = 10'000'000;

// A finished received stroke through output pixels (x, y), drawn at paint_now.
Stroke paint_stroke(std::initializer_list<std::pair<double, double>> at, PictureRect rect, std::uint8_t pressure,
                    std::uint32_t id = 1, std::uint8_t slot = 3) {
  // With each dt at 0, the whole stroke is due at its start, a second before paint_now. Points
  // become wire units relative to `rect`, so a test must paint with the same rect for them to land
  // on the pixels it named. Rounding costs little: y 50.5 over 1080 becomes 3064, which reads back
  // as 50.49.
  Stroke s{.start = paint_now - 1'000'000, .id = id, .keep_ms = 0, .first = true, .last = true, .slot = slot};
  for (const auto& [x, y] : at)
    s.points.push_back(StrokePoint{.x = marks_test::wire_unit(x - rect.x, rect.w),
                                   .y = marks_test::wire_unit(y - rect.y, rect.h), .pressure = pressure, .dt = 0});
  return s;
}

}  // namespace

// Widths scale with the picture's height, so pressure 0 gives 3 px at 1080 and 1.5 px at 540.
// Pressure 0 is not the low end of the range: it stands for a pen without pressure and draws wider
// than pressure 1.
TEST(PaintStrokes, WidthsFollowPressureAndPictureHeight) {
  struct Case {
    float height;
    std::uint8_t pressure;
    double want;
  };
  const Case cases[] = {{1080, 0, 3.0}, {1080, 255, 5.0}, {1080, 1, 2.0}, {540, 0, 1.5}};
  for (const Case& c : cases) {
    const PictureRect rect{0, 0, 200, c.height};
    MarksView view;
    // The line runs along the centre of row 50, so even the 1.5 px case covers that row fully and
    // the colour checks can read it.
    view.add(paint_stroke({{20, 50.5}, {180, 50.5}}, rect, c.pressure), false);
    Pixmap out = Pixmap::blank(200, 100);
    MarksPainter painter;
    painter.paint(view, out, rect, paint_now, 1.0F);
    // Column 100 is midway, away from both line ends. Dividing by the stroke's 0.92 opacity turns
    // alpha into width: a 3 px line sums to 2.76, and 2.76 / 0.92 = 3.
    EXPECT_NEAR(marks_test::column_alpha(out, 100) / 0.92, c.want, 0.1) << c.height << " " << int{c.pressure};
    // Colour of slot 3 without a chip is colour 0 (#FFB45E), premultiplied by 0.92.
    const std::uint32_t mid = out.at(100, 50);
    // 0.92 × 255 is 234.6. The colour's red is 0xFF, so premultiplied red equals alpha, while
    // green comes to 180 × 0.92 = 165.6.
    EXPECT_NEAR(mid >> 24, 235, 1);
    EXPECT_NEAR((mid >> 16) & 0xFF, 235, 1);
    EXPECT_NEAR((mid >> 8) & 0xFF, 0xB4 * 0.92, 1);
  }
}

// A single point has no segment to draw, so it must come out as a disc. Its 3 px width gives
// radius 1.5 and an area of about 7.07 px, and the disc ends at y 51.5, well short of row 53.
TEST(PaintStrokes, OnePointIsADiscOfHalfItsWidth) {
  const PictureRect rect{0, 0, 100, 1080};
  MarksView view;
  view.add(paint_stroke({{50, 50}}, rect, 0), false);
  Pixmap out = Pixmap::blank(100, 100);
  MarksPainter painter;
  painter.paint(view, out, rect, paint_now, 1.0F);
  EXPECT_NEAR(marks_test::total_alpha(out) / 0.92, M_PI * 1.5 * 1.5, M_PI * 1.5 * 1.5 * 0.1);
  EXPECT_EQ(marks_test::pixel_alpha(out, 50, 53), 0U);
}

// The two diagonals meet at (50, 50). Blending them separately would give 1 − 0.08², about 253 of
// 255, so the limit of 236 holds only if the stroke's coverage is merged before its opacity is
// applied.
TEST(PaintStrokes, SelfCrossingStrokeKeepsOneOpacity) {
  const PictureRect rect{0, 0, 100, 1080};
  MarksView view;
  view.add(paint_stroke({{10, 10}, {90, 90}, {90, 10}, {10, 90}}, rect, 0), false);
  Pixmap out = Pixmap::blank(100, 100);
  MarksPainter painter;
  painter.paint(view, out, rect, paint_now, 1.0F);
  std::uint32_t most = 0;
  for (std::uint32_t y = 0; y < 100; ++y)
    for (std::uint32_t x = 0; x < 100; ++x) most = std::max(most, marks_test::pixel_alpha(out, x, y));
  EXPECT_NEAR(marks_test::pixel_alpha(out, 50, 50), 235, 1);  // where the stroke crosses itself
  EXPECT_LE(most, 236U);
}

// dt counts milliseconds while start counts microseconds. The three points are therefore due 2.0,
// 2.1 and 2.2 s after paint_now, and at 2.1 s the line reaches x 50 but not 70.
TEST(PaintStrokes, FutureStrokeGrowsPointByPoint) {
  const PictureRect rect{0, 0, 100, 1080};
  MarksView view;
  Stroke s = paint_stroke({{10, 50}, {50, 50}, {90, 50}}, rect, 0);
  s.start = paint_now + 2'000'000;
  s.points[1].dt = 100;
  s.points[2].dt = 100;
  view.add(s, false);
  MarksPainter painter;
  // Each call paints on a new blank pixmap, so nothing from an earlier time can show in a later
  // picture. The view stays the same and only the time changes.
  const auto paint_at = [&](std::uint64_t t) {
    Pixmap out = Pixmap::blank(100, 100);
    painter.paint(view, out, rect, t, 1.0F);
    return out;
  };
  EXPECT_EQ(marks_test::total_alpha(paint_at(paint_now)), 0.0);
  const Pixmap half = paint_at(paint_now + 2'100'000);
  EXPECT_GT(marks_test::pixel_alpha(half, 30, 50), 200U);
  EXPECT_EQ(marks_test::pixel_alpha(half, 70, 50), 0U);
  EXPECT_GT(marks_test::pixel_alpha(paint_at(paint_now + 2'200'000), 70, 50), 200U);
}

// Both strokes use slot 3, so only the local flag passed to add can tell them apart. The pointer
// falls at pixel (50, 80), clear of both lines.
TEST(PaintPeople, OwnOnlyShowsLocalStrokesAndNoPointers) {
  const PictureRect rect{0, 0, 100, 1080};
  MarksView view;
  view.own_only = true;
  view.add(paint_stroke({{10, 20}, {90, 20}}, rect, 0, 1), true);
  view.add(paint_stroke({{10, 60}, {90, 60}}, rect, 0, 2), false);
  view.set_pointer(3, 0.5F, 80.0F / 1080.0F, paint_now);
  Pixmap out = Pixmap::blank(100, 100);
  MarksPainter painter;
  painter.paint(view, out, rect, paint_now, 1.0F);
  EXPECT_GT(marks_test::pixel_alpha(out, 50, 20), 200U);
  EXPECT_EQ(marks_test::pixel_alpha(out, 50, 60), 0U);
  EXPECT_EQ(marks_test::pixel_alpha(out, 50, 80), 0U);
}

TEST(PaintPeople, ChipsOnlyWhenASecondPersonIsActive) {
  const PictureRect rect{0, 0, 400, 200};
  MarksView view;
  view.now = paint_now;
  view.chips[3] = brindlet_marks::Chip{.label = "Ann", .slot = 3, .colour = 1};
  view.chips[4] = brindlet_marks::Chip{.label = "Bo", .slot = 4, .colour = 2};
  // The pointer lands at pixel (100, 50) and is fresh, and slot 3 has a label. The only thing
  // holding its chip back is that nobody else is active.
  view.set_pointer(3, 0.25F, 0.25F, paint_now - 100);
  MarksPainter painter;
  Pixmap one = Pixmap::blank(400, 200);
  painter.paint(view, one, rect, paint_now, 1.0F);
  EXPECT_EQ(painter.chips().renders(), 0U);
  // The dot: a dark ring, the slot's colour (#C9A8FF) inside.
  EXPECT_EQ(one.at(100, 50), 0xFFC9A8FFU);
  EXPECT_EQ(one.at(105, 50) >> 24, 0xFFU);
  EXPECT_EQ(one.at(105, 50) & 0xFFFFFF, 0x09050FU);

  // A second person's visible stroke makes both active: the fresh pointer gets a chip.
  view.add(paint_stroke({{10, 180}, {60, 180}}, rect, 0, 9, 4), false);
  view.set_pointer(5, 0.75F, 0.75F, paint_now - 3'000'000);  // not moved for 3 s: no chip
  Pixmap two = Pixmap::blank(400, 200);
  painter.paint(view, two, rect, paint_now, 1.0F);
  // The painter is the one used for the first picture, so its count of renders carries on from 0.
  EXPECT_EQ(painter.chips().renders(), 1U);
  EXPECT_GT(marks_test::pixel_alpha(two, 100 + 13 + 2, 50), 150U);  // the chip's body beside the dot
  // The same offset is probed beside slot 5's pointer, which stands at pixel (300, 150).
  EXPECT_EQ(marks_test::pixel_alpha(two, 300 + 13 + 2, 150), 0U);
}

// A chip's width is its text width plus 12 at scale 1, rounded up to whole pixels. With T = 30.4,
// w1 is 43 and w2 is 85, inside the bounds of 84 and 86 computed from w1.
TEST(PaintChips, ScaleTwoChipIs36HighAndTextPlus24Wide) {
  brindlet_marks::ChipPainter chips;
  const auto [w1, h1] = chips.chip_size("Maria", 1.0F);
  const auto [w2, h2] = chips.chip_size("Maria", 2.0F);
  EXPECT_EQ(h1, 18U);
  EXPECT_EQ(h2, 36U);
  // Text advances double with the scale: w1 − 12 ≥ T > w1 − 13, so w2 lies in (2T + 24).
  EXPECT_GE(w2, 2 * (w1 - 13) + 24);
  EXPECT_LE(w2, 2 * (w1 - 12) + 24);

  Pixmap out = Pixmap::blank(200, 100);
  // The x argument is the chip's left edge and y its vertical centre. A height of 36 around 50
  // fills rows 32 to 67, and the last column is inclusive, hence the − 1 below.
  chips.draw(out, "Maria", 0x5EF2C2, 10.0F, 50.0F, 2.0F);
  std::uint32_t top = 100, bottom = 0, left = 200, right = 0;
  for (std::uint32_t y = 0; y < 100; ++y)
    for (std::uint32_t x = 0; x < 200; ++x)
      if (marks_test::pixel_alpha(out, x, y) != 0) {
        top = std::min(top, y), bottom = std::max(bottom, y);
        left = std::min(left, x), right = std::max(right, x);
      }
  EXPECT_EQ(top, 32U);
  EXPECT_EQ(bottom, 67U);
  EXPECT_EQ(left, 10U);
  EXPECT_EQ(right, 10 + w2 - 1);
  // Text in #F6EBDD over the body: some pixel is nearly that colour.
  bool text = false;
  // Edge pixels of the text blend with the body, so one fully covered pixel is enough, but its
  // colour must match exactly.
  for (std::uint32_t y = 32; y < 68; ++y)
    for (std::uint32_t x = 10; x < 10 + w2; ++x) text = text || (out.at(x, y) & 0xFFFFFF) == 0xF6EBDD;
  EXPECT_TRUE(text);
}

TEST(PaintChips, SixtyFifthKeyEmptiesTheCache) {
  brindlet_marks::ChipPainter chips;
  Pixmap out = Pixmap::blank(64, 64);
  for (int i = 0; i < 64; ++i) chips.draw(out, "p" + std::to_string(i), 0xFFB45E, 1.0F, 30.0F, 1.0F);
  EXPECT_EQ(chips.renders(), 64U);
  EXPECT_EQ(chips.cached(), 64U);
  // The second round repeats the same 64 keys, so each draw is served from the cache and the count
  // stays put.
  for (int i = 0; i < 64; ++i) chips.draw(out, "p" + std::to_string(i), 0xFFB45E, 1.0F, 30.0F, 1.0F);
  EXPECT_EQ(chips.renders(), 64U);
  chips.draw(out, "p64", 0xFFB45E, 1.0F, 30.0F, 1.0F);
  EXPECT_EQ(chips.renders(), 65U);
  // The cache is emptied as a whole when a new key finds it full, leaving just that key. That is
  // why p0 has to be rendered again next.
  EXPECT_EQ(chips.cached(), 1U);
  chips.draw(out, "p0", 0xFFB45E, 1.0F, 30.0F, 1.0F);
  EXPECT_EQ(chips.renders(), 66U);
  // Another colour or scale is another key.
  chips.draw(out, "p0", 0xC9A8FF, 1.0F, 30.0F, 1.0F);
  // The fourth argument is x, so 1.0005 moves the chip without making a new key. The colour change
  // before it accounts for render 67, and the scale of 1.001 below for render 68.
  chips.draw(out, "p0", 0xC9A8FF, 1.0005F, 30.0F, 1.0F);
  EXPECT_EQ(chips.renders(), 67U);
  chips.draw(out, "p0", 0xC9A8FF, 1.0F, 30.0F, 1.001F);
  EXPECT_EQ(chips.renders(), 68U);
}

TEST(PaintSafety, HostileGeometryPaintsNothingAndDoesNotCrash) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // These rects have a NaN origin, an infinite width, and a size so large that origin plus size
  // cancels to 0.
  const PictureRect rects[] = {{nan, 0, 100, 100}, {0, 0, inf, 100}, {-1e30F, -1e30F, 1e30F, 1e30F}};
  for (const PictureRect& rect : rects) {
    MarksView view;
    // The points are converted with an ordinary rect, since a NaN or infinite one would already
    // spoil the rounding in the helper. The bad rect reaches only the painter.
    view.add(paint_stroke({{10, 10}, {20, 20}}, PictureRect{0, 0, 100, 100}, 0), false);
    view.set_pointer(3, 0.5F, 0.5F, paint_now);
    view.chips[3] = brindlet_marks::Chip{.label = "A", .slot = 3};
    view.chips[4] = brindlet_marks::Chip{.label = "B", .slot = 4};
    // Two people with fresh pointers and labels bring chips into play as well as strokes and dots.
    view.set_pointer(4, 0.5F, 0.5F, paint_now);
    Pixmap out = Pixmap::blank(50, 50);
    MarksPainter painter;
    painter.paint(view, out, rect, paint_now, 1.0F);
    EXPECT_EQ(marks_test::total_alpha(out), 0.0);
  }
  MarksView view;
  view.add(paint_stroke({{10, 10}, {20, 20}}, PictureRect{0, 0, 100, 100}, 0), false);
  MarksPainter painter;
  // The stated size needs 40000 bytes but the buffer holds 16, so any pixel write based on width
  // and height would run past its end.
  Pixmap wrong{.width = 100, .height = 100, .pixels = std::vector<std::uint8_t>(16, 0)};
  painter.paint(view, wrong, PictureRect{0, 0, 100, 100}, paint_now, 1.0F);
  EXPECT_EQ(wrong.pixels, std::vector<std::uint8_t>(16, 0));
  Pixmap huge{.width = 40000, .height = 1, .pixels = {}};
  // This buffer does match its size, 40000 × 1 × 4 bytes, so the extreme width is what is being
  // tried.
  huge.pixels.resize(40000 * 4);
  painter.paint(view, huge, PictureRect{0, 0, 100, 100}, paint_now, 1.0F);
  EXPECT_EQ(huge.pixels, std::vector<std::uint8_t>(40000 * 4, 0));
  brindlet_marks::ChipPainter chips;
  chips.draw(wrong, "x", 0, 0, 0, 1e9F);
  EXPECT_EQ(chips.renders(), 0U);
}

TEST(PaintChips, TextIsSetAt11PointsTimesScaleAndCentred) {
  // The chip face's capital H stands 2048 of 2816 units: 16.0 px at 22 px, 8.0 at 11.
  for (const float scale : {1.0F, 2.0F}) {
    brindlet_marks::ChipPainter chips;
    Pixmap out = Pixmap::blank(100, 100);
    chips.draw(out, "H", 0xFFB45E, 0.0F, 50.0F, scale);
    double ink = 0;  // text coverage down the H's left stem, in rows
    std::uint32_t first = 100, last = 0;
    for (std::uint32_t y = 0; y < 100; ++y) {
      std::uint32_t red = 0;
      // The text's red is 0xF6, or 246. A row counts as ink when its brightest red passes 200,
      // which leaves out faint edge rows.
      for (std::uint32_t x = 0; x < 40; ++x) red = std::max(red, (out.at(x, y) >> 16) & 0xFF);
      if (red > 200) first = std::min(first, y), last = std::max(last, y);
      ink += red > 200 ? 1.0 : 0.0;
    }
    EXPECT_NEAR(ink, 16.0 * scale / 2.0, 1.0) << scale;
    // The line box is centred on y = 50, and the cap sits above its middle.
    EXPECT_LT(last, 50U + static_cast<std::uint32_t>(4 * scale));
    // At scale 1 the capital's 8 rows must lie within rows 42 to 53, and at scale 2 its 16 rows
    // within 33 to 57.
    EXPECT_GT(first, 50U - static_cast<std::uint32_t>(9 * scale));
  }
}

TEST(PaintPixmap, RgbaBytesUndoTheNativeWord) {
  Pixmap out = Pixmap::blank(2, 1);
  // Radius 10 covers both pixels completely, so the colour arrives unblended. The word reads as
  // alpha, red, green, blue from the top, while rgba() puts red first and alpha last.
  brindlet_marks::marks_paint::dot(out, 0x336699, 0.5F, 0.5F, 10.0F);
  EXPECT_EQ(out.at(0, 0), 0xFF336699U);
  const auto bytes = out.rgba();
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x33, 0x66, 0x99, 0xFF, 0x33, 0x66, 0x99, 0xFF}));
  // A tiny radius still paints a half-pixel disc.
  Pixmap small = Pixmap::blank(3, 3);
  brindlet_marks::marks_paint::dot(small, 0xFFFFFF, 1.5F, 1.5F, 0.0F);
  EXPECT_NEAR(marks_test::total_alpha(small), M_PI * 0.25, 0.1);
}
