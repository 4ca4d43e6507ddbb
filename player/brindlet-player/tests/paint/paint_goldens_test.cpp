// Pictures of the painter's primitives and of the icons, against PNG goldens
// (tests/data/paint; see paint_golden.hpp to write them anew).
#include <gtest/gtest.h>

#include <string>

#include "brindlet_player/ui/paint.hpp"
#include "paint/paint_golden.hpp"

namespace ui = brindlet_player::ui;

TEST(PaintGoldens, CardsOfEveryShadowStyleAtScalesOneAndTwo) {
  for (const float s : {1.0F, 2.0F}) {
    for (const ui::ShadowStyle style : {ui::ShadowStyle::None, ui::ShadowStyle::Raised, ui::ShadowStyle::Low}) {
      // A new painter for each picture, so no card can come from one drawn before.
      ui::Painter painter;
      const ui::Pixmap card = painter.card(200, 100, 12, style, s);
      // The style's number is part of the name, as in card-style0-scale1, so reordering
      // ShadowStyle would pair cards with the wrong pictures.
      EXPECT_TRUE(paint_golden::matches(card, "card-style" + std::to_string(static_cast<int>(style)) + "-scale" +
                                                  std::to_string(static_cast<int>(s))));
    }
  }
}

TEST(PaintGoldens, TheFourButtonStylesAtRestFullHoverAndFullPressWithFocus) {
  for (const float s : {1.0F, 2.0F}) {
    ui::Painter painter;
    // Four rows (styles 1 to 4) of three buttons (rest, hover, press with focus) on a card.
    ui::Pixmap sheet = painter.card(3 * 110 + 10, 4 * 44 + 10, 12, ui::ShadowStyle::None, s);
    // Hover and press are given in thousandths, so 1000 is full. The third button has both at
    // full, and the focus as well.
    const std::uint64_t motions[] = {ui::button_motion(0, 0, false), ui::button_motion(1000, 0, false),
                                     ui::button_motion(1000, 1000, true)};
    for (std::uint8_t style = 1; style <= 4; ++style)
      for (int m = 0; m < 3; ++m)
        painter.draw_button(sheet, s, style, motions[m], "Leave", ui::card_left + 12 + m * 110.0F,
                            ui::card_top + 12 + (style - 1) * 44.0F, 90, 28, 13);
    EXPECT_TRUE(paint_golden::matches(sheet, "buttons-scale" + std::to_string(static_cast<int>(s))));
  }
}

TEST(PaintGoldens, AllSixteenIconsAtEighteenPixels) {
  ui::IconCache cache;
  // Sixteen cells of 24 px. A seventeenth icon would need a wider sheet, as the copy below does
  // not check its bounds.
  ui::Pixmap sheet = ui::Pixmap::blank(16 * 24, 24);
  for (std::uint8_t i = 0; i < ui::icon_count; ++i) {
    const ui::Pixmap& icon = cache.get(static_cast<ui::IconId>(i), ui::Rgba::hex(0xF4EEE6), 18, 1.6F);
    ASSERT_EQ(icon.width, 20u);
    // Each icon is copied byte for byte, without blending, 2 px into its cell: 2 + 20 + 2 fills
    // the 24. Icon 3 starts at x 74.
    for (std::uint32_t y = 0; y < icon.height; ++y)
      for (std::uint32_t x = 0; x < icon.width; ++x)
        for (std::uint32_t c = 0; c < 4; ++c)
          sheet.pixels[((y + 2) * sheet.width + i * 24 + x + 2) * 4 + c] = icon.pixels[(y * icon.width + x) * 4 + c];
  }
  EXPECT_TRUE(paint_golden::matches(sheet, "icons-18"));
}

TEST(PaintGoldens, FacesWithAndWithoutAnInitial) {
  ui::Painter painter;
  // The faces take x 2 to 66, 70 to 98 and 104 to 132, so none touches another.
  ui::Pixmap sheet = ui::Pixmap::blank(2 * 64 + 28 + 30, 70);
  painter.draw_face(sheet, 1, "M", 0x5EF2C2, 2, 2, 64);
  painter.draw_face(sheet, 1, std::nullopt, 0x000000, 70, 2, 28);
  // This initial is two bytes long in UTF-8, so a painter that took only the first byte would not
  // match.
  painter.draw_face(sheet, 1, "é", 0xFF7A7A, 104, 2, 28);
  EXPECT_TRUE(paint_golden::matches(sheet, "faces"));
}
