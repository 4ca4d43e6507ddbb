// PNG goldens for the painter's tests: a pixmap is compared with the picture kept
// under tests/data/paint, each premultiplied channel within ±2. With
// BRINDLET_WRITE_GOLDENS set, the pictures are written instead (look at them
// before they are kept).
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "brindlet_player/ui/pixmap.hpp"

namespace paint_golden {

// The name goes in without folder or ending: "faces" becomes paint/faces.png under the test data
// directory.
inline std::string path_of(const std::string& name) {
  return std::string(BRINDLET_TEST_DATA_DIR) + "/paint/" + name + ".png";
}

/// Compares `pixmap` with the golden `name`; writes it when asked to.
inline ::testing::AssertionResult matches(const brindlet_player::ui::Pixmap& pixmap, const std::string& name) {
  const std::string path = path_of(name);
  // Cairo takes the pixels by a non-const pointer. Both branches only read them, so the caller's
  // pixmap stays unchanged.
  auto& px = const_cast<brindlet_player::ui::Pixmap&>(pixmap);
  // Only the variable's presence counts, so even an empty value turns writing on. A run that
  // writes compares nothing and passes.
  if (std::getenv("BRINDLET_WRITE_GOLDENS") != nullptr) {
    // The surface borrows the pixels without copying. Rows must lie packed, width times 4 bytes
    // each.
    cairo_surface_t* out = cairo_image_surface_create_for_data(px.pixels.data(), CAIRO_FORMAT_ARGB32,
                                                               static_cast<int>(px.width), static_cast<int>(px.height),
                                                               static_cast<int>(px.width) * 4);
    const cairo_status_t status = cairo_surface_write_to_png(out, path.c_str());
    cairo_surface_destroy(out);
    if (status != CAIRO_STATUS_SUCCESS) return ::testing::AssertionFailure() << "cannot write " << path;
    return ::testing::AssertionSuccess();
  }
  cairo_surface_t* golden = cairo_image_surface_create_from_png(path.c_str());
  // Cairo reports a missing file through the surface's status, not a null pointer, and the error
  // surface is destroyed like any other.
  if (cairo_surface_status(golden) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(golden);
    return ::testing::AssertionFailure() << "cannot read " << path;
  }
  cairo_surface_flush(golden);
  const int w = cairo_image_surface_get_width(golden);
  const int h = cairo_image_surface_get_height(golden);
  const int stride = cairo_image_surface_get_stride(golden);
  const unsigned char* data = cairo_image_surface_get_data(golden);
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  // Sizes come first, because the loops below use the golden's width and height to index the
  // pixmap.
  if (static_cast<std::uint32_t>(w) != px.width || static_cast<std::uint32_t>(h) != px.height) {
    result = ::testing::AssertionFailure() << name << ": size " << px.width << "x" << px.height << ", golden " << w
                                           << "x" << h;
  } else {
    int worst = 0;
    int wx = 0;
    int wy = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w * 4; ++x) {
        // x counts bytes, not pixels: x 9 is channel 1 of pixel 2. The golden's rows are stepped
        // by cairo's stride, the pixmap's by w * 4.
        const int d = std::abs(int{data[y * stride + x]} - int{px.pixels[(static_cast<std::size_t>(y) * w * 4) + x]});
        if (d > worst) {
          worst = d;
          wx = x / 4;
          wy = y;
        }
      }
    // A difference of 2 passes and 3 fails.
    if (worst > 2)
      result = ::testing::AssertionFailure() << name << ": a channel differs by " << worst << " at (" << wx << ", "
                                             << wy << ")";
  }
  // Only now, since data points into this surface.
  cairo_surface_destroy(golden);
  return result;
}

}  // namespace paint_golden
