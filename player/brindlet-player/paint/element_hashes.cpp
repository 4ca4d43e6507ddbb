// The content hashes of the interface's elements: everything that changes an
// element's pixels, in a fixed order, then the window's size and scale. Motion
// values that only move, fade or scale a layer are left out.
#include <string>

#include "brindlet_player/ui/paint.hpp"
#include "elements.hpp"

namespace brindlet_player::ui {

namespace element_detail {

std::uint64_t avatar_hash(const WaitingSection& section, std::uint32_t width, std::uint32_t height, float s) {
  ContentHash h;
  // The flag goes in before the optional text, so a missing initial cannot hash like a present
  // one. The other optional fields below follow the same pattern.
  h.present(section.initial.has_value());
  if (section.initial) h.text(*section.initial);
  return h.u32(section.colour).finish(width, height, s);
}

// The shimmer counts because `paint_waiting` bakes it into the pixels, so each step of it repaints
// the line.
std::uint64_t name_line_hash(const WaitingSection& section, std::uint32_t width, std::uint32_t height, float s) {
  return ContentHash{}.text(section.name_line).u32(section.shimmer).finish(width, height, s);
}

// The label is fixed, so the packed hover and press amounts are the only input of its own.
std::uint64_t cancel_hash(const WaitingSection& section, std::uint32_t width, std::uint32_t height, float s) {
  return ContentHash{}.u64(section.cancel).finish(width, height, s);
}

std::uint64_t window_buttons_hash(const WindowButtonsSection& section, std::uint32_t width, std::uint32_t height,
                                  float s) {
  // Both styles' inputs are hashed whichever style is drawn: `group_hover` shows only on the Mac
  // discs and `buttons` only on the tiles. `record` is left out because it affects the hit areas
  // alone.
  ContentHash h;
  h.u32(static_cast<std::uint32_t>(section.style))
      .present(section.maximised)
      .present(section.inactive)
      .u32(section.group_hover);
  for (const std::uint64_t m : section.buttons) h.u64(m);
  return h.finish(width, height, s);
}

// The hash and the painter both take the text from here, so the key covers exactly what is drawn.
std::string slow_chip_text(const SlowChipSection& section) {
  return "Slow · " + std::to_string(section.delay_ms) + " ms";
}

std::uint64_t slow_chip_hash(const SlowChipSection& section, std::uint32_t width, std::uint32_t height, float s) {
  return ContentHash{}.text(slow_chip_text(section)).finish(width, height, s);
}

std::uint64_t ended_hash(const EndedSection& section, std::uint32_t width, std::uint32_t height, float s) {
  ContentHash h;
  h.text(section.title).present(section.body.has_value());
  if (section.body) h.text(*section.body);
  // The count goes before the list, so where the buttons end and the next field begins is fixed by
  // the bytes themselves.
  h.u64(section.buttons.size());
  for (const CardButton& b : section.buttons) h.text(b.label).present(b.primary).u64(b.motion);
  return h.present(section.primary_not_ready).finish(width, height, s);
}

std::uint64_t notice_hash(const NoticeSection& section, std::uint32_t width, std::uint32_t height, float s) {
  ContentHash h;
  h.text(section.text).u32(section.kind).present(section.button.has_value());
  // The button's motion matters only when there is a button to draw.
  if (section.button) h.text(*section.button).u64(section.button_motion);
  return h.finish(width, height, s);
}

// `rows` must come from `keys_rows` for the same section. The rewind, microphone and drawing flags
// are not hashed themselves, since they show only through the rows they add; `mac_spelling` is,
// since it also changes the note above the rows.
std::uint64_t shortcut_hash(const ShortcutSection& section, const std::vector<KeysRow>& rows, std::uint32_t width,
                            std::uint32_t height, float s) {
  ContentHash h;
  h.present(section.mac_spelling).text(section.let_go).u64(rows.size());
  for (const KeysRow& row : rows) {
    h.text(row.label).u64(row.caps.size());
    for (const std::string& cap : row.caps) h.text(cap);
  }
  return h.u64(section.close_motion).finish(width, height, s);
}

std::uint64_t bar_hash(const BarModel& m, std::uint32_t width, std::uint32_t height, float s) {
  ContentHash h;
  // The fallback text makes an absent name hash as some text, so the flag is what keeps the two
  // cases apart. For the two labels further down the flag follows the text, which serves equally
  // well as long as the order stays fixed.
  h.present(m.compact).present(m.extra_wide).present(m.name.has_value()).text(m.name.value_or(""));
  h.present(m.avatar.has_value());
  if (m.avatar) h.u32(m.avatar->colour).text(m.avatar->initial);
  h.text(m.level_label.value_or("")).present(m.level_label.has_value());
  h.text(m.let_go.value_or("")).present(m.let_go.has_value());
  // The draw value is shifted up by one to leave 0 for "none": a tool numbered 0 goes in as 1.
  h.u32(static_cast<std::uint32_t>(m.level_mode)).u32(m.draw ? static_cast<std::uint32_t>(*m.draw) + 1 : 0);
  // Three states in one number: 0 for unknown, 1 for not heard, 2 for heard.
  h.present(m.clear_marks).u32(m.microphone_heard ? (*m.microphone_heard ? 2 : 1) : 0);
  h.present(m.go_back).present(m.clip).present(m.full_screen).present(m.more).present(m.back_to_live);
  h.text(m.leave_label).present(m.connection.has_value()).text(m.connection.value_or(""));
  h.present(m.hdr).present(m.yuv444);
  // A flip counts only while it has an old label to show; without one its progress has no effect
  // on the key. The array fixes the order, connection first and then leave.
  for (const auto* flip : {&m.connection_flip, &m.leave_flip}) {
    h.present(flip->has_value() && (*flip)->old_label.has_value());
    if (*flip && (*flip)->old_label) h.text(*(*flip)->old_label).u32((*flip)->progress);
  }
  h.u64(m.highlights.size());
  for (const ItemHighlight& hl : m.highlights)
    h.u32(hl.item.kind).u32(hl.item.index).u32(hl.amounts.hover).u32(hl.amounts.press).present(hl.amounts.focused);
  return h.finish(width, height, s);
}

std::uint64_t tooltip_hash(const TooltipSection& section, std::uint32_t width, std::uint32_t height, float s) {
  return ContentHash{}.text(section.text).finish(width, height, s);
}

std::uint64_t menu_hash(const MenuSection& section, std::uint32_t width, std::uint32_t height, float s) {
  ContentHash h;
  h.u64(section.rows.size());
  for (const MenuRow& row : section.rows)
    h.text(row.label).present(row.shortcut.has_value()).text(row.shortcut.value_or("")).present(row.new_group);
  // Without the flag, no highlight would hash the same as a highlight on row 0.
  return h.present(section.highlighted.has_value()).u32(section.highlighted.value_or(0)).finish(width, height, s);
}

}  // namespace element_detail

// Gives the hashes of the elements present in the frame, in a fixed order. Absent elements leave
// no gap, and the waiting group takes three entries, so a position in the result does not name an
// element by itself.
std::vector<std::uint64_t> frame_hashes(const UiFrame& frame, std::uint32_t width, std::uint32_t height, float s) {
  using namespace element_detail;
  std::vector<std::uint64_t> out;
  if (frame.waiting) {
    out.push_back(avatar_hash(*frame.waiting, width, height, s));
    out.push_back(name_line_hash(*frame.waiting, width, height, s));
    out.push_back(cancel_hash(*frame.waiting, width, height, s));
  }
  if (frame.ended) out.push_back(ended_hash(*frame.ended, width, height, s));
  if (frame.window_buttons) out.push_back(window_buttons_hash(*frame.window_buttons, width, height, s));
  if (frame.slow_chip) out.push_back(slow_chip_hash(*frame.slow_chip, width, height, s));
  if (frame.bar) out.push_back(bar_hash(frame.bar->model, width, height, s));
  if (frame.notice) out.push_back(notice_hash(*frame.notice, width, height, s));
  if (frame.tooltip) out.push_back(tooltip_hash(*frame.tooltip, width, height, s));
  if (frame.menu) out.push_back(menu_hash(*frame.menu, width, height, s));
  // Rebuilds the rows just as `paint_shortcut_list` does, so both arrive at the same hash.
  if (frame.shortcut_list)
    out.push_back(shortcut_hash(*frame.shortcut_list, keys_rows(*frame.shortcut_list), width, height, s));
  return out;
}

}  // namespace brindlet_player::ui
