// The overlay's picture: sized for the shared area on the host's screen (in that
// area's pixels) with the viewers' picture placed on it. Marks are stored in units
// of the picture the viewers receive; area and picture need not share an aspect
// ratio, so the whole picture is fitted around the area (the area lies centred in
// it) and may reach beyond the overlay's pixels. The same rectangle maps the host
// user's own pointer back into picture units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "brindlet_app_host/overlay/area.hpp"
#include "brindlet_marks/paint.hpp"
#include "brindlet_marks/view.hpp"

namespace brindlet_app_host::overlay {

/// The rectangle the whole shared picture covers, in overlay pixels; it may reach
/// beyond the pixmap. A mark at picture units (u, v) lands at (x + u × w, y + v × h).
using OverlayRect = brindlet_marks::PictureRect;

/// The overlay pixmap's size and where the picture lies on it.
struct OverlayFrame {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  OverlayRect rect{};
};

/// Size and placement for `area` over a picture of pw × ph pixels: W, H = round(scale
/// × w, h) (at least 1); with a picture or area of no size the picture is not fitted
/// and lies at the origin.
[[nodiscard]] OverlayFrame frame_geometry(const OverlayArea& area, float pw, float ph) noexcept;

/// Paints the overlay's picture pass after pass. Keeps the pixmap, the painter's
/// scratch layer and chip cache for its whole life; only a change of the pixmap's
/// size allocates new pixels.
class OverlayCanvas {
 public:
  /// Sizes (or clears) the pixmap for `area`, places the picture and paints `view`
  /// at time t with the area's scale. Returns the painted pixmap.
  const brindlet_marks::Pixmap& paint(const OverlayArea& area, float pw, float ph,
                                      const brindlet_marks::MarksView& view, std::uint64_t t);

  /// The rectangle of the last paint, none before the first.
  [[nodiscard]] const std::optional<OverlayRect>& rect() const noexcept { return rect_; }
  /// The pixmap of the last paint, none before the first.
  [[nodiscard]] const std::optional<brindlet_marks::Pixmap>& pixmap() const noexcept { return pixmap_; }
  /// How many pixmaps were made (the first, then one per change of size).
  [[nodiscard]] std::size_t pixmaps_made() const noexcept { return made_; }
  [[nodiscard]] brindlet_marks::MarksPainter& painter() noexcept { return painter_; }

 private:
  std::optional<brindlet_marks::Pixmap> pixmap_{};
  std::optional<OverlayRect> rect_{};
  brindlet_marks::MarksPainter painter_{};
  std::size_t made_ = 0;
};

}  // namespace brindlet_app_host::overlay
