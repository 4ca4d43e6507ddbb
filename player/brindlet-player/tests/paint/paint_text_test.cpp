// The interface's text: measuring, line metrics and the glyph-run sprite cache.
#include "brindlet_player/ui/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace ui = brindlet_player::ui;

namespace {

bool text_all_clear(const ui::Pixmap& p) {
  // Every byte is tested and not just the alpha, so colour left under a zero alpha counts as not
  // clear.
  return std::all_of(p.pixels.begin(), p.pixels.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

TEST(PaintTextSprites, TheSameTextAndStyleTwiceRasteriseOnce) {
  ui::TextRenderer text;
  const ui::TextStyle style{.size = 13, .colour = ui::Rgba::hex(0xF4EEE6), .face = 2};
  const auto a = text.sprite("Leave", style, 2);
  const auto b = text.sprite("Leave", style, 2);
  // The handles themselves are compared: the second call must return the very sprite already
  // cached, not an equal copy.
  EXPECT_EQ(a, b);
  EXPECT_EQ(text.rasterised(), 1u);
  EXPECT_FALSE(text_all_clear(a->pixmap));
  // Any part of the key makes another sprite.
  (void)text.sprite("Leave", style, 1);
  (void)text.sprite("Leave", ui::TextStyle{.size = 13, .colour = ui::Rgba::hex(0xF4EEE6), .face = 1}, 2);
  (void)text.sprite("Leave", ui::TextStyle{.size = 13, .colour = ui::Rgba::hex(0xC08BFF), .face = 2}, 2);
  // One sprite from the first pair, then one each for another scale, another face and another
  // colour.
  EXPECT_EQ(text.rasterised(), 4u);
}

TEST(PaintTextSprites, TheTwoHundredFiftySeventhSpriteEmptiesTheCache) {
  ui::TextRenderer text;
  const ui::TextStyle style{.size = 8};
  // The numbers 0 to 255 are 256 different texts, which fill the cache to its limit without
  // emptying it.
  for (int i = 0; i < 256; ++i) (void)text.sprite(std::to_string(i), style, 1);
  EXPECT_EQ(text.cached(), 256u);
  (void)text.sprite("0", style, 1);  // a hit leaves everything in place
  EXPECT_EQ(text.cached(), 256u);
  (void)text.sprite("256", style, 1);
  // A miss on the full cache clears it before the new sprite goes in, so only that one is left.
  EXPECT_EQ(text.cached(), 1u);
  // The repeated "0" was a hit and added nothing: 256 + 1.
  EXPECT_EQ(text.rasterised(), 257u);
}

TEST(PaintTextSprites, AnEmptyTextIsATransparentSpriteOfTheMarginsAndTheLine) {
  ui::TextRenderer text;
  const ui::TextStyle style{.size = 14};
  const ui::LineMetrics m = text.line_metrics(style);
  const auto sprite = text.sprite("", style, 1);
  // With no glyphs the width is the two margins of 2 pixels alone.
  EXPECT_EQ(sprite->pixmap.width, 4u);
  EXPECT_EQ(sprite->pixmap.height, static_cast<std::uint32_t>(std::ceil(m.ascent + m.descent + 4)));
  EXPECT_TRUE(text_all_clear(sprite->pixmap));
  EXPECT_FLOAT_EQ(sprite->bx, 2);
  // The baseline is rounded up to a whole pixel below the top margin, so that glyphs start from a
  // whole row.
  EXPECT_FLOAT_EQ(sprite->by, std::ceil(2 + m.ascent));
}

TEST(PaintTextSprites, SpriteSizeFollowsTheRunAndTheScale) {
  ui::TextRenderer text;
  const ui::TextStyle style{.size = 13, .letter_spacing = 0.3F, .face = 1};
  const float run = text.measure("HDR", style);
  const auto sprite = text.sprite("HDR", style, 2);
  // The run is scaled but the margins are not: they stay 2 device pixels a side, 4 in all, at
  // scale 2 as at scale 1.
  EXPECT_EQ(sprite->pixmap.width, static_cast<std::uint32_t>(std::ceil(2 * run + 4)));
  // Ink lies between the margins only.
  for (std::uint32_t y = 0; y < sprite->pixmap.height; ++y) {
    EXPECT_EQ(sprite->pixmap.at(0, y), 0u);
    EXPECT_EQ(sprite->pixmap.at(sprite->pixmap.width - 1, y), 0u);
  }
}

TEST(PaintTextSprites, AHugeTextIsCutRatherThanStoppingThePlayer) {
  ui::TextRenderer text;
  const std::string name(6000, 'W');
  const auto sprite = text.sprite(name, ui::TextStyle{.size = 15}, 2);
  // The width stops exactly at the limit, so a name of any length still gives a sprite of bounded
  // size.
  EXPECT_EQ(sprite->pixmap.width, ui::TextRenderer::max_sprite_width);
}

TEST(PaintTextMeasure, TabularFiguresMeasureAlike) {
  ui::TextRenderer text;
  const ui::TextStyle tabular{.size = 13, .tabular = true};
  EXPECT_FLOAT_EQ(text.measure("1111", tabular), text.measure("0000", tabular));
  const ui::TextStyle proportional{.size = 13};
  // The same digits without the tabular setting must differ in width, which shows that the
  // equality above comes from the setting and not from the font.
  EXPECT_LT(text.measure("1111", proportional), text.measure("0000", proportional));
}

TEST(PaintTextMeasure, LetterSpacingAddsPerGlyphAndFacesDiffer) {
  ui::TextRenderer text;
  const float plain = text.measure("4:4:4", ui::TextStyle{.size = 12, .face = 1});
  // Spacing is added after each of the five glyphs, the last included: 5 × 0.3 = 1.5, not the 1.2
  // of the four gaps.
  EXPECT_NEAR(text.measure("4:4:4", ui::TextStyle{.size = 12, .letter_spacing = 0.3F, .face = 1}), plain + 5 * 0.3F,
              1e-4);
  EXPECT_FLOAT_EQ(text.measure("", ui::TextStyle{.size = 12}), 0);
  EXPECT_LT(text.measure("Watching", ui::TextStyle{.size = 14, .face = 0}),
            text.measure("Watching", ui::TextStyle{.size = 14, .face = 2}));
  // Widths grow in proportion to the size, so glyph advances must not be rounded to whole pixels
  // while measuring.
  EXPECT_NEAR(text.measure("Watching", ui::TextStyle{.size = 28}), 2 * text.measure("Watching", ui::TextStyle{.size = 14}),
              1e-3);
}

TEST(PaintTextMeasure, LineMetricsScaleWithTheSize) {
  ui::TextRenderer text;
  const ui::LineMetrics m = text.line_metrics(ui::TextStyle{.size = 10});
  const ui::LineMetrics big = text.line_metrics(ui::TextStyle{.size = 20});
  // The bounds are loose because the exact figures belong to the font; they catch a wrong unit or
  // sign.
  EXPECT_GT(m.ascent, 7);
  EXPECT_LT(m.ascent, 11);
  EXPECT_GT(m.descent, 1);
  // Exact doubling holds because the metrics come back unrounded; code that needs whole pixels has
  // to round them itself.
  EXPECT_FLOAT_EQ(big.ascent, 2 * m.ascent);
}
