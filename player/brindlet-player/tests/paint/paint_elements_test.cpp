// The interface's elements: their pictures (composited as the renderer places
// them, against PNG goldens) and their geometry and hit records.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "brindlet_player/ui/paint.hpp"
#include "paint/paint_golden.hpp"

namespace ui = brindlet_player::ui;

namespace {

// U+2212, the true minus sign and not the ASCII hyphen. The connection chip test puts it before
// "1:05", and expects that text to be drawn in the caution colour.
constexpr std::string_view minus = "\u2212";

// The items of a paint drawn over the dark ground, as the renderer would place
// them (glass backdrops aside), for a window of w × h device pixels.
ui::Pixmap elements_composite(const std::vector<ui::OverlayItem>& items, std::uint32_t w, std::uint32_t h) {
  // Cairo draws straight into this pixmap's memory, without a copy. The pixel buffer must
  // therefore stay where it is, and keep its size, until the target surface is destroyed below.
  ui::Pixmap out = ui::Pixmap::blank(w, h);
  cairo_surface_t* target = cairo_image_surface_create_for_data(out.pixels.data(), CAIRO_FORMAT_ARGB32,
                                                                static_cast<int>(w), static_cast<int>(h),
                                                                static_cast<int>(w) * 4);
  cairo_t* cr = cairo_create(target);
  // The ground is opaque and covers the window first, so the half-transparent edges and shadows of
  // the layers blend against a fixed colour and the result doesn't depend on what blank() left
  // there.
  cairo_set_source_rgb(cr, 5 / 255.0, 3 / 255.0, 8 / 255.0);
  cairo_paint(cr);
  for (const ui::OverlayItem& item : items) {
    const ui::OverlayLayer& layer = item.layer;
    // An empty layer has nothing to draw, and for a placed item its zero width or height would be
    // the divisor of the scale below.
    if (layer.width() == 0 || layer.height() == 0) continue;
    // Layers are R, G, B, A; Cairo wants B, G, R, A.
    std::vector<std::uint8_t> bgra(layer.pixels().begin(), layer.pixels().end());
    // Red and blue change places in a copy, so the painter's own layer stays as it was. Alpha is
    // the fourth byte in both orders and isn't touched.
    for (std::size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
    // The source surface only borrows the bytes of `bgra`, which has to outlive it. Both belong to
    // one turn of the loop, and the surface is destroyed before the vector goes.
    cairo_surface_t* src = cairo_image_surface_create_for_data(bgra.data(), CAIRO_FORMAT_ARGB32,
                                                               static_cast<int>(layer.width()),
                                                               static_cast<int>(layer.height()),
                                                               static_cast<int>(layer.width()) * 4);
    cairo_save(cr);
    // A placed item is moved to its corner and then stretched from its layer's size to w × h: a
    // layer 64 wide shown with w 32 gets the factor 0.5. Translating first keeps x and y in window
    // pixels, unscaled. Other placements draw the layer unscaled from the window's corner.
    if (item.placement == ui::OverlayItem::placed) {
      cairo_translate(cr, item.x, item.y);
      cairo_scale(cr, static_cast<double>(item.w) / layer.width(), static_cast<double>(item.h) / layer.height());
    }
    // Cairo fixes a source to the transformation in force when it is set, so this has to come
    // after the translate and scale. Set earlier, the picture would ignore the item's place.
    cairo_set_source_surface(cr, src, 0, 0);
    // Opacity belongs to the item and not to its layer's pixels, so it is applied here, while
    // compositing.
    cairo_paint_with_alpha(cr, item.opacity);
    // Going back to the saved state undoes the transformation for the next item and lets go of the
    // source pattern's hold on `src`, so the destroy that follows really ends the surface before
    // its bytes are freed.
    cairo_restore(cr);
    cairo_surface_destroy(src);
  }
  cairo_destroy(cr);
  // Cairo may hold back drawing until a flush, so `out.pixels` is complete only after this call.
  cairo_surface_flush(target);
  cairo_surface_destroy(target);
  return out;
}

// Paints `frame` into a window of W × H logical pixels at scale s and compares
// the composite with the golden `name`-scale{s}.
::testing::AssertionResult elements_golden(const ui::UiFrame& frame, float W, float H, float s,
                                           const std::string& name) {
  // A painter of its own for each picture, so no layer kept from an earlier frame can find its way
  // into the golden.
  ui::Painter painter;
  std::vector<ui::OverlayItem> items;
  // Logical sizes become device pixels here: 320 × 240 at scale 2 is painted and compared as 640 ×
  // 480.
  const auto w = static_cast<std::uint32_t>(W * s);
  const auto h = static_cast<std::uint32_t>(H * s);
  painter.paint(frame, w, h, items, s);
  // The scale is cut to a whole number for the name, giving for example "slow-chip-scale2". Use
  // whole scales only: 1.5 would share its name with scale 1.
  return paint_golden::matches(elements_composite(items, w, h),
                               name + "-scale" + std::to_string(static_cast<int>(s)));
}

// The smallest bar the tests use, with nothing set beyond the label of Leave. The wide and compact
// bars start from it, so a change here moves their goldens and the expected segment positions too.
ui::BarModel elements_plain_bar() {
  ui::BarModel bar;
  bar.leave_label = "Leave";
  return bar;
}

// A bar with many of its optional parts at once, for the wide picture, the tooltip tests and the
// hash test. Go back must stay on, because the tooltip tests look for its segment and hang the
// tooltip on it.
ui::BarModel elements_wide_bar() {
  ui::BarModel bar = elements_plain_bar();
  bar.extra_wide = true;
  bar.name = "Maya";
  bar.avatar = ui::Avatar{0xE8779F, "M"};
  bar.connection = "Slow · 120 ms";
  bar.hdr = true;
  bar.level_mode = ui::LevelChipMode::InputOn;
  bar.level_label = "Controlling";
  bar.draw = ui::DrawButton::DrawingOn;
  bar.microphone_heard = false;
  bar.go_back = true;
  bar.clip = true;
  bar.full_screen = true;
  // Go back is drawn highlighted, as it would be while its tooltip shows. The three values are
  // those the other tests pass to button_motion for full hover.
  bar.highlights = {ui::ItemHighlight{ui::HitTarget::of(ui::HitKind::GoBack), ui::Highlight{1000, 0, false}}};
  return bar;
}

// The bar without a face and name in front: its first segment is an icon button, or the connection
// chip once `connection` is set. Tests rely on that when they read segments[0]. `more` gives the
// button that the menu hangs from.
ui::BarModel elements_compact_bar() {
  ui::BarModel bar = elements_plain_bar();
  bar.compact = true;
  bar.level_mode = ui::LevelChipMode::InputOff;
  bar.level_label = "Watching";
  bar.let_go = "Right Ctrl";
  bar.microphone_heard = true;
  bar.more = true;
  return bar;
}

// Wraps a bar in a frame whose other sections stay unset. The model is taken by value and moved
// in, so callers can go on changing their own copy.
ui::UiFrame elements_frame_with_bar(ui::BarModel model) {
  ui::UiFrame frame;
  frame.bar = ui::BarSection{.model = std::move(model)};
  return frame;
}

// The straight colour of the most opaque pixel of the layer within the logical
// box (x, y, w, h) of a card layer.
ui::Rgba elements_strongest(const ui::OverlayLayer& layer, float s, float x, float y, float w, float h) {
  // Alpha 0 to start with, and only a strictly greater alpha replaces it. Clear pixels are
  // therefore never taken, which also keeps the division by p[3] away from zero. Among equally
  // opaque pixels the first one met, row by row, wins.
  ui::Rgba best{0, 0, 0, 0};
  // The box is given from the card's corner, while the layer also holds a margin around the card,
  // hence card_top and card_left. With a card_top of 24, y 20 and h 3 at scale 2 scan rows 88 to
  // 93. Nothing clips the box, so it must lie within the layer.
  for (auto py = static_cast<std::uint32_t>((ui::card_top + y) * s); py < (ui::card_top + y + h) * s; ++py)
    for (auto px = static_cast<std::uint32_t>((ui::card_left + x) * s); px < (ui::card_left + x + w) * s; ++px) {
      const std::uint8_t* p = layer.pixels().data() + (std::size_t{py} * layer.width() + px) * 4;
      if (p[3] > best.a) {
        // Layer colours are premultiplied by alpha, so dividing by it gives the straight colour
        // back: a stored 64 at alpha 128 becomes 127.5, rounded to 128.
        const auto straight = [&](std::uint8_t c) { return static_cast<std::uint8_t>(std::lround(c * 255.0 / p[3])); };
        best = ui::Rgba{straight(p[0]), straight(p[1]), straight(p[2]), p[3]};
      }
    }
  return best;
}

}  // namespace

// ---------------------------------------------------------------- pictures

TEST(PaintElementGoldens, WaitingGroupGrowingAndShimmering) {
  for (const float s : {1.0F, 2.0F})
    for (const auto& [t, phi] : {std::pair{0.5F, std::uint16_t{0}}, std::pair{1.0F, std::uint16_t{500}}}) {
      ui::UiFrame frame;
      frame.waiting = ui::WaitingSection{.initial = "M", .colour = 0xE8779F, .name_line = "Waiting for Maya",
                                         .shimmer = phi, .t = t};
      // Time and phase both go into the name, so each pair has its own picture, such as
      // "waiting-t50-phi0-scale1" and "waiting-t100-phi500-scale2".
      EXPECT_TRUE(elements_golden(frame, 320, 240, s,
                                  "waiting-t" + std::to_string(static_cast<int>(t * 100)) + "-phi" +
                                      std::to_string(phi)));
    }
}

TEST(PaintElementGoldens, WindowButtonsInactiveAndCloseAtFullHover) {
  for (const float s : {1.0F, 2.0F}) {
    ui::UiFrame inactive;
    inactive.window_buttons = ui::WindowButtonsSection{.inactive = true};
    EXPECT_TRUE(elements_golden(inactive, 200, 60, s, "window-buttons-inactive"));
    ui::UiFrame hovered;
    // Entry 2 is the close button, the same number its hit record carries in this style. The other
    // entries stay at rest, so the picture shows the hover colour on one tile only.
    hovered.window_buttons = ui::WindowButtonsSection{.buttons = {0, 0, ui::button_motion(1000, 0, false), 0}};
    EXPECT_TRUE(elements_golden(hovered, 200, 60, s, "window-buttons-close-hover"));
  }
}

TEST(PaintElementGoldens, SlowChip) {
  for (const float s : {1.0F, 2.0F}) {
    ui::UiFrame frame;
    frame.slow_chip = ui::SlowChipSection{.delay_ms = 120};
    EXPECT_TRUE(elements_golden(frame, 240, 60, s, "slow-chip"));
  }
}

TEST(PaintElementGoldens, BarCompactAndWideWithATooltip) {
  for (const float s : {1.0F, 2.0F}) {
    EXPECT_TRUE(elements_golden(elements_frame_with_bar(elements_compact_bar()), 360, 80, s, "bar-compact"));
    ui::UiFrame wide = elements_frame_with_bar(elements_wide_bar());
    wide.tooltip = ui::TooltipSection{.text = "Go back 30 seconds", .about = ui::HitTarget::of(ui::HitKind::GoBack)};
    // The window is 110 high so that the tooltip fits below the bar: it starts at 12 + 6 + 32 + 8
    // = 58 and is 26.25 tall, ending near 84. In a much lower window it would move above its
    // button.
    EXPECT_TRUE(elements_golden(wide, 720, 110, s, "bar-wide-tooltip"));
  }
}

TEST(PaintElementGoldens, MenuWithAHighlightedRow) {
  for (const float s : {1.0F, 2.0F}) {
    // The menu is painted together with the bar because it takes its place from the bar's More
    // button. Five rows and one gap make it 6 + 5 × 34 + 9 + 6 = 191 tall, so from y 58 it ends at
    // 249, inside the 300 of this window.
    ui::UiFrame frame = elements_frame_with_bar(elements_compact_bar());
    frame.menu = ui::MenuSection{.rows = {{"Sound off", std::nullopt, false},
                                          {"Full screen", "F", false},
                                          {"Fill the screen", "V", false},
                                          {"Keys", "?", true},
                                          {"Hide the controls", "H", false}},
                                 .highlighted = 1};
    EXPECT_TRUE(elements_golden(frame, 360, 300, s, "menu"));
  }
}

TEST(PaintElementGoldens, NoticesWithAndWithoutAButton) {
  for (const float s : {1.0F, 2.0F}) {
    ui::UiFrame plain;
    plain.notice = ui::NoticeSection{.text = "Maya gave you a controller", .kind = 0};
    EXPECT_TRUE(elements_golden(plain, 360, 110, s, "notice-plain"));
    ui::UiFrame button;
    button.notice = ui::NoticeSection{.text = "Clipped the last 30 s", .kind = 1, .button = "Save"};
    EXPECT_TRUE(elements_golden(button, 360, 110, s, "notice-button"));
  }
}

TEST(PaintElementGoldens, EndedCardsWithTwoButtonsAndWithThePrimaryNotReady) {
  for (const float s : {1.0F, 2.0F}) {
    ui::UiFrame two;
    two.ended = ui::EndedSection{.title = "The connection to studio-pc was lost",
                                 .body = "Check your internet connection, then join again.",
                                 .buttons = {{"Close", false, 0}, {"Join again", true, 0}}};
    EXPECT_TRUE(elements_golden(two, 420, 280, s, "ended-two-buttons"));
    // The primary button is given full hover and is also not ready, so the golden fixes how the
    // two states look when they meet.
    ui::UiFrame waiting;
    waiting.ended = ui::EndedSection{.title = "Maya removed you from this session",
                                     .body = "You can join again in 1:02",
                                     .buttons = {{"Close", false, 0}, {"Join", true, ui::button_motion(1000, 0, false)}},
                                     .primary_not_ready = true};
    EXPECT_TRUE(elements_golden(waiting, 420, 280, s, "ended-not-ready"));
  }
}

TEST(PaintElementGoldens, ShortcutListOnTheOtherSpelling) {
  for (const float s : {1.0F, 2.0F}) {
    ui::UiFrame frame;
    // mac_spelling is left unset, which gives key names in words, such as "Ctrl+Alt+Shift",
    // instead of the Mac symbols.
    frame.shortcut_list = ui::ShortcutSection{.let_go = "Right Ctrl", .rewind = true};
    EXPECT_TRUE(elements_golden(frame, 420, 860, s, "shortcut-list"));
  }
}

// Every row a session can have, in a window too short for one column of them.
TEST(PaintElementGoldens, ShortcutListInAShortWindow) {
  ui::UiFrame frame;
  frame.shortcut_list =
      ui::ShortcutSection{.let_go = "Right Super", .rewind = true, .microphone = true, .drawing = true};
  EXPECT_TRUE(elements_golden(frame, 960, 540, 1, "shortcut-list-short"));
}

// ---------------------------------------------------------------- waiting group

TEST(PaintWaiting, TheGroupsTopNeverLeavesTheWindow) {
  // The group is 145 tall (Cancel starts at 117 and is 28 high) and centred, with its top held at
  // 0. A window of 100 would give -22.5 and so gets 0, 145 fits exactly, and 600 gives (600 - 145)
  // / 2 = 227.5.
  EXPECT_FLOAT_EQ(ui::waiting_top(100), 0);
  EXPECT_FLOAT_EQ(ui::waiting_top(145), 0);
  EXPECT_FLOAT_EQ(ui::waiting_top(600), 227.5F);
}

TEST(PaintWaiting, AtTZeroNothingHasSizeAndCancelIsRecordedOnlyAboveHalfOpacity) {
  ui::Painter painter;
  // The button is as wide as its label plus 22 of padding. Measuring with the painter's own text
  // keeps the expected value right whatever the font's exact widths are.
  const float cw = painter.text().measure("Cancel", ui::TextStyle{.size = 13, .face = 2}) + 22;
  struct Case {
    float t;
    float opacity;
    std::size_t items;
    bool recorded;
  };
  // The limit for recording Cancel is strict: opacity 0.5 leaves it out and 0.51 records it. Time
  // plays no part, so at t 0 the button is recorded although no item is drawn yet. At opacity 0
  // there are neither items nor a button.
  for (const Case& c : {Case{0, 1, 0, true}, Case{1, 1, 3, true}, Case{1, 0.5F, 3, false}, Case{0.5F, 0.51F, 3, true},
                        Case{1, 0, 0, false}}) {
    SCOPED_TRACE(testing::Message() << "t " << c.t << " opacity " << c.opacity);
    ui::UiFrame frame;
    frame.waiting = ui::WaitingSection{.name_line = "Connecting to studio-pc", .t = c.t, .opacity = c.opacity};
    std::vector<ui::OverlayItem> items;
    // One painter serves all the cases, so they also show that a paint drops the button recorded
    // by the one before: the third case must find the list empty right after the second filled it.
    painter.paint(frame, 800, 600, items, 1);
    EXPECT_EQ(items.size(), c.items);
    if (!c.recorded) {
      EXPECT_TRUE(painter.regions().dialog_buttons.empty());
      continue;
    }
    ASSERT_EQ(painter.regions().dialog_buttons.size(), 1u);
    const ui::HitRect r = painter.regions().dialog_buttons[0];
    // The record is the button's final place, the same for t 0, 0.5 and 1. The growth moves only
    // the picture, not the area that can be clicked.
    EXPECT_FLOAT_EQ(r.x, 400 - cw / 2);
    EXPECT_FLOAT_EQ(r.y, 227.5F + 117);
    EXPECT_FLOAT_EQ(r.w, cw);
    EXPECT_FLOAT_EQ(r.h, 28);
  }
}

TEST(PaintWaiting, TheGroupGrowsFromTheCentreIntoPlace) {
  ui::Painter painter;
  std::vector<ui::OverlayItem> items;
  ui::UiFrame frame;
  frame.waiting = ui::WaitingSection{.initial = "A", .name_line = "Waiting for Ana", .t = 0.5F};
  painter.paint(frame, 800, 600, items, 1);
  ASSERT_EQ(items.size(), 3u);
  // The avatar, half size, half way from the centre (300) to its place (227.5 + 32).
  EXPECT_EQ(items[0].w, 32u);
  EXPECT_EQ(items[0].x, 400 - 16);
  // The avatar's final centre is 227.5 + 32 = 259.5. Half way there from 300 is 279.75, and less
  // half of the 32 pixel picture that is 263.75, rounded to 264.
  EXPECT_EQ(items[0].y, static_cast<int>(std::lround(300 + (259.5 - 300) * 0.5 - 16)));
  frame.waiting->t = 1;
  painter.paint(frame, 800, 600, items, 1);
  EXPECT_EQ(items[0].w, 64u);
  // lround takes halves away from zero, so 227.5 becomes 228 here and 307.5 becomes 308 for the
  // name line. Another way of rounding could put them one pixel off.
  EXPECT_EQ(items[0].y, static_cast<int>(std::lround(227.5)));
  EXPECT_EQ(items[1].y, static_cast<int>(std::lround(227.5 + 80)));
}

TEST(PaintWaiting, TheShimmerBandMovesWithThePhaseAndOnlyRepaintsTheNameLine) {
  ui::Painter painter;
  std::vector<ui::OverlayItem> items;
  ui::UiFrame frame;
  // At φ 500 the band lies across the line (at φ 0 it waits just past its end).
  frame.waiting = ui::WaitingSection{.name_line = "Waiting for the owner of studio-pc", .shimmer = 500};
  painter.paint(frame, 800, 600, items, 1);
  // The generation is a layer's count of repaints. Comparing it before and after a second paint
  // tells whether the element was drawn again or its old pixels were kept.
  const auto avatar = painter.slot(ui::Slot::Avatar).layer.generation();
  const auto line = painter.slot(ui::Slot::NameLine).layer.generation();
  // A copy and not a view, because the next paint draws the name line's layer anew and the old
  // pixels are needed for the comparison at the end.
  const std::vector<std::uint8_t> before(painter.slot(ui::Slot::NameLine).layer.pixels().begin(),
                                         painter.slot(ui::Slot::NameLine).layer.pixels().end());
  // Every lit pixel is the muted grey or brighter, up to the strong text colour.
  bool brighter = false;
  for (std::size_t i = 0; i < before.size(); i += 4) {
    // Edge pixels are premultiplied with a partial alpha and would read darker than the text's
    // real colour, so only fully opaque ones are held to the range. Red alone is checked.
    if (before[i + 3] < 255) continue;
    EXPECT_GE(before[i], 134);
    EXPECT_LE(before[i], 0xF4);
    brighter |= before[i] > 134;
  }
  EXPECT_TRUE(brighter) << "the band is somewhere on the line";
  frame.waiting->shimmer = 300;
  painter.paint(frame, 800, 600, items, 1);
  EXPECT_EQ(painter.slot(ui::Slot::Avatar).layer.generation(), avatar);
  // Exactly one more: the phase is part of what the name line is painted from, while the avatar
  // above kept its generation.
  EXPECT_EQ(painter.slot(ui::Slot::NameLine).layer.generation(), line + 1);
  const auto after = painter.slot(ui::Slot::NameLine).layer.pixels();
  // std::equal is given no end for `after`, so this counts on both paints giving a layer of the
  // same size. The text, window and scale are the same in both.
  EXPECT_FALSE(std::equal(before.begin(), before.end(), after.begin()));
}

// ---------------------------------------------------------------- window buttons, slow chip

TEST(PaintWindowButtons, RecordsByStyle) {
  ui::Painter painter;
  std::vector<ui::OverlayItem> items;
  const float W = 800;
  ui::UiFrame frame;
  frame.window_buttons = ui::WindowButtonsSection{};
  painter.paint(frame, 800, 600, items, 1);
  // A reference into the painter, not a copy: the next paint changes what it shows. The Mac checks
  // below therefore read the regions afresh.
  const auto& other = painter.regions().window;
  EXPECT_EQ(other.style, ui::WindowButtonStyle::Other);
  // Three tiles of 38 side by side end 12 from the right edge: 126 - 3 × 38 = 12. Each record
  // pairs the rectangle with the number of its button.
  EXPECT_EQ(other.buttons[0], (std::pair{ui::HitRect{W - 126, 12, 38, 32}, std::uint8_t{0}}));
  EXPECT_EQ(other.buttons[1], (std::pair{ui::HitRect{W - 88, 12, 38, 32}, std::uint8_t{1}}));
  EXPECT_EQ(other.buttons[2], (std::pair{ui::HitRect{W - 50, 12, 38, 32}, std::uint8_t{2}}));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, ui::OverlayItem::glass);
  // The item starts 48 left of the first tile, because its layer has a margin around the card.
  EXPECT_EQ(items[0].x, static_cast<int>(W - 126 - 48));
  // The point (780, 20) lies in the third tile, which covers x 750 to 788 and y 12 to 44.
  EXPECT_EQ(painter.hit(false, 2, W - 20, 20), ui::HitTarget::of(ui::HitKind::WindowButton, 2));

  frame.window_buttons->style = ui::WindowButtonStyle::Mac;
  painter.paint(frame, 800, 600, items, 1);
  // In this style the records stand in order of place from the left, and the number beside each
  // rectangle tells which button it is: the first place holds 2 and the third holds 3, so a place
  // must not be taken for a button number.
  EXPECT_EQ(painter.regions().window.buttons[0], (std::pair{ui::HitRect{22, 22, 12, 12}, std::uint8_t{2}}));
  EXPECT_EQ(painter.regions().window.buttons[2], (std::pair{ui::HitRect{62, 22, 12, 12}, std::uint8_t{3}}));
}

TEST(PaintWindowButtons, CloseTurnsRedWithAWhiteCrossAtFullHover) {
  ui::Painter painter;
  std::vector<ui::OverlayItem> items;
  ui::UiFrame frame;
  frame.window_buttons = ui::WindowButtonsSection{.buttons = {0, 0, ui::button_motion(1000, 0, false), 0}};
  painter.paint(frame, 1600, 1200, items, 2);
  const ui::OverlayLayer& layer = painter.slot(ui::Slot::WindowButtons).layer;
  // Reads the bytes as stored, premultiplied, so a colour can be compared directly only where
  // alpha is 255. The lambda looks through `layer`, a reference, and so sees the new pixels after
  // the second paint as well.
  const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = layer.pixels().data() + (std::size_t{y} * layer.width() + x) * 4;
    return std::array{p[0], p[1], p[2], p[3]};
  };
  // Inside the close tile, away from the cross: #D9434E, opaque.
  EXPECT_EQ(pixel(2 * (48 + 76 + 4), 2 * (24 + 4)), (std::array<std::uint8_t, 4>{0xD9, 0x43, 0x4E, 255}));
  // The cross is white where it covers whole pixels.
  int whitest = 0;
  // The box searched is 14 × 14 logical pixels around the middle of the 38 × 32 tile, (19, 16),
  // where the cross is drawn. The factor 2 is the scale.
  for (std::uint32_t y = 2 * (24 + 9); y < 2 * (24 + 23); ++y)
    for (std::uint32_t x = 2 * (48 + 76 + 12); x < 2 * (48 + 76 + 26); ++x) {
      const auto q = pixel(x, y);
      // The smallest of the three channels measures whiteness: the red ground scores only 0x43, so
      // a high value can come from the cross alone.
      whitest = std::max(whitest, int{std::min({q[0], q[1], q[2]})});
    }
  EXPECT_GE(whitest, 250);
  // Without hover the tile is the card's own fill and the cross grey.
  frame.window_buttons->buttons[2] = 0;
  painter.paint(frame, 1600, 1200, items, 2);
  // Alpha is enough to tell the two states apart: the hovered tile was opaque at this same pixel.
  EXPECT_EQ(pixel(2 * (48 + 76 + 4), 2 * (24 + 4))[3], 209);
}

TEST(PaintSlowChip, TheTextIsHashedAndTheChipIsCentred) {
  ui::Painter painter;
  std::vector<ui::OverlayItem> items;
  ui::UiFrame frame;
  frame.slow_chip = ui::SlowChipSection{.delay_ms = 120, .opacity = 0.5F};
  painter.paint(frame, 800, 600, items, 1);
  // The expected width uses tabular figures as the chip does, plus 31 for what stands around the
  // text. Other figures could give another width and move the centred chip.
  const float w = painter.text().measure("Slow · 120 ms", ui::TextStyle{.size = 13, .tabular = true}) + 31;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].x, static_cast<int>(std::lround((800 - w) / 2 - 48)));
  EXPECT_FLOAT_EQ(items[0].opacity, 0.5F);
  const auto generation = painter.slot(ui::Slot::SlowChip).layer.generation();
  frame.slow_chip->opacity = 1;
  painter.paint(frame, 800, 600, items, 1);
  // Opacity is put on the item and is no part of the layer, so a fade costs no repaint. The delay
  // is part of the text, so going from 120 to 121 repaints once.
  EXPECT_EQ(painter.slot(ui::Slot::SlowChip).layer.generation(), generation);
  frame.slow_chip->delay_ms = 121;
  painter.paint(frame, 800, 600, items, 1);
  EXPECT_EQ(painter.slot(ui::Slot::SlowChip).layer.generation(), generation + 1);
}

// ---------------------------------------------------------------- control bar

TEST(PaintBar, NothingOptionalGivesFaceSeparatorLevelChipSeparatorLeave) {
  ui::Painter painter;
  const ui::BarLayout layout = painter.bar_layout(elements_plain_bar());
  const float leave = painter.text().measure("Leave", ui::TextStyle{.size = 13, .face = 2}) + 22;
  // The last two numbers of a segment are its x and width. The face ends at 7 + 28 = 35, a
  // separator stands 8 further at 43, and the next part starts 9 after it at 53. The same steps
  // lead from 85 over 93 to 103. 255 marks the parts that are not buttons.
  const std::vector<ui::BarSegment> expected{
      {ui::SegmentKind::FaceAndName, 255, 0, 7, 28},  {ui::SegmentKind::Separator, 255, 0, 43, 1},
      {ui::SegmentKind::IconButton, 0, 0, 53, 32},    {ui::SegmentKind::Separator, 255, 0, 93, 1},
      {ui::SegmentKind::Leave, 9, 0, 103, leave},
  };
  EXPECT_EQ(layout.segments, expected);
  EXPECT_FLOAT_EQ(layout.width, 103 + leave + 7);
}

TEST(PaintBar, SpacesBeforeTheFirstSegmentShrink) {
  ui::Painter painter;
  ui::BarModel bar = elements_compact_bar();
  bar.connection = "12 ms";
  const ui::BarLayout layout = painter.bar_layout(bar);
  ASSERT_GE(layout.segments.size(), 2u);
  EXPECT_EQ(layout.segments[0].kind, ui::SegmentKind::ConnectionChip);
  // The chip has 4 more than the 7 of padding at the bar's start, so it sits at 11. An icon button
  // in first place starts at 7 itself.
  EXPECT_FLOAT_EQ(layout.segments[0].x, 7 + 4);
  bar.connection.reset();
  EXPECT_EQ(painter.bar_layout(bar).segments[0].kind, ui::SegmentKind::IconButton);
  EXPECT_FLOAT_EQ(painter.bar_layout(bar).segments[0].x, 7);
}

TEST(PaintBar, TheConnectionChipWarnsInAmberAndIsCalmOtherwise) {
  struct Case {
    std::string text;
    ui::Rgba dot;
    ui::Rgba text_colour;
  };
  // The colour follows from the text alone: a "Slow" text or one starting with the minus sign is
  // drawn in the caution colour, dot and words alike, while a plain delay has a good dot and
  // secondary text.
  const Case cases[] = {
      {"Slow · 130 ms", ui::colours::caution, ui::colours::caution},
      {"12 ms", ui::colours::good, ui::colours::secondary_text},
      {std::string(minus) + "1:05", ui::colours::caution, ui::colours::caution},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ui::Painter painter;
    std::vector<ui::OverlayItem> items;
    ui::BarModel bar = elements_compact_bar();
    bar.connection = c.text;
    painter.paint(elements_frame_with_bar(bar), 1600, 1200, items, 2);
    const ui::BarSegment seg = painter.regions().bar->segments[0];
    // The sample boxes below are measured from this segment, so the test stops here if the chip
    // isn't the first one.
    ASSERT_EQ(seg.kind, ui::SegmentKind::ConnectionChip);
    const ui::OverlayLayer& layer = painter.slot(ui::Slot::ControlBar).layer;
    // The first box lies inside the dot and the second starts at 13, past it, so each finds one
    // colour only. The strongest pixel is used because the edges of thin letters are blended.
    for (const auto& [got, want] : {std::pair{elements_strongest(layer, 2, seg.x + 2, 20, 3, 3), c.dot},
                                    std::pair{elements_strongest(layer, 2, seg.x + 13, 10, seg.width - 13, 24),
                                              c.text_colour}}) {
      // Full opacity shows that a pixel inside the shape was found and that its colour had no
      // rounding to recover from. The next lines still allow 2 steps per channel.
      EXPECT_EQ(got.a, 255);
      EXPECT_NEAR(got.r, want.r, 2);
      EXPECT_NEAR(got.g, want.g, 2);
      EXPECT_NEAR(got.b, want.b, 2);
    }
  }
}

TEST(PaintBar, ALabelChangeFadesTheOldOutRisingThenTheNewInFromBelow) {
  struct Case {
    std::optional<std::uint16_t> progress;
    bool old;
    float opacity;
    float dy;
  };
  // e = p × 0.37 ms: 110 ms out along (0.42, 0, 1, 1), then 260 ms in along Quick.
  const Case cases[] = {
      {std::nullopt, false, 1, 0},
      {0, true, 1, 0},
      {297, true, 0.0F, -5.0F},       // e 109.9: all but gone, 5 px up
      {298, false, 0.0F, 6.0F},       // e 110.3: the new text starts 6 px below
      {1000, false, 1, 0},
  };
  for (const Case& c : cases) {
    // 9999 only marks the case without progress in the trace; real progress ends at 1000.
    SCOPED_TRACE(c.progress.value_or(9999));
    const ui::LabelShow show = ui::label_show(c.progress);
    EXPECT_EQ(show.old, c.old);
    EXPECT_NEAR(show.opacity, c.opacity, 0.02);
    EXPECT_NEAR(show.dy, c.dy, 0.1);
  }
  // Half way out (e 55) the ease-in curve has covered less than half.
  const ui::LabelShow half = ui::label_show(149);
  EXPECT_TRUE(half.old);
  // 149 × 0.37 is about 55 ms, half of the 110 ms out. A straight line would stand near opacity
  // 0.5 there, so more than 0.6 shows that the curve starts slowly.
  EXPECT_GT(half.opacity, 0.6F);
  EXPECT_LT(half.dy, 0);
  // The segment is measured on the text drawn: the old label while it leaves.
  ui::Painter painter;
  ui::BarModel bar = elements_compact_bar();
  bar.connection = "Slow · 130 ms";
  // Progress 100 is 37 ms in, while "12 ms" is still leaving, and 600 is 222 ms in, when the new
  // text is shown. The bar therefore widens as the texts change over, not at the start of the
  // flip.
  bar.connection_flip = ui::FlipProgress{"12 ms", 100};
  const float old_width = painter.bar_layout(bar).segments[0].width;
  bar.connection_flip->progress = 600;
  EXPECT_LT(old_width, painter.bar_layout(bar).segments[0].width);
}

// ---------------------------------------------------------------- tooltip and menu

TEST(PaintTooltip, BelowItsButtonOrAboveItNearTheBottomOfAShortWindow) {
  // Below the button the tooltip would reach from 58 to about 84. That fits in a window of 600 but
  // not in one of 70, where it goes above.
  for (const auto& [H, below] : {std::pair{600.0F, true}, std::pair{70.0F, false}}) {
    SCOPED_TRACE(H);
    ui::Painter painter;
    std::vector<ui::OverlayItem> items;
    ui::UiFrame frame = elements_frame_with_bar(elements_wide_bar());
    frame.tooltip = ui::TooltipSection{.text = "Go back 30 seconds", .about = ui::HitTarget::of(ui::HitKind::GoBack)};
    painter.paint(frame, 1000, static_cast<std::uint32_t>(H), items, 1);
    ASSERT_EQ(items.size(), 2u);
    const ui::BarRegions& bar = *painter.regions().bar;
    // Item 4 is the Go back button, the one the tooltip is about.
    const auto seg = std::ranges::find_if(bar.segments, [](const ui::BarSegment& b) { return b.item == 4; });
    ASSERT_NE(seg, bar.segments.end());
    // An item's place is its layer's corner. The card starts 24 below and 48 right of it, past the
    // layer's margin.
    const float card_y = static_cast<float>(items[1].y) + 24;
    const float card_x = static_cast<float>(items[1].x) + 48;
    EXPECT_FLOAT_EQ(card_y, below ? 12 + 6 + 32 + 8 : 12 + 6 - 8 - 26.25F + 0.25F);  // whole device pixels
    const float w = painter.text().measure("Go back 30 seconds", ui::TextStyle{.size = 12.5F, .face = 1}) + 18;
    // The tooltip is centred on the button, which is 32 wide, hence the 16. Half a pixel is
    // allowed because the item can only stand on whole device pixels.
    EXPECT_NEAR(card_x + w / 2, std::round(bar.x + seg->x) + 16, 0.5);
  }
}

TEST(PaintMenu, WidthsClampBetweenTwoHundredAndThreeFortyAndTheMenuKeepsTwelveFromTheEdge) {
  ui::Painter painter;
  std::vector<ui::OverlayItem> items;
  ui::UiFrame frame;
  // One short row would need far less than 200, so this width is the lower limit.
  frame.menu = ui::MenuSection{.rows = {{"Keys", "?", false}}};
  painter.paint(frame, 800, 600, items, 1);
  ASSERT_TRUE(painter.regions().menu_box);
  EXPECT_FLOAT_EQ(painter.regions().menu_box->w, 200);
  // Without a bar, the menu ends where a 32-wide More button would, at W − 20, at y 52.
  EXPECT_FLOAT_EQ(painter.regions().menu_box->x, 800 - 20 - 200);
  EXPECT_FLOAT_EQ(painter.regions().menu_box->y, 52);
  EXPECT_FLOAT_EQ(painter.regions().menu_box->h, 6 + 34 + 6);

  // Eighty wide letters push the menu to its upper limit of 340. The `true` puts a gap of 9 before
  // this row, which the row distance and the height below both include.
  frame.menu->rows.push_back({std::string(80, 'W'), "H", true});
  painter.paint(frame, 800, 600, items, 1);
  EXPECT_FLOAT_EQ(painter.regions().menu_box->w, 340);
  ASSERT_EQ(painter.regions().menu_rows.size(), 2u);
  EXPECT_FLOAT_EQ(painter.regions().menu_rows[1].y - painter.regions().menu_rows[0].y, 34 + 9);
  EXPECT_FLOAT_EQ(painter.regions().menu_box->h, 6 + 34 + 9 + 34 + 6);

  // A compact bar wider than a narrow window puts More near the right edge.
  ui::BarModel bar = elements_compact_bar();
  // These extra buttons make the bar wide enough that More ends close to the right edge of a
  // window of 250, so that the 12 pixel limit comes into play.
  bar.draw = ui::DrawButton::DrawingOff;
  bar.clear_marks = true;
  bar.go_back = bar.clip = true;
  // The whole frame is replaced, so the menu with the long row is gone and a new one has to be
  // set.
  frame = elements_frame_with_bar(bar);
  frame.menu = ui::MenuSection{.rows = {{"Keys", "?", false}}};
  painter.paint(frame, 250, 400, items, 1);
  const ui::BarRegions& regions = *painter.regions().bar;
  // Item 7 is the More button.
  const auto more = std::ranges::find_if(regions.segments, [](const ui::BarSegment& b) { return b.item == 7; });
  ASSERT_NE(more, regions.segments.end());
  // Checks the test's own setting: ending at the button's right side would start the menu beyond x
  // 38, so the value checked next can only come from the limit at the edge.
  EXPECT_GT(regions.x + more->x + more->width - 200, 250 - 200 - 12) << "the edge, not the button, places it";
  EXPECT_FLOAT_EQ(painter.regions().menu_box->x, 250 - 200 - 12);
  EXPECT_FLOAT_EQ(painter.regions().menu_box->y, 12 + 6 + 32 + 8);
  ASSERT_EQ(painter.regions().menu_rows.size(), 1u);
  EXPECT_EQ(painter.regions().menu_rows[0], (ui::HitRect{250 - 200 - 12 + 6, 12 + 6 + 32 + 8 + 6, 200, 34}));
  // y 78 lies in the only row, which covers 64 to 98, 6 below the menu's top.
  EXPECT_EQ(painter.hit(true, 2, 100, 12 + 6 + 32 + 8 + 20), ui::HitTarget::of(ui::HitKind::MenuItem, 0));
}

// ---------------------------------------------------------------- ended card, notice, shortcut list

TEST(PaintEndedCard, WithoutButtonsFiftyTwoShorterAndSixteenFromTheTop) {
  ui::Painter painter;
  ui::EndedSection with{.title = "Too many tries", .body = "Wait a few minutes, then try again.",
                        .buttons = {{"Close", false, 0}}};
  ui::EndedSection without = with;
  without.buttons.clear();
  // The 52 are the 32 of the buttons and the 20 left under them, as the button places at the end
  // of this test show.
  EXPECT_FLOAT_EQ(painter.ended_card_height(with, 800) - painter.ended_card_height(without, 800), 52);
  EXPECT_FLOAT_EQ(painter.ended_card_height(without, 800), 23.75F + 20 + 19.6F + 6 + 20);

  std::vector<ui::OverlayItem> items;
  ui::UiFrame frame;
  frame.ended = without;
  // A record left over in the frame. It must be gone after painting, or a card without buttons
  // would still have a place that answers clicks.
  frame.regions.dialog_buttons = {{1, 1, 1, 1}};
  // The card is 89.35 tall in a window of 60, so centring would put its top above the window. It
  // is held at 16, and its layer starts 24 higher.
  painter.paint(frame, 800, 60, items, 1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, ui::OverlayItem::plain);
  EXPECT_EQ(items[0].y, 16 - 24);
  EXPECT_TRUE(painter.regions().dialog_buttons.empty()) << "a card without buttons leaves none";

  frame.ended = with;
  frame.ended->buttons.push_back({"Try again", true, 0});
  painter.paint(frame, 800, 600, items, 1);
  const auto& buttons = painter.regions().dialog_buttons;
  ASSERT_EQ(buttons.size(), 2u);
  const float h = painter.ended_card_height(*frame.ended, 800);
  // The card is 380 wide and starts on a whole pixel: (800 - 380) / 2 = 210. The last button ends
  // 20 inside its right edge, at 570, and the one before it leaves a gap of 8.
  const float x = std::floor((800 - 380) / 2.0F);
  EXPECT_FLOAT_EQ(buttons[1].x + buttons[1].w, x + 380 - 20);
  EXPECT_FLOAT_EQ(buttons[0].x + buttons[0].w + 8, buttons[1].x);
  EXPECT_FLOAT_EQ(buttons[0].y, std::floor((600 - h) / 2) + h - 52);
  EXPECT_FLOAT_EQ(buttons[0].h, 32);
}

TEST(PaintNotice, ThirtySixPointNineTallOrFortyWithAButton) {
  for (const auto& [button, h] : {std::pair{false, 36.9F}, std::pair{true, 40.0F}}) {
    SCOPED_TRACE(button);
    ui::Painter painter;
    std::vector<ui::OverlayItem> items;
    ui::UiFrame frame;
    frame.notice = ui::NoticeSection{.text = "Copied"};
    if (button) frame.notice->button = "Save";
    painter.paint(frame, 800, 600, items, 1);
    ASSERT_EQ(items.size(), 1u);
    // The layer is the card plus 96 of margin, rounded up to whole pixels: 36.9 + 96 gives 133,
    // and 40 + 96 gives 136. Of the 96, 24 lie above the card, as the next check shows.
    EXPECT_EQ(painter.slot(ui::Slot::Notice).layer.height(), static_cast<std::uint32_t>(std::ceil(h + 96)));
    EXPECT_EQ(items[0].y, static_cast<int>(std::lround(600 - 20 - h - 24)));
    // The glass keeps the exact height, 36.9 and not the rounded size of the layer, so its edge
    // meets that of the painted card.
    EXPECT_FLOAT_EQ(items[0].glass_h, h);
    EXPECT_EQ(painter.regions().notice_button.has_value(), button);
    if (button) {
      EXPECT_FLOAT_EQ(painter.regions().notice_button->y, 600 - 20 - h + 6);
    }
  }
}

TEST(PaintShortcutList, RowsFollowTheSpellingAndWhatTheSessionOffers) {
  ui::ShortcutSection other{.let_go = "Right Ctrl"};
  const auto rows = ui::keys_rows(other);
  // Ten rows belong to each list whatever the session offers. The optional ones come on top of
  // them.
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0].caps, (std::vector<std::string>{"Right Ctrl", "Hold Esc", "Ctrl+Alt+Shift"}));
  EXPECT_EQ(rows[2].caps, (std::vector<std::string>{"Ctrl+Alt+Shift+T", "Esc"}));
  EXPECT_EQ(rows.back().label, "This list");
  for (const auto& row : rows) EXPECT_NE(row.label, "Switch to the local app");
  ui::ShortcutSection mac{.mac_spelling = true, .let_go = "Right ⌘", .rewind = true, .microphone = true,
                          .drawing = true};
  const auto all = ui::keys_rows(mac);
  // The ten basic rows and six more, brought by the Mac spelling, rewind, microphone and drawing.
  // The row for the local app comes fifth, so the places of later rows differ between the two
  // spellings.
  EXPECT_EQ(all.size(), 10u + 1 + 2 + 1 + 2);
  EXPECT_EQ(all[4].label, "Switch to the local app");
  // The row that reads "Ctrl+Alt+Shift+T" in the other spelling, now in Mac symbols.
  EXPECT_EQ(all[2].caps[0], "⌃⌥⇧T");
}

TEST(PaintShortcutList, DimsAndBlursTheWholeWindowAndRecordsClose) {
  ui::Painter painter;
  std::vector<ui::OverlayItem> items;
  ui::UiFrame frame;
  frame.shortcut_list = ui::ShortcutSection{};
  // The window is 1000 × 900 device pixels, only 500 × 450 logical ones at scale 2. The layer is
  // checked below in device pixels.
  painter.paint(frame, 1000, 900, items, 2);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].placement, ui::OverlayItem::whole_window);
  EXPECT_FLOAT_EQ(items[0].blur, 12);
  EXPECT_FLOAT_EQ(items[0].saturation, 1);
  const ui::OverlayLayer& layer = painter.slot(ui::Slot::ShortcutList).layer;
  ASSERT_EQ(layer.width(), 1000u);
  // A corner far from the panel is the scrim.
  EXPECT_EQ((std::array{layer.pixels()[0], layer.pixels()[1], layer.pixels()[2], layer.pixels()[3]}),
            (std::array<std::uint8_t, 4>{4, 4, 6, 143}));
  ASSERT_EQ(painter.regions().shortcut_buttons.size(), 1u);
  const ui::HitRect close = painter.regions().shortcut_buttons[0];
  // A point just inside the recorded button has to find it, which ties the record to the hit test
  // and not only to the picture.
  EXPECT_EQ(painter.hit(false, 0, close.x + 1, close.y + 1), ui::HitTarget::of(ui::HitKind::ShortcutList));
}

TEST(PaintElements, EveryElementKeepsItsLayerWhileItsHashStaysAndMotionIsNotHashed) {
  // A section is set for each kind of element, so that no slot is left empty and the loops below
  // can go over the slots by number.
  ui::UiFrame frame = elements_frame_with_bar(elements_wide_bar());
  frame.waiting = ui::WaitingSection{.name_line = "Waiting for Ana", .shimmer = 200};
  frame.ended = ui::EndedSection{.title = "You left", .buttons = {{"Close", false, 0}}};
  frame.window_buttons = ui::WindowButtonsSection{};
  frame.slow_chip = ui::SlowChipSection{.delay_ms = 150};
  frame.notice = ui::NoticeSection{.text = "Copied"};
  frame.tooltip = ui::TooltipSection{.text = "More"};
  frame.menu = ui::MenuSection{.rows = {{"Keys", "?", false}}};
  frame.shortcut_list = ui::ShortcutSection{};
  ui::Painter painter;
  std::vector<ui::OverlayItem> items;
  painter.paint(frame, 1400, 900, items, 1);
  // The hashes are worked out here without painting. They have to be the ones the painter stored,
  // slot by slot, since a slot's layer is kept for as long as its hash stays the same.
  const std::vector<std::uint64_t> hashes = ui::frame_hashes(frame, 1400, 900, 1);
  ASSERT_EQ(hashes.size(), ui::slot_count);
  std::vector<std::uint64_t> generations;
  for (std::size_t i = 0; i < ui::slot_count; ++i) {
    EXPECT_EQ(painter.slot(static_cast<ui::Slot>(i)).hash, hashes[i]) << "slot " << i;
    generations.push_back(painter.slot(static_cast<ui::Slot>(i)).layer.generation());
  }
  // Motion only: every layer stays.
  frame.waiting->t = 0.7F;
  frame.waiting->opacity = 0.6F;
  frame.bar->opacity = 0.3F;
  frame.bar->dy = -7;
  frame.notice->placing = ui::Placing{0.5F, 4, 0.98F};
  frame.menu->placing.z = 0.97F;
  painter.paint(frame, 1400, 900, items, 1);
  for (std::size_t i = 0; i < ui::slot_count; ++i)
    EXPECT_EQ(painter.slot(static_cast<ui::Slot>(i)).layer.generation(), generations[i]) << "slot " << i;
  // The motion values must not enter the hashes, or an animation would repaint its layers on each
  // frame instead of only moving and fading them.
  EXPECT_EQ(ui::frame_hashes(frame, 1400, 900, 1), hashes);
  // A pixel input (a button appears) repaints its element alone; the scale changes every hash.
  frame.notice->button = "Save";
  painter.paint(frame, 1400, 900, items, 1);
  for (std::size_t i = 0; i < ui::slot_count; ++i)
    EXPECT_EQ(painter.slot(static_cast<ui::Slot>(i)).layer.generation(),
              generations[i] + (i == static_cast<std::size_t>(ui::Slot::Notice) ? 1 : 0))
        << "slot " << i;
  const auto scaled = ui::frame_hashes(frame, 1400, 900, 2);
  for (std::size_t i = 0; i < ui::slot_count; ++i) EXPECT_NE(scaled[i], hashes[i]);
}

TEST(PaintElements, RememberedWidthsAreTheShapedOnesForEveryStyleAndSurviveTheCacheEmptying) {
  ui::Painter painter;
  const ui::TextStyle styles[] = {{.size = 13, .face = 0, .tabular = true}, {.size = 13, .face = 0},
                                  {.size = 12, .letter_spacing = 0.3F, .face = 1}, {.size = 13, .face = 2}};
  // The first round may have to shape the text; the later ones can answer from the remembered
  // widths. The styles take turns on one string, so a memory that ignored part of the style would
  // return another style's width.
  for (int round = 0; round < 3; ++round)
    for (const ui::TextStyle& style : styles) {
      // Tabular and proportional figures, spacing and faces all give other widths.
      EXPECT_FLOAT_EQ(painter.measure("Slow · 111 ms", style), painter.text().measure("Slow · 111 ms", style));
    }
  // The digit 1 shows the difference best: tabular figures give it the same room as the wider
  // digits, proportional ones do not.
  EXPECT_NE(painter.measure("111", styles[0]), painter.measure("111", styles[1]));
  // Five more distinct texts than the memory holds, so it overflows on the way. A width asked for
  // afterwards still has to be the shaped one.
  for (std::size_t i = 0; i < ui::Painter::width_capacity + 5; ++i) (void)painter.measure(std::to_string(i), styles[3]);
  EXPECT_FLOAT_EQ(painter.measure("Leave", styles[3]), painter.text().measure("Leave", styles[3]));
}
