// The interface icons: SVG path data, rounded rectangles, rasterising and the cache.
#include "brindlet_player/ui/icons.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ui = brindlet_player::ui;

namespace {

using Op = ui::Path::Op;

ui::Path icons_parse(std::string_view d) {
  auto p = ui::parse_svg_path(d);
  EXPECT_TRUE(p.has_value()) << d;
  return p.value_or(ui::Path{});
}

std::size_t icons_count(const ui::Path& p, Op op) {
  std::size_t n = 0;
  for (const auto& s : p.steps) n += s.op == op ? 1 : 0;
  return n;
}

std::size_t icons_ink(const ui::Pixmap& p) {
  std::size_t n = 0;
  for (std::size_t i = 3; i < p.pixels.size(); i += 4) n += p.pixels[i] != 0 ? 1 : 0;
  return n;
}

}  // namespace

TEST(PaintSvgPath, NumbersFollowTheGrammar) {
  struct Case {
    std::string_view data;
    float x;
    float y;
  };
  const Case cases[] = {
      {"M1-2", 1, -2},          // a sign ends a number
      {"M0.5.5", 0.5F, 0.5F},   // so does a second point
      {"M1e-2,3", 0.01F, 3},    // but not a sign right after the exponent
      {"M+4 ,  5", 4, 5},
      {"3 4", 3, 4},            // the first command defaults to M
      {"M-.5-.5", -0.5F, -0.5F},
  };
  for (const Case& c : cases) {
    const ui::Path p = icons_parse(c.data);
    ASSERT_EQ(p.steps.size(), 1u) << c.data;
    EXPECT_EQ(p.steps[0].op, Op::Move);
    EXPECT_FLOAT_EQ(p.steps[0].p[0], c.x) << c.data;
    EXPECT_FLOAT_EQ(p.steps[0].p[1], c.y) << c.data;
  }
}

TEST(PaintSvgPath, MalformedDataFailsTheWholePath) {
  for (const std::string_view bad : {"M0 0Q1 1 2 2", "M0 0T4 4", "M0 0L1", "M0 0L1 x", "M1e 2", "M. 1", "M0 0A1 1 0 2 0 3 3",
                                     "M0 0Z 4 4", "M0 0C1 2 3 4 5"})
    EXPECT_FALSE(ui::parse_svg_path(bad).has_value()) << bad;
}

TEST(PaintSvgPath, RelativeCommandsRepeatsAndClose) {
  // A repeated m goes on as l; h and v keep the other coordinate; z returns to the start.
  const ui::Path p = icons_parse("m2 3 4 0v5h-4zl1 1");
  ASSERT_EQ(p.steps.size(), 7u);
  EXPECT_EQ(p.steps[1].op, Op::Line);
  EXPECT_FLOAT_EQ(p.steps[1].p[0], 6);
  EXPECT_FLOAT_EQ(p.steps[1].p[1], 3);
  EXPECT_FLOAT_EQ(p.steps[2].p[1], 8);
  EXPECT_FLOAT_EQ(p.steps[3].p[0], 2);
  EXPECT_EQ(p.steps[4].op, Op::Close);
  // A command after Z starts a new subpath where the last one began.
  EXPECT_EQ(p.steps[5].op, Op::Move);
  EXPECT_FLOAT_EQ(p.steps[5].p[0], 2);
  EXPECT_FLOAT_EQ(p.steps[6].p[0], 3);
  EXPECT_FLOAT_EQ(p.steps[6].p[1], 4);
}

TEST(PaintSvgPath, SmoothCurvesReflectTheLastControlPoint) {
  const ui::Path p = icons_parse("M0 0C0 10 10 10 10 0S20 -10 20 0");
  ASSERT_EQ(p.steps.size(), 3u);
  EXPECT_FLOAT_EQ(p.steps[2].p[0], 10);
  EXPECT_FLOAT_EQ(p.steps[2].p[1], -10);
  // Without a curve before it, S starts its first control point at the current point.
  const ui::Path q = icons_parse("M1 1L5 5S9 9 9 5");
  EXPECT_FLOAT_EQ(q.steps[2].p[0], 5);
  EXPECT_FLOAT_EQ(q.steps[2].p[1], 5);
}

TEST(PaintSvgPath, ArcsBecomeQuarterCubicsOnTheCircle) {
  // Half a circle of radius 10 about (10, 0): two cubics, each point on the circle.
  const ui::Path p = icons_parse("M0 0A10 10 0 0 1 20 0");
  ASSERT_EQ(icons_count(p, Op::Curve), 2u);
  const auto& last = p.steps.back();
  EXPECT_FLOAT_EQ(last.p[4], 20);
  EXPECT_FLOAT_EQ(last.p[5], 0);
  const auto& first = p.steps[1];
  EXPECT_NEAR(std::hypot(first.p[4] - 10, first.p[5]), 10, 1e-4);
  EXPECT_NEAR(first.p[5], -10, 1e-4);  // sweep 1 goes through the top (y down)
  // The handle is (4/3)·tan(90°/4) of the radius long.
  EXPECT_NEAR(std::hypot(first.p[0] - 0, first.p[1] - 0), 10 * 4.0 / 3.0 * std::tan(M_PI / 8), 1e-4);
  // A large arc of three quarters is three segments; radii too small are scaled up.
  EXPECT_EQ(icons_count(icons_parse("M10 0A10 10 0 1 1 0 10"), Op::Curve), 3u);
  const ui::Path small = icons_parse("M0 0A1 1 0 0 0 20 0");
  EXPECT_EQ(icons_count(small, Op::Curve), 2u);
  EXPECT_NEAR(small.steps[1].p[5], 10, 1e-4);
  // A zero radius, or an end at the current point, is a line.
  EXPECT_EQ(icons_parse("M0 0A0 5 0 0 1 20 0").steps[1].op, Op::Line);
  EXPECT_EQ(icons_parse("M3 3a5 5 0 1 1 0 0").steps[1].op, Op::Line);
  // Flags may touch their neighbours.
  EXPECT_EQ(icons_count(icons_parse("M0 0a10 10 0 0120 0"), Op::Curve), 2u);
}

TEST(PaintSvgPath, RoundedRectanglesUseQuarterCircleHandlesAndClampTheirRadii) {
  const auto p = ui::rounded_rect_path(0, 0, 10, 20, 2, 4, 30, 0);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->steps.size(), 10u);
  EXPECT_FLOAT_EQ(p->steps[0].p[0], 2);
  EXPECT_FLOAT_EQ(p->steps[2].p[0], 10 - 4 + 4 * 0.5522847F);  // top-right handle
  EXPECT_FLOAT_EQ(p->steps[3].p[1], 20 - 5);                   // bottom-right clamped to 5
  EXPECT_EQ(p->steps.back().op, Op::Close);
  EXPECT_FALSE(ui::rounded_rect_path(0, 0, -1, 4, 1, 1, 1, 1));
  EXPECT_FALSE(ui::rounded_rect_path(0, NAN, 1, 4, 1, 1, 1, 1));
}

TEST(PaintIcons, EveryBuiltInPathParses) {
  for (std::size_t i = 0; i < ui::icon_count; ++i) {
    const ui::IconDesign& d = ui::icon_design(static_cast<ui::IconId>(i));
    EXPECT_FALSE(d.shapes.empty());
    for (const ui::IconShape& s : d.shapes) {
      if (s.kind == ui::IconShape::Kind::Path || s.kind == ui::IconShape::Kind::PathOwnWidth) {
        EXPECT_TRUE(ui::parse_svg_path(s.data)) << "icon " << i << ": " << s.data;
      }
    }
  }
}

TEST(PaintIcons, PixmapsAreTheCeilingOfTheSizePlusTwo) {
  ui::IconCache cache;
  EXPECT_EQ(cache.get(ui::IconId::Cross, ui::Rgba::hex(0), 8 * 1.5F, 2.4F).width, 14u);
  EXPECT_EQ(cache.get(ui::IconId::Pencil, ui::Rgba::hex(0), 18 * 0.96F, 1.6F).width, 20u);
  EXPECT_EQ(cache.get(ui::IconId::Pencil, ui::Rgba::hex(0), 18 * 0.96F, 1.6F).height, 20u);
}

TEST(PaintIcons, TheCacheKeysOnColourAndThousandthsAndEmptiesWhole) {
  ui::IconCache cache;
  (void)cache.get(ui::IconId::Plus, ui::Rgba::hex(0xFFFFFF), 14, 1.3F);
  (void)cache.get(ui::IconId::Plus, ui::Rgba::hex(0xFF0000), 14, 1.3F);
  EXPECT_EQ(cache.size(), 2u);
  (void)cache.get(ui::IconId::Minus, ui::Rgba::hex(0xFFFFFF), 12.0001F, 1.3F);
  (void)cache.get(ui::IconId::Minus, ui::Rgba::hex(0xFFFFFF), 12.0009F, 1.3F);  // both 12000 thousandths
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.rasterised(), 3u);
  for (int i = 0; cache.size() < ui::IconCache::capacity; ++i)
    (void)cache.get(ui::IconId::Square, ui::Rgba::hex(0xFFFFFF), 10 + i, 1.3F);
  (void)cache.get(ui::IconId::Plus, ui::Rgba::hex(0xFFFFFF), 14, 1.3F);  // a hit keeps them all
  EXPECT_EQ(cache.size(), ui::IconCache::capacity);
  (void)cache.get(ui::IconId::Dots, ui::Rgba::hex(0xFFFFFF), 14, 1.3F);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(PaintIcons, DotsAreStrokedTwoPointEightWhateverIsAsked) {
  const ui::Pixmap thin = ui::rasterise_icon(ui::icon_design(ui::IconId::Dots), ui::Rgba::hex(0xFFFFFF), 24, 0.5F);
  const ui::Pixmap wide = ui::rasterise_icon(ui::icon_design(ui::IconId::Dots), ui::Rgba::hex(0xFFFFFF), 24, 6);
  EXPECT_EQ(thin.pixels, wide.pixels);
  const ui::IconDesign same_with_callers_width{
      24, {ui::IconShape{.kind = ui::IconShape::Kind::Path, .data = "M6 12h.01M12 12h.01M18 12h.01"}}};
  EXPECT_EQ(ui::rasterise_icon(same_with_callers_width, ui::Rgba::hex(0xFFFFFF), 24, 2.8F).pixels, thin.pixels);
  EXPECT_NE(ui::rasterise_icon(same_with_callers_width, ui::Rgba::hex(0xFFFFFF), 24, 1.6F).pixels, thin.pixels);
}

TEST(PaintIcons, MalformedDataInOneShapeLeavesTheOthersDrawn) {
  const ui::IconShape circle{.kind = ui::IconShape::Kind::Circle, .x = 10, .y = 10, .r = 5};
  const ui::IconDesign broken{20, {ui::IconShape{.kind = ui::IconShape::Kind::Path, .data = "M0 0Q5 5 9 9"}, circle}};
  const ui::IconDesign alone{20, {circle}};
  const ui::Pixmap a = ui::rasterise_icon(broken, ui::Rgba::hex(0xFFFFFF), 20, 2);
  EXPECT_GT(icons_ink(a), 0u);
  EXPECT_EQ(a.pixels, ui::rasterise_icon(alone, ui::Rgba::hex(0xFFFFFF), 20, 2).pixels);
}

TEST(PaintIcons, IconsAreDrawnFromPixelOneOne) {
  // Square's box (5.5, 5.5, 9, 9) of a 20 grid at 20 px, shifted by the one-pixel
  // border: its left side's 1.3-wide stroke covers x 5.85 to 7.15.
  const ui::Pixmap p = ui::rasterise_icon(ui::icon_design(ui::IconId::Square), ui::Rgba::hex(0xFFFFFF), 20, 1.3F);
  EXPECT_EQ(p.at(4, 11) >> 24, 0u);
  EXPECT_NEAR(p.at(5, 11) >> 24, 38u, 3u);
  EXPECT_EQ(p.at(6, 11) >> 24, 255u);
  EXPECT_EQ(p.at(11, 11) >> 24, 0u);
}
