/*
 * Wraps a pixmap's bytes in a Cairo surface and context, so drawing lands straight in the pixmap
 * without a copy. The pixmap must outlive its Canvas, and its pixels are complete once the Canvas
 * is destroyed, which flushes the surface. The helpers draw through a borrowed context, and `blit`
 * builds a second Canvas to use another pixmap as the source.
 */
#include "canvas.hpp"

#include <cstddef>

namespace brindlet_player::ui::paint_detail {

Canvas::Canvas(Pixmap& out) noexcept {
  const std::uint64_t want = std::uint64_t{out.width} * out.height * 4;
  // Bounding each side keeps the int casts and the stride in range: 32767 × 4 is 131068.
  if (out.width == 0 || out.height == 0 || out.width > max_side || out.height > max_side || out.pixels.size() != want)
    return;
  surface_ = cairo_image_surface_create_for_data(out.pixels.data(), CAIRO_FORMAT_ARGB32, static_cast<int>(out.width),
                                                 static_cast<int>(out.height), static_cast<int>(out.width) * 4);
  if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) return;
  cr_ = cairo_create(surface_);
  // `cairo_create` reports failure through an error context, not null, so that context is dropped
  // here and `get` gives null.
  if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cr_);
    cr_ = nullptr;
  }
}

Canvas::~Canvas() {
  if (cr_ != nullptr) cairo_destroy(cr_);
  if (surface_ != nullptr) {
    cairo_surface_flush(surface_);
    cairo_surface_destroy(surface_);
  }
}

void set_colour(cairo_t* cr, Rgba colour, double opacity) noexcept {
  cairo_set_source_rgba(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0 * opacity);
}

void append_path(cairo_t* cr, const Path& path, double k, double dx, double dy) noexcept {
  for (const Path::Step& s : path.steps) {
    // Coordinates lie in pairs, x at even and y at odd places.
    const auto x = [&](int i) { return k * s.p[static_cast<std::size_t>(i)] + dx; };
    const auto y = [&](int i) { return k * s.p[static_cast<std::size_t>(i)] + dy; };
    switch (s.op) {
      case Path::Op::Move: cairo_move_to(cr, x(0), y(1)); break;
      case Path::Op::Line: cairo_line_to(cr, x(0), y(1)); break;
      case Path::Op::Curve: cairo_curve_to(cr, x(0), y(1), x(2), y(3), x(4), y(5)); break;
      case Path::Op::Close: cairo_close_path(cr); break;
    }
  }
}

void blit(cairo_t* cr, const Pixmap& src, double x, double y, double opacity) noexcept {
  // Cairo wants a writable buffer for any surface; a source is only read.
  Canvas source(const_cast<Pixmap&>(src));
  if (cr == nullptr || source.surface() == nullptr || source.get() == nullptr) return;
  // Save and restore keep the source pattern from staying set on the caller's context.
  cairo_save(cr);
  cairo_set_source_surface(cr, source.surface(), x, y);
  if (opacity >= 1.0)
    cairo_paint(cr);
  else
    cairo_paint_with_alpha(cr, opacity);
  cairo_restore(cr);
}

std::uint32_t key_u32(double v, double factor) noexcept {
  const double scaled = v * factor;
  // Negated so that NaN fails it too; the cast below is undefined outside the type's range.
  if (!(scaled > 0.0)) return 0;
  if (scaled >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(scaled);
}

}  // namespace brindlet_player::ui::paint_detail
