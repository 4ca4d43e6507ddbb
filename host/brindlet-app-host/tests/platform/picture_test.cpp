/*
 * Checks how a picture is sized, judged dark and written as a JPEG or an icon PNG. Encoded results
 * are read back with libjpeg-turbo and libpng, and header bytes, the quantization table and sample
 * pixels are compared with values worked out here. Pixels are four bytes with blue first, and an
 * encoder refuses a buffer shorter than width × height × 4.
 */
#include "brindlet_app_host/platform/picture.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstdlib>

using namespace brindlet_app_host::platform;

TEST(FitPicture, FitsIntoTheMaximumWithoutGrowing) {
  // The tighter side sets the scale and the other is rounded to nearest: for 641 × 360 the width
  // does, and 360 × 320 / 641 = 179.7 gives 180. A side that would vanish stays at 1, as for 3000
  // × 2, where the height would be 0.2. Smaller pictures keep their size, and a zero or negative
  // side gives 0 × 0.
  struct Case {
    std::int64_t w, h;
    PictureSize want;
  } cases[] = {
      {1920, 1080, {320, 180}}, {1000, 1000, {180, 180}}, {100, 50, {100, 50}},
      {3000, 2, {320, 1}},      {0, 100, {0, 0}},         {100, 0, {0, 0}},
      {-5, 100, {0, 0}},        {2, 3000, {1, 180}},      {321, 1, {320, 1}},
      {641, 360, {320, 180}},   {333, 100, {320, 96}},
  };
  for (auto& c : cases) EXPECT_EQ(fit_picture(c.w, c.h, 320, 180), c.want) << c.w << "x" << c.h;
}

TEST(Darkness, EveryColourAtMostEightIsDarkWhateverTheAlpha) {
  std::vector<std::uint8_t> px(4 * 100, 8);
  // Alpha far above the limit has to be ignored; only the three colour bytes count.
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  EXPECT_TRUE(is_dark(px));
  // No pixel exceeds the limit, so an empty buffer is dark as well.
  EXPECT_TRUE(is_dark({}));
  px[4 * 57 + 2] = 9;  // one pixel with red 9
  EXPECT_FALSE(is_dark(px));
  std::vector<std::uint8_t> alpha_only{0, 0, 0, 255, 8, 8, 8, 200};
  EXPECT_TRUE(is_dark(alpha_only));
}

namespace {

// Blue grows with x, green with y, and red stays at 200, so a swap of channels or axes shows up
// after decoding.
Picture gradient(std::uint32_t w, std::uint32_t h) {
  Picture p;
  p.width = w;
  p.height = h;
  p.pixels.resize(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* px = &p.pixels[(std::size_t{y} * w + x) * 4];
      px[0] = static_cast<std::uint8_t>(x * 255 / w);
      px[1] = static_cast<std::uint8_t>(y * 255 / h);
      px[2] = 200;
      px[3] = 255;
    }
  return p;
}

// The first quantization table of a JPEG, in the file's (zig-zag) order.
std::vector<int> first_quant_table(const std::vector<std::uint8_t>& jpeg) {
  // Skips the two-byte start marker; segments follow.
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    int marker = jpeg[i + 1];
    // The length is big-endian and counts its own two bytes but not the marker's two, hence the
    // step of 2 + len below.
    std::size_t len = (std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
    if (marker == 0xDB) {
      std::vector<int> table;
      // The high half of this byte is the precision and the low half the table number; the 64
      // entries start after it, at i + 5.
      if ((jpeg[i + 4] & 0xF0) != 0) return {};  // 16-bit precision not expected
      for (int k = 0; k < 64; ++k) table.push_back(jpeg[i + 5 + k]);
      return table;
    }
    i += 2 + len;
  }
  return {};
}

}  // namespace

TEST(PictureJpeg, IsJfifAtQuality70With420Subsampling) {
  auto pic = gradient(320, 180);
  auto jpeg = encode_picture_jpeg(pic);
  ASSERT_TRUE(jpeg);
  ASSERT_GT(jpeg->size(), 20u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ((*jpeg)[2], 0xFF);
  EXPECT_EQ((*jpeg)[3], 0xE0);
  // Two start bytes, two marker bytes and two length bytes come before the identifier. The
  // explicit length of 5 keeps its closing zero byte in the comparison.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(jpeg->data()) + 6, 5), std::string("JFIF\0", 5));

  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, subsamp = -1, colorspace = -1;
  ASSERT_EQ(tjDecompressHeader3(d, jpeg->data(), jpeg->size(), &w, &h, &subsamp, &colorspace), 0);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 180);
  EXPECT_EQ(subsamp, TJSAMP_420);
  EXPECT_EQ(colorspace, TJCS_YCbCr);
  std::vector<std::uint8_t> back(std::size_t(w) * h * 4);
  ASSERT_EQ(tjDecompress2(d, jpeg->data(), jpeg->size(), back.data(), w, w * 4, h, TJPF_BGRX, 0), 0);
  tjDestroy(d);
  // Colours survive within JPEG's loss (away from the chroma edges of the gradient).
  auto at = [&](int x, int y, int c) { return int(back[(std::size_t(y) * w + x) * 4 + c]); };
  // Red was 200 throughout. Blue was 160 × 255 / 320 and green 90 × 255 / 180, both 127 in whole
  // numbers.
  EXPECT_NEAR(at(160, 90, 2), 200, 12);
  EXPECT_NEAR(at(160, 90, 0), 127, 12);
  EXPECT_NEAR(at(160, 90, 1), 127, 12);

  // Quality 70: the standard luminance table scaled to 60 %.
  static const int luminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  static const int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  auto table = first_quant_table(*jpeg);
  ASSERT_EQ(table.size(), 64u);
  for (int k = 0; k < 64; ++k) {
    // Above quality 50 the scale is 200 - 2 × quality, so 60 here. The first entry is (16 × 60 +
    // 50) / 100 = 10. The file stores entries in zig-zag order, so zigzag[k] finds the matching
    // place in the row-by-row table.
    int want = std::clamp((luminance[zigzag[k]] * 60 + 50) / 100, 1, 255);
    EXPECT_EQ(table[k], want) << k;
  }
}

TEST(PictureJpeg, RefusesUnusablePictures) {
  Picture short_buffer = gradient(10, 10);
  short_buffer.pixels.pop_back();
  EXPECT_FALSE(encode_picture_jpeg(short_buffer));
  EXPECT_FALSE(encode_picture_jpeg(Picture{{}, 0, 0}));
  Picture too_wide;
  // One more than a JPEG's 16-bit width field can hold. The buffer has its full length, so only
  // the width can be the reason for the refusal.
  too_wide.width = 65536;
  too_wide.height = 1;
  too_wide.pixels.resize(65536 * 4);
  EXPECT_FALSE(encode_picture_jpeg(too_wide));
  EXPECT_TRUE(encode_picture_jpeg(gradient(1, 1)));
}

TEST(IconPng, UnpremultipliesWithColoursLimitedToAlpha) {
  // Input is premultiplied with blue first and output is straight with red first, so the colours
  // are reordered even at full alpha. With alpha 0 the result is all zeros, whatever colour was
  // left.
  struct Case {
    std::array<std::uint8_t, 4> bgra;
    std::array<std::uint8_t, 4> rgba;
  } cases[] = {
      {{10, 20, 30, 255}, {30, 20, 10, 255}},
      {{0, 0, 0, 0}, {0, 0, 0, 0}},
      {{50, 50, 50, 0}, {0, 0, 0, 0}},
      {{64, 32, 128, 128}, {255, 64, 128, 128}},  // 128·255/128, 32·255/128 = 63.75 → 64
      {{1, 0, 200, 100}, {255, 0, 3, 100}},       // red above alpha is limited: 100 → 255; 1·255/100 = 2.55 → 3
      {{1, 0, 0, 2}, {0, 0, 128, 2}},             // 1·255/2 = 127.5 → 128 (half up)
  };
  for (auto& c : cases) {
    auto out = unpremultiply_to_rgba(c.bgra);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()),
              std::vector<std::uint8_t>(c.rgba.begin(), c.rgba.end()));
  }
}

TEST(IconPng, Is64x64StraightAlphaRgba) {
  Picture icon;
  icon.width = icon.height = 64;
  icon.pixels.resize(64 * 64 * 4, 0);
  // A half-transparent premultiplied blue square in one corner.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      auto* px = &icon.pixels[(y * 64 + x) * 4];
      px[0] = 100;
      px[3] = 128;
    }
  auto png = encode_icon_png(icon);
  ASSERT_TRUE(png);
  // The 8-byte signature and the 25-byte IHDR chunk make 33 bytes, which the checks below index
  // without further tests.
  ASSERT_GT(png->size(), 33u);
  // IHDR: 64 × 64, 8 bits, colour type 6 (RGBA).
  EXPECT_EQ((*png)[16 + 3], 64);
  // IHDR's data starts at byte 16 with a width and a height of four big-endian bytes each, so the
  // lowest byte of each is its fourth.
  EXPECT_EQ((*png)[20 + 3], 64);
  EXPECT_EQ((*png)[24], 8);
  EXPECT_EQ((*png)[25], 6);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size()));
  // Has to be set between the two libpng calls: both the buffer size and the layout of the decoded
  // pixels depend on it.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr));
  EXPECT_EQ(rgba[0], 0);
  EXPECT_EQ(rgba[1], 0);
  EXPECT_EQ(rgba[2], 199);  // 100·255/128 = 199.2
  EXPECT_EQ(rgba[3], 128);
  // A pixel outside the 8 × 8 square is still fully transparent.
  EXPECT_EQ(rgba[(10 * 64 + 10) * 4 + 3], 0);

  Picture bad = icon;
  bad.pixels.resize(10);
  EXPECT_FALSE(encode_icon_png(bad));
}
