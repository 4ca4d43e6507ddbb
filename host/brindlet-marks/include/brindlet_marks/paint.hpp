// The marks painter: turns a `MarksView` into pixels laid over the shared picture.
// Every stroke in its person's colour with a pressure-dependent width and the fade
// of `marks_view::stroke_alpha`, every live pointer as a ringed dot, and, when more
// than one person is active, a name chip beside each fresh pointer. Host overlay and
// Player paint with this one painter, so marks look the same everywhere.
//
// A painter belongs to one screen and one thread. It keeps a scratch layer of the
// output's size (re-made only when that size changes) and the chip image cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "brindlet_marks/view.hpp"

namespace brindlet_marks {

/// An output picture: premultiplied 8-bit colour with alpha, 4 bytes per pixel, rows
/// top to bottom without padding, each pixel one native-endian 32-bit word
/// 0xAARRGGBB (Cairo's ARGB32; bytes B, G, R, A on this little-endian build).
/// `pixels` holds width × height × 4 bytes; a pixmap of any other size is not painted.
struct Pixmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels{};

  /// A transparent pixmap of this size.
  [[nodiscard]] static Pixmap blank(std::uint32_t width, std::uint32_t height);
  /// Sets every byte to 0 (transparent), keeping the buffer.
  void clear() noexcept;
  /// The pixel at (x, y) as 0xAARRGGBB (premultiplied).
  [[nodiscard]] std::uint32_t at(std::uint32_t x, std::uint32_t y) const noexcept;
  /// The pixels as premultiplied R, G, B, A bytes.
  [[nodiscard]] std::vector<std::uint8_t> rgba() const;
};

/// Where the whole shared picture lies on the output, in output pixels; it may reach
/// beyond the output. Its height sets stroke widths (a 3 px line at 1080).
struct PictureRect {
  float x = 0.0F;
  float y = 0.0F;
  float w = 0.0F;
  float h = 0.0F;
};

/// Draws name chips: a rounded label in the person's colour, the text in the chip
/// typeface. Images are rendered once per (label, colour, floor(scale × 1000)) and
/// cached; a 65th distinct key empties the whole cache first.
class ChipPainter {
 public:
  ChipPainter();
  ~ChipPainter();
  ChipPainter(const ChipPainter&) = delete;
  ChipPainter& operator=(const ChipPainter&) = delete;

  /// Draws the chip for `label` in `colour` (24-bit RGB) with its left edge at x and
  /// its vertical middle at y, at `scale` output pixels per UI point. An empty label,
  /// a non-finite or out-of-range scale or position draws nothing.
  void draw(Pixmap& out, std::string_view label, std::uint32_t colour, float x, float y, float scale);

  /// Chip images rendered so far, and the images cached now.
  [[nodiscard]] std::size_t renders() const noexcept;
  [[nodiscard]] std::size_t cached() const noexcept;
  /// The size in pixels a chip for `label` at `scale` has (0 × 0 when none is drawn).
  [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> chip_size(std::string_view label, float scale);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Cache size of `ChipPainter`.
inline constexpr std::size_t chip_cache_cap = 64;

class MarksPainter {
 public:
  MarksPainter();
  ~MarksPainter();
  MarksPainter(const MarksPainter&) = delete;
  MarksPainter& operator=(const MarksPainter&) = delete;

  /// Paints `view` over `out` (which the caller has cleared or filled): strokes,
  /// oldest first, then the dots and labels of `MarksView::chips_at` (none when the
  /// view's own_only is set).
  /// `rect` places the picture, `now` is the host-clock time in µs and `scale` the
  /// output pixels per UI point (dots and chips). Strokes whose box is not finite or
  /// lies far outside the output are skipped; a pixmap whose buffer does not match
  /// its size, or that is too large to draw into, is left untouched.
  void paint(const MarksView& view, Pixmap& out, PictureRect rect, std::uint64_t now, float scale);

  [[nodiscard]] ChipPainter& chips() noexcept { return chips_; }

 private:
  struct Scratch;
  std::unique_ptr<Scratch> scratch_;
  ChipPainter chips_;
};

/// What a screen keeps from frame to frame to paint its marks (the stroke layer, the
/// chip face and bubbles): one painter per target.
using MarksPaintCache = MarksPainter;

namespace marks_paint {

/// Fills an anti-aliased disc of radius max(radius, 0.5) in `colour` (24-bit RGB),
/// opacity 1, over what `out` holds. Non-finite or far-away discs draw nothing.
void dot(Pixmap& out, std::uint32_t colour, float cx, float cy, float radius);

/// Width in output pixels of a segment between points of widths a and b: their mean
/// to the nearest 0.25 px (halves away from zero).
[[nodiscard]] float segment_width(float a, float b) noexcept;

}  // namespace marks_paint
}  // namespace brindlet_marks
