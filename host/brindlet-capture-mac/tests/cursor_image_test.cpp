// Where the cursor falls in the picture and how its image is scaled.
#include "x11/cursor_image.hpp"

#include <gtest/gtest.h>

using namespace brindlet_capture_mac;
using namespace brindlet_capture_mac::x11;

namespace {

// Points are given in root coordinates and expected in picture pixels. For the 4:3 area the scale
// is 1080 / 768 = 1.40625, so it fills 1440 columns and leaves bars of 240: the centre 512 lands
// on 720 + 240 = 960. For the area at 100 the scale is 2, so 99 falls on -2. The last case rounds
// 639.5 up to 640.
TEST(MapCursor, PositionsScaleIntoThePictureWithBarsOnTheLongSide) {
  struct Case {
    Area area;
    std::uint32_t w, h;
    double px, py;
    std::int32_t x, y;
    bool outside;
  } cases[] = {
      {{0, 0, 1920, 1080}, 1920, 1080, 960, 540, 960, 540, false},
      {{0, 0, 1920, 1080}, 1280, 720, 960, 540, 640, 360, false},
      // Right and bottom edges belong to the outside.
      {{0, 0, 1920, 1080}, 1920, 1080, 1920, 10, 1920, 10, true},
      {{0, 0, 1920, 1080}, 1920, 1080, 10, 1080, 10, 1080, true},
      {{100, 100, 200, 100}, 400, 200, 99, 150, -2, 100, true},
      // A 4:3 area in a 16:9 picture: scale 1080 / 768, bars of (1920 - 1024 s) / 2.
      {{0, 0, 1024, 768}, 1920, 1080, 0, 0, 240, 0, false},
      {{0, 0, 1024, 768}, 1920, 1080, 512, 384, 960, 540, false},
      // A second monitor to the right.
      {{1920, 0, 1280, 720}, 1280, 720, 1920 + 639.5, 0, 640, 0, false},
  };
  for (auto& c : cases) {
    auto m = map_cursor(c.area, c.w, c.h, c.px, c.py);
    // Points outside are still mapped, with coordinates that run past the picture's edge.
    EXPECT_TRUE(m.mapped);
    EXPECT_EQ(m.x, c.x) << c.px << "," << c.py;
    EXPECT_EQ(m.y, c.y) << c.px << "," << c.py;
    EXPECT_EQ(m.outside, c.outside) << c.px << "," << c.py;
  }
  // An area without width has no scale, so nothing can be mapped.
  EXPECT_FALSE(map_cursor({0, 0, 0, 100}, 100, 100, 1, 1).mapped);
}

TEST(ScaleCursor, SidesFollowThePictureScaleUpTo128) {
  // The buffer fits the largest case, 64 × 32; the smaller ones read its first 1024 pixels. In the
  // last case 32 × 0.01 is 0.32, which must not become an empty image.
  std::vector<std::uint32_t> px(64 * 32, 0xff00ff00u);
  struct Case {
    std::uint32_t w, h;
    Area area;
    std::uint32_t tw, th;
    std::uint32_t ow, oh;
  } cases[] = {
      {32, 32, {0, 0, 100, 100}, 800, 800, 128, 128},   // scaled by 8, reduced to 128
      {32, 32, {0, 0, 100, 100}, 100, 100, 32, 32},     // as it is
      {64, 32, {0, 0, 100, 100}, 400, 400, 128, 64},    // 256 × 128, halved
      {32, 32, {0, 0, 1000, 1000}, 10, 10, 1, 1},       // at least one pixel
  };
  for (auto& c : cases) {
    auto img = scale_cursor({px.data(), c.w, c.h, 0, 0}, c.area, c.tw, c.th);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, c.ow);
    EXPECT_EQ(img->height, c.oh);
    EXPECT_EQ(img->pixels->size(), std::size_t(c.ow) * c.oh * 4);
  }
  // A cursor with no width gives no image at all.
  EXPECT_FALSE(scale_cursor({px.data(), 0, 32, 0, 0}, {0, 0, 10, 10}, 10, 10));
}

// Input colours are multiplied by alpha and the output is straight, in the order blue, green, red,
// alpha. Each colour is (alpha / 2 + colour × 255) / alpha in whole numbers: for 0x80402000 green
// is (64 + 32 × 255) / 128 = 64 and red is (64 + 64 × 255) / 128 = 128. Alpha 0 must give zeros,
// not a division.
TEST(ScaleCursor, AlphaIsStraightenedAndTheHotSpotScaled) {
  struct Case {
    std::uint32_t argb;
    std::uint8_t bgra[4];
  } cases[] = {
      {0x80402000u, {0, 64, 128, 128}},
      {0x01010101u, {255, 255, 255, 1}},  // (0 + 255) / 1
      {0xff336699u, {0x99, 0x66, 0x33, 0xff}},
      {0x00000000u, {0, 0, 0, 0}},
      {0x0a050505u, {128, 128, 128, 10}},  // (5 + 5 × 255) / 10
  };
  for (auto& c : cases) {
    // Four equal pixels at scale 1, so the first output pixel shows the colour conversion alone.
    std::vector<std::uint32_t> px(4, c.argb);
    auto img = scale_cursor({px.data(), 2, 2, 1, 1}, {0, 0, 10, 10}, 10, 10);
    ASSERT_TRUE(img);
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ((*img->pixels)[std::size_t(ch)], c.bgra[ch]) << std::hex << c.argb;
  }
  // The longer side becomes 45, below the limit of 128, so the scale of 1.5 applies in full. The
  // hot spot's 10.5 and 7.5 tell rounding down from rounding to nearest.
  std::vector<std::uint32_t> px(30 * 20, 0xff000000u);
  auto img = scale_cursor({px.data(), 30, 20, 7, 5}, {0, 0, 100, 100}, 150, 150);  // × 1.5
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 45u);
  EXPECT_EQ(img->hot_x, 10);  // floor(1.5 × 7)
  EXPECT_EQ(img->hot_y, 7);   // floor(1.5 × 5)
}

}  // namespace
