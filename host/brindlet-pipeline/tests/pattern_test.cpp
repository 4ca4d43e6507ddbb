// The NV12 test pattern: sizes, pacing, the frame code, bar, gradient and drag noise.
#include <brindlet_pipeline/pattern.hpp>

#include <gtest/gtest.h>

namespace brindlet_pipeline {
namespace {

using namespace std::chrono_literals;

TEST(Pattern, SizeRules) {
  for (auto [w, h] : {std::pair{62u, 288u}, std::pair{512u, 31u}, std::pair{641u, 360u}, std::pair{512u, 33u},
                      std::pair{449u, 360u}}) {
    auto s = PatternSource::create(w, h, 60, false);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), (PatternError{PatternError::Kind::unsupported, "pattern size " + std::to_string(w) + "x" +
                                                                            std::to_string(h)}));
  }
  for (auto [w, h] : {std::pair{512u, 32u}, std::pair{64u, 32u}, std::pair{450u, 360u}, std::pair{510u, 288u}}) {
    auto s = PatternSource::create(w, h, 60, false);
    ASSERT_TRUE(s.has_value()) << w << "x" << h;
    auto f = s->next_frame(0us);
    ASSERT_TRUE(f.has_value()) << w << "x" << h;
    EXPECT_EQ(f->lease.get().width, w);
  }
}

TEST(Pattern, Intervals) {
  EXPECT_EQ(pattern_interval_us(60, 1), 16667u);
  EXPECT_EQ(pattern_interval_us(30000, 1001), 33367u);
  EXPECT_EQ(pattern_interval_us(0, 1), 0u);
}

Nv12Picture picture(std::uint32_t w, std::uint32_t h) {
  Nv12Picture p;
  p.width = w;
  p.height = h;
  p.luma.assign(std::size_t{w} * h, 0);
  p.chroma.assign(std::size_t{w} * h / 2, 0);
  return p;
}

TEST(Pattern, FrameCodeBarGradientAndTint) {
  Nv12Picture p = picture(640, 64);
  std::uint64_t noise = 1;
  draw_pattern(p, 5, false, noise);
  for (std::uint32_t k = 0; k < 32; ++k) {
    const std::uint8_t want = (k == 29 || k == 31) ? 235 : 16;
    for (std::uint32_t y : {0u, 15u}) {
      EXPECT_EQ(p.luma[y * 640 + 16 * k], want) << k;
      EXPECT_EQ(p.luma[y * 640 + 16 * k + 15], want) << k;
    }
  }
  // Row 16: gradient (4*5 + 16) % 200 + 16 = 52, bar from x = 40 for 32 pixels.
  const std::uint8_t* row = &p.luma[16 * 640];
  EXPECT_EQ(row[39], 52);
  EXPECT_EQ(row[40], 235);
  EXPECT_EQ(row[71], 235);
  EXPECT_EQ(row[72], 52);
  EXPECT_EQ(p.luma[63 * 640 + 600], (20 + 63) % 200 + 16);
  EXPECT_EQ(noise, 1u);  // no drag: the generator is untouched
  // Chroma: upper quarter of chroma rows warm, the rest neutral.
  EXPECT_EQ(p.chroma[0], 90);
  EXPECT_EQ(p.chroma[1], 160);
  EXPECT_EQ(p.chroma[15 * 640 + 638], 90);
  EXPECT_EQ(p.chroma[16 * 640], 128);
  EXPECT_EQ(p.chroma[31 * 640 + 639], 128);

  // The bar is cut at the right edge: frame 79 puts it at x = 632.
  draw_pattern(p, 79, false, noise);
  EXPECT_EQ(p.luma[20 * 640 + 639], 235);
  EXPECT_EQ(p.luma[20 * 640 + 631], static_cast<std::uint8_t>((4 * 79 + 20) % 200 + 16));
}

// Narrower than 512 pixels the code fills the whole width: block k is the
// 512-wide pattern's block scaled by width / 512, so a reader that takes the
// picture as that pattern scaled down finds the code in the middle of each block.
TEST(Pattern, NarrowPicturesSqueezeTheFrameCodeToTheirWidth) {
  for (std::uint32_t w : {450u, 320u, 64u}) {
    Nv12Picture p = picture(w, 32);
    std::uint64_t noise = 1;
    const std::uint32_t code = 0xA5C3'0F01u;
    draw_pattern(p, code, false, noise);
    std::uint32_t read = 0;
    for (std::uint32_t k = 0; k < 32; ++k) {
      const std::uint32_t middle = (16 * k + 8) * w / 512;
      read = (read << 1) | (p.luma[5 * w + middle] == 235 ? 1u : 0u);
      EXPECT_TRUE(p.luma[15 * w + middle] == 235 || p.luma[15 * w + middle] == 16) << w << " block " << k;
    }
    EXPECT_EQ(read, code) << w;
    // The last block ends at the right edge: bit 0 of the code is 1.
    EXPECT_EQ(p.luma[w - 1], 235) << w;
  }
}

TEST(Pattern, DragNoiseInTheLowerHalfOfFrames180To359) {
  Nv12Picture p = picture(512, 32);
  auto lower_is_flat = [&] {
    const std::uint8_t* row = &p.luma[20 * 512];
    return std::count(row, row + 512, row[100]) > 400;  // gradient plus the bar
  };
  for (std::uint32_t c : {0u, 179u, 360u, 539u, 720u}) {
    std::uint64_t noise = 0x9e3779b97f4a7c15ull;
    draw_pattern(p, c, true, noise);
    EXPECT_TRUE(lower_is_flat()) << c;
    EXPECT_EQ(noise, 0x9e3779b97f4a7c15ull);
  }
  for (std::uint32_t c : {180u, 359u, 540u}) {
    std::uint64_t noise = 0x9e3779b97f4a7c15ull;
    draw_pattern(p, c, true, noise);
    EXPECT_FALSE(lower_is_flat()) << c;
    EXPECT_NE(noise, 0x9e3779b97f4a7c15ull);
    for (std::size_t i = 16 * 512; i < 32 * 512; ++i) {
      ASSERT_GE(p.luma[i], 16);
      ASSERT_LE(p.luma[i], 235);
    }
    EXPECT_EQ(p.luma[0], ((c >> 31) & 1) ? 235 : 16);  // the upper half keeps its code
  }
}

TEST(Pattern, PacingTimeoutAndPoolEmpty) {
  auto source = PatternSource::create(512, 32, 10, false);  // 100 ms per picture
  ASSERT_TRUE(source.has_value());
  std::vector<PatternFrame> held;
  auto first = source->next_frame(0us);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->frame, 0u);
  held.push_back(std::move(*first));

  const auto start = std::chrono::steady_clock::now();
  auto early = source->next_frame(10ms);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind, PatternError::Kind::timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  auto second = source->next_frame(5s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->frame, 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  held.push_back(std::move(*second));

  ASSERT_TRUE(source->reconfigure(1000, 1, false).has_value());
  EXPECT_EQ(source->reconfigure(1, 1, true).error(), (PatternError{PatternError::Kind::unsupported, "pattern regions"}));
  for (int i = 0; i < 2; ++i) held.push_back(std::move(*source->next_frame(5s)));
  auto fifth = source->next_frame(5s);
  ASSERT_FALSE(fifth.has_value());
  EXPECT_EQ(fifth.error().kind, PatternError::Kind::pool_empty);
  held.erase(held.begin());
  auto again = source->next_frame(5s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->frame, 4u);
}

}  // namespace
}  // namespace brindlet_pipeline
