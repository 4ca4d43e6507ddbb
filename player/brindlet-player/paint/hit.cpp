/*
 * Finds the one control under the pointer. hit_test tries the regions in a fixed order and the
 * first that contains the point wins: menu rows, notice, bar, window buttons, then dialog buttons,
 * so Painter::paint's slot order and this one run opposite ways. The bar goes through hit_bar,
 * which may decline a point inside it, and the search then carries on with the later regions. The
 * answer depends on the arguments alone.
 */
#include "brindlet_player/ui/paint.hpp"

namespace brindlet_player::ui {

namespace {

constexpr float bar_height = 44;

// Whether `target` is listed as unavailable: screen buttons, menu rows and window
// buttons are told apart by their index too, the others by their kind alone.
bool hit_unavailable(const std::vector<HitTarget>& unavailable, HitTarget target) {
  const bool indexed = target.is(HitKind::ScreenButton) || target.is(HitKind::MenuItem) ||
                       target.is(HitKind::WindowButton);
  for (const HitTarget& u : unavailable)
    if (u.kind == target.kind && (!indexed || u.index == target.index)) return true;
  return false;
}

std::optional<HitTarget> hit_bar(const BarRegions& bar, float px, float py) {
  const float dy = py - bar.y;
  // The negated test also turns away a NaN. The bar's top edge counts as inside and its bottom
  // edge does not: dy 0 passes, 44 fails.
  if (!(dy >= 0.0F && dy < bar_height) || bar.segments.empty()) return std::nullopt;
  const float bx = px - bar.x;
  for (const BarSegment& seg : bar.segments) {
    if (!(seg.x <= bx && bx < seg.x + seg.width)) continue;
    // Clickable height is less than the bar's: at dy 7 a Leave segment gives none, while a
    // connection chip still answers.
    const bool button_band = dy >= 8.0F && dy < 36.0F;
    switch (seg.kind) {
      case SegmentKind::ConnectionChip: return HitTarget::of(HitKind::ConnectionChip);
      case SegmentKind::BackToLive:
        return button_band ? std::optional(HitTarget::of(HitKind::BackToLive)) : std::nullopt;
      case SegmentKind::Leave: return button_band ? std::optional(HitTarget::of(HitKind::Leave)) : std::nullopt;
      case SegmentKind::IconButton: {
        const HitTarget target{seg.item, seg.index};
        if (seg.item == 255 || hit_unavailable(bar.unavailable, target)) return std::nullopt;
        return dy >= 6.0F && dy < 38.0F ? std::optional(target) : std::nullopt;
      }
      default: return std::nullopt;  // face and name, level label, format chips, separators
    }
  }
  return std::nullopt;
}

}  // namespace

HitTarget hit_test(const HitRegions& regions, bool menu_open, std::uint8_t mode, float px, float py) {
  if (mode != 2) {
    // The shortcut list covers everything: only its own buttons answer.
    for (const HitRect& r : regions.shortcut_buttons)
      if (r.contains(px, py)) return HitTarget::of(HitKind::ShortcutList);
    return HitTarget::of(HitKind::Nothing);
  }
  if (menu_open) {
    // The index is narrowed to eight bits below, so a row past 254 would wrap round and name the
    // wrong row.
    for (std::size_t i = 0; i < regions.menu_rows.size() && i < 255; ++i)
      if (regions.menu_rows[i].contains(px, py)) return HitTarget::of(HitKind::MenuItem, static_cast<std::uint8_t>(i));
  }
  if (regions.notice_button && regions.notice_button->contains(px, py)) return HitTarget::of(HitKind::Notice);
  if (regions.bar) {
    if (const auto target = hit_bar(*regions.bar, px, py)) return *target;
  }
  if (regions.window.style != WindowButtonStyle::None) {
    for (const auto& [rect, kind] : regions.window.buttons)
      if (rect.contains(px, py)) return HitTarget::of(HitKind::WindowButton, kind);
  }
  for (std::size_t i = 0; i < regions.dialog_buttons.size() && i < 255; ++i)
    if (regions.dialog_buttons[i].contains(px, py))
      return HitTarget::of(HitKind::ScreenButton, static_cast<std::uint8_t>(i));
  return HitTarget::of(HitKind::Nothing);
}

}  // namespace brindlet_player::ui
