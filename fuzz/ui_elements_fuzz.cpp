// The interface's elements painted from texts that come from the host (names,
// connection texts, notices, the ended card, tooltips, menu labels) in a window
// of any small size and scale: painting never fails, every item has a layer of
// its size, and every hit record is finite.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_player/ui/paint.hpp"

namespace {

namespace ui = brindlet_player::ui;

// NaN or an infinity in any field fails; negative, empty or off-window rectangles pass.
bool finite_rect(const ui::HitRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Six bytes steer the run and the rest is text; with exactly six, every text is empty.
  if (size < 6) return 0;
  // Gives a scale of 1.0, 1.5 or 2.0.
  const float s = 1.0F + static_cast<float>(data[0] % 3) * 0.5F;
  // The shift binds before the |, so bytes 16 and 3 give 1 + (16 | 256) = 273. Adding 1 keeps the
  // window from being zero wide.
  const std::uint32_t width = 1 + (data[1] | (data[2] & 1) << 8);   // up to 512 device pixels
  const std::uint32_t height = 1 + (data[3] | (data[4] & 1) << 8);  // up to 512 device pixels
  const std::uint8_t flags = data[5];
  std::vector<std::string> texts;
  std::string_view rest(reinterpret_cast<const char*>(data + 6), size - 6);
  // A tenth text still ends at its newline, and what follows is left unread.
  while (texts.size() < 10) {
    const std::size_t cut = rest.find('\n');
    texts.emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // Pads with empty strings, so that texts[0] to texts[9] can be indexed below however few lines
  // came.
  texts.resize(10);

  ui::UiFrame frame;
  ui::BarModel bar;
  bar.compact = (flags & 1) != 0;
  bar.more = bar.compact;
  bar.name = texts[0];
  // The cut counts bytes, so it can split a UTF-8 character and hand the painter a broken one.
  bar.avatar = ui::Avatar{0xC08BFF, texts[0].substr(0, 4)};
  if (!texts[1].empty()) bar.connection = texts[1];
  // At most 255 * 4 = 1020, so the cast loses nothing.
  if (flags & 2) bar.connection_flip = ui::FlipProgress{texts[2], static_cast<std::uint16_t>(flags * 4)};
  bar.level_label = texts[2];
  if (flags & 4) bar.let_go = texts[8];
  bar.leave_label = texts[3];
  frame.bar = ui::BarSection{.model = bar};
  // The kind shares its two bits with the compact bar and the connection flip: flags 3 sets both
  // and gives kind 3.
  frame.notice = ui::NoticeSection{.text = texts[4], .kind = static_cast<std::uint8_t>(flags % 4)};
  if (flags & 8) frame.notice->button = texts[3];
  frame.ended = ui::EndedSection{.title = texts[5], .body = texts[6], .buttons = {{texts[3], true, 0}}};
  frame.tooltip = ui::TooltipSection{.text = texts[7], .about = ui::HitTarget{static_cast<std::uint8_t>(flags % 12), 0}};
  frame.menu = ui::MenuSection{.rows = {{texts[7], texts[8].substr(0, 2), false}, {texts[9], std::nullopt, true}},
                               .highlighted = static_cast<std::uint8_t>(flags % 3)};
  if (flags & 16) frame.waiting = ui::WaitingSection{.initial = texts[0].substr(0, 4), .name_line = texts[9],
                                                    .shimmer = static_cast<std::uint16_t>(flags * 4)};
  if (flags & 32) frame.shortcut_list = ui::ShortcutSection{.let_go = texts[8]};
  frame.window_buttons = ui::WindowButtonsSection{};
  frame.slow_chip = ui::SlowChipSection{.delay_ms = flags * 1000u};

  ui::Painter painter;
  std::vector<ui::OverlayItem> items;
  painter.paint(frame, width, height, items, s);
  if (items.size() > ui::slot_count) std::abort();
  for (const ui::OverlayItem& item : items) {
    if (item.layer.pixels().size() != std::size_t{item.layer.width()} * item.layer.height() * 4) std::abort();
    // Written as a negated range so that a NaN opacity aborts too, since comparisons with NaN are
    // false.
    if (!(item.opacity > 0.0F && item.opacity <= 1.0F)) std::abort();
  }
  // Read after paint, as the painter's regions describe what it has just laid out.
  const ui::HitRegions& r = painter.regions();
  for (const auto* list : {&r.dialog_buttons, &r.menu_rows, &r.shortcut_buttons})
    for (const ui::HitRect& rect : *list)
      if (!finite_rect(rect)) std::abort();
  // The notice's button is optional, so its rectangle is checked only when there is one.
  if (r.notice_button && !finite_rect(*r.notice_button)) std::abort();
  return 0;
}
