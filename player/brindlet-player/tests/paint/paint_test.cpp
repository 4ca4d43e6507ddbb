// The painter's layers, their repainting, placement and its drawing primitives.
#include "brindlet_player/ui/paint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ui = brindlet_player::ui;

namespace {

// A frame with one card-shaped notice at (100, 50), 200 × 100.
ui::UiFrame paint_notice_frame(std::string text = "Copied", ui::Placing placing = {}) {
  ui::UiFrame frame;
  // Sections are indexed by slot and the others stay empty, so a paint of this frame yields one
  // item, the notice's.
  frame.sections[static_cast<std::size_t>(ui::Slot::Notice)] =
      ui::CardSection{.x = 100, .y = 50, .w = 200, .h = 100, .radius = 12, .shadow = ui::ShadowStyle::Low,
                      .text = std::move(text), .placing = placing};
  return frame;
}

// The layer's R, G, B, A pixel at (x, y).
std::array<std::uint8_t, 4> paint_layer_pixel(const ui::OverlayLayer& layer, std::uint32_t x, std::uint32_t y) {
  std::array<std::uint8_t, 4> out{};
  // Rows lie one after another with no padding, four bytes a pixel: (296, 148) in a 592-wide layer
  // starts at byte (148 × 592 + 296) × 4 = 351648. Nothing checks the bounds, so x and y must lie
  // inside the layer.
  std::memcpy(out.data(), layer.pixels().data() + (std::size_t{y} * layer.width() + x) * 4, 4);
  return out;
}

}  // namespace

// The layer is the card plus room for its shadow: 48 logical pixels left and right, 24 above and
// 72 below. At scale 2 that is (200 + 96) × 2 = 592 by (100 + 96) × 2 = 392.
TEST(PaintLayers, CardOfTwoHundredByHundredAtScaleTwoLivesInItsLayerAtNinetySixFortyEight) {
  const auto [w, h] = ui::card_layer_size(200, 100, 2);
  EXPECT_EQ(w, 592u);
  EXPECT_EQ(h, 392u);

  ui::Painter painter;
  std::vector<ui::OverlayItem> items;
  // The text is empty so that the pixel read in the card's middle is plain fill and not a glyph's
  // ink.
  painter.paint(paint_notice_frame(""), 1600, 1000, items, 2);
  const ui::OverlayLayer& layer = painter.slot(ui::Slot::Notice).layer;
  ASSERT_EQ(layer.width(), 592u);
  ASSERT_EQ(layer.height(), 392u);
  // The card fill (#22202A at 209, premultiplied, the surface's border aside)
  // starts at device (96, 48); the top-left corner itself is rounded away.
  const auto inside = paint_layer_pixel(layer, 96 + 200, 48 + 100);
  EXPECT_EQ(inside[3], 209);
  EXPECT_NEAR(inside[0], 0x22 * 209 / 255, 1);
  EXPECT_EQ(paint_layer_pixel(layer, 96 + 200, 10)[3], 0) << "well above the card: the shadow falls downwards";
  // The card's bottom edge is at device row 48 + 200 = 248, so this reads 10 rows under it, while
  // row 10 above is 38 rows over its top edge.
  EXPECT_GT(paint_layer_pixel(layer, 96 + 200, 48 + 200 + 10)[3], 0) << "below the card: its shadow";
  EXPECT_EQ(paint_layer_pixel(layer, 96 + 200, 48 + 200 + 10)[0], 0) << "the shadow is black";
  // The item puts the layer's top-left 48 and 24 logical pixels up and left of the card.
  ASSERT_EQ(items.size(), 1u);
  // The item's position is in device pixels of the window, here (104, 52). The glass rectangle
  // further down counts from the layer's own corner instead: 48 × 2 = 96 across and 24 × 2 = 48
  // down, with the card's 200 becoming 400.
  EXPECT_EQ(items[0].x, 2 * (100 - 48));
  EXPECT_EQ(items[0].y, 2 * (50 - 24));
  EXPECT_EQ(items[0].kind, ui::OverlayItem::glass);
  EXPECT_FLOAT_EQ(items[0].glass_x, 96);
  EXPECT_FLOAT_EQ(items[0].glass_y, 48);
  EXPECT_FLOAT_EQ(items[0].glass_w, 400);
  EXPECT_FLOAT_EQ(items[0].blur, 56);
}

// A layer's generation goes up by one with each store, so an unchanged number after the second
// paint shows that the pixels were not drawn again.
TEST(PaintLayers, TheSameFrameTwiceStoresNothing) {
  ui::Painter painter;
  std::vector<ui::OverlayItem> items;
  painter.paint(paint_notice_frame(), 800, 600, items, 1);
  const std::uint64_t generation = painter.slot(ui::Slot::Notice).layer.generation();
  ASSERT_EQ(generation, 1u);
  // Taken after the first paint, which is the one that has to rasterise the text; the second must
  // find its sprite in the cache.
  const std::size_t sprites = painter.text().rasterised();
  painter.paint(paint_notice_frame(), 800, 600, items, 1);
  EXPECT_EQ(painter.slot(ui::Slot::Notice).layer.generation(), generation);
  EXPECT_EQ(painter.text().rasterised(), sprites);
  EXPECT_EQ(painter.shadows_drawn(), 1u);
  // Painting replaces the caller's list. If it appended, the second paint would leave two items
  // here.
  ASSERT_EQ(items.size(), 1u);
}

// Opacity, offset and size are applied when the layer is placed, so an animation can run on one
// stored layer without redrawing it.
TEST(PaintLayers, MovingFadingOrScalingChangesOnlyTheItem) {
  ui::Painter painter;
  std::vector<ui::OverlayItem> items;
  painter.paint(paint_notice_frame(), 800, 600, items, 1);
  const ui::OverlayItem before = items.at(0);
  for (const ui::Placing placing : {ui::Placing{.opacity = 0.5F}, ui::Placing{.dy = 7}, ui::Placing{.z = 0.9F}}) {
    painter.paint(paint_notice_frame("Copied", placing), 800, 600, items, 1);
    EXPECT_EQ(painter.slot(ui::Slot::Notice).layer.generation(), 1u);
    ASSERT_EQ(items.size(), 1u);
    // Each placing shows in a different field, hence the alternatives: the opacity, y moved by 7,
    // or a width of about 266 in place of 296.
    EXPECT_TRUE(items[0].opacity != before.opacity || items[0].y != before.y || items[0].w != before.w);
  }
}

TEST(PaintLayers, TextWindowSizeOrScaleRepaints) {
  ui::Painter painter;
  std::vector<ui::OverlayItem> items;
  painter.paint(paint_notice_frame(), 800, 600, items, 1);
  painter.paint(paint_notice_frame("Copied twice"), 800, 600, items, 1);
  EXPECT_EQ(painter.slot(ui::Slot::Notice).layer.generation(), 2u);
  // One pixel of window width is enough for a repaint, although the card's own size and text are
  // the same.
  painter.paint(paint_notice_frame("Copied twice"), 801, 600, items, 1);
  EXPECT_EQ(painter.slot(ui::Slot::Notice).layer.generation(), 3u);
  painter.paint(paint_notice_frame("Copied twice"), 801, 600, items, 1.5F);
  EXPECT_EQ(painter.slot(ui::Slot::Notice).layer.generation(), 4u);
  // The layer's size follows the scale: (200 + 96) × 1.5 = 444.
  EXPECT_EQ(painter.slot(ui::Slot::Notice).layer.width(), 444u);
}

TEST(PaintLayers, StoringWhileTheRendererHoldsTheLayerLeavesItsCopyAlone) {
  ui::Painter painter;
  std::vector<ui::OverlayItem> items;
  painter.paint(paint_notice_frame("One"), 800, 600, items, 1);
  const ui::OverlayItem held = items.at(0);  // what the renderer took
  // The bytes are copied out here, so that a store overwriting the held layer in place would show
  // up as a difference below.
  const std::vector<std::uint8_t> pixels(held.layer.pixels().begin(), held.layer.pixels().end());
  painter.paint(paint_notice_frame("Two, a longer text"), 800, 600, items, 1);
  EXPECT_EQ(held.layer.generation(), 1u);
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), held.layer.pixels().begin(), held.layer.pixels().end()));
  EXPECT_EQ(items.at(0).layer.generation(), 2u);
  // This three-iterator form needs the new layer to be at least as long as the old bytes. It is,
  // because the size comes from the card, which is 200 × 100 both times, and not from the text.
  EXPECT_FALSE(std::equal(pixels.begin(), pixels.end(), items[0].layer.pixels().begin()));
}

TEST(PaintLayers, AnAbsentElementIsNotPlacedAndKeepsItsPixels) {
  ui::Painter painter;
  std::vector<ui::OverlayItem> items;
  painter.paint(paint_notice_frame(), 800, 600, items, 1);
  // A frame without the notice empties the item list but leaves the slot's layer and its
  // generation alone, so when the same card comes back it is placed again without a store.
  painter.paint(ui::UiFrame{}, 800, 600, items, 1);
  EXPECT_TRUE(items.empty());
  painter.paint(paint_notice_frame(), 800, 600, items, 1);
  EXPECT_EQ(painter.slot(ui::Slot::Notice).layer.generation(), 1u);
  EXPECT_EQ(items.size(), 1u);
}

TEST(PaintLayers, ElementsArePlacedInSlotOrderAndTheShortcutListCoversTheWindow) {
  ui::Painter painter;
  ui::UiFrame frame;
  // The slots are filled in reverse on purpose: the order of the items must come from the slot's
  // index and not from the order in which sections were set.
  for (const ui::Slot slot : {ui::Slot::ShortcutList, ui::Slot::EndedCard, ui::Slot::ControlBar})
    frame.sections[static_cast<std::size_t>(slot)] = ui::CardSection{.x = 10, .y = 10, .w = 50, .h = 30};
  std::vector<ui::OverlayItem> items;
  painter.paint(frame, 640, 480, items, 1);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].kind, ui::OverlayItem::plain);  // the ended-screen card
  EXPECT_EQ(items[1].kind, ui::OverlayItem::glass);  // the control bar
  EXPECT_EQ(items[2].placement, ui::OverlayItem::whole_window);
  // The list's glass spans the 640-pixel window and not its 50-pixel card, and a radius of 0 keeps
  // the corners square so that no strip of the window is left out.
  EXPECT_FLOAT_EQ(items[2].glass_w, 640);
  EXPECT_FLOAT_EQ(items[2].blur, 6);
  EXPECT_FLOAT_EQ(items[2].radius, 0);
}

TEST(PaintPlacing, SizeFactorAndOpacity) {
  ui::OverlayLayer layer;
  const auto [lw, lh] = ui::card_layer_size(200, 100, 2);
  // The pixels stay zero because placement is judged here by the layer's size alone, 592 × 392.
  layer.store(lw, lh, std::vector<std::uint8_t>(std::size_t{lw} * lh * 4));
  struct Case {
    ui::Placing placing;
    bool placed;
    std::uint32_t w;
    float opacity;
  };
  // A size factor a hair off 1 keeps the full 592 pixels (592 × 1.00005 = 592.03), an opacity of 0
  // gives no item at all, and one above 1 is clamped to 1.
  const Case cases[] = {
      {{.z = 1.00005F}, true, 592, 1},
      {{.z = 0.5F}, true, 296, 1},
      {{.opacity = 0}, false, 0, 0},
      {{.opacity = 1.4F}, true, 592, 1},
      {{.opacity = 0.25F}, true, 592, 0.25F},
  };
  for (const Case& c : cases) {
    const auto item = ui::place_card(layer, 300, 200, 200, 100, c.placing, 2);
    ASSERT_EQ(item.has_value(), c.placed);
    // The case with opacity 0 ends here; its width and opacity in the table are placeholders that
    // are not compared.
    if (!item) continue;
    EXPECT_EQ(item->w, c.w);
    EXPECT_FLOAT_EQ(item->opacity, c.opacity);
  }
  // Half size stays centred on the card: the card, (96, 48) into the layer and
  // 400 × 200 device pixels at full size, is 200 × 100 from (x + 48, y + 24) and
  // its centre stays at device (800, 500).
  const auto half = ui::place_card(layer, 300, 200, 200, 100, {.z = 0.5F}, 2);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->h, 196u);
  EXPECT_EQ(half->x + 48 + 100, 800);
  // The shrinking is about the card's centre and not the layer's. The two differ vertically, as
  // the margins are 24 and 72: about the layer's centre, row 548, this sum would come to 524.
  EXPECT_EQ(half->y + 24 + 50, 500);
  // The offset moves the whole placement by dy.
  const auto moved = ui::place_card(layer, 300, 200, 200, 100, {.dy = 5}, 2);
  ASSERT_TRUE(moved);
  // The offset is in logical pixels, so 5 becomes 10 device pixels: y goes from 352 to 362.
  EXPECT_EQ(moved->y, 2 * (200 - 24 + 5));
}

// The third argument is the share of the second colour. Mixing with a clear colour lowers the
// alpha alone, 255 × 0.5 rounded to 128; the clear colour's black must not darken the accent.
TEST(PaintColour, MixRgba) {
  const ui::Rgba accent = ui::Rgba::hex(0xC08BFF);
  const ui::Rgba clear{0, 0, 0, 0};
  EXPECT_EQ(ui::mix_rgba(accent, clear, 0.5F), ui::Rgba::hex(0xC08BFF, 128));
  EXPECT_EQ(ui::mix_rgba(accent, clear, 0), accent);
  EXPECT_EQ(ui::mix_rgba(accent, clear, 1), clear);
  // With no alpha on either side there is no colour to recover, and the result has to stay fully
  // clear.
  EXPECT_EQ(ui::mix_rgba(clear, clear, 0.5F), clear);
  EXPECT_EQ(ui::mix_rgba(ui::Rgba::hex(0x000000), ui::Rgba::hex(0xFFFFFF), 0.5F), ui::Rgba::hex(0x808080));
  // A share outside 0 to 1 is clamped, so -2 counts as 0 and gives the first colour unchanged.
  EXPECT_EQ(ui::mix_rgba(ui::Rgba::hex(0xC08BFF), ui::Rgba::hex(0xCFA5FF), -2), ui::Rgba::hex(0xC08BFF));
}

// Three box blurs in a row stand in for a Gaussian. The widths are odd so that each box is centred
// on a pixel, and their variances (w² − 1) / 12 add up to 30 + 30 + 36.7 = 96.7, close to σ² =
// 100.
TEST(PaintShadow, StyleTwoAtScaleOneBlursWithBoxesOfNineteenNineteenTwentyOne) {
  // σ = s × blur / 2 = 10 for style 2's blur of 20.
  EXPECT_EQ(ui::box_widths(10.0), (std::array<int, 3>{19, 19, 21}));
  // A box of width 1 changes nothing, so at this small σ the last box does all the blurring.
  EXPECT_EQ(ui::box_widths(1.0), (std::array<int, 3>{1, 1, 3}));
}

TEST(PaintShadow, BoxBlursSpreadAnImpulseSymmetricallyAndKeepItsMass) {
  constexpr std::uint32_t side = 101;
  std::vector<float> coverage(side * side, 0.0F);
  // The impulse is 50 pixels from every edge, far more than a σ of 5 spreads it, so nothing is
  // lost and the sum stays 1.
  coverage[50 * side + 50] = 1.0F;
  ui::box_blur_coverage(coverage, side, side, 5.0);
  double mass = 0;
  for (const float v : coverage) mass += v;
  EXPECT_NEAR(mass, 1.0, 1e-4);
  EXPECT_FLOAT_EQ(coverage[50 * side + 40], coverage[50 * side + 60]);
  // Ten rows up must equal ten columns left: the vertical and the horizontal blur have to use the
  // same boxes.
  EXPECT_FLOAT_EQ(coverage[40 * side + 50], coverage[50 * side + 40]);
  EXPECT_GT(coverage[50 * side + 50], coverage[50 * side + 45]);
  // Near an edge what falls outside is lost: pixels outside count as transparent.
  std::vector<float> edge(side * side, 0.0F);
  // In column 0 roughly half of the spread falls past the left edge. Repeating the edge pixel or
  // rescaling the result would bring the sum back towards 1 and miss the 0.8 limit.
  edge[50 * side] = 1.0F;
  ui::box_blur_coverage(edge, side, side, 5.0);
  double edge_mass = 0;
  for (const float v : edge) edge_mass += v;
  EXPECT_LT(edge_mass, 0.8);
}

TEST(PaintShadow, ShadowsAreCachedBySizeRadiusScaleAndStyleAndTheCacheEmptiesWhole) {
  ui::Painter painter;
  const ui::Pixmap a = painter.shadow_pixmap(100, 40, 10, ui::ShadowStyle::Raised, 1);
  const ui::Pixmap b = painter.shadow_pixmap(100, 40, 10, ui::ShadowStyle::Raised, 1);
  EXPECT_EQ(painter.shadows_drawn(), 1u);
  EXPECT_EQ(a.pixels, b.pixels);
  (void)painter.shadow_pixmap(100, 40, 10, ui::ShadowStyle::Low, 1);
  EXPECT_EQ(painter.shadows_drawn(), 2u);
  // The widths 10 to 40 are 31 new keys, which with the two shadows above makes 33. The style
  // without a shadow takes up entries too.
  for (int i = 0; i < 31; ++i) (void)painter.shadow_pixmap(10.0F + i, 10, 2, ui::ShadowStyle::None, 1);
  EXPECT_EQ(painter.shadows_cached(), 33u);
  (void)painter.shadow_pixmap(100, 40, 10, ui::ShadowStyle::Raised, 1);  // still there
  EXPECT_EQ(painter.shadows_cached(), 33u);
  (void)painter.shadow_pixmap(500, 40, 10, ui::ShadowStyle::Raised, 1);
  // A miss on the full cache drops all 33 entries before storing its own, leaving one; the hit
  // just before it dropped nothing.
  EXPECT_EQ(painter.shadows_cached(), 1u);
}

// The shadow is cut out under the card because the card's fill is translucent: a shadow behind it
// would darken the fill and raise its alpha above 209.
TEST(PaintShadow, TheCardsOwnAreaIsClear) {
  ui::Painter painter;
  const ui::Pixmap shadow = painter.shadow_pixmap(200, 100, 12, ui::ShadowStyle::Raised, 1);
  EXPECT_EQ(shadow.at(48 + 100, 24 + 50), 0u);
  // The card's bottom edge is at row 24 + 100 = 124, so this is 20 rows below it. The alpha is the
  // top byte of the packed pixel.
  EXPECT_NE(shadow.at(48 + 100, 24 + 100 + 20) >> 24, 0u);
}

TEST(PaintWrap, WordsWrapAtTheMaximumWidth) {
  ui::Painter painter;
  const ui::TextStyle body{.size = 14};
  const float joined = painter.text().measure("a b", body);
  // The limit is inclusive: a line exactly as wide as the maximum stays whole, and half a pixel
  // less breaks it. The space at the break is dropped.
  EXPECT_EQ(painter.wrap_words("a b", body, joined - 0.5F), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(painter.wrap_words("a b", body, joined), (std::vector<std::string>{"a b"}));
  EXPECT_TRUE(painter.wrap_words("", body, 100).empty());
  const float two = painter.text().measure("one two", body);
  // A word wider than the maximum gets a line to itself and is not split, so a returned line can
  // be wider than asked for.
  EXPECT_EQ(painter.wrap_words("one two three extraordinarily", body, two),
            (std::vector<std::string>{"one two", "three", "extraordinarily"}));
}

TEST(PaintText, TheTextBoxConventionCentresTheLine) {
  ui::Painter painter;
  const ui::TextStyle body{.size = 14};
  const ui::LineMetrics m = painter.text().line_metrics(body);
  const float a = std::round(m.ascent);
  const float d = std::round(m.descent);
  // Ascent and descent are rounded before the spare height is halved and floored, which keeps the
  // baseline on a whole pixel. With 13 and 4, for example, it is 10 + 13 + floor(13 / 2) = 29.
  EXPECT_FLOAT_EQ(painter.text_baseline(body, 10, 30), 10 + a + std::floor((30 - (a + d)) / 2));
}

TEST(PaintLayers, StoredLayersAreRedGreenBlueAlphaWhateverCairoKeeps) {
  // #C08BFF at 128 over a transparent pixmap: premultiplied (96, 70, 128, 128) in
  // the layer, in that byte order.
  ui::Pixmap p = ui::Pixmap::blank(4, 2);
  // Zero radii fill the corners too, so the first pixel is fully covered: 192 × 128 / 255 = 96 for
  // red and 139 × 128 / 255 = 70 for green.
  ui::fill_round_rect(p, 1, 0, 0, 4, 2, {0, 0, 0, 0}, ui::Rgba::hex(0xC08BFF, 128));
  ui::LayerSlot slot;
  // The second argument is kept as the slot's hash beside the pixels; 7 is an arbitrary value to
  // find again below.
  slot.store(p, 7);
  ASSERT_EQ(slot.layer.pixels().size(), 32u);
  EXPECT_NEAR(slot.layer.pixels()[0], 96, 1);
  EXPECT_NEAR(slot.layer.pixels()[1], 70, 1);
  EXPECT_EQ(slot.layer.pixels()[2], 128);
  EXPECT_EQ(slot.layer.pixels()[3], 128);
  EXPECT_EQ(slot.hash, 7u);
  EXPECT_EQ(slot.layer.generation(), 1u);
}

TEST(PaintText, SpritesAtOpacityDrawWholeFromPointNineNineNineAndNotAtAllUpToPointZeroZeroOne) {
  ui::Painter painter;
  const ui::TextStyle style{.size = 20, .colour = ui::Rgba::hex(0xFFFFFF)};
  // Each call draws on a fresh clear pixmap, so the results can be compared byte for byte.
  const auto draw = [&](float opacity) {
    ui::Pixmap p = ui::Pixmap::blank(60, 40);
    painter.draw_text_sprite(p, 1, "HH", style, 4, 30, opacity);
    return p;
  };
  const ui::Pixmap whole = draw(1);
  EXPECT_EQ(draw(0.999F).pixels, whole.pixels);
  EXPECT_NE(draw(0.99F).pixels, whole.pixels);
  const ui::Pixmap none = draw(0.001F);
  EXPECT_TRUE(std::all_of(none.pixels.begin(), none.pixels.end(), [](std::uint8_t b) { return b == 0; }));
  // The pen starts at x and the glyphs sit on the baseline: "H" has ink just right
  // of x = 4 and down to row 29, none below the baseline.
  std::uint32_t lowest = 0;
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 0; x < 60; ++x)
      if (whole.at(x, y) >> 24 != 0) lowest = std::max(lowest, y);
  // Row 29 is the last one above a baseline at y = 30. The letter H suits this check because its
  // feet are flat and do not dip below the line.
  EXPECT_EQ(lowest, 29u);
}

TEST(PaintFaces, FillAndForegroundMixThePersonsColour) {
  ui::Painter painter;
  ui::Pixmap p = ui::Pixmap::blank(40, 40);
  // Without an initial the colour given is not used: the accent is.
  painter.draw_face(p, 1, std::nullopt, 0x5EF2C2, 0, 0, 28);
  EXPECT_EQ(p.at(14, 2), 0xFF000000u | 70u << 16 | 55u << 8 | 92u);  // (0.28 c + 0.72 (23, 22, 28))
  ui::Pixmap q = ui::Pixmap::blank(70, 70);
  painter.draw_face(q, 1, "M", 0x5EF2C2, 0, 0, 64);
  // The point is near the top of the disc, clear of the letter: 0.28 × (94, 242, 194) + 0.72 ×
  // (23, 22, 28) rounds to (43, 84, 74).
  EXPECT_EQ(q.at(32, 2), 0xFF000000u | 43u << 16 | 84u << 8 | 74u);
  // This corner point is about 42 pixels from the centre at (32, 32), outside the radius of 32.
  EXPECT_EQ(q.at(2, 2) >> 24, 0u) << "the face with an initial is a disc";
  // Inside the letter's strokes the foreground (0.78 c + 0.22 × 255) is reached.
  bool foreground = false;
  // The whole face is searched because the letter's edges are blended with the fill and the exact
  // place of its solid strokes depends on the font. The colour sought is 0.78 × (94, 242, 194) +
  // 56.1, rounded to (129, 245, 207).
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) foreground |= q.at(x, y) == (0xFF000000u | 129u << 16 | 245u << 8 | 207u);
  EXPECT_TRUE(foreground);
}
