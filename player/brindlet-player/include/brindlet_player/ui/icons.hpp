// The interface's built-in icons: sixteen small stroked pictograms, their SVG path
// reader, and the cache that rasterises each (icon, colour, size, stroke) once.
//
// Icons are drawn in a square design grid (20 or 24 units, y down), stroked with
// round caps and joins, never filled. `IconCache` is owned by the painter and used
// on the main thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "brindlet_player/ui/pixmap.hpp"

namespace brindlet_player::ui {

/// The sixteen icons, by their 8-bit identifiers.
enum class IconId : std::uint8_t {
  Gamepad = 0,
  Keyboard = 1,
  Microphone = 2,
  MicrophoneOff = 3,
  Rewind = 4,
  Cards = 5,
  Corners = 6,
  Dots = 7,
  Display = 8,
  Cross = 9,
  Pencil = 10,
  Eraser = 11,
  Minus = 12,
  Square = 13,
  Squares = 14,
  Plus = 15,
};
inline constexpr std::size_t icon_count = 16;

/// A vector path: move, line, cubic curve and close steps with absolute points.
struct Path {
  enum class Op : std::uint8_t { Move, Line, Curve, Close };
  struct Step {
    Op op = Op::Move;
    /// Move and Line use (x0, y0); Curve the two control points then the end point.
    std::array<float, 6> p{};
  };
  std::vector<Step> steps;
};

/// Reads SVG path data: M L H V C S A Z, absolute (upper case) and relative (lower
/// case); any other command letter, a malformed number or a missing operand fails
/// the whole path. Arcs become cubic segments of at most 90° each.
[[nodiscard]] std::optional<Path> parse_svg_path(std::string_view data);

/// A closed rounded rectangle, clockwise from (x + tl, y), each corner one cubic
/// with handles 0.5522847 × its radius; radii are clamped to [0, min(w, h) / 2].
/// None when a value is not finite or the size is negative.
[[nodiscard]] std::optional<Path> rounded_rect_path(float x, float y, float w, float h, float tl, float tr, float br,
                                                    float bl);

/// One stroked shape of an icon, in grid units.
struct IconShape {
  enum class Kind : std::uint8_t {
    Path = 0,           ///< `data`, stroked with the caller's width
    PathOwnWidth = 1,   ///< `data`, stroked with `width` whatever the caller asks
    Circle = 2,         ///< centre (x, y), radius r
    RoundedRect = 3,    ///< x, y, w, h and one corner radius r
  };
  Kind kind = Kind::Path;
  std::string_view data{};
  float width = 0;
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  float r = 0;
};

/// An icon's design: its grid edge and its shapes, drawn in order.
struct IconDesign {
  float grid = 20;
  std::vector<IconShape> shapes;
};

/// The design of `id`.
[[nodiscard]] const IconDesign& icon_design(IconId id);

/// Rasterises `design` into a fresh pixmap of side ceil(size) + 2 (drawn from pixel
/// (1, 1)); a shape whose path cannot be built is skipped and the rest are drawn.
[[nodiscard]] Pixmap rasterise_icon(const IconDesign& design, Rgba colour, float size, float stroke);

/// Rasterised icons by (size × 1000, stroke × 1000, icon, colour). It holds at most
/// 256 entries: a new key when it is full empties it whole first.
class IconCache {
 public:
  static constexpr std::size_t capacity = 256;

  /// The icon at `size` device pixels a side, stroked `stroke` grid units wide, in
  /// `colour`: a square pixmap of ceil(size) + 2 pixels whose icon box starts at
  /// (1, 1). The reference stays valid until the next call.
  const Pixmap& get(IconId icon, Rgba colour, float size, float stroke);

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  /// Icons rasterised since the cache was made.
  [[nodiscard]] std::size_t rasterised() const noexcept { return rasterised_; }

 private:
  using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint8_t, std::uint32_t>;
  std::map<Key, Pixmap> entries_;
  std::size_t rasterised_ = 0;
};

}  // namespace brindlet_player::ui
