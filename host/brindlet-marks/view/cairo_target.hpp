// Cairo over a `Pixmap`'s own buffer, for the painter's sources only.
#pragma once

#include <cairo.h>

#include <cmath>
#include <cstdint>

#include "brindlet_marks/paint.hpp"

namespace brindlet_marks::paint_detail {

/// Coordinates beyond this many pixels from the origin are not drawn: Cairo's fixed
/// point numbers stop well before, and no screen is this large.
inline constexpr double far_pixels = 1.0e6;

[[nodiscard]] inline bool drawable(double v) noexcept { return std::isfinite(v) && std::fabs(v) < far_pixels; }

/// A Cairo context drawing into `out`, or none when the pixmap's buffer does not
/// match its size or Cairo cannot draw a picture that large.
class CairoTarget {
 public:
  /// The widest and tallest pixmap drawn into. Cairo takes 32767 but then silently
  /// drops a layer composited onto it, so strokes would vanish while dots stayed.
  static constexpr std::uint32_t max_side = 32766;

  explicit CairoTarget(Pixmap& out) noexcept {
    const std::uint64_t want = std::uint64_t{out.width} * out.height * 4;
    if (out.width == 0 || out.height == 0 || out.width > max_side || out.height > max_side || out.pixels.size() != want)
      return;
    surface_ = cairo_image_surface_create_for_data(out.pixels.data(), CAIRO_FORMAT_ARGB32,
                                                   static_cast<int>(out.width), static_cast<int>(out.height),
                                                   static_cast<int>(out.width) * 4);
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) return;
    cr_ = cairo_create(surface_);
    if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS) {
      cairo_destroy(cr_);
      cr_ = nullptr;
    }
  }
  ~CairoTarget() {
    if (cr_ != nullptr) cairo_destroy(cr_);
    if (surface_ != nullptr) {
      cairo_surface_flush(surface_);
      cairo_surface_destroy(surface_);
    }
  }
  CairoTarget(const CairoTarget&) = delete;
  CairoTarget& operator=(const CairoTarget&) = delete;

  [[nodiscard]] cairo_t* get() const noexcept { return cr_; }

 private:
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
};

inline void set_rgb(cairo_t* cr, std::uint32_t colour, double alpha = 1.0) noexcept {
  cairo_set_source_rgba(cr, ((colour >> 16) & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0, (colour & 0xFF) / 255.0,
                        alpha);
}

}  // namespace brindlet_marks::paint_detail
