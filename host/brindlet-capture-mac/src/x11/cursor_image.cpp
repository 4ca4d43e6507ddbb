/*
 * Places the pointer in the output picture and resizes its image to match. Both paths use one
 * scale, the largest at which the captured area fits the output whole, so position and size agree.
 * Each refuses an empty area before dividing by its sides.
 */
#include "x11/cursor_image.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace brindlet_capture_mac::x11 {

// Halves move away from zero on both sides: 2.5 gives 3 and -2.5 gives -3.
double round_half_away(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

namespace {
std::int32_t to_i32(double v) {
  v = round_half_away(v);
  // Converting a double outside the integer's range is undefined, so the value is clamped first.
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}
}  // namespace

MappedCursor map_cursor(const Area& area, std::uint32_t width, std::uint32_t height, double px, double py) {
  MappedCursor out;
  if (!(area.width > 0 && area.height > 0)) return out;
  // The area is fitted and centred. For 1920 × 1080 into 1280 × 800, s is 2/3 and the picture is
  // 720 high with 40 rows above it, so pointer (960, 540) lands at (640, 400).
  double s = std::min(width / area.width, height / area.height);
  out.x = to_i32((width - area.width * s) * 0.5 + s * (px - area.x));
  out.y = to_i32((height - area.height * s) * 0.5 + s * (py - area.y));
  // The right and bottom edges count as outside. The position is still filled in for such a
  // pointer.
  out.outside = !(px >= area.x && px < area.x + area.width && py >= area.y && py < area.y + area.height);
  out.mapped = true;
  return out;
}

std::optional<CursorImage> scale_cursor(const ServerCursor& c, const Area& area, std::uint32_t width,
                                        std::uint32_t height) {
  if (!c.argb || c.width == 0 || c.height == 0 || !(area.width > 0 && area.height > 0)) return std::nullopt;
  double s = std::min(width / area.width, height / area.height);
  double pw = round_half_away(s * c.width), ph = round_half_away(s * c.height);
  double m = std::max({pw, ph, 1.0});
  // Limits the longer side to 128 and never enlarges: a 64 × 32 cursor at s = 4 would be 256 ×
  // 128, so k = 0.5 gives 128 × 64.
  double k = std::min(128.0 / m, 1.0);
  auto ow = static_cast<std::uint32_t>(std::max(1.0, round_half_away(k * pw)));
  auto oh = static_cast<std::uint32_t>(std::max(1.0, round_half_away(k * ph)));

  // Bilinear sampling of the premultiplied source (premultiplied values blend
  // without colour fringes), then un-premultiplied.
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t(ow) * oh * 4);
  auto* out = pixels->data();
  const double fx = double(c.width) / ow, fy = double(c.height) / oh;
  for (std::uint32_t y = 0; y < oh; ++y) {
    // Maps pixel centres to pixel centres; the clamp keeps edge samples inside the source.
    double sy = std::clamp((y + 0.5) * fy - 0.5, 0.0, double(c.height - 1));
    auto y0 = static_cast<std::uint32_t>(sy);
    auto y1 = std::min(y0 + 1, c.height - 1);
    double wy = sy - y0;
    for (std::uint32_t x = 0; x < ow; ++x) {
      double sx = std::clamp((x + 0.5) * fx - 0.5, 0.0, double(c.width - 1));
      auto x0 = static_cast<std::uint32_t>(sx);
      auto x1 = std::min(x0 + 1, c.width - 1);
      double wx = sx - x0;
      std::uint32_t p00 = c.argb[std::size_t(y0) * c.width + x0], p01 = c.argb[std::size_t(y0) * c.width + x1];
      std::uint32_t p10 = c.argb[std::size_t(y1) * c.width + x0], p11 = c.argb[std::size_t(y1) * c.width + x1];
      std::uint8_t px[4];
      for (int ch = 0; ch < 4; ++ch) {  // bytes in memory order: blue, green, red, alpha
        auto b = [&](std::uint32_t p) { return double((p >> (8 * ch)) & 0xff); };
        double v = (b(p00) * (1 - wx) + b(p01) * wx) * (1 - wy) + (b(p10) * (1 - wx) + b(p11) * wx) * wy;
        px[ch] = static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
      }
      std::uint32_t a = px[3];
      // Alpha 0 has no colour to recover and 255 needs no change. Otherwise a = 128 with value 64
      // gives (64 + 16320) / 128 = 128; the cap at 255 covers values above their alpha.
      if (a >= 1 && a <= 254)
        for (int ch = 0; ch < 3; ++ch) px[ch] = static_cast<std::uint8_t>(std::min((a / 2 + px[ch] * 255u) / a, 255u));
      std::copy(px, px + 4, out + (std::size_t(y) * ow + x) * 4);
    }
  }
  CursorImage img;
  img.pixels = std::move(pixels);
  img.width = ow;
  img.height = oh;
  // Taken from the final width, so it already includes the 128 limit.
  double ratio = double(ow) / c.width;
  img.hot_x = static_cast<std::int32_t>(std::floor(ratio * c.hot_x));
  img.hot_y = static_cast<std::int32_t>(std::floor(ratio * c.hot_y));
  return img;
}

}  // namespace brindlet_capture_mac::x11
