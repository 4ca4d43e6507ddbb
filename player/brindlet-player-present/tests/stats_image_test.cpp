/*
 * Checks the statistics image by reading back its RGBA bytes, and the sharing of pixel buffers
 * between copies of an overlay layer. The image tests pass text to show() and then look at single
 * pixels, at 16 × 16 character cells or at the total ink. Text starts 8 pixels in from the left
 * and top, so a cell's origin is 8 + 16 × its column or line. The generation counter tells a real
 * redraw from a skipped one, in the image as in the layer.
 */
#include <brindlet_player_present/overlay.hpp>
#include <brindlet_player_present/stats_image.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bpp = brindlet_player_present;

namespace {

using Image = bpp::StatsImage;

// Rows are packed without padding, 4 bytes a pixel. An x of kWidth or more would silently read
// from a following row, so callers keep both coordinates in range.
std::array<std::uint8_t, 4> stats_pixel(const Image& image, std::size_t x, std::size_t y) {
  const auto p = image.layer().pixels().subspan((y * Image::kWidth + x) * 4, 4);
  return {p[0], p[1], p[2], p[3]};
}

/// Whether any pixel of the 16 × 16 cell of line `line`, column `column`
/// (or the part of it inside the image) carries ink.
bool stats_inked(const Image& image, std::size_t line, std::size_t column) {
  const std::array<std::uint8_t, 4> ink = {235, 235, 235, 255};
  for (std::size_t y = 8 + 16 * line; y < std::min<std::size_t>(8 + 16 * (line + 1), Image::kHeight); ++y)
    for (std::size_t x = 8 + 16 * column; x < std::min<std::size_t>(8 + 16 * (column + 1), Image::kWidth); ++x)
      if (stats_pixel(image, x, y) == ink) return true;
  return false;
}

/// Every inked pixel of the image, as a count.
std::size_t stats_ink_count(const Image& image) {
  std::size_t count = 0;
  // Alpha alone tells ink (255) from the band (160).
  for (std::size_t y = 0; y < Image::kHeight; ++y)
    for (std::size_t x = 0; x < Image::kWidth; ++x) count += stats_pixel(image, x, y)[3] == 255;
  return count;
}

TEST(StatsImage, DrawsTheGlyphIn2x2BlocksOnTheBand) {
  Image image;
  EXPECT_EQ(image.generation(), 0u);
  ASSERT_TRUE(image.show("A"));
  EXPECT_EQ(image.layer().width(), 1552u);
  EXPECT_EQ(image.layer().height(), 112u);
  // 8 + 96 × 16 + 8 = 1552 wide and 8 + 6 × 16 + 8 = 112 high, at 4 bytes a pixel.
  EXPECT_EQ(image.layer().pixels().size(), 695'296u);
  EXPECT_EQ(image.generation(), 1u);
  EXPECT_EQ(stats_pixel(image, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 160}));
  // 'A' row 0 is 0x0C: bits 2 and 3, so pixels 12..15 of row 8 and 9.
  const std::array<std::uint8_t, 4> ink = {235, 235, 235, 255};
  // The lowest bit is the leftmost: bit n fills x = 8 + 2n and the pixel after it. Pixels 11 and
  // 16 pin both edges of the run.
  for (std::size_t y : {8, 9}) {
    EXPECT_EQ(stats_pixel(image, 11, y)[3], 160);
    for (std::size_t x = 12; x < 16; ++x) EXPECT_EQ(stats_pixel(image, x, y), ink) << x << "," << y;
    EXPECT_EQ(stats_pixel(image, 16, y)[3], 160);
  }
  // 'A' has 7 rows of 2, 4, 4, 4, 6, 4, 4 set bits: 28 bits of 4 pixels.
  EXPECT_EQ(stats_ink_count(image), 28u * 4);
}

TEST(StatsImage, CellsFollowTheTextByLineAndColumn) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> inked;  // (line, column)
    std::vector<std::pair<std::size_t, std::size_t>> empty;
  };
  const std::string hundred(100, 'X');
  // Each byte that does not decode takes one cell, so the three bytes of the surrogate push 'A' to
  // column 3. Literals are split after a hex escape because a following 'A' or 'B' would be read
  // as another hex digit.
  const std::vector<Case> cases = {
      {"lines", "A\nB\r\nC\n", {{0, 0}, {1, 0}, {2, 0}}, {{0, 1}, {1, 1}, {3, 0}}},
      {"arrow leaves its cell and the next advances", "A\xE2\x86\x92" "B", {{0, 0}, {0, 2}}, {{0, 1}}},
      {"middle dot is in the Latin-1 table", "\xC2\xB7", {{0, 0}}, {}},
      {"invalid bytes are empty cells", "\xFF" "A\x80" "B", {{0, 1}, {0, 3}}, {{0, 0}, {0, 2}}},
      {"a truncated sequence", "A\xE2\x86", {{0, 0}}, {{0, 1}, {0, 2}}},
      {"an overlong form", "\xC0\xAF" "A", {{0, 2}}, {{0, 0}, {0, 1}}},
      {"a surrogate", "\xED\xA0\x80" "A", {{0, 3}}, {{0, 0}}},
      {"96 characters of a line", hundred, {{0, 0}, {0, 95}}, {}},
      {"6 lines", "1\n2\n3\n4\n5\n6\n7", {{0, 0}, {5, 0}}, {}},
  };
  for (const Case& c : cases) {
    Image image;
    image.show(c.text);
    for (const auto& [line, column] : c.inked) EXPECT_TRUE(stats_inked(image, line, column)) << c.name << " " << line << "," << column;
    for (const auto& [line, column] : c.empty) EXPECT_FALSE(stats_inked(image, line, column)) << c.name << " " << line << "," << column;
  }
}

// Whole buffers are compared, so a stray pixel anywhere fails, not just one in the cell that
// overflowed.
TEST(StatsImage, NothingIsDrawnPastSixLinesOrNinetySixCharacters) {
  Image six;
  six.show("X\nX\nX\nX\nX\nX");
  Image seven;
  seven.show("X\nX\nX\nX\nX\nX\nX\nXXXXXXXX");
  // The seventh line and beyond add nothing.
  EXPECT_TRUE(std::ranges::equal(six.layer().pixels(), seven.layer().pixels()));
  Image ninety_six;
  ninety_six.show(std::string(96, 'X'));
  Image hundred;
  hundred.show(std::string(100, 'X'));
  EXPECT_TRUE(std::ranges::equal(ninety_six.layer().pixels(), hundred.layer().pixels()));
  // The band's right margin stays clear of ink.
  for (std::size_t y = 0; y < Image::kHeight; ++y)
    for (std::size_t x = 8 + 16 * 96; x < Image::kWidth; ++x) ASSERT_EQ(stats_pixel(hundred, x, y)[3], 160);
}

// show() returns whether it drew, and the generation rises only then: five calls here, three
// draws.
TEST(StatsImage, TheSameTextIsNotDrawnAgain) {
  Image image;
  EXPECT_TRUE(image.show(""));  // drawn once, even empty
  EXPECT_EQ(image.generation(), 1u);
  EXPECT_FALSE(image.show(""));
  EXPECT_TRUE(image.show("decode 1.00 ms"));
  EXPECT_FALSE(image.show("decode 1.00 ms"));
  EXPECT_EQ(image.generation(), 2u);
  EXPECT_EQ(image.text(), "decode 1.00 ms");
  EXPECT_TRUE(image.show("decode 2.00 ms"));
  EXPECT_EQ(stats_ink_count(image) > 0, true);
  EXPECT_EQ(image.generation(), 3u);
}

TEST(OverlayLayerSharing, StoringIntoAHeldLayerLeavesTheHoldersCopy) {
  bpp::OverlayLayer painter;
  const std::vector<std::uint8_t> red = {255, 0, 0, 255};
  const std::vector<std::uint8_t> blue = {0, 0, 255, 255};
  painter.store(1, 1, red);
  EXPECT_EQ(painter.generation(), 1u);
  // The copy shares the painter's buffer until the next store, which must move the painter to a
  // buffer of its own.
  const bpp::OverlayLayer held = painter;  // the renderer's item list holds it
  EXPECT_TRUE(painter.shared());
  painter.store(1, 1, blue);
  EXPECT_EQ(painter.generation(), 2u);
  EXPECT_TRUE(std::ranges::equal(held.pixels(), red));
  EXPECT_EQ(held.generation(), 1u);
  EXPECT_TRUE(std::ranges::equal(painter.pixels(), blue));
  // The held copy is still alive here, so its address cannot have been reused and differing
  // pointers prove two buffers.
  EXPECT_NE(painter.pixels().data(), held.pixels().data());
  EXPECT_FALSE(painter.shared());
  // Once nobody else holds it, the buffer is written in place.
  const std::uint8_t* own = painter.pixels().data();
  painter.store(1, 1, red);
  EXPECT_EQ(painter.pixels().data(), own);
  EXPECT_EQ(painter.generation(), 3u);
}

}  // namespace
