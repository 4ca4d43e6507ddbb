#include "brindlet_app_host/overlay/geometry.hpp"

#include <gtest/gtest.h>

namespace {

using brindlet_app_host::overlay::frame_geometry;
using brindlet_app_host::overlay::OverlayArea;
using brindlet_app_host::overlay::OverlayCanvas;

void overlay_expect_rect(const brindlet_marks::PictureRect& r, float x, float y, float w, float h, float tol) {
  EXPECT_NEAR(r.x, x, tol);
  EXPECT_NEAR(r.y, y, tol);
  EXPECT_NEAR(r.w, w, tol);
  EXPECT_NEAR(r.h, h, tol);
}

}  // namespace

TEST(OverlayGeometry, WiderPictureReachesBeyondThePixmap) {
  const auto frame = frame_geometry(OverlayArea{0, 0, 1512, 982, 2.0F}, 1920, 1080);
  EXPECT_EQ(frame.width, 3024U);
  EXPECT_EQ(frame.height, 1964U);
  overlay_expect_rect(frame.rect, -233.78F, 0.0F, 3491.56F, 1964.0F, 0.01F);
}

TEST(OverlayGeometry, EdgeShapes) {
  // No picture: every mark lands at the top-left corner.
  const auto none = frame_geometry(OverlayArea{0, 0, 800, 600, 1.0F}, 0, 0);
  overlay_expect_rect(none.rect, 0, 0, 0, 0, 0.0F);
  EXPECT_EQ(none.width, 800U);
  // Same aspect ratio: the picture covers the pixmap.
  const auto same = frame_geometry(OverlayArea{10, 20, 960, 540, 2.0F}, 1920, 1080);
  overlay_expect_rect(same.rect, 0, 0, 1920, 1080, 0.01F);
  // A taller picture: bars above and below fall outside.
  const auto tall = frame_geometry(OverlayArea{0, 0, 1000, 500, 1.0F}, 1000, 1000);
  overlay_expect_rect(tall.rect, 0, -250, 1000, 1000, 0.01F);
  // Sizes round halves away from zero and are at least 1.
  const auto tiny = frame_geometry(OverlayArea{0, 0, 0.2F, 2.25F, 2.0F}, 10, 10);
  EXPECT_EQ(tiny.width, 1U);
  EXPECT_EQ(tiny.height, 5U);
}

TEST(OverlayCanvasPaint, KeepsThePixmapUntilItsSizeChanges) {
  OverlayCanvas canvas;
  brindlet_marks::MarksView view;
  view.add(brindlet_marks::Stroke{.points = {{.x = 0, .y = 32768}, {.x = 65535, .y = 32768}},
                                  .start = 1'000, .id = 1, .first = true, .last = true, .slot = 3},
           false);
  const OverlayArea area{0, 0, 200, 100, 1.0F};
  const auto& first = canvas.paint(area, 200, 100, view, 2'000);
  const std::uint8_t* pixels = first.pixels.data();
  EXPECT_GT(first.at(100, 50) >> 24, 0U);  // a thin line: 100 px high
  ASSERT_TRUE(canvas.rect());
  // An empty view clears the kept pixmap in place.
  const auto& second = canvas.paint(area, 200, 100, brindlet_marks::MarksView{}, 2'000);
  EXPECT_EQ(second.pixels.data(), pixels);
  EXPECT_EQ(second.at(100, 50), 0U);
  EXPECT_EQ(canvas.pixmaps_made(), 1U);
  // A change of scale makes a new pixmap of the new size.
  const auto& third = canvas.paint(OverlayArea{0, 0, 200, 100, 2.0F}, 200, 100, view, 2'000);
  EXPECT_EQ(third.width, 400U);
  EXPECT_EQ(third.height, 200U);
  EXPECT_EQ(canvas.pixmaps_made(), 2U);
  // The painter's H is the rectangle's height: at 200 px a stroke is 3 × 200 / 1080
  // = 0.56 px, to the nearest quarter 0.5 px.
  double column = 0;
  for (std::uint32_t y = 0; y < 200; ++y) column += (third.at(200, y) >> 24) / 255.0;
  EXPECT_NEAR(column / 0.92, 0.5, 0.05);
}
