// Reading a painted pixmap back in the painter's tests: alpha at a pixel, summed
// down a column (a line's width in pixels) or over the whole pixmap (an area).
#pragma once

#include <cmath>
#include <cstdint>

#include "brindlet_marks/paint.hpp"

namespace marks_test {

inline std::uint32_t pixel_alpha(const brindlet_marks::Pixmap& p, std::uint32_t x, std::uint32_t y) {
  return p.at(x, y) >> 24;
}

inline double column_alpha(const brindlet_marks::Pixmap& p, std::uint32_t x) {
  double sum = 0;
  for (std::uint32_t y = 0; y < p.height; ++y) sum += pixel_alpha(p, x, y);
  return sum / 255.0;
}

inline double total_alpha(const brindlet_marks::Pixmap& p) {
  double sum = 0;
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x) sum += pixel_alpha(p, x, y);
  return sum / 255.0;
}

/// A position in output pixels as the wire's 0..65535 over a picture span.
inline std::uint16_t wire_unit(double pixels, double over) {
  return static_cast<std::uint16_t>(std::lround(pixels / over * 65535.0));
}

}  // namespace marks_test
