// Helpers the interface's element painters share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brindlet_player/ui/paint.hpp"

namespace brindlet_player::ui::element_detail {

/// ceil(logical × s) device pixels, at least 1.
[[nodiscard]] std::uint32_t device_side(double logical, float s);

/// Draws icon `id` with its box's top-left at logical (x, y).
void draw_icon(Pixmap& out, IconCache& icons, float s, IconId id, Rgba colour, float size, float stroke, float x,
               float y);

/// The item of a card layer whose card sits at (x, y), scaled by the placing's
/// size factor about (cx, cy) (both moved by its dy); none without opacity.
[[nodiscard]] std::optional<OverlayItem> place_about(const OverlayLayer& layer, float x, float y, float cx, float cy,
                                                     const Placing& placing, float s);

/// Makes `item` a glass item whose backdrop is the card (w × h, radius) inside its
/// layer, scaled with the item.
void make_glass(OverlayItem& item, const OverlayLayer& layer, float w, float h, float radius, float s);

/// The content hashes of the elements (element_hashes.cpp).
[[nodiscard]] std::uint64_t avatar_hash(const WaitingSection& section, std::uint32_t width, std::uint32_t height, float s);
[[nodiscard]] std::uint64_t name_line_hash(const WaitingSection& section, std::uint32_t width, std::uint32_t height,
                                           float s);
[[nodiscard]] std::uint64_t cancel_hash(const WaitingSection& section, std::uint32_t width, std::uint32_t height, float s);
[[nodiscard]] std::uint64_t window_buttons_hash(const WindowButtonsSection& section, std::uint32_t width,
                                                std::uint32_t height, float s);
[[nodiscard]] std::string slow_chip_text(const SlowChipSection& section);
[[nodiscard]] std::uint64_t slow_chip_hash(const SlowChipSection& section, std::uint32_t width, std::uint32_t height,
                                           float s);
[[nodiscard]] std::uint64_t ended_hash(const EndedSection& section, std::uint32_t width, std::uint32_t height, float s);
[[nodiscard]] std::uint64_t notice_hash(const NoticeSection& section, std::uint32_t width, std::uint32_t height, float s);
[[nodiscard]] std::uint64_t shortcut_hash(const ShortcutSection& section, const std::vector<KeysRow>& rows,
                                          std::uint32_t width, std::uint32_t height, float s);
[[nodiscard]] std::uint64_t bar_hash(const BarModel& model, std::uint32_t width, std::uint32_t height, float s);
[[nodiscard]] std::uint64_t tooltip_hash(const TooltipSection& section, std::uint32_t width, std::uint32_t height,
                                         float s);
[[nodiscard]] std::uint64_t menu_hash(const MenuSection& section, std::uint32_t width, std::uint32_t height, float s);

}  // namespace brindlet_player::ui::element_detail
