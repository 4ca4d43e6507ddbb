// The marks as the Player's window gets them: one whole-window layer painted by the
// shared marks painter, put under the interface's items.
#include "brindlet_player/ui/marks_layer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace ui = brindlet_player::ui;
namespace bm = brindlet_marks;

namespace {

constexpr std::uint64_t marks_layer_now = 3'000'000;

// The layer's R, G, B, A pixel at (x, y).
std::array<std::uint8_t, 4> marks_layer_pixel(const ui::OverlayLayer& layer, std::uint32_t x, std::uint32_t y) {
  std::array<std::uint8_t, 4> out{};
  std::memcpy(out.data(), layer.pixels().data() + (std::size_t{y} * layer.width() + x) * 4, 4);
  return out;
}

// Another viewer's finished stroke along y = 0.5 of the picture, from x 0.1 to 0.9.
bm::MarksView marks_layer_view() {
  bm::MarksView view;
  view.add(bm::Stroke{.points = {bm::StrokePoint{.x = 6554, .y = 32768, .pressure = 0, .dt = 0},
                                 bm::StrokePoint{.x = 58982, .y = 32768, .pressure = 0, .dt = 0}},
                      .start = 1'000'000, .id = 1, .keep_ms = 0, .first = true, .last = true, .slot = 2},
           false);
  return view;
}

}  // namespace

TEST(PaintMarksLayer, StrokeIsPaintedIntoAWholeWindowLayerInItsPersonsColour) {
  bm::MarksView view = marks_layer_view();
  view.chips[2] = bm::Chip{.label = "Ann", .slot = 2, .colour = 4};  // #7F9CFF
  ui::MarksLayer marks;
  // A 1080-pixel-high picture (3-pixel lines), 360 wide from x = 20, its middle on
  // the window's row 100.
  const auto item = marks.paint(view, bm::PictureRect{20, -440, 360, 1080}, marks_layer_now, 400, 200, 1.0F);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->placement, ui::OverlayItem::whole_window);
  EXPECT_EQ(item->layer.width(), 400U);
  EXPECT_EQ(item->layer.height(), 200U);
  // x = 20 + 0.5 × 360, y = 100: the colour at 0.92, premultiplied, as R, G, B, A.
  const auto mid = marks_layer_pixel(item->layer, 200, 100);
  EXPECT_NEAR(mid[0], 0x7F * 0.92, 1.5);
  EXPECT_NEAR(mid[1], 0x9C * 0.92, 1.5);
  EXPECT_NEAR(mid[2], 0xFF * 0.92, 1.5);
  EXPECT_NEAR(mid[3], 235, 1);
  // Left of the stroke's start (x = 20 + 0.1 × 360 = 56) nothing.
  EXPECT_EQ(marks_layer_pixel(item->layer, 40, 100)[3], 0);
}

TEST(PaintMarksLayer, EachFrameStartsClearAndFollowsTheWindowSize) {
  bm::MarksView view = marks_layer_view();
  ui::MarksLayer marks;
  const bm::PictureRect rect{0, -440, 400, 1080};  // y 0.5 of the picture on row 100
  ASSERT_TRUE(marks.paint(view, rect, marks_layer_now, 400, 200, 1.0F));
  const std::uint64_t first = marks.layer().generation();
  EXPECT_GT(marks_layer_pixel(marks.layer(), 200, 100)[3], 200);
  // The stroke moves up to y 0.45 (row 46): the old line must not stay behind.
  view.strokes[0].points[0].y = 0.45F;
  view.strokes[0].points[1].y = 0.45F;
  const auto moved = marks.paint(view, rect, marks_layer_now, 400, 200, 1.0F);
  ASSERT_TRUE(moved);
  EXPECT_GT(moved->layer.generation(), first);
  EXPECT_EQ(marks_layer_pixel(moved->layer, 200, 100)[3], 0);
  EXPECT_GT(marks_layer_pixel(moved->layer, 200, 46)[3], 200);

  const auto resized = marks.paint(view, bm::PictureRect{0, -390, 800, 1080}, marks_layer_now, 800, 300, 2.0F);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->layer.width(), 800U);
  EXPECT_EQ(resized->layer.height(), 300U);
  EXPECT_GT(marks_layer_pixel(resized->layer, 400, 96)[3], 200);
}

TEST(PaintMarksLayer, NothingToShowOrNoWindowGivesNoItem) {
  ui::MarksLayer marks;
  EXPECT_FALSE(marks.paint(bm::MarksView{}, bm::PictureRect{0, 0, 400, 200}, marks_layer_now, 400, 200, 1.0F));
  EXPECT_EQ(marks.layer().generation(), 0U);
  const bm::MarksView view = marks_layer_view();
  EXPECT_FALSE(marks.paint(view, bm::PictureRect{0, 0, 400, 200}, marks_layer_now, 0, 200, 1.0F));
  EXPECT_FALSE(marks.paint(view, bm::PictureRect{0, 0, 400, 200}, marks_layer_now, 1U << 29, 1, 1.0F));
  EXPECT_EQ(marks.layer().generation(), 0U);
}

TEST(PaintMarksLayer, MarksGoUnderEveryInterfaceItem) {
  std::vector<ui::OverlayItem> items(2);
  items[0].x = 1;
  items[1].x = 2;
  ui::put_marks_first(items, std::nullopt);
  ASSERT_EQ(items.size(), 2U);
  ui::OverlayItem marks;
  marks.placement = ui::OverlayItem::whole_window;
  marks.x = 9;
  ui::put_marks_first(items, marks);
  ASSERT_EQ(items.size(), 3U);
  EXPECT_EQ(items[0].x, 9);
  EXPECT_EQ(items[1].x, 1);
  EXPECT_EQ(items[2].x, 2);
}
