/*
 * Turns the captured area and the picture size into overlay pixel geometry, then has the marks
 * painted on a pixmap of that size. The rectangle found by the geometry step is kept in the
 * canvas, because the drawing loop later maps pointer input through it. The pixmap is reused until
 * its size changes.
 */
#include "brindlet_app_host/overlay/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace brindlet_app_host::overlay {

namespace {

// round(v) at least 1, halves away from zero; non-finite or absurd sizes give 1.
std::uint32_t overlay_pixels(double v) noexcept {
  if (!std::isfinite(v)) return 1;
  return static_cast<std::uint32_t>(std::clamp(std::round(v), 1.0, 4'294'967'295.0));
}

}  // namespace

OverlayFrame frame_geometry(const OverlayArea& area, float pw, float ph) noexcept {
  OverlayFrame frame;
  frame.width = overlay_pixels(static_cast<double>(area.scale) * area.w);
  frame.height = overlay_pixels(static_cast<double>(area.scale) * area.h);

  float fitted_w = pw;
  float offset_x = 0.0F;
  float offset_y = 0.0F;
  // The area is fitted centred into the picture. Area 1000x500 at scale 2 in a 1920x1080 picture:
  // s is 1.92, the bars are 60 high, k is 2000/1920, so the rect is (0, -62.5, 2000, 1125) around
  // a 2000x1000 frame.
  if (pw > 0.0F && ph > 0.0F && area.w > 0.0F && area.h > 0.0F) {
    const float s = std::min(pw / area.w, ph / area.h);
    fitted_w = area.w * s;
    offset_x = (pw - area.w * s) / 2.0F;
    offset_y = (ph - area.h * s) / 2.0F;
  }
  const float k = (area.scale * area.w) / std::max(fitted_w, 1.0F);
  frame.rect = OverlayRect{-offset_x * k, -offset_y * k, pw * k, ph * k};
  return frame;
}

const brindlet_marks::Pixmap& OverlayCanvas::paint(const OverlayArea& area, float pw, float ph,
                                                   const brindlet_marks::MarksView& view, std::uint64_t t) {
  const OverlayFrame frame = frame_geometry(area, pw, ph);
  rect_ = frame.rect;
  if (!pixmap_ || pixmap_->width != frame.width || pixmap_->height != frame.height) {
    pixmap_.reset();  // the old pixels go before the new ones are made
    pixmap_ = brindlet_marks::Pixmap::blank(frame.width, frame.height);
    ++made_;
  } else {
    pixmap_->clear();
  }
  painter_.paint(view, *pixmap_, frame.rect, t, area.scale);
  return *pixmap_;
}

}  // namespace brindlet_app_host::overlay
