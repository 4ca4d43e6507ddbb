// Cairo drawing into a `Pixmap`'s own buffer, for the interface painter's sources.
#pragma once

#include <cairo.h>

#include <cstdint>

#include "brindlet_player/ui/icons.hpp"
#include "brindlet_player/ui/pixmap.hpp"

namespace brindlet_player::ui::paint_detail {

/// The largest side Cairo's image surfaces take.
inline constexpr std::uint32_t max_side = 32767;

/// A Cairo context over a pixmap; `get` is null when the pixmap's buffer does not
/// match its size or is beyond what Cairo draws into, and nothing is drawn then.
class Canvas {
 public:
  explicit Canvas(Pixmap& out) noexcept;
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  [[nodiscard]] cairo_t* get() const noexcept { return cr_; }
  /// The surface, for use as a source in another canvas.
  [[nodiscard]] cairo_surface_t* surface() const noexcept { return surface_; }

 private:
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
};

/// Sets a straight-alpha colour as the source.
void set_colour(cairo_t* cr, Rgba colour, double opacity = 1.0) noexcept;

/// Appends `path` to the current path through x' = k·x + dx, y' = k·y + dy.
void append_path(cairo_t* cr, const Path& path, double k = 1.0, double dx = 0.0, double dy = 0.0) noexcept;

/// Draws `src` with its top-left at device (x, y), source-over at `opacity`.
void blit(cairo_t* cr, const Pixmap& src, double x, double y, double opacity = 1.0) noexcept;

/// v × factor truncated to an unsigned 32-bit integer, as cache keys take sizes:
/// negative and not-a-number values give 0, values beyond the range its largest.
[[nodiscard]] std::uint32_t key_u32(double v, double factor) noexcept;

}  // namespace brindlet_player::ui::paint_detail
