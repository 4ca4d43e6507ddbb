/*
 * Paints a UiFrame into per-slot layers and fills the list of overlay items that place them in the
 * window. Painter::paint visits the slots in a fixed order, sending each to its element's own
 * painter or to paint_card_section. The latter hashes what the layer shows and redraws only when
 * that hash changes, so moving or fading a card reuses its pixels. The drawing helpers take
 * lengths in unscaled units and multiply by s themselves.
 */
#include "brindlet_player/ui/paint.hpp"

#include <algorithm>
#include <cmath>

#include "canvas.hpp"
#include "elements.hpp"

namespace brindlet_player::ui {

using paint_detail::Canvas;

namespace {

// The glass behind card elements: the backdrop blur and saturation.
constexpr float card_glass_blur = 28;
constexpr float card_glass_saturation = 1.5F;
constexpr float list_glass_blur = 6;

// Adds to the current path without starting a new one, so two calls before a fill combine into one
// shape. The ring below relies on this.
bool paint_rect_path(cairo_t* cr, float s, float x, float y, float w, float h, const std::array<float, 4>& r) {
  const auto path = rounded_rect_path(x * s, y * s, w * s, h * s, r[0] * s, r[1] * s, r[2] * s, r[3] * s);
  if (!path) return false;
  paint_detail::append_path(cr, *path);
  return true;
}

std::uint8_t paint_round_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

// ---------------------------------------------------------------- layers and items

void LayerSlot::store(const Pixmap& pixmap, std::uint64_t content) {
  const std::vector<std::uint8_t> rgba = pixmap.rgba();
  layer.store(pixmap.width, pixmap.height, rgba);
  // Kept together with the layer so that the next frame can compare its own hash and skip the
  // drawing.
  hash = content;
}

std::pair<std::uint32_t, std::uint32_t> card_layer_size(float w, float h, float s) {
  const auto side = [&](float v) -> std::uint32_t {
    // Adds 96 units to the side before scaling: 104 at scale 1.5 gives 300 pixels.
    const double d = std::ceil((static_cast<double>(v) + 96.0) * s);
    if (!(d > 0.0)) return 0;
    // Capping at one more than max_side keeps the cast in range while an oversized layer still
    // shows as over the limit.
    return static_cast<std::uint32_t>(std::min(d, static_cast<double>(paint_detail::max_side) + 1.0));
  };
  return {side(w), side(h)};
}

std::optional<OverlayItem> place_card(const OverlayLayer& layer, float x, float y, float w, float h,
                                      const Placing& placing, float s) {
  // A card grows and moves about its own centre.
  return element_detail::place_about(layer, x, y, x + w / 2.0F, y + h / 2.0F, placing, s);
}

// ---------------------------------------------------------------- primitives

void fill_round_rect(Pixmap& out, float s, float x, float y, float w, float h, std::array<float, 4> radii,
                     Rgba colour) {
  Canvas canvas(out);
  cairo_t* cr = canvas.get();
  if (cr == nullptr || !paint_rect_path(cr, s, x, y, w, h, radii)) return;
  paint_detail::set_colour(cr, colour);
  cairo_fill(cr);
}

void stroke_round_ring(Pixmap& out, float s, float x, float y, float w, float h, std::array<float, 4> radii,
                       Rgba colour, float width) {
  Canvas canvas(out);
  cairo_t* cr = canvas.get();
  if (cr == nullptr || !paint_rect_path(cr, s, x, y, w, h, radii)) return;
  std::array<float, 4> inner{};
  // Taking the width off each radius keeps both edges concentric, so the ring is equally thick
  // round the corners: radius 12 and width 2 give an inner 10. Smaller radii stop at a square
  // corner.
  for (std::size_t i = 0; i < 4; ++i) inner[i] = std::max(radii[i] - width, 0.0F);
  if (w - 2 * width > 0.0F && h - 2 * width > 0.0F)
    paint_rect_path(cr, s, x + width, y + width, w - 2 * width, h - 2 * width, inner);
  // Under this rule the area inside both outlines is left empty and only the band between them is
  // filled. If the inner rectangle has no size it was not added, and the whole shape fills.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  paint_detail::set_colour(cr, colour);
  cairo_fill(cr);
}

void card_surface(Pixmap& out, float s, float w, float h, float radius) {
  const std::array<float, 4> r{radius, radius, radius, radius};
  stroke_round_ring(out, s, card_left, card_top, w, h, r, Rgba::hex(0xFFFFFF, 23), 1);
  // The top highlight: a 1-pixel crescent along the top edge.
  Canvas canvas(out);
  cairo_t* cr = canvas.get();
  if (cr == nullptr || !paint_rect_path(cr, s, card_left, card_top, w, h, r)) return;
  paint_rect_path(cr, s, card_left, card_top + 1, w, h, r);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  paint_detail::set_colour(cr, Rgba::hex(0xFFFFFF, 18));
  cairo_fill(cr);
}

// Mixes colours weighted by their alpha, then divides the weight out again. Halfway from fully
// transparent black to opaque white this gives white at alpha 128, where mixing the raw channels
// would turn it grey. A t that is NaN or not above 0 returns a.
Rgba mix_rgba(Rgba a, Rgba b, float t) noexcept {
  if (!(t > 0.0F)) return a;
  if (t >= 1.0F) return b;
  const double aa = a.a / 255.0;
  const double ab = b.a / 255.0;
  const double alpha = aa + t * (ab - aa);
  // Guards the division by alpha in the channel step.
  if (alpha <= 0.0) return Rgba{0, 0, 0, 0};
  const auto channel = [&](std::uint8_t ca, std::uint8_t cb) {
    return paint_round_byte((ca * aa + t * (cb * ab - ca * aa)) / alpha);
  };
  return Rgba{channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b), paint_round_byte(alpha * 255.0)};
}

// ---------------------------------------------------------------- the painter's primitives

Pixmap Painter::card(float w, float h, float radius, ShadowStyle style, float s) {
  // The shadow's pixmap is the base that the fill and then the edge are drawn over, so the order
  // of these calls matters.
  Pixmap out = shadow_pixmap(w, h, radius, style, s);
  fill_round_rect(out, s, card_left, card_top, w, h, {radius, radius, radius, radius}, colours::card_fill);
  card_surface(out, s, w, h, radius);
  return out;
}

// Centres the rounded ascent and descent in the box. With ascent 13, descent 4, top 0 and box 40,
// the spare 23 is halved and floored to 11, and the baseline is at 24.
float Painter::text_baseline(const TextStyle& style, float top, float box) const {
  const LineMetrics m = text_.line_metrics(style);
  const float a = std::round(m.ascent);
  const float d = std::round(m.descent);
  return top + a + std::floor((box - (a + d)) / 2.0F);
}

void Painter::draw_text_sprite(Pixmap& out, float s, std::string_view text, const TextStyle& style, float x,
                               float baseline, float opacity) {
  if (opacity <= 0.001F || text.empty()) return;
  const auto sprite = text_.sprite(text, style, s);
  Canvas canvas(out);
  // The sprite is already rasterised at scale s, so its position is rounded to whole pixels; a
  // fractional offset would blur the glyphs.
  if (cairo_t* cr = canvas.get())
    paint_detail::blit(cr, sprite->pixmap, std::round(s * x - sprite->bx), std::round(s * baseline - sprite->by),
                       opacity >= 0.999F ? 1.0 : opacity);
}

void Painter::draw_button(Pixmap& out, float s, std::uint8_t style, std::uint64_t motion, std::string_view label,
                          float x, float y, float w, float h, float font_size) {
  struct ButtonColours {
    Rgba fill, fill_hover, label, label_hover;
  };
  static constexpr std::array<ButtonColours, 4> styles{{
      {Rgba::hex(0xC08BFF), Rgba::hex(0xCFA5FF), Rgba::hex(0x1A0F2E), Rgba::hex(0x1A0F2E)},
      {Rgba::hex(0xC08BFF, 46), Rgba::hex(0xC08BFF, 46), Rgba::hex(0xC9A8FF), Rgba::hex(0xC9A8FF)},
      {Rgba{0, 0, 0, 0}, colours::hover_wash, Rgba::hex(0xB0ACB9), Rgba::hex(0xF4EEE6)},
      {Rgba{0, 0, 0, 0}, colours::hover_wash, Rgba::hex(0xC9A8FF), Rgba::hex(0xF4EEE6)},
  }};
  // Styles count from 1: 0 is drawn as style 1 and anything above 4 as style 4, so the index stays
  // inside the table.
  const ButtonColours& c = styles[std::clamp<std::size_t>(style, 1, 4) - 1];
  // motion packs three values: the low 16 bits are the hover mix in thousandths, the next 16 the
  // press in thousandths, and bit 32 turns on the outer ring. 0x103E801F4 means hover 0.5, fully
  // pressed, ring shown.
  const float v = static_cast<float>(motion & 0xFFFF) / 1000.0F;
  const float p = static_cast<float>((motion >> 16) & 0xFFFF) / 1000.0F;
  const float u = 1.0F - 0.04F * p;
  // A press shrinks the button about its centre: at u 0.96 a width of 100 becomes 96, starting 2
  // further in. The label's font shrinks by the same factor.
  fill_round_rect(out, s, x + w * (1 - u) / 2, y + h * (1 - u) / 2, w * u, h * u, {2 * u, 8 * u, 2 * u, 8 * u},
                  mix_rgba(c.fill, c.fill_hover, v));
  const TextStyle text{.size = font_size * u, .colour = mix_rgba(c.label, c.label_hover, v), .face = 2};
  const LineMetrics m = text_.line_metrics(text);
  const float a = std::round(m.ascent);
  const float d = std::round(m.descent);
  const float baseline = (y + h / 2) - (a + d) / 2 + a;
  draw_text_sprite(out, s, label, text, x + w / 2 - text_.measure(label, text) / 2, baseline);
  if ((motion >> 32) & 1)
    stroke_round_ring(out, s, x - 4, y - 4, w + 8, h + 8, {6, 12, 6, 12}, colours::accent, 2);
}

void Painter::draw_face(Pixmap& out, float s, std::optional<std::string_view> initial, std::uint32_t colour, float x,
                        float y, float n) {
  // Without an initial the display icon is drawn instead, always in this colour; the caller's
  // colour is ignored.
  if (!initial) colour = 0xC08BFF;
  const double c[3] = {static_cast<double>((colour >> 16) & 0xFF), static_cast<double>((colour >> 8) & 0xFF),
                       static_cast<double>(colour & 0xFF)};
  const double base[3] = {23, 22, 28};
  // The fill is the colour at 28% over a dark base and the foreground is the same colour lightened
  // towards white, so one input gives a matching pair. A red channel of 255 becomes 88 in the fill
  // and stays 255 in the foreground.
  const Rgba fill{paint_round_byte(0.28 * c[0] + 0.72 * base[0]), paint_round_byte(0.28 * c[1] + 0.72 * base[1]),
                  paint_round_byte(0.28 * c[2] + 0.72 * base[2]), 255};
  const Rgba fg{paint_round_byte(0.78 * c[0] + 0.22 * 255), paint_round_byte(0.78 * c[1] + 0.22 * 255),
                paint_round_byte(0.78 * c[2] + 0.22 * 255), 255};
  if (initial) {
    fill_round_rect(out, s, x, y, n, n, {n / 2, n / 2, n / 2, n / 2}, fill);
    const float size = n >= 64 ? 24 : 12;
    const TextStyle text{.size = size, .colour = fg, .face = 2};
    const float baseline = text_baseline(text, y + n / 2 - size / 2, size);
    draw_text_sprite(out, s, *initial, text, x + n / 2 - text_.measure(*initial, text) / 2, baseline);
    return;
  }
  fill_round_rect(out, s, x, y, n, n, {9, 9, 9, 9}, fill);
  // The size is passed in device pixels, but the stroke stays unscaled because rasterise_icon
  // scales it with the grid.
  const Pixmap& icon = icons_.get(IconId::Display, fg, 15 * s, 1.6F);
  Canvas canvas(out);
  // The icon's pixmap starts one pixel up and to the left of its box.
  if (cairo_t* cr = canvas.get())
    paint_detail::blit(cr, icon, std::round(s * (x + (n - 15) / 2)) - 1, std::round(s * (y + (n - 15) / 2)) - 1);
}

// Fills each line greedily, breaking only at spaces. A word wider than max_width is not split and
// takes a line of its own, running over the limit. Repeated spaces produce empty words, which
// keeps the extra spaces in the line; empty text gives no lines.
std::vector<std::string> Painter::wrap_words(std::string_view text, const TextStyle& style, float max_width) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  std::string line;
  bool open = false;
  std::size_t from = 0;
  // The bound includes the end, so text that ends in a space still yields its last, empty word;
  // substr accepts a start equal to the size.
  while (from <= text.size()) {
    const std::size_t space = text.find(' ', from);
    const std::string_view word = text.substr(from, space == std::string_view::npos ? text.npos : space - from);
    if (!open) {
      line.assign(word);
      open = true;
    } else {
      std::string joined = line + ' ' + std::string(word);
      if (measure(joined, style) <= max_width) {
        line = std::move(joined);
      } else {
        lines.push_back(std::move(line));
        line.assign(word);
      }
    }
    if (space == std::string_view::npos) break;
    from = space + 1;
  }
  if (open) lines.push_back(std::move(line));
  return lines;
}

// ---------------------------------------------------------------- painting a frame

void Painter::paint(const UiFrame& frame, std::uint32_t width, std::uint32_t height, std::vector<OverlayItem>& items,
                    float s) {
  items.clear();
  // Keeps the frame's own hit regions with the painter, replacing those of the frame before.
  regions_ = frame.regions;
  painted_bar_.reset();
  const auto generic = [&](Slot slot) {
    if (const auto& section = frame.sections[static_cast<std::size_t>(slot)])
      paint_card_section(slot, *section, width, height, items, s);
  };
  // The waiting screen replaces the avatar, name line and cancel button cards, so a frame shows
  // one or the other.
  if (frame.waiting) {
    paint_waiting(*frame.waiting, width, height, items, s);
  } else {
    generic(Slot::Avatar);
    generic(Slot::NameLine);
    generic(Slot::CancelButton);
  }
  // Each element's own section wins over a generic card in its slot.
  const auto element = [&](Slot slot, const auto& section, auto paint_one) {
    if (section)
      (this->*paint_one)(*section, width, height, items, s);
    else
      generic(slot);
  };
  element(Slot::EndedCard, frame.ended, &Painter::paint_ended);
  element(Slot::WindowButtons, frame.window_buttons, &Painter::paint_window_buttons);
  element(Slot::SlowChip, frame.slow_chip, &Painter::paint_slow_chip);
  element(Slot::ControlBar, frame.bar, &Painter::paint_bar);
  element(Slot::Notice, frame.notice, &Painter::paint_notice);
  element(Slot::Tooltip, frame.tooltip, &Painter::paint_tooltip);
  element(Slot::Menu, frame.menu, &Painter::paint_menu);
  element(Slot::ShortcutList, frame.shortcut_list, &Painter::paint_shortcut_list);
}

void Painter::paint_card_section(Slot slot, const CardSection& section, std::uint32_t width, std::uint32_t height,
                                 std::vector<OverlayItem>& items, float s) {
  LayerSlot& target = slots_[static_cast<std::size_t>(slot)];
  // Covers what the layer's pixels depend on, plus the window size and scale. Position and placing
  // are left out on purpose, as they only affect the item; a new input that changes the drawing
  // must be added here, or stale pixels stay on screen.
  ContentHash inputs;
  inputs.u32(static_cast<std::uint32_t>(slot))
      .f32(section.w)
      .f32(section.h)
      .f32(section.radius)
      .u32(static_cast<std::uint32_t>(section.shadow))
      .text(section.text);
  const std::uint64_t content = inputs.finish(width, height, s);
  if (target.hash != content) {
    Pixmap layer = card(section.w, section.h, section.radius, section.shadow, s);
    const TextStyle body{.size = 14, .colour = colours::strong_text};
    draw_text_sprite(layer, s, section.text, body, card_left + 16,
                     text_baseline(body, card_top, section.h));
    target.store(layer, content);
  }
  if (slot == Slot::ShortcutList) {
    // The shortcut list lies over the whole window, its glass the whole window too.
    if (!(section.placing.opacity > 0.0F)) return;
    OverlayItem item;
    item.kind = OverlayItem::glass;
    item.layer = target.layer;
    item.placement = OverlayItem::whole_window;
    item.glass_w = static_cast<float>(width);
    item.glass_h = static_cast<float>(height);
    item.radius = 0;
    item.blur = list_glass_blur * s;
    item.saturation = 1;
    item.opacity = std::min(section.placing.opacity, 1.0F);
    items.push_back(std::move(item));
    return;
  }
  auto item = place_card(target.layer, section.x, section.y, section.w, section.h, section.placing, s);
  if (!item) return;
  // Depends on the order in which Slot is declared: slots from WindowButtons on get a blurred
  // backdrop and earlier ones are plain. Moving an enumerator changes which cards are glass.
  const bool glass = slot >= Slot::WindowButtons;
  if (glass) {
    // The backdrop is the card inside the layer, scaled with the item.
    const float k = target.layer.width() == 0 ? 1.0F : static_cast<float>(item->w) / target.layer.width();
    item->kind = OverlayItem::glass;
    item->glass_x = card_left * s * k;
    item->glass_y = card_top * s * k;
    item->glass_w = section.w * s * k;
    item->glass_h = section.h * s * k;
    item->radius = section.radius * s * k;
    // The blur follows the window scale but not k, so its strength stays the same while a card
    // grows or shrinks.
    item->blur = card_glass_blur * s;
    item->saturation = card_glass_saturation;
  }
  items.push_back(std::move(*item));
}

}  // namespace brindlet_player::ui
