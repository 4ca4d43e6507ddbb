// The interface's elements outside the control bar: the waiting group, the
// window buttons, the slow chip, the ended-screen card, the notice and the
// shortcut list, each painted into its own layer and placed with its motion.
#include <algorithm>
#include <cmath>
#include <string>

#include "brindlet_player/ui/motion.hpp"
#include "brindlet_player/ui/paint.hpp"
#include "canvas.hpp"
#include "elements.hpp"

namespace brindlet_player::ui {

using paint_detail::Canvas;

namespace element_detail {

// Rounds up so that the last partial pixel is not cut off: 21 at scale 1.25 is 26.25, so 27. Zero,
// negative and NaN sizes give 1, and large ones stop at the side limit Canvas accepts.
std::uint32_t device_side(double logical, float s) {
  const double d = std::ceil(logical * s);
  if (!(d > 0.0)) return 1;
  return static_cast<std::uint32_t>(std::min(d, static_cast<double>(paint_detail::max_side)));
}

// Takes size and position in logical points. The icon is rendered at its device size and put at
// whole device pixels, so it is copied without resampling.
void draw_icon(Pixmap& out, IconCache& icons, float s, IconId id, Rgba colour, float size, float stroke, float x,
               float y) {
  const Pixmap& icon = icons.get(id, colour, size * s, stroke);
  Canvas canvas(out);
  // The icon's pixmap starts one pixel up and to the left of its box.
  if (cairo_t* cr = canvas.get()) paint_detail::blit(cr, icon, std::round(s * x) - 1, std::round(s * y) - 1);
}

// Places a layer whose card has its top-left at logical (x, y), scaled by `placing.z` about (cx,
// cy). The card sits `card_left` and `card_top` inside its layer, so the layer itself starts
// further up and left.
std::optional<OverlayItem> place_about(const OverlayLayer& layer, float x, float y, float cx, float cy,
                                       const Placing& placing, float s) {
  if (!(placing.opacity > 0.0F)) return std::nullopt;
  const double z = placing.z;
  const double p0x = x - static_cast<double>(card_left);
  const double p0y = y - static_cast<double>(card_top) + placing.dy;
  // The centre moves by `dy` together with the card, so the shift is applied in full and not
  // scaled by `z`.
  const double ccy = cy + placing.dy;
  OverlayItem item;
  item.layer = layer;
  item.placement = OverlayItem::placed;
  // A point's distance from the centre shrinks by `z`: with `cx` 200, `p0x` 100, `z` 0.9 and `s` 2
  // this gives 2 × (200 − 90) = 220.
  item.x = static_cast<std::int32_t>(std::round(s * (cx + z * (p0x - cx))));
  item.y = static_cast<std::int32_t>(std::round(s * (ccy + z * (p0y - ccy))));
  // At rest the layer's own size is taken, so it is shown pixel for pixel and rounding cannot
  // stretch it.
  if (std::fabs(z - 1.0) < 0.0001) {
    item.w = layer.width();
    item.h = layer.height();
  } else {
    const auto scaled = [&](std::uint32_t side) {
      // A negative scale counts as 0, and the clamp then keeps one pixel, so a card that passes
      // the opacity check still gets an item.
      const double v = std::round(side * std::max(z, 0.0));
      return static_cast<std::uint32_t>(std::clamp(v, 1.0, 4294967295.0));
    };
    item.w = scaled(layer.width());
    item.h = scaled(layer.height());
  }
  item.opacity = std::min(placing.opacity, 1.0F);
  return item;
}

// Describes the card's rectangle within the item, without the margin around it. Call it after
// placing, since it reads the item's final width.
void make_glass(OverlayItem& item, const OverlayLayer& layer, float w, float h, float radius, float s) {
  // How far placing scaled the layer, applied to each length of the glass so that it stays under
  // the card: a card 400 wide at `s` 2 and `k` 0.9 gives 720. The blur follows the window's scale
  // only.
  const float k = layer.width() == 0 ? 1.0F : static_cast<float>(item.w) / static_cast<float>(layer.width());
  item.kind = OverlayItem::glass;
  item.glass_x = card_left * s * k;
  item.glass_y = card_top * s * k;
  item.glass_w = w * s * k;
  item.glass_h = h * s * k;
  item.radius = radius * s * k;
  item.blur = 28 * s;
  item.saturation = 1.5F;
}

}  // namespace element_detail

using namespace element_detail;

namespace {

constexpr Rgba transparent{0, 0, 0, 0};
constexpr Rgba white = Rgba::hex(0xFFFFFF);
constexpr Rgba muted = Rgba::hex(0x86828F);

// A motion word packs two amounts in thousandths, hover in the low 16 bits and press in the next
// 16: 0x01F403E8 holds hover 1000 and press 500, so 1.0 and 0.5. The field can hold up to 65.535,
// which is why the painters clamp the hover before mixing colours.
float hover_of(std::uint64_t motion) { return static_cast<float>(motion & 0xFFFF) / 1000.0F; }
float press_of(std::uint64_t motion) { return static_cast<float>((motion >> 16) & 0xFFFF) / 1000.0F; }

// A plain (unscaled-card) item of a layer drawn at `z` times its size with its
// top-left at logical (x, y); none when it has no size or no opacity.
std::optional<OverlayItem> place_plain(const OverlayLayer& layer, float x, float y, float z, float opacity, float s) {
  if (!(opacity > 0.0F) || !(z > 0.0F)) return std::nullopt;
  OverlayItem item;
  item.layer = layer;
  item.placement = OverlayItem::placed;
  item.x = static_cast<std::int32_t>(std::round(s * x));
  item.y = static_cast<std::int32_t>(std::round(s * y));
  if (std::fabs(z - 1.0F) < 0.0001F) {
    item.w = layer.width();
    item.h = layer.height();
  } else {
    item.w = static_cast<std::uint32_t>(std::round(layer.width() * static_cast<double>(z)));
    item.h = static_cast<std::uint32_t>(std::round(layer.height() * static_cast<double>(z)));
    // Unlike `place_about`, a layer that rounds away to nothing gives no item here.
    if (item.w == 0 || item.h == 0) return std::nullopt;
  }
  item.opacity = std::min(opacity, 1.0F);
  return item;
}

// The shimmer's colour channel between the muted and the strong text colour.
std::uint8_t shimmer_channel(int from, int span, double v) {
  // For red, 134 with a span of 110 runs from 134 to 244; halfway it is 189.
  return static_cast<std::uint8_t>(std::min(std::lround(from + span * v), 255L));
}

}  // namespace

float Painter::measure(std::string_view text, const TextStyle& style) {
  // The key: the text, then the style's shaping inputs (the colour does not count).
  std::string key(text);
  // Sets the text apart from the raw style bytes that follow it.
  key.push_back('\xff');
  // Copies the value's bytes as they lie in memory. That is enough for a key used within the
  // process, but a type with padding or pointers would not compare by value this way.
  const auto put = [&](const auto& v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(style.size);
  put(style.letter_spacing);
  put(style.face);
  put(style.tabular);
  if (const auto it = widths_.find(key); it != widths_.end()) return it->second;
  // A full cache is emptied in one go, which bounds its memory without tracking use; widths still
  // needed are simply measured again.
  if (widths_.size() >= width_capacity) widths_.clear();
  const float width = text_.measure(text, style);
  widths_.emplace(std::move(key), width);
  return width;
}

// ---------------------------------------------------------------- waiting group

void Painter::paint_waiting(const WaitingSection& section, std::uint32_t width, std::uint32_t height,
                            std::vector<OverlayItem>& items, float s) {
  // Works in logical points; `s` turns them into device pixels when drawing and placing. Each of
  // the three parts keeps its own layer, repainted only when its hash changes, while its place,
  // scale and opacity are worked out anew on every call. That lets the group move and fade without
  // redrawing its pixels.
  const float W = static_cast<float>(width) / s;
  const float H = static_cast<float>(height) / s;
  const float y0 = waiting_top(H);
  // Runs the group from the window's centre at 0 to its resting layout at 1; every position below
  // is the centre plus `t` times the way to its resting place.
  const float t = section.t;
  const float a = section.opacity;

  // The avatar.
  {
    LayerSlot& slot = slot_of(Slot::Avatar);
    const std::uint64_t content = avatar_hash(section, width, height, s);
    // The hash covers everything drawn in this block. A new input to the drawing has to go into
    // `avatar_hash` too, or the old pixels stay on screen; the same holds for each slot below.
    if (slot.hash != content) {
      const std::uint32_t side = device_side(64, s);
      Pixmap px = Pixmap::blank(side, side);
      draw_face(px, s, section.initial ? std::optional<std::string_view>(*section.initial) : std::nullopt,
                section.colour, 0, 0, 64);
      slot.store(px, content);
    }
    const float z = t * section.avatar_scale;
    const float cx = W / 2;
    // The face is 64 tall, so its centre rests at `y0` + 32. With `H` 600, `y0` 200 and `t` 0.5 it
    // is at 300 − 68 × 0.5 = 266.
    const float cy = H / 2 + (y0 + 32 - H / 2) * t;
    // Half the scaled size is taken off, so the face grows about its centre. At `t` 0 the scale is
    // 0 and no item comes out.
    if (auto item = place_plain(slot.layer, cx - 32 * z, cy - 32 * z, z, a * section.avatar_opacity, s))
      items.push_back(std::move(*item));
  }

  // The name line with its shimmer.
  {
    const TextStyle style{.size = 15, .colour = white, .face = 0};
    const float tw = measure(section.name_line, style);
    LayerSlot& slot = slot_of(Slot::NameLine);
    const std::uint64_t content = name_line_hash(section, width, height, s);
    if (slot.hash != content) {
      // Two points are spare on each side of the text, which is why it is drawn at x = 2 and why 2
      // comes off again in the gradient and in the placement.
      Pixmap px = Pixmap::blank(device_side(tw + 4, s), device_side(21, s));
      draw_text_sprite(px, s, section.name_line, style, 2, text_baseline(style, 0, 21));
      const double D = static_cast<double>(tw) * s;
      // The gradient repeats every `P` pixels, 2.4 times the text's width, and the shimmer slides
      // it to the right. For text 100 pixels wide `P` is 240, and a shimmer of 500 shifts it by
      // 168.
      const double P = 2.4 * D;
      const double B = 21.0 * s;
      const double shift = 3.36 * D * section.shimmer / 1000.0;
      for (std::uint32_t y = 0; y < px.height; ++y)
        for (std::uint32_t x = 0; x < px.width; ++x) {
          std::uint8_t* p = px.pixels.data() + (static_cast<std::size_t>(y) * px.width + x) * 4;
          // Only the sprite's alpha is kept, as the glyphs' coverage; the colour is computed
          // afresh for each pixel, so the white in `style` never shows.
          const std::uint8_t c = p[3];
          if (c == 0) continue;
          // The muted colour, kept wherever the bright band does not reach.
          std::uint8_t r = 134;
          std::uint8_t g = 130;
          std::uint8_t b = 143;
          // Text without width would make the `fmod` below divide by zero.
          if (P > 0.0) {
            // Measured from the pixel's centre and the text's left edge. `fmod` keeps the sign of
            // its first argument, so a negative result is moved up by one period to land in 0 to
            // `P`.
            double q = std::fmod(x + 0.5 - 2.0 * s - shift, P);
            if (q < 0) q += P;
            // Projects the pixel onto a direction tilted slightly from the horizontal, so the band
            // leans. Dividing by the tile's full extent along that direction and adding 0.5 makes
            // `u` run from 0 at one corner of the tile to 1 at the opposite one, with 0.5 in the
            // middle.
            const double u = ((y + 0.5 - B / 2) * 0.1736482 + (q - P / 2) * 0.9848077) /
                                 (B * 0.1736482 + P * 0.9848077) +
                             0.5;
            if (u > 0.38 && u < 0.62) {
              // Rises from 0 at the band's edge to 1 at its middle and falls again: `u` 0.44 and
              // `u` 0.56 both give about 0.5, halfway between the muted and the strong colour.
              const double v = u <= 0.5 ? (u - 0.38) / 0.12 : (0.62 - u) / 0.12;
              if (v >= 1.0) {
                r = 0xF4, g = 0xEE, b = 0xE6;
              } else if (v > 0.0) {
                r = shimmer_channel(134, 110, v), g = shimmer_channel(130, 108, v), b = shimmer_channel(143, 87, v);
              }
            }
          }
          // Cairo's pixels are premultiplied: channel 134 at coverage 128 becomes 67. The alpha
          // byte is already right and stays untouched.
          const auto pre = [&](std::uint8_t channel) {
            return static_cast<std::uint8_t>(std::lround(c / 255.0 * channel));
          };
          // Cairo order: B, G, R, A.
          p[0] = pre(b);
          p[1] = pre(g);
          p[2] = pre(r);
        }
      slot.store(px, content);
    }
    const float x = W / 2 - (tw / 2 + 2) * t;
    // `section.offset` lies outside the product with `t`, so it moves the line by its full amount
    // at any stage.
    const float y = (H / 2 + section.offset) + (y0 + 80 - H / 2) * t;
    if (auto item = place_plain(slot.layer, x, y, t, a, s)) items.push_back(std::move(*item));
  }

  // Cancel.
  {
    // Label width plus 11 of padding on each side. The layer adds 4 more all round, hence `cw` + 8
    // by 28 + 8 and the button drawn at (4, 4).
    const float cw = measure("Cancel", TextStyle{.size = 13, .face = 2}) + 22;
    LayerSlot& slot = slot_of(Slot::CancelButton);
    const std::uint64_t content = cancel_hash(section, width, height, s);
    if (slot.hash != content) {
      Pixmap px = Pixmap::blank(device_side(cw + 8, s), device_side(36, s));
      draw_button(px, s, 3, section.cancel, "Cancel", 4, 4, cw, 28, 13);
      slot.store(px, content);
    }
    const float x = W / 2 - (cw / 2 + 4) * t;
    const float y = (H / 2 + section.offset) + (y0 + 113 - H / 2) * t;
    if (auto item = place_plain(slot.layer, x, y, t, a, s)) items.push_back(std::move(*item));
    // Rebuilt on each call, so an earlier button does not stay clickable. Cancel takes clicks once
    // the group is more than half opaque, and at its resting place whatever `t` is: the layer
    // rests at `y0` + 113 and the button starts 4 lower, at `y0` + 117.
    regions_.dialog_buttons.clear();
    if (a > 0.5F) regions_.dialog_buttons.push_back(HitRect{W / 2 - cw / 2, y0 + 117, cw, 28});
  }
}

// ---------------------------------------------------------------- window buttons

void Painter::paint_window_buttons(const WindowButtonsSection& section, std::uint32_t width, std::uint32_t height,
                                   std::vector<OverlayItem>& items, float s) {
  const float W = static_cast<float>(width) / s;
  const bool mac = section.style == WindowButtonStyle::Mac;
  // Three tiles of 38 make 114; the Mac card has its discs at 10, 30 and 50, each 12 wide, which
  // leaves 10 at the right.
  const float cw = mac ? 72 : 114;
  const float ch = 32;
  LayerSlot& slot = slot_of(Slot::WindowButtons);
  const std::uint64_t content = window_buttons_hash(section, width, height, s);
  if (slot.hash != content) {
    Pixmap px = card(cw, ch, 10, ShadowStyle::None, s);
    if (mac) {
      const float gh = std::min(section.group_hover / 1000.0F, 1.0F);
      struct Disc {
        float x;
        Rgba colour;
        IconId glyph;
      };
      const Disc discs[] = {{10, Rgba::hex(0xFF5F57), IconId::Cross},
                            {30, Rgba::hex(0xFEBC2E), IconId::Minus},
                            {50, Rgba::hex(0x28C840), IconId::Plus}};
      for (const Disc& d : discs) {
        // In an inactive window the discs are grey and regain their colours as the pointer enters
        // the group.
        const Rgba colour = section.inactive ? mix_rgba(Rgba::hex(0xECE8FA, 36), d.colour, gh) : d.colour;
        fill_round_rect(px, s, card_left + d.x, card_top + 10, 12, 12, {6, 6, 6, 6}, colour);
        // The signs inside the discs fade in with the group's hover, all three together: at 0.5
        // the alpha is 76.5, rounded to 77.
        if (gh > 0.0F) {
          const auto alpha = static_cast<std::uint8_t>(std::min(std::lround(153.0 * gh), 255L));
          draw_icon(px, icons_, s, d.glyph, Rgba{0, 0, 0, alpha}, 8, 2.4F, card_left + d.x + 2, card_top + 12);
        }
      }
    } else {
      // The tiles are drawn through the card's rounded outline.
      Pixmap tiles = Pixmap::blank(px.width, px.height);
      const IconId glyphs[] = {IconId::Minus, section.maximised ? IconId::Squares : IconId::Square, IconId::Cross};
      for (std::size_t i = 0; i < 3; ++i) {
        const float v = std::min(hover_of(section.buttons[i]), 1.0F);
        const float bx = card_left + 38.0F * static_cast<float>(i);
        Rgba fill;
        Rgba glyph;
        if (i == 2) {
          fill = mix_rgba(transparent, Rgba::hex(0xD9434E), v);
          glyph = mix_rgba(Rgba::hex(0xB0ACB9), white, v);
        } else {
          // A press does not fade the fill in but picks its strength: at full hover the alpha is
          // 36 when pressed and 23 when not. With no hover it is 0 either way, and the fill is
          // skipped.
          const float pressed = press_of(section.buttons[i]) > 0.0F ? 36.0F : 23.0F;
          fill = Rgba::hex(0xECE8FA, static_cast<std::uint8_t>(std::lround(v * pressed)));
          glyph = Rgba{static_cast<std::uint8_t>(std::lround(0xB0 + v * (0xF4 - 0xB0))),
                       static_cast<std::uint8_t>(std::lround(0xAC + v * (0xEE - 0xAC))),
                       static_cast<std::uint8_t>(std::lround(0xB9 + v * (0xE6 - 0xB9))), 255};
        }
        if (fill.a > 0) fill_round_rect(tiles, s, bx, card_top, 38, 32, {0, 0, 0, 0}, fill);
        draw_icon(tiles, icons_, s, glyphs[i], glyph, 14, 1.3F, bx + 12, card_top + 9);
      }
      // Both canvases end with this block, so the drawing is flushed into `px` before the slot
      // stores it.
      Canvas canvas(px);
      Canvas source(tiles);
      if (cairo_t* cr = canvas.get(); cr != nullptr && source.surface() != nullptr) {
        // The path is built in device pixels already, so it is appended without a scale. Clipping
        // to it trims the square corners of the outer tiles to the card's radius.
        if (const auto path = rounded_rect_path(card_left * s, card_top * s, cw * s, ch * s, 10 * s, 10 * s, 10 * s,
                                                10 * s)) {
          paint_detail::append_path(cr, *path);
          cairo_clip(cr);
          cairo_set_source_surface(cr, source.surface(), 0, 0);
          cairo_paint(cr);
        }
      }
    }
    slot.store(px, content);
  }
  // The card is 114 wide and ends 12 from the window's right edge, hence 126.
  const float x = mac ? 12 : W - 126;
  auto item = place_card(slot.layer, x, 12, cw, ch, Placing{section.opacity, section.dy, 1}, s);
  if (item) {
    make_glass(*item, slot.layer, cw, ch, 10, s);
    items.push_back(std::move(*item));
  }
  // The hit areas are given at the resting place, without `section.dy`. Each pairs a rectangle
  // with the code of its button, and the order is that of the drawing.
  if (section.record) {
    WindowButtonRegions& r = regions_.window;
    r.style = section.style;
    if (mac) {
      // Card at 12 plus disc at 10 gives 22, then 20 more for each disc. Cross and minus carry the
      // same codes, 2 and 0, as their tiles in the other style; plus has a code of its own, 3,
      // where the square tile has 1.
      r.buttons = {std::pair{HitRect{22, 22, 12, 12}, std::uint8_t{2}}, std::pair{HitRect{42, 22, 12, 12}, std::uint8_t{0}},
                   std::pair{HitRect{62, 22, 12, 12}, std::uint8_t{3}}};
    } else {
      r.buttons = {std::pair{HitRect{W - 126, 12, 38, 32}, std::uint8_t{0}},
                   std::pair{HitRect{W - 88, 12, 38, 32}, std::uint8_t{1}},
                   std::pair{HitRect{W - 50, 12, 38, 32}, std::uint8_t{2}}};
    }
  }
}

// ---------------------------------------------------------------- slow chip

void Painter::paint_slow_chip(const SlowChipSection& section, std::uint32_t width, std::uint32_t height,
                              std::vector<OverlayItem>& items, float s) {
  const float W = static_cast<float>(width) / s;
  const std::string text = slow_chip_text(section);
  const TextStyle style{.size = 13, .colour = colours::caution, .face = 0, .tabular = true};
  // The text starts at 21, after the dot, and leaves 10 free at the right.
  const float w = measure(text, style) + 31;
  LayerSlot& slot = slot_of(Slot::SlowChip);
  const std::uint64_t content = slow_chip_hash(section, width, height, s);
  if (slot.hash != content) {
    Pixmap px = card(w, 28, 10, ShadowStyle::None, s);
    fill_round_rect(px, s, card_left + 8, card_top + 10.5F, 7, 7, {3.5F, 3.5F, 3.5F, 3.5F}, colours::caution);
    // The line box of 18.2 is centred in the chip's 28, so it starts 4.9 below the card's top.
    draw_text_sprite(px, s, text, style, card_left + 21, text_baseline(style, card_top + (28 - 18.2F) / 2, 18.2F));
    slot.store(px, content);
  }
  auto item = place_card(slot.layer, (W - w) / 2, 12, w, 28, Placing{section.opacity, 0, 1}, s);
  if (item) {
    make_glass(*item, slot.layer, w, 28, 10, s);
    items.push_back(std::move(*item));
  }
}

// ---------------------------------------------------------------- ended-screen card

namespace {

struct EndedGeometry {
  float cw = 0;
  std::vector<std::string> title;
  std::vector<std::string> body;
  float h = 0;
};

// Shared by `ended_card_height` and `paint_ended`, so that both wrap the text into the same number
// of lines; a style changed in one place only would let the text outgrow its card.
const TextStyle ended_title_style{.size = 19, .colour = colours::strong_text, .letter_spacing = -0.19F, .face = 2};
const TextStyle ended_body_style{.size = 14, .colour = colours::secondary_text, .face = 0};
const TextStyle card_button_style{.size = 13.5F, .face = 2};

}  // namespace

// Adds up the layout that `paint_ended` draws, so the two have to change together. With one title
// line, two body lines and buttons it is 20 + 23.75, then 6 + 39.2, then 52 and 20 at the foot:
// 160.95.
float Painter::ended_card_height(const EndedSection& section, float window_width) {
  const float cw = std::clamp(window_width - 32, 120.0F, 380.0F);
  const auto title = wrap_words(section.title, ended_title_style, cw - 40);
  const auto body = section.body ? wrap_words(*section.body, ended_body_style, cw - 40) : std::vector<std::string>{};
  // An empty title still takes one line, as it does when painting.
  float h = static_cast<float>(std::max<std::size_t>(title.size(), 1)) * 23.75F + 20;
  if (section.body) h += static_cast<float>(body.size()) * 19.6F + 6;
  // A gap of 20 and the buttons' height of 32.
  if (!section.buttons.empty()) h += 52;
  return h + 20;
}

void Painter::paint_ended(const EndedSection& section, std::uint32_t width, std::uint32_t height,
                          std::vector<OverlayItem>& items, float s) {
  const float W = static_cast<float>(width) / s;
  const float H = static_cast<float>(height) / s;
  // Must be the width `ended_card_height` works with, or the height would belong to other line
  // breaks.
  const float cw = std::clamp(W - 32, 120.0F, 380.0F);
  const float h = ended_card_height(section, W);
  // The buttons from the right: the last ends 20 from the card's right edge.
  std::vector<std::pair<float, float>> boxes(section.buttons.size());
  float right = cw - 20;
  // Counts down with the test before the decrement takes effect, so the unsigned index does not
  // wrap on an empty list. On a card 380 wide, a last button 80 wide spans 280 to 360 and the one
  // before it ends at 272.
  for (std::size_t i = section.buttons.size(); i-- > 0;) {
    const float bw = measure(section.buttons[i].label, card_button_style) + 26;
    boxes[i] = {right - bw, bw};
    right -= bw + 8;
  }
  LayerSlot& slot = slot_of(Slot::EndedCard);
  const std::uint64_t content = ended_hash(section, width, height, s);
  if (slot.hash != content) {
    Pixmap px = card(cw, h, 14, ShadowStyle::Raised, s);
    const auto title = wrap_words(section.title, ended_title_style, cw - 40);
    float y = card_top + 20;
    for (const std::string& line : title) {
      draw_text_sprite(px, s, line, ended_title_style, card_left + 20, text_baseline(ended_title_style, y, 23.75F));
      y += 23.75F;
    }
    if (title.empty()) y += 23.75F;
    if (section.body) {
      y += 6;
      for (const std::string& line : wrap_words(*section.body, ended_body_style, cw - 40)) {
        draw_text_sprite(px, s, line, ended_body_style, card_left + 20, text_baseline(ended_body_style, y, 19.6F));
        y += 19.6F;
      }
    }
    for (std::size_t i = 0; i < section.buttons.size(); ++i) {
      const CardButton& b = section.buttons[i];
      // A primary button that is not ready gets its own style and no motion, so it does not react
      // to the pointer.
      const bool waiting = b.primary && section.primary_not_ready;
      const std::uint8_t style = waiting ? 2 : (b.primary ? 1 : 3);
      draw_button(px, s, style, waiting ? 0 : b.motion, b.label, card_left + boxes[i].first, card_top + h - 52,
                  boxes[i].second, 32, 13.5F);
    }
    slot.store(px, content);
  }
  const float x = std::floor((W - cw) / 2);
  // A card taller than the window keeps its top 16 from the edge and runs out at the bottom.
  const float y = std::max(std::floor((H - h) / 2), 16.0F);
  if (auto item = place_card(slot.layer, x, y, cw, h, section.placing, s)) items.push_back(std::move(*item));
  // One area for each button, in the section's order, so an index here is an index into
  // `section.buttons`. They are taken from the resting place and ignore the shift and scale in
  // `section.placing`.
  regions_.dialog_buttons.clear();
  for (const auto& [bx, bw] : boxes) regions_.dialog_buttons.push_back(HitRect{x + bx, y + h - 52, bw, 32});
}

// ---------------------------------------------------------------- notice

void Painter::paint_notice(const NoticeSection& section, std::uint32_t width, std::uint32_t height,
                           std::vector<OverlayItem>& items, float s) {
  const float W = static_cast<float>(width) / s;
  const float H = static_cast<float>(height) / s;
  const TextStyle style{.size = 13.5F, .colour = colours::strong_text, .face = 0};
  const float tw = measure(section.text, style);
  // The text starts at 30, after the dot, and leaves 14 free at the right.
  float w = tw + 44;
  float bw = 0;
  if (section.button) {
    bw = measure(*section.button, TextStyle{.size = 13, .face = 2}) + 22;
    // The button starts at `tw` + 43, so this leaves 6 to its right, the same as above and below
    // it: (40 − 28) / 2.
    w += bw + 5;
  }
  const float h = section.button ? 40 : 36.9F;
  LayerSlot& slot = slot_of(Slot::Notice);
  const std::uint64_t content = notice_hash(section, width, height, s);
  if (slot.hash != content) {
    Pixmap px = card(w, h, 10, ShadowStyle::Raised, s);
    static constexpr Rgba dots[] = {colours::good, colours::caution, colours::problem};
    // Kinds above 2 take the last colour instead of reading past the array.
    fill_round_rect(px, s, card_left + 14, card_top + (h - 7) / 2, 7, 7, {3.5F, 3.5F, 3.5F, 3.5F},
                    dots[std::min<std::size_t>(section.kind, 2)]);
    draw_text_sprite(px, s, section.text, style, card_left + 30,
                     text_baseline(style, card_top + (h - 18.9F) / 2, 18.9F));
    if (section.button)
      draw_button(px, s, 1, section.button_motion, *section.button, card_left + tw + 43, card_top + (h - 28) / 2,
                  bw, 28, 13);
    slot.store(px, content);
  }
  const float x = std::floor((W - w) / 2);
  const float y = H - 20 - h;
  if (auto item = place_card(slot.layer, x, y, w, h, section.placing, s)) {
    make_glass(*item, slot.layer, w, h, 10, s);
    items.push_back(std::move(*item));
  }
  if (section.button) regions_.notice_button = HitRect{x + tw + 43, y + (h - 28) / 2, bw, 28};
}

// ---------------------------------------------------------------- shortcut list

std::vector<KeysRow> keys_rows(const ShortcutSection& section) {
  // The rows are drawn in this order and each entry in braces becomes a key cap. The optional ones
  // take the list from 10 rows to at most 16, and the panel's layout adapts to the count.
  const std::string mods = section.mac_spelling ? "⌃⌥⇧" : "Ctrl+Alt+Shift";
  std::vector<KeysRow> rows{
      {"Let go", {section.let_go, "Hold Esc", mods}},
      {"Leave full screen", {section.let_go, "+", "Esc"}},
      {"Show or hide the controls", {section.mac_spelling ? "⌃⌥⇧T" : "Ctrl+Alt+Shift+T", "Esc"}},
      {"Hide the controls until you press this again", {"H"}},
  };
  if (section.mac_spelling) rows.push_back({"Switch to the local app", {"⌘`"}});
  if (section.rewind) {
    rows.push_back({"Go back 30 seconds", {"B"}});
    rows.push_back({"Clip the last 30 seconds", {"C"}});
  }
  if (section.microphone) rows.push_back({"Microphone", {"M"}});
  if (section.drawing) {
    rows.push_back({"Draw", {"D"}});
    rows.push_back({"Clear my marks while drawing", {"⌫"}});
  }
  rows.push_back({"Full screen", {"F"}});
  rows.push_back({"Fit or fill", {"V"}});
  // Z and S act only with the chord: a plain Z or S does nothing here, and
  // while the mouse and keys are the host's it is the host's letter.
  const std::string chord = section.mac_spelling ? "⌃⌥⇧" : "Ctrl+Alt+Shift+";
  rows.push_back({"Give the mouse back or take it", {chord + "Z"}});
  rows.push_back({"Numbers about the stream", {chord + "S"}});
  rows.push_back({"Leave", {"Q"}});
  rows.push_back({"This list", {"?"}});
  return rows;
}

namespace {

/// Where the shortcut list's panel and rows go in a window of W × H points.
/// Rows are 44 tall in one column when that fits; a window too short for them
/// takes them in two columns when it is wide enough, and then shorter rows (at
/// least 24 tall, room for a key cap). A window too short even for that keeps
/// the panel's foot, with its Close button, inside the window and lets the
/// top go past the window's top.
struct KeysPanelPlan {
  float x = 0, y = 0, w = 0, h = 0;
  std::size_t columns = 1;
  // Rows in a full column; the last column may hold fewer.
  std::size_t per_column = 0;
  float row_height = 44;
  // The note above the rows, wrapped to the panel's width.
  std::vector<std::string> lines;
};

/// `wrap` (width) gives the note's lines at that width.
template <class Wrap>
KeysPanelPlan keys_panel_plan(float W, float H, std::size_t rows, Wrap&& wrap) {
  constexpr float tallest_row = 44, shortest_row = 24, margin = 16, two_columns_wide = 700;
  KeysPanelPlan plan;
  // Everything but the rows: the note's lines, 49.75 for the heading above them, 16 before the
  // rows, and 72 for a gap of 20, the button of 32 and 20 at the foot. It reads `plan.lines`, so
  // it is valid only after `lay`.
  const auto fixed = [&] { return static_cast<float>(plan.lines.size()) * 19.6F + 49.75F + 16 + 72; };
  const auto lay = [&](std::size_t columns, float width) {
    plan.columns = columns;
    plan.w = width;
    plan.lines = wrap(width - 40);
    // Rounded up so that each row finds a place: 13 rows in two columns make 7 and 6.
    plan.per_column = (rows + columns - 1) / columns;
  };
  lay(1, std::clamp(W - 32, 120.0F, 380.0F));
  const float room = H - 2 * margin;
  // Tries one column at full row height first. With 16 rows, two lines of note and `H` 800, the
  // panel needs 176.95 + 704 but has 768, so a wide enough window goes to two columns. The second
  // `lay` wraps the note again at the new width.
  if (fixed() + static_cast<float>(plan.per_column) * tallest_row > room && W - 32 >= two_columns_wide)
    lay(2, std::min(W - 32, 760.0F));
  // Shares out the room that is left, within 24 to 44: in the same case a narrow window stays at
  // one column and gets 591.05 / 16, so 36. The check keeps an empty list from dividing by zero.
  if (plan.per_column > 0)
    plan.row_height = std::clamp(std::floor((room - fixed()) / static_cast<float>(plan.per_column)), shortest_row,
                                 tallest_row);
  plan.h = fixed() + static_cast<float>(plan.per_column) * plan.row_height;
  plan.x = std::round((W - plan.w) / 2);
  plan.y = std::max(std::round((H - plan.h) / 2), margin);
  if (plan.h > room) plan.y = H - margin - plan.h;
  return plan;
}

}  // namespace

// Paints the dimmed window, the panel and its contents into one layer as large as the window,
// unlike the cards, which have layers of their own size. Positions below are therefore window
// coordinates, without the `card_left` and `card_top` offsets.
void Painter::paint_shortcut_list(const ShortcutSection& section, std::uint32_t width, std::uint32_t height,
                                  std::vector<OverlayItem>& items, float s) {
  const float W = static_cast<float>(width) / s;
  const float H = static_cast<float>(height) / s;
  const std::vector<KeysRow> rows = keys_rows(section);
  const TextStyle note_style{.size = 14, .colour = colours::secondary_text, .face = 0};
  const std::string note = std::string("Letters work while the controls are showing. ") +
                           (section.mac_spelling ? "⌃⌥⇧T" : "Ctrl+Alt+Shift+T") + " works any time.";
  // The plan wraps the note in the style it is drawn in, so the height it reserves matches the
  // lines below.
  const KeysPanelPlan plan =
      keys_panel_plan(W, H, rows.size(), [&](float width) { return wrap_words(note, note_style, width); });
  const float w = plan.w, h = plan.h, x = plan.x, y = plan.y;
  const auto& lines = plan.lines;
  const float close_w = measure("Close", card_button_style) + 26;
  // The same rectangle serves for drawing the button and for its hit area, so the two cannot drift
  // apart.
  const HitRect close{x + w - 20 - close_w, y + h - 20 - 32, close_w, 32};

  LayerSlot& slot = slot_of(Slot::ShortcutList);
  const std::uint64_t content = shortcut_hash(section, rows, width, height, s);
  if (slot.hash != content) {
    Pixmap px = Pixmap::blank(std::max(width, 1U), std::max(height, 1U));
    // Fills the window with a near-black at alpha 143, about 56 percent. The colour bytes are
    // premultiplied already and so must not exceed the alpha.
    for (std::size_t i = 0; i < px.pixels.size(); i += 4) {
      px.pixels[i] = 6;  // Cairo order: B, G, R, A
      px.pixels[i + 1] = 4;
      px.pixels[i + 2] = 4;
      px.pixels[i + 3] = 143;
    }
    {
      const Pixmap panel = card(w, h, 14, ShadowStyle::Raised, s);
      // Lives in a block of its own, so the panel is flushed into `px` before the text is drawn
      // over it.
      Canvas canvas(px);
      if (cairo_t* cr = canvas.get())
        paint_detail::blit(cr, panel, std::round(s * (x - card_left)), std::round(s * (y - card_top)));
    }
    draw_text_sprite(px, s, "Keys", ended_title_style, x + 20, text_baseline(ended_title_style, y + 20, 23.75F));
    float ly = y + 49.75F;
    for (const std::string& line : lines) {
      draw_text_sprite(px, s, line, note_style, x + 20, text_baseline(note_style, ly, 19.6F));
      ly += 19.6F;
    }
    const TextStyle label_style{.size = 14, .colour = colours::strong_text, .face = 1};
    const TextStyle cap_style{.size = 11, .colour = colours::secondary_text, .face = 1};
    // Two columns share the panel's inner width with 40 points between them.
    const float rh = plan.row_height;
    // One column of a panel 380 wide and two of a panel 760 wide both come to 340.
    const float column_w = (w - 40 - 40 * static_cast<float>(plan.columns - 1)) / static_cast<float>(plan.columns);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Fills the first column downwards before the second: with 8 in a column, row 9 goes to
      // column 1, place 1. The loop runs only when there are rows, so `per_column` is not 0 here.
      const std::size_t column = i / plan.per_column, place = i % plan.per_column;
      const float left = x + 20 + static_cast<float>(column) * (column_w + 40);
      const float ry = ly + 16 + static_cast<float>(place) * rh;
      // A line between rows, left out above the first of each column.
      if (place > 0) fill_round_rect(px, s, left, ry, column_w, 1, {0, 0, 0, 0}, colours::divider);
      draw_text_sprite(px, s, rows[i].label, label_style, left, text_baseline(label_style, ry, rh));
      float right = left + column_w;
      // Caps are set from the right edge inwards, last one first, with 4 between them, so they
      // read in order and end flush with the column.
      for (std::size_t c = rows[i].caps.size(); c-- > 0;) {
        const std::string& cap = rows[i].caps[c];
        const float tw = measure(cap, cap_style);
        // A single narrow letter still gets a square cap, as wide as it is tall.
        const float cw = std::max(tw + 10, 20.0F);
        const float cx = right - cw;
        const float cy = ry + (rh - 20) / 2;
        fill_round_rect(px, s, cx, cy, cw, 20, {4, 4, 4, 4}, Rgba::hex(0xECE8FA, 13));
        stroke_round_ring(px, s, cx, cy, cw, 20, {4, 4, 4, 4}, Rgba::hex(0xECE8FA, 38), 1);
        draw_text_sprite(px, s, cap, cap_style, cx + (cw - tw) / 2, text_baseline(cap_style, cy, 20));
        right = cx - 4;
      }
    }
    draw_button(px, s, 3, section.close_motion, "Close", close.x, close.y, close.w, close.h, 13.5F);
    slot.store(px, content);
  }
  // Built by hand because the layer fills the window and needs no card placement: the blur covers
  // the whole window, with square corners and at full opacity.
  OverlayItem item;
  item.kind = OverlayItem::glass;
  item.layer = slot.layer;
  item.placement = OverlayItem::whole_window;
  item.glass_w = static_cast<float>(width);
  item.glass_h = static_cast<float>(height);
  item.radius = 0;
  item.blur = 6 * s;
  item.saturation = 1;
  item.opacity = 1;
  items.push_back(std::move(item));
  // Replaces the whole list, so Close is the only area it holds.
  regions_.shortcut_buttons = {close};
}

}  // namespace brindlet_player::ui
