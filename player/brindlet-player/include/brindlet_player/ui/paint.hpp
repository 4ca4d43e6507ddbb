// The interface painter: every visible element of the Player's own interface is
// painted in software into a layer of its own, repainted only when what it shows
// changes, and handed to the renderer as `OverlayItem` placements. Moving, fading
// and scaling an element changes only its placement.
//
// Geometry is in logical pixels (device pixels ÷ the scale factor s) unless it
// says device pixels. Colours are straight-alpha `Rgba`; pixmaps are premultiplied
// in Cairo's order and become R, G, B, A once, when a layer slot stores them.
//
// The painter runs on the main thread only. The renderer reads layers through the
// items it was handed; `LayerSlot::store` never writes into pixels another holder
// still shares.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "brindlet_player/ui/icons.hpp"
#include "brindlet_player/ui/pixmap.hpp"
#include "brindlet_player/ui/state.hpp"
#include "brindlet_player/ui/text.hpp"
#include "brindlet_player_present/overlay.hpp"

namespace brindlet_player::ui {

using brindlet_player_present::OverlayItem;
using brindlet_player_present::OverlayLayer;

// ---------------------------------------------------------------- content hashes

/// SipHash-1-3 with both keys zero: the interface's content hash.
[[nodiscard]] std::uint64_t siphash13(std::span<const std::uint8_t> bytes) noexcept;

/// The inputs of one element in a fixed order, hashed with `siphash13`: texts as
/// their bytes and the byte 0xFF, optional values as a 64-bit present word and the
/// value, lists as a 64-bit length and the entries, numbers little-endian.
class ContentHash {
 public:
  ContentHash& u32(std::uint32_t v);
  ContentHash& u64(std::uint64_t v);
  /// A float by its bit pattern.
  ContentHash& f32(float v);
  ContentHash& text(std::string_view v);
  ContentHash& present(bool v) { return u64(v ? 1 : 0); }
  /// The hash of what was added, followed by the window's device size and s × 1000.
  [[nodiscard]] std::uint64_t finish(std::uint32_t width, std::uint32_t height, float s);

 private:
  std::vector<std::uint8_t> bytes_;
};

// ---------------------------------------------------------------- layers

/// A painter's layer: the content hash of what it shows and the shared pixels.
struct LayerSlot {
  std::optional<std::uint64_t> hash;
  OverlayLayer layer;

  /// Stores `pixmap` (Cairo order) as the layer's R, G, B, A pixels: the layer
  /// takes a private buffer when the renderer still holds the old one, its
  /// generation grows by one and its hash becomes `content`.
  void store(const Pixmap& pixmap, std::uint64_t content);
};

/// The painter's slots, one per element, in painting order.
enum class Slot : std::uint8_t {
  Avatar,
  NameLine,
  CancelButton,
  EndedCard,
  WindowButtons,
  SlowChip,
  ControlBar,
  Notice,
  Tooltip,
  Menu,
  ShortcutList,
};
inline constexpr std::size_t slot_count = 11;

/// How an element moves this frame: opacity a, vertical offset dy (logical) and
/// size factor z. None of them is hashed: they change only the item.
struct Placing {
  float opacity = 1;
  float dy = 0;
  float z = 1;
  friend bool operator==(const Placing&, const Placing&) = default;
};

/// The item of a card-shaped element whose card sits at (x, y) with size (w, h) in
/// a card layer (`card_layer_size`), scaled by z about the card's centre moved by
/// dy; none when the opacity is not above 0. Opacity above 1 is taken as 1.
[[nodiscard]] std::optional<OverlayItem> place_card(const OverlayLayer& layer, float x, float y, float w, float h,
                                                    const Placing& placing, float s);

/// A card layer's device size: ceil((w + 96) × s) by ceil((h + 96) × s); the card's
/// top-left is at (48, 24) in it (logical), so that its shadow fits below.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> card_layer_size(float w, float h, float s);
inline constexpr float card_left = 48;
inline constexpr float card_top = 24;

// ---------------------------------------------------------------- primitives

/// Drop shadows: 0 none, 1 raised (two layers), 2 low (one layer).
enum class ShadowStyle : std::uint8_t { None = 0, Raised = 1, Low = 2 };

/// The three box widths that approximate a Gaussian of deviation `sigma`.
[[nodiscard]] std::array<int, 3> box_widths(double sigma) noexcept;

/// Blurs a coverage buffer of `width` × `height` in place with the three box blurs
/// for `sigma` (each a horizontal then a vertical pass, outside pixels transparent,
/// always divided by the box width); nothing below σ 0.5.
void box_blur_coverage(std::span<float> coverage, std::uint32_t width, std::uint32_t height, double sigma);

/// Fills a rounded rectangle (corner radii top-left, top-right, bottom-right,
/// bottom-left) anti-aliased, source-over. Logical coordinates, scaled by s.
void fill_round_rect(Pixmap& out, float s, float x, float y, float w, float h, std::array<float, 4> radii,
                     Rgba colour);
/// The border of `width` inside the rounded rectangle: the even-odd fill of it and
/// of the rectangle inset by `width` with each radius reduced by `width`.
void stroke_round_ring(Pixmap& out, float s, float x, float y, float w, float h, std::array<float, 4> radii,
                       Rgba colour, float width);
/// A card's 1-pixel border and top highlight, the card at (48, 24).
void card_surface(Pixmap& out, float s, float w, float h, float radius);

/// a and b mixed at t (straight alpha): t ≤ 0 gives a, t ≥ 1 gives b.
[[nodiscard]] Rgba mix_rgba(Rgba a, Rgba b, float t) noexcept;

/// Recurring colours.
namespace colours {
inline constexpr Rgba card_fill = Rgba::hex(0x22202A, 209);
inline constexpr Rgba strong_text = Rgba::hex(0xF4EEE6);
inline constexpr Rgba secondary_text = Rgba::hex(0xB0ACB9);
inline constexpr Rgba accent = Rgba::hex(0xC08BFF);
inline constexpr Rgba good = Rgba::hex(0x5EF2C2);
inline constexpr Rgba caution = Rgba::hex(0xFFB45E);
inline constexpr Rgba problem = Rgba::hex(0xFF7A7A);
inline constexpr Rgba hover_wash = Rgba::hex(0xECE8FA, 23);
inline constexpr Rgba divider = Rgba::hex(0xECE8FA, 20);
}  // namespace colours

/// A button's motion value: hover × 1000 in bits 0-15, press × 1000 in bits 16-31,
/// focus in bit 32.
[[nodiscard]] constexpr std::uint64_t button_motion(std::uint16_t hover, std::uint16_t press, bool focus) noexcept {
  return std::uint64_t{hover} | std::uint64_t{press} << 16 | (focus ? std::uint64_t{1} << 32 : 0);
}

// ---------------------------------------------------------------- hit regions

/// A rectangle in logical pixels; a point is inside when x ≤ px < x + w and
/// y ≤ py < y + h.
struct HitRect {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  [[nodiscard]] bool contains(float px, float py) const noexcept { return x <= px && px < x + w && y <= py && py < y + h; }
  friend bool operator==(const HitRect&, const HitRect&) = default;
};

/// The control bar's segment kinds.
enum class SegmentKind : std::uint8_t {
  FaceAndName = 0,
  ConnectionChip = 1,
  LevelLabel = 2,
  FormatChip = 3,
  BackToLive = 4,
  Separator = 5,
  IconButton = 6,
  Leave = 7,
};

/// One segment of the bar: x relative to the bar's origin.
struct BarSegment {
  SegmentKind kind = SegmentKind::Separator;
  std::uint8_t item = 255;  ///< the `BarItem`, 255 for none
  std::uint8_t index = 0;
  float x = 0;
  float width = 0;
  friend bool operator==(const BarSegment&, const BarSegment&) = default;
};

/// The bar as last painted.
struct BarRegions {
  float x = 0;
  float y = 0;
  std::vector<BarSegment> segments;
  /// (`BarItem`, index) pairs shown but not available now.
  std::vector<HitTarget> unavailable;
  friend bool operator==(const BarRegions&, const BarRegions&) = default;
};

enum class WindowButtonStyle : std::uint8_t { None, Mac, Other };

struct WindowButtonRegions {
  WindowButtonStyle style = WindowButtonStyle::None;
  /// The rectangles in testing order with their button kind (0 minimise, 1 zoom,
  /// 2 close, 3 the full-screen light).
  std::array<std::pair<HitRect, std::uint8_t>, 3> buttons{};
  friend bool operator==(const WindowButtonRegions&, const WindowButtonRegions&) = default;
};

/// Where the clickable parts of the interface ended up in the last paint.
struct HitRegions {
  std::vector<HitRect> dialog_buttons;
  std::vector<HitRect> shortcut_buttons;
  std::vector<HitRect> menu_rows;
  std::optional<HitRect> menu_box;
  std::optional<HitRect> notice_button;
  std::optional<BarRegions> bar;
  WindowButtonRegions window;
  friend bool operator==(const HitRegions&, const HitRegions&) = default;
};

/// The interface part under (px, py): `mode` is 2 in normal use and anything else
/// while the shortcut list is up; `menu_open` while the More menu is open.
[[nodiscard]] HitTarget hit_test(const HitRegions& regions, bool menu_open, std::uint8_t mode, float px, float py);

// ---------------------------------------------------------------- the frame

/// One element as the frame asks for it. Until the elements paint their own
/// contents, an element is its card (with its shadow, fill and surface) and one
/// line of body text; its placement and hit records are the frame's.
struct CardSection {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  float radius = 12;
  ShadowStyle shadow = ShadowStyle::Low;
  std::string text{};
  Placing placing{};
  friend bool operator==(const CardSection&, const CardSection&) = default;
};

/// The waiting screen's group: the owner's avatar, the name line with its
/// shimmer and Cancel, centred in the window and growing into place with t.
struct WaitingSection {
  std::optional<std::string> initial{};  ///< the avatar's initial (UTF-8); none: the display face
  std::uint32_t colour = 0xC08BFF;     ///< the avatar's colour, 0xRRGGBB
  std::string name_line{};
  std::uint16_t shimmer = 0;   ///< thousandths of the shimmer's 1.6 s cycle
  std::uint64_t cancel = 0;    ///< Cancel's `button_motion`
  float t = 1;                 ///< group progress: 0 a point at the centre, 1 in place
  float avatar_scale = 1;      ///< f
  float opacity = 1;           ///< a
  float avatar_opacity = 1;    ///< g
  float offset = 0;            ///< m, logical pixels
  friend bool operator==(const WaitingSection&, const WaitingSection&) = default;
};

/// The frameless window's buttons. `buttons` holds each button's motion by kind
/// (0 minimise, 1 zoom, 2 close, 3 the full-screen light).
struct WindowButtonsSection {
  WindowButtonStyle style = WindowButtonStyle::Other;
  bool maximised = false;
  bool inactive = false;
  std::uint16_t group_hover = 0;  ///< thousandths
  std::array<std::uint64_t, 4> buttons{};
  float opacity = 1;
  float dy = 0;
  bool record = true;  ///< record the buttons for hit testing
  friend bool operator==(const WindowButtonsSection&, const WindowButtonsSection&) = default;
};

/// The connection chip at the top while the stream is slow.
struct SlowChipSection {
  std::uint32_t delay_ms = 0;
  float opacity = 1;
  friend bool operator==(const SlowChipSection&, const SlowChipSection&) = default;
};

/// The control bar: what it shows, how it moves, and what is shown but cannot be
/// used now.
struct BarSection {
  BarModel model{};
  float opacity = 1;
  float dy = 0;
  bool record = true;
  std::vector<HitTarget> unavailable{};
  friend bool operator==(const BarSection&, const BarSection&) = default;
};

/// A tooltip and the bar element it is about (none: centred near the top).
struct TooltipSection {
  std::string text{};
  std::optional<HitTarget> about{};
  Placing placing{};
  friend bool operator==(const TooltipSection&, const TooltipSection&) = default;
};

/// One row of the menu.
struct MenuRow {
  std::string label{};
  std::optional<std::string> shortcut{};
  bool new_group = false;  ///< preceded by a divider
  friend bool operator==(const MenuRow&, const MenuRow&) = default;
};

struct MenuSection {
  std::vector<MenuRow> rows{};
  std::optional<std::uint8_t> highlighted{};
  Placing placing{};
  friend bool operator==(const MenuSection&, const MenuSection&) = default;
};

/// A button of the ended-screen card.
struct CardButton {
  std::string label{};
  bool primary = false;
  std::uint64_t motion = 0;
  friend bool operator==(const CardButton&, const CardButton&) = default;
};

struct EndedSection {
  std::string title{};
  std::optional<std::string> body{};
  std::vector<CardButton> buttons{};
  bool primary_not_ready = false;  ///< the primary button is drawn tinted and still
  Placing placing{};
  friend bool operator==(const EndedSection&, const EndedSection&) = default;
};

struct NoticeSection {
  std::string text{};
  std::uint8_t kind = 0;  ///< 0 good, 1 caution, 2 problem
  std::optional<std::string> button{};
  std::uint64_t button_motion = 0;
  Placing placing{};
  friend bool operator==(const NoticeSection&, const NoticeSection&) = default;
};

/// The shortcut list: the spelling, what this session offers, and Close.
struct ShortcutSection {
  bool mac_spelling = false;
  std::string let_go = "Right Ctrl";
  bool rewind = false;
  bool microphone = false;
  bool drawing = false;
  std::uint64_t close_motion = 0;
  friend bool operator==(const ShortcutSection&, const ShortcutSection&) = default;
};

/// One row of the shortcut list: its label and key caps, in reading order.
struct KeysRow {
  std::string label{};
  std::vector<std::string> caps{};
  friend bool operator==(const KeysRow&, const KeysRow&) = default;
};

/// The shortcut list's rows for `section`, in order.
[[nodiscard]] std::vector<KeysRow> keys_rows(const ShortcutSection& section);

/// What the painter shows this frame; an absent element is not placed (its layer
/// keeps its pixels for when it comes back). `sections` are plain cards with one
/// line of text, by slot, for an element that has no section of its own below;
/// `regions` are hit regions the frame gives itself, to which the elements add
/// their own.
struct UiFrame {
  std::optional<WaitingSection> waiting{};
  std::optional<EndedSection> ended{};
  std::optional<WindowButtonsSection> window_buttons{};
  std::optional<SlowChipSection> slow_chip{};
  std::optional<BarSection> bar{};
  std::optional<NoticeSection> notice{};
  std::optional<TooltipSection> tooltip{};
  std::optional<MenuSection> menu{};
  std::optional<ShortcutSection> shortcut_list{};
  bool hide_pointer = false;

  std::array<std::optional<CardSection>, slot_count> sections{};
  HitRegions regions;
  friend bool operator==(const UiFrame&, const UiFrame&) = default;
};

// ---------------------------------------------------------------- element geometry

/// The control bar's row of segments and the card's width.
struct BarLayout {
  std::vector<BarSegment> segments;
  float width = 0;
};

/// How a changing label shows: which text, at what opacity, moved by dy
/// (negative: up).
struct LabelShow {
  bool old = false;
  float opacity = 1;
  float dy = 0;
};

/// The label change rule at `progress` thousandths (none: no change running).
[[nodiscard]] LabelShow label_show(std::optional<std::uint16_t> progress);

/// The content hash of every element `frame` asks for, in painting order: what
/// the painter compares with its layers' hashes before it repaints anything.
[[nodiscard]] std::vector<std::uint64_t> frame_hashes(const UiFrame& frame, std::uint32_t width, std::uint32_t height,
                                                      float s);

/// The waiting group's top: centred, but never above the window.
[[nodiscard]] inline float waiting_top(float window_height) { return std::max((window_height - 145.0F) / 2.0F, 0.0F); }

// ---------------------------------------------------------------- the painter

class Painter {
 public:
  /// Shadow pixmaps kept at most; a new key when full empties the cache whole.
  static constexpr std::size_t shadow_capacity = 33;

  Painter() = default;

  /// Paints `frame` for a window of `width` × `height` device pixels at scale
  /// factor s: empties `items`, repaints the layers whose content changed, pushes
  /// one item per visible element in slot order, and replaces the hit regions.
  void paint(const UiFrame& frame, std::uint32_t width, std::uint32_t height, std::vector<OverlayItem>& items,
             float s);

  /// The interface part under the logical point (px, py) by the last paint.
  [[nodiscard]] HitTarget hit(bool menu_open, std::uint8_t mode, float px, float py) const {
    return hit_test(regions_, menu_open, mode, px, py);
  }

  [[nodiscard]] const LayerSlot& slot(Slot which) const { return slots_[static_cast<std::size_t>(which)]; }
  [[nodiscard]] TextRenderer& text() noexcept { return text_; }
  [[nodiscard]] IconCache& icons() noexcept { return icons_; }
  [[nodiscard]] const HitRegions& regions() const noexcept { return regions_; }

  /// A fresh pixmap of the card layer's size holding the card's drop shadow, from
  /// the shadow cache when the same (w, h, radius, s, style) was drawn before.
  [[nodiscard]] Pixmap shadow_pixmap(float w, float h, float radius, ShadowStyle style, float s);
  /// A card layer: its shadow, the card fill and the card surface.
  [[nodiscard]] Pixmap card(float w, float h, float radius, ShadowStyle style, float s);
  /// Shadows drawn (cache misses) so far, and kept now.
  [[nodiscard]] std::size_t shadows_drawn() const noexcept { return shadows_drawn_; }
  [[nodiscard]] std::size_t shadows_cached() const noexcept { return shadows_.size(); }

  /// A button of style 1 primary, 2 tinted, 3 quiet or 4 quiet accent with its
  /// motion value, label, box and font size.
  void draw_button(Pixmap& out, float s, std::uint8_t style, std::uint64_t motion, std::string_view label, float x,
                   float y, float w, float h, float font_size);
  /// A person's face: the initial (UTF-8) on a disc, or the display icon on a
  /// rounded square without one. `colour` is 0xRRGGBB.
  void draw_face(Pixmap& out, float s, std::optional<std::string_view> initial, std::uint32_t colour, float x,
                 float y, float n);
  /// The run with its pen at x and its baseline at `baseline`, at `opacity`
  /// (drawn at 1 from 0.999, not at all up to 0.001).
  void draw_text_sprite(Pixmap& out, float s, std::string_view text, const TextStyle& style, float x,
                        float baseline, float opacity = 1);
  /// The baseline of a line of `style` in a box from `top` of height `box`.
  [[nodiscard]] float text_baseline(const TextStyle& style, float top, float box) const;
  /// `text` broken into lines at single spaces so that each stays within `max_width`
  /// where it can; an empty text gives no lines.
  [[nodiscard]] std::vector<std::string> wrap_words(std::string_view text, const TextStyle& style, float max_width);

  /// `text_.measure` remembered: the elements measure the same few texts every
  /// frame to place their layers, and shaping is the dearest part of that.
  [[nodiscard]] float measure(std::string_view text, const TextStyle& style);
  /// Widths remembered at most; a new one when full forgets them all first.
  static constexpr std::size_t width_capacity = 512;

  /// The bar's segments for `model` (widths measured on the texts drawn).
  [[nodiscard]] BarLayout bar_layout(const BarModel& model);
  /// The ended-screen card's height for a window W logical pixels wide.
  [[nodiscard]] float ended_card_height(const EndedSection& section, float window_width);

 private:
  using ShadowKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t>;

  void paint_card_section(Slot slot, const CardSection& section, std::uint32_t width, std::uint32_t height,
                          std::vector<OverlayItem>& items, float s);
  void paint_waiting(const WaitingSection& section, std::uint32_t width, std::uint32_t height,
                     std::vector<OverlayItem>& items, float s);
  void paint_ended(const EndedSection& section, std::uint32_t width, std::uint32_t height,
                   std::vector<OverlayItem>& items, float s);
  void paint_window_buttons(const WindowButtonsSection& section, std::uint32_t width, std::uint32_t height,
                            std::vector<OverlayItem>& items, float s);
  void paint_slow_chip(const SlowChipSection& section, std::uint32_t width, std::uint32_t height,
                       std::vector<OverlayItem>& items, float s);
  /// Paints the bar and keeps its layout and card origin for the tooltip and
  /// the menu of the same paint.
  void paint_bar(const BarSection& section, std::uint32_t width, std::uint32_t height,
                 std::vector<OverlayItem>& items, float s);
  void paint_notice(const NoticeSection& section, std::uint32_t width, std::uint32_t height,
                    std::vector<OverlayItem>& items, float s);
  void paint_tooltip(const TooltipSection& section, std::uint32_t width, std::uint32_t height,
                     std::vector<OverlayItem>& items, float s);
  void paint_menu(const MenuSection& section, std::uint32_t width, std::uint32_t height,
                  std::vector<OverlayItem>& items, float s);
  void paint_shortcut_list(const ShortcutSection& section, std::uint32_t width, std::uint32_t height,
                           std::vector<OverlayItem>& items, float s);
  LayerSlot& slot_of(Slot which) { return slots_[static_cast<std::size_t>(which)]; }

  std::array<LayerSlot, slot_count> slots_{};
  TextRenderer text_;
  IconCache icons_;
  std::map<ShadowKey, Pixmap> shadows_;
  std::unordered_map<std::string, float> widths_;
  std::size_t shadows_drawn_ = 0;
  HitRegions regions_;
  /// The bar as painted this frame: its layout and card origin (logical).
  std::optional<std::pair<BarLayout, std::pair<float, float>>> painted_bar_;
};

}  // namespace brindlet_player::ui
