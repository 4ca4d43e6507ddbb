// The control bar laid out as segments, its tooltip and the More menu.
#include <algorithm>
#include <cmath>
#include <string>

#include "brindlet_player/ui/motion.hpp"
#include "brindlet_player/ui/paint.hpp"
#include "canvas.hpp"
#include "elements.hpp"

namespace brindlet_player::ui {

using namespace element_detail;

namespace {

// Lays out and paints the control bar, its tooltip and the More menu as cached cards. Each paint
// method hashes its content, redraws the slot's pixmap only when the hash differs, then places the
// stored layer and appends it to the overlay items. The bar's segments come from one layout pass
// that both the drawing and the hit regions use. paint_bar also leaves its layout and origin in
// `painted_bar_`, from which the tooltip and the menu take their anchors, so it has to run before
// them for those to follow the current bar. Sizes are in points; `s` converts them to pixels.
constexpr float bar_height = 44;
constexpr std::string_view leave_plain = "Leave";
constexpr std::string_view minus_sign = "\u2212";

// These styles serve both for measuring in `bar_layout` and for drawing in `paint_bar`. A size
// changed in only one of the two places would make text overrun its segment or leave a gap.
const TextStyle name_style{.size = 14, .colour = colours::strong_text, .face = 2};
// No colour here: `paint_bar` copies the style and picks the colour by whether the text warns.
const TextStyle connection_style{.size = 13, .face = 0, .tabular = true};
const TextStyle format_style{.size = 12, .colour = colours::secondary_text, .letter_spacing = 0.3F, .face = 1};
// Used for measuring widths. The drawing passes its own size 13 (Live) or 13 * u (Leave), so a new
// size has to be changed there too.
const TextStyle button_label_style{.size = 13, .face = 2};
const TextStyle level_style{.size = 13, .colour = colours::strong_text, .face = 0};
const TextStyle let_go_line_style{.size = 11, .colour = colours::secondary_text, .face = 0, .tabular = true};

// The text a changing label draws now: the old one while it is leaving.
std::string_view shown_text(const std::string& current, const std::optional<FlipProgress>& flip) {
  // The result is a view into the model or the flip, valid only while those strings live
  // unchanged. With an old label, progress 200 still gives the old text (200 * 0.37 = 74, below
  // 110) and 400 gives the new one (148).
  if (flip && flip->old_label && label_show(flip->progress).old) return *flip->old_label;
  return current;
}

std::optional<std::uint16_t> flip_progress_of(const std::optional<FlipProgress>& flip) {
  // Without an old label there is nothing to animate away from, so the flip's progress is dropped
  // and the current text is drawn without the change animation.
  if (!flip || !flip->old_label) return std::nullopt;
  return flip->progress;
}

// Looks for the typographic minus U+2212, so a text starting with an ASCII hyphen does not count
// as a warning.
bool warns(std::string_view text) { return text.starts_with(minus_sign) || text.starts_with("Slow"); }

Highlight highlight_of(const BarModel& model, std::uint8_t item) {
  // The first entry for the item wins; an item without one gets a default Highlight.
  for (const ItemHighlight& h : model.highlights)
    if (h.item.kind == item) return h.amounts;
  return Highlight{};
}

// Only Off responds to hovering, by a wash and a lighter icon; shrinking while pressed and the
// focus ring apply whatever the look.
enum class Look : std::uint8_t { Locked, LockedOn, On, Off };

struct IconButton {
  IconId icon = IconId::Dots;
  Look look = Look::Off;
  // Turns the icon to the caution colour in the On and Off looks; the locked looks ignore it.
  bool attention = false;
};

// `item` is the number `bar_layout` gave the button: 0 is the level button, 1 to 7 follow the
// order of its `shown` array. Both must change together, or a button gets another one's icon.
IconButton icon_button(const BarModel& m, std::uint8_t item) {
  switch (item) {
    case 0: {
      const IconId icon = m.level_label ? IconId::Keyboard : IconId::Gamepad;
      switch (m.level_mode) {
        case LevelChipMode::Locked: return {icon, Look::Locked};
        case LevelChipMode::Ask: return {icon, Look::Off};
        case LevelChipMode::Asked: return {icon, Look::On};
        case LevelChipMode::InputOn: return {icon, Look::On};
        case LevelChipMode::InputOff: return {icon, Look::Off, true};
      }
      // Reached only by a mode value outside the cases above.
      return {icon, Look::Off};
    }
    case 1:
      switch (m.draw.value_or(DrawButton::Locked)) {
        case DrawButton::SquadWatcher:
        case DrawButton::Locked: return {IconId::Pencil, Look::Locked};
        case DrawButton::DrawingOn:
        case DrawButton::Asked: return {IconId::Pencil, Look::On};
        case DrawButton::DrawingOff:
        case DrawButton::MayAsk: return {IconId::Pencil, Look::Off};
      }
      return {IconId::Pencil, Look::Off};
    case 2: return {IconId::Eraser, Look::Off};
    case 3:
      return m.microphone_heard.value_or(false) ? IconButton{IconId::Microphone, Look::On}
                                                : IconButton{IconId::MicrophoneOff, Look::Off};
    case 4: return {IconId::Rewind, Look::Off};
    case 5: return {IconId::Cards, Look::Off};
    case 6: return {IconId::Corners, Look::Off};
    default: return {IconId::Dots, Look::Off};
  }
}

}  // namespace

// Maps a label change's progress to what is drawn, on a scale where progress 1000 is 370: the old
// label leaves during the first 110, the new one arrives over the remaining 260. Progress 297
// gives 109.89, still the old label; 298 gives 110.26, the new one. The old label fades while
// moving up to 5 points upwards, and the new one starts 6 points low and rises into place as it
// fades in. The two are never drawn together.
LabelShow label_show(std::optional<std::uint16_t> progress) {
  if (!progress) return LabelShow{};
  const double e = *progress * 0.37;
  if (e < 110.0) {
    const float q = ease_bezier(0.42, 0.0, 1.0, static_cast<float>(std::min(e / 110.0, 1.0)));
    return LabelShow{true, 1.0F - q, -5.0F * q};
  }
  const float q = ease(Curve::Quick, static_cast<float>(std::min((e - 110.0) / 260.0, 1.0)));
  return LabelShow{false, q, 6.0F * (1.0F - q)};
}

// ---------------------------------------------------------------- the bar

BarLayout Painter::bar_layout(const BarModel& m) {
  // Walks `x` from left to right, adding one segment per part the model has, in drawing order. The
  // segments' x values are relative to the bar's left edge.
  BarLayout out;
  float x = 7;
  const auto add = [&](SegmentKind kind, std::uint8_t item, float w, float before, float after, float first_before) {
    // `first_before` replaces `before` for whichever segment comes first. In a compact bar the
    // connection chip starts at 7 + 4 = 11; after a face and name it starts 8 points past their
    // end. Otherwise a segment's `after` and the next one's `before` add up: two format chips
    // stand 6 + 8 = 14 apart.
    x += out.segments.empty() ? first_before : before;
    out.segments.push_back(BarSegment{kind, item, 0, x, w});
    x += w + after;
  };
  // Item 255 marks segments that are not addressed by number. The extra 36 is the 28-point face, 6
  // points of gap and 2 points of room after the name; without a name only the face remains.
  if (!m.compact)
    add(SegmentKind::FaceAndName, 255, m.name ? measure(*m.name, name_style) + 36 : 28, 0, 0, 0);
  // Measures the text being drawn now, so while the old label is leaving the chip keeps that
  // label's width. The extra 13 covers the 7-point dot and the gap before the text.
  if (m.connection)
    add(SegmentKind::ConnectionChip, 10,
        measure(shown_text(*m.connection, m.connection_flip), connection_style) + 13, 8, 6, 4);
  if (m.hdr) add(SegmentKind::FormatChip, 255, measure("HDR", format_style), 8, 6, 4);
  if (m.yuv444) {
    add(SegmentKind::FormatChip, 255, measure("4:4:4", format_style), 8, 6, 4);
    // The index tells `paint_bar` which text a format chip draws: 0 is HDR, 1 is 4:4:4.
    out.segments.back().index = 1;
  }
  if (m.back_to_live) add(SegmentKind::BackToLive, 8, measure("Live", button_label_style) + 22, 4, 0, 0);
  if (!m.compact) add(SegmentKind::Separator, 255, 1, 8, 5, 4);
  add(SegmentKind::IconButton, 0, 32, 4, 0, 0);
  if (m.level_label) {
    float w = 0;
    // With the More button the label and the let-go hint are stacked, so the wider line decides.
    // Without it they share one line, and the joined string must be built exactly as `paint_bar`
    // builds it.
    if (m.more) {
      w = measure(*m.level_label, level_style);
      if (m.let_go) w = std::max(w, measure(*m.let_go, let_go_line_style));
    } else {
      w = measure(*m.level_label + (m.let_go ? " · " + *m.let_go : std::string()), level_style);
    }
    add(SegmentKind::LevelLabel, 255, w, 4, 4, 4);
  }
  // Entry `item - 1` belongs to button `item`, so the order here fixes the numbers that
  // `icon_button`, the highlights and the tooltip use. Button 0 is added above unconditionally.
  const bool shown[] = {m.draw.has_value(), m.clear_marks, m.microphone_heard.has_value(), m.go_back, m.clip,
                        m.full_screen,      m.more};
  for (std::uint8_t item = 1; item <= 7; ++item)
    if (shown[item - 1]) add(SegmentKind::IconButton, item, 32, 4, 0, 0);
  add(SegmentKind::Separator, 255, 1, 8, 5, 8);
  add(SegmentKind::Leave, 9, measure(shown_text(m.leave_label, m.leave_flip), button_label_style) + 22, 4, 0, 0);
  // The closing 7 mirrors the 7 that `x` started from.
  out.width = x + 7;
  return out;
}

void Painter::paint_bar(const BarSection& section, std::uint32_t width, std::uint32_t height,
                        std::vector<OverlayItem>& items, float s) {
  const float W = static_cast<float>(width) / s;
  const BarModel& m = section.model;
  // Computed even when the cached card is reused, because the bar's position, hit regions and
  // `painted_bar_` need it on each call.
  BarLayout layout = bar_layout(m);
  const float bw = layout.width;
  LayerSlot& slot = slot_of(Slot::ControlBar);

  // The section's opacity and dy are not passed to the hash; they are applied when the card is
  // placed, so fading or sliding the bar alone needs no redraw.
  const std::uint64_t content = bar_hash(m, width, height, s);

  if (slot.hash != content) {
    Pixmap px = card(bw, bar_height, 12, ShadowStyle::Raised, s);
    const float top = card_top;
    for (const BarSegment& seg : layout.segments) {
      const float x = card_left + seg.x;
      switch (seg.kind) {
        case SegmentKind::FaceAndName: {
          draw_face(px, s, m.avatar ? std::optional<std::string_view>(m.avatar->initial) : std::nullopt,
                    m.avatar ? m.avatar->colour : 0xC08BFF, x, top + 8, 28);
          if (m.name)
            draw_text_sprite(px, s, *m.name, name_style, x + 34,
                             text_baseline(name_style, top + (bar_height - 19.6F) / 2, 19.6F));
          break;
        }
        case SegmentKind::ConnectionChip: {
          const std::string_view text = shown_text(*m.connection, m.connection_flip);
          const LabelShow show = label_show(flip_progress_of(m.connection_flip));
          const bool warn = warns(text);
          // A 7-point square with corner radii of 3.5 comes out as a round dot.
          fill_round_rect(px, s, x, top + (bar_height - 7) / 2, 7, 7, {3.5F, 3.5F, 3.5F, 3.5F},
                          warn ? colours::caution : colours::good);
          TextStyle style = connection_style;
          style.colour = warn ? colours::caution : colours::secondary_text;
          draw_text_sprite(px, s, text, style, x + 13,
                           text_baseline(style, top + (bar_height - 18.2F) / 2, 18.2F) + show.dy, show.opacity);
          break;
        }
        case SegmentKind::FormatChip: {
          draw_text_sprite(px, s, seg.index == 0 ? "HDR" : "4:4:4", format_style, x,
                           text_baseline(format_style, top + (bar_height - 16.8F) / 2, 16.8F));
          break;
        }
        case SegmentKind::BackToLive: {
          const Highlight hl = highlight_of(m, 8);
          draw_button(px, s, 4, button_motion(hl.hover, hl.press, hl.focused), "Live", x, top + 8, seg.width, 28,
                      13);
          break;
        }
        case SegmentKind::LevelLabel: {
          if (m.more) {
            draw_text_sprite(px, s, *m.level_label, level_style, x,
                             text_baseline(level_style, top + 6.9F, 18.2F));
            if (m.let_go)
              draw_text_sprite(px, s, *m.let_go, let_go_line_style, x,
                               text_baseline(let_go_line_style, top + 23.5F, 13));
          } else {
            const std::string line = *m.level_label + (m.let_go ? " · " + *m.let_go : std::string());
            draw_text_sprite(px, s, line, level_style, x,
                             text_baseline(level_style, top + (bar_height - 18.2F) / 2, 18.2F));
          }
          break;
        }
        case SegmentKind::Separator:
          fill_round_rect(px, s, x, top + 12, 1, 20, {0, 0, 0, 0}, Rgba::hex(0xECE8FA, 38));
          break;
        case SegmentKind::IconButton: {
          const IconButton b = icon_button(m, seg.item);
          const Highlight hl = highlight_of(m, seg.item);
          // Shrinks the button as it is pressed: at press 1000, u is 0.92 and the 32-point square
          // becomes 29.44, moved in by 1.28 on each side so that it stays centred.
          const float u = 1.0F - 0.08F * (hl.press / 1000.0F);
          const float v = b.look == Look::Off ? std::min(hl.hover / 1000.0F, 1.0F) : 0.0F;
          Rgba fill{0, 0, 0, 0};
          Rgba icon = colours::secondary_text;
          switch (b.look) {
            case Look::Locked: icon = Rgba::hex(0x86828F, 128); break;
            case Look::LockedOn:
              icon = Rgba::hex(0x86828F, 128);
              fill = Rgba::hex(0xC08BFF, 46);
              break;
            case Look::On:
              fill = Rgba::hex(0xC08BFF, 46);
              icon = b.attention ? colours::caution : Rgba::hex(0xC9A8FF);
              break;
            case Look::Off:
              // Hover blends the wash in from nothing: v = 0 gives alpha 0, which skips the fill
              // below, and v = 1 gives alpha 23.
              fill = Rgba::hex(0xECE8FA, static_cast<std::uint8_t>(std::lround(v * 23)));
              icon = b.attention ? colours::caution
                                 : Rgba{static_cast<std::uint8_t>(std::lround(176 + 68 * v)),
                                        static_cast<std::uint8_t>(std::lround(172 + 66 * v)),
                                        static_cast<std::uint8_t>(std::lround(185 + 45 * v)), 255};
              break;
          }
          const float bx = x + 32 * (1 - u) / 2;
          const float by = top + 6 + 32 * (1 - u) / 2;
          if (fill.a > 0) fill_round_rect(px, s, bx, by, 32 * u, 32 * u, {2 * u, 8 * u, 2 * u, 8 * u}, fill);
          const float size = 18 * u;
          draw_icon(px, icons_, s, b.icon, icon, size, 1.6F, x + (32 - size) / 2, top + 6 + (32 - size) / 2);
          // The ring keeps its size while the button shrinks: 40 points around a 32-point button,
          // 4 on each side.
          if (hl.focused) stroke_round_ring(px, s, x - 4, top + 2, 40, 40, {6, 12, 6, 12}, colours::accent, 2);
          break;
        }
        case SegmentKind::Leave: {
          const Highlight hl = highlight_of(m, 9);
          const std::string_view text = shown_text(m.leave_label, m.leave_flip);
          const LabelShow show = label_show(flip_progress_of(m.leave_flip));
          // The highlighted fill belongs to labels other than "Leave". While the old label is
          // still shown the test is inverted, so changing from "Leave" to another label keeps the
          // plain look until the new text appears. This relies on exactly one of the two labels
          // being "Leave".
          const bool accent = (m.leave_label != leave_plain) != show.old;
          const float v = std::min(hl.hover / 1000.0F, 1.0F);
          const float u = 1.0F - 0.04F * (hl.press / 1000.0F);
          const float w = seg.width;
          const Rgba fill = accent ? mix_rgba(Rgba::hex(0xC08BFF), Rgba::hex(0xCFA5FF), v)
                                   : mix_rgba(Rgba::hex(0xECE8FA, 23), Rgba::hex(0xECE8FA, 36), v);
          fill_round_rect(px, s, x + w * (1 - u) / 2, top + 8 + 28 * (1 - u) / 2, w * u, 28 * u,
                          {2 * u, 8 * u, 2 * u, 8 * u}, fill);
          const TextStyle style{.size = 13 * u, .colour = accent ? Rgba::hex(0x1A0F2E) : colours::strong_text,
                                .face = 2};
          const LineMetrics lm = text_.line_metrics(style);
          // Centres the text on the bar's middle, 22 of 44 points. Ascent and descent are rounded
          // first: 12.4 and 3.2 become 12 and 3, giving a baseline at 22 - 7.5 + 12 = 26.5.
          const float a = std::round(lm.ascent);
          const float d = std::round(lm.descent);
          draw_text_sprite(px, s, text, style, x + w / 2 - measure(text, style) / 2,
                           top + 22 - (a + d) / 2 + a + show.dy, show.opacity);
          if (hl.focused) stroke_round_ring(px, s, x - 4, top + 4, w + 8, 36, {6, 12, 6, 12}, colours::accent, 2);
          break;
        }
      }
    }
    slot.store(px, content);
  }
  // Rounds the left edge down to a whole pixel. With a width of 1920, s = 1.5 and a bar of 501
  // points, 584.25 pixels become 584, or about 389.33 points.
  const float cx = std::floor(s * (W - bw) / 2) / s;
  if (auto item = place_card(slot.layer, cx, 12, bw, bar_height, Placing{section.opacity, section.dy, 1}, s)) {
    make_glass(*item, slot.layer, bw, bar_height, 12, s);
    items.push_back(std::move(*item));
  }
  // Copies the segments, so it has to come before the next line moves the layout away.
  // `painted_bar_` is stored even when `record` is off.
  if (section.record) regions_.bar = BarRegions{cx, 12, layout.segments, section.unavailable};
  painted_bar_ = std::pair{std::move(layout), std::pair{cx, 12.0F}};
}

// ---------------------------------------------------------------- tooltip

void Painter::paint_tooltip(const TooltipSection& section, std::uint32_t width, std::uint32_t height,
                            std::vector<OverlayItem>& items, float s) {
  const float W = static_cast<float>(width) / s;
  const float H = static_cast<float>(height) / s;
  const TextStyle style{.size = 12.5F, .colour = colours::strong_text, .face = 1};
  // 9 points of padding on each side of the text; the fixed height is a 16.25-point line with 5
  // points above and below.
  const float w = measure(section.text, style) + 18;
  constexpr float h = 26.25F;
  LayerSlot& slot = slot_of(Slot::Tooltip);
  const std::uint64_t content = tooltip_hash(section, width, height, s);
  if (slot.hash != content) {
    Pixmap px = card(w, h, 7, ShadowStyle::Low, s);
    draw_text_sprite(px, s, section.text, style, card_left + 9, text_baseline(style, card_top + (h - 16.25F) / 2, 16.25F));
    slot.store(px, content);
  }
  // The anchor: the bar segment the tooltip is about.
  std::optional<HitRect> anchor;
  // Finds the segment by the item's kind and gives it the height of what is drawn there: 32 for
  // icon buttons, 28 for Live and Leave, 20 for the connection chip. If the bar does not hold the
  // item, the anchor stays empty.
  if (section.about && painted_bar_) {
    const auto& [layout, origin] = *painted_bar_;
    const std::uint8_t kind = section.about->kind;
    for (const BarSegment& seg : layout.segments) {
      float top = 6;
      float tall = 32;
      if (kind == 8 && seg.kind == SegmentKind::BackToLive) {
        top = 8, tall = 28;
      } else if (kind == 9 && seg.kind == SegmentKind::Leave) {
        top = 8, tall = 28;
      } else if (kind == 10 && seg.kind == SegmentKind::ConnectionChip) {
        top = 12, tall = 20;
      } else if (!(kind <= 7 && seg.kind == SegmentKind::IconButton && seg.item == kind)) {
        continue;
      }
      anchor = HitRect{std::round(origin.first + seg.x), std::round(origin.second + top), std::round(seg.width),
                       std::round(tall)};
      break;
    }
  }
  float x = W / 2 - w / 2;
  // The place without an anchor: centred, 8 points below the bar's bottom edge at 12 + 44 = 56.
  float y = 64;
  if (anchor) {
    // Centres under the anchor, kept 8 points from the window's sides. The inner max keeps the
    // upper bound from falling below 8 in a narrow window, since std::clamp requires ordered
    // bounds.
    x = std::clamp(anchor->x + anchor->w / 2 - w / 2, 8.0F, std::max(W - w - 8, 8.0F));
    const float below = anchor->y + anchor->h + 8;
    // Goes below unless that comes within 8 points of the window's bottom, then above. For an icon
    // button at y 18, `below` is 18 + 32 + 8 = 58.
    y = below + h < H - 8 ? below : anchor->y - 8 - h;
  }
  if (auto item = place_card(slot.layer, x, y, w, h, section.placing, s)) {
    make_glass(*item, slot.layer, w, h, 7, s);
    items.push_back(std::move(*item));
  }
}

// ---------------------------------------------------------------- menu

void Painter::paint_menu(const MenuSection& section, std::uint32_t width, std::uint32_t height,
                         std::vector<OverlayItem>& items, float s) {
  const float W = static_cast<float>(width) / s;
  const TextStyle label_style{.size = 13.5F, .colour = colours::strong_text, .face = 1};
  const TextStyle shortcut_style{.size = 12, .colour = Rgba::hex(0x86828F), .face = 0, .tabular = true};
  float w = 0;
  std::vector<float> tops;
  float y_row = 6;
  for (const MenuRow& row : section.rows) {
    // 16 points of padding on each side; a shortcut adds its own width and a 10-point gap.
    float rw = measure(row.label, label_style) + 32;
    if (row.shortcut) rw += measure(*row.shortcut, shortcut_style) + 10;
    w = std::max(w, rw);
    // A group's first row gets 9 extra points above it, except at the top of the menu. Three rows
    // with a new group at the third give tops 6, 40 and 83 and a height of 117 + 6 = 123.
    if (row.new_group && !tops.empty()) y_row += 9;
    tops.push_back(y_row);
    y_row += 34;
  }
  w = std::clamp(w, 200.0F, 340.0F);
  const float h = y_row + 6;
  LayerSlot& slot = slot_of(Slot::Menu);
  const std::uint64_t content = menu_hash(section, width, height, s);
  if (slot.hash != content) {
    Pixmap px = card(w, h, 14, ShadowStyle::Raised, s);
    for (std::size_t i = 0; i < section.rows.size(); ++i) {
      const MenuRow& row = section.rows[i];
      const float top = card_top + tops[i];
      // Puts the divider in the middle of the 9-point gap, 4 points clear on both sides. The
      // condition has to match the one that made the gap.
      if (row.new_group && i > 0) fill_round_rect(px, s, card_left + 12, top - 5, w - 24, 1, {0, 0, 0, 0}, colours::divider);
      if (section.highlighted == i)
        fill_round_rect(px, s, card_left + 6, top, w - 12, 34, {8, 8, 8, 8}, colours::hover_wash);
      draw_text_sprite(px, s, row.label, label_style, card_left + 16, text_baseline(label_style, top, 34));
      if (row.shortcut)
        draw_text_sprite(px, s, *row.shortcut, shortcut_style,
                         card_left + w - 16 - measure(*row.shortcut, shortcut_style),
                         text_baseline(shortcut_style, top, 34));
    }
    slot.store(px, content);
  }
  // Below the More button, or where it would be.
  float right = W - 20;
  float y = 52;
  if (painted_bar_) {
    const auto& [layout, origin] = *painted_bar_;
    for (const BarSegment& seg : layout.segments)
      if (seg.kind == SegmentKind::IconButton && seg.item == 7) {
        right = origin.first + seg.x + seg.width;
        // 8 points below the button: with the bar at 12 this is 12 + 6 + 32 + 8 = 58.
        y = origin.second + 6 + 32 + 8;
      }
  }
  const float x = std::clamp(right - w, 12.0F, std::max(W - w - 12, 12.0F));
  // `right - 16` is the middle of the 32-point More button. It is taken from the button and not
  // from `x`, so it stays there when the clamp shifts the menu sideways.
  if (auto item = place_about(slot.layer, x, y, right - 16, y, section.placing, s)) {
    make_glass(*item, slot.layer, w, h, 14, s);
    items.push_back(std::move(*item));
  }
  regions_.menu_box = HitRect{x, y, w, h};
  // Rebuilt on each call in the order of `section.rows`, so that an entry's index is its row's
  // index and no rows of an earlier menu remain.
  regions_.menu_rows.clear();
  for (const float top : tops) regions_.menu_rows.push_back(HitRect{x + 6, y + top, w, 34});
}

}  // namespace brindlet_player::ui
