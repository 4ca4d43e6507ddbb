/*
 * Draws the soft shadow around a card as an image holding only alpha, and keeps finished ones in a
 * cache. Each layer of a style is drawn as a rounded shape, reduced to its coverage, blurred and
 * laid over the layers before it; at the end the card's own area is cut out. The blur is three box
 * passes in each direction, which come close to a Gaussian at a cost per pixel that does not grow
 * with the blur.
 */
#include <algorithm>
#include <cmath>

#include "brindlet_player/ui/paint.hpp"
#include "canvas.hpp"

namespace brindlet_player::ui {

namespace {

// Lengths are in logical pixels. A negative spread makes the shape smaller than the card on every
// side.
struct ShadowLayer {
  float offset_y;
  float blur;
  float spread;
  float alpha;
};

// The spans point at static data, so they stay valid after the return. None gives an empty span,
// which leaves the shadow blank.
std::span<const ShadowLayer> shadow_layers(ShadowStyle style) {
  static constexpr std::array<ShadowLayer, 2> raised{{{20, 56, -16, 0.78F}, {3, 10, -2, 0.40F}}};
  static constexpr std::array<ShadowLayer, 1> low{{{8, 20, -8, 0.70F}}};
  switch (style) {
    case ShadowStyle::Raised: return raised;
    case ShadowStyle::Low: return low;
    case ShadowStyle::None: break;
  }
  return {};
}

// One horizontal box pass over every row: each pixel becomes the sum of the
// `width` pixels centred on it (outside ones transparent) divided by `width`.
void box_rows(std::span<float> buf, std::span<float> row, std::uint32_t w, std::uint32_t h, int width) {
  // A running sum is used: add the pixel entering on the right, write, then take off the one
  // leaving on the left. The width must be odd, so that r pixels on each side plus the centre make
  // exactly `width`. With width 3 the row 0, 3, 0 becomes 1, 1, 1.
  const int r = width / 2;
  const float inv = 1.0F / static_cast<float>(width);
  const int iw = static_cast<int>(w);
  for (std::uint32_t y = 0; y < h; ++y) {
    float* line = buf.data() + std::size_t{y} * w;
    // The row is written in place, while its old values are still needed for the subtraction r
    // steps later.
    std::copy(line, line + w, row.begin());
    float sum = 0;
    for (int i = 0; i < std::min(r, iw); ++i) sum += row[static_cast<std::size_t>(i)];
    for (int x = 0; x < iw; ++x) {
      if (x + r < iw) sum += row[static_cast<std::size_t>(x + r)];
      line[x] = sum * inv;
      if (x - r >= 0) sum -= row[static_cast<std::size_t>(x - r)];
    }
  }
}

// The same down every column, walking rows so that memory is read in order.
void box_columns(std::span<float> buf, std::span<float> copy, std::span<float> sums, std::uint32_t w,
                 std::uint32_t h, int width) {
  const int r = width / 2;
  const float inv = 1.0F / static_cast<float>(width);
  const int ih = static_cast<int>(h);
  std::copy(buf.begin(), buf.end(), copy.begin());
  // One running sum for each column, so a whole row moves forward at once.
  std::fill(sums.begin(), sums.end(), 0.0F);
  const auto row = [&](int y) { return copy.data() + static_cast<std::size_t>(y) * w; };
  for (int y = 0; y < std::min(r, ih); ++y)
    for (std::uint32_t x = 0; x < w; ++x) sums[x] += row(y)[x];
  for (int y = 0; y < ih; ++y) {
    if (y + r < ih) {
      const float* add = row(y + r);
      for (std::uint32_t x = 0; x < w; ++x) sums[x] += add[x];
    }
    float* out = buf.data() + static_cast<std::size_t>(y) * w;
    for (std::uint32_t x = 0; x < w; ++x) out[x] = sums[x] * inv;
    if (y - r >= 0) {
      const float* drop = row(y - r);
      for (std::uint32_t x = 0; x < w; ++x) sums[x] -= drop[x];
    }
  }
}

}  // namespace

// Picks three odd widths whose combined spread is near that of a Gaussian. For sigma 10 the root
// is 20.02, cut to 20 and made odd as 19; m comes to 1.5 and rounds to 2, so the widths are 19, 19
// and 21.
std::array<int, 3> box_widths(double sigma) noexcept {
  int wl = static_cast<int>(std::floor(std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0)));
  if (wl % 2 == 0) --wl;
  wl = std::max(wl, 1);
  const double m = std::round((12.0 * sigma * sigma - 3.0 * wl * wl - 12.0 * wl - 9.0) / (-4.0 * wl - 4.0));
  std::array<int, 3> widths{};
  for (int k = 0; k < 3; ++k) widths[static_cast<std::size_t>(k)] = k < m ? wl : wl + 2;
  return widths;
}

// Leaves the coverage as it is for a sigma under 0.5 or NaN, an empty image, or a buffer that does
// not match the size.
void box_blur_coverage(std::span<float> coverage, std::uint32_t width, std::uint32_t height, double sigma) {
  if (!(sigma >= 0.5) || width == 0 || height == 0 || coverage.size() != std::size_t{width} * height) return;
  std::vector<float> row(width);
  std::vector<float> copy(coverage.size());
  std::vector<float> sums(width);
  for (const int box : box_widths(sigma)) {
    box_rows(coverage, row, width, height, box);
    box_columns(coverage, copy, sums, width, height, box);
  }
}

Pixmap Painter::shadow_pixmap(float w, float h, float radius, ShadowStyle style, float s) {
  const auto [lw, lh] = card_layer_size(w, h, s);
  const ShadowKey key{paint_detail::key_u32(w, 100.0), paint_detail::key_u32(h, 100.0),
                      paint_detail::key_u32(radius, 100.0), paint_detail::key_u32(s, 1000.0),
                      static_cast<std::uint8_t>(style)};
  if (const auto it = shadows_.find(key); it != shadows_.end()) return it->second;
  // A full cache is emptied as a whole; shadows still in use are drawn again when next asked for.
  if (shadows_.size() >= shadow_capacity) shadows_.clear();
  ++shadows_drawn_;

  Pixmap out = Pixmap::blank(lw, lh);
  // An empty or oversized layer gives a blank image that is not put in the cache.
  if (lw == 0 || lh == 0 || lw > paint_detail::max_side || lh > paint_detail::max_side) return out;
  std::vector<float> acc(std::size_t{lw} * lh, 0.0F);
  std::vector<float> coverage(acc.size());
  Pixmap shape = Pixmap::blank(lw, lh);
  for (const ShadowLayer& layer : shadow_layers(style)) {
    shape.clear();
    // The corner follows the spread but cannot go below zero: radius 12 with spread −16 gives
    // square corners.
    const float r = std::max(radius + layer.spread, 0.0F);
    fill_round_rect(shape, s, card_left - layer.spread, card_top + layer.offset_y - layer.spread,
                    w + 2 * layer.spread, h + 2 * layer.spread, {r, r, r, r}, Rgba{0, 0, 0, 255});
    for (std::size_t i = 0; i < coverage.size(); ++i) coverage[i] = shape.pixels[i * 4 + 3] / 255.0F;
    // Sigma is half the blur length, as in CSS: a blur of 56 at scale 1 gives 28.
    box_blur_coverage(coverage, lw, lh, static_cast<double>(s) * layer.blur / 2.0);
    // Lays the layer over the earlier ones, so the sum cannot pass 1: full coverage at 0.78 and
    // then 0.40 gives 0.78 + 0.40 × 0.22 = 0.868.
    for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += coverage[i] * layer.alpha * (1.0F - acc[i]);
  }
  for (std::size_t i = 0; i < acc.size(); ++i)
    out.pixels[i * 4 + 3] = static_cast<std::uint8_t>(std::lround(std::clamp(acc[i], 0.0F, 1.0F) * 255.0F));
  // The card's own area stays clear, so the shadow never darkens its translucent fill.
  if (auto path = rounded_rect_path(card_left * s, card_top * s, w * s, h * s, radius * s, radius * s, radius * s,
                                    radius * s)) {
    paint_detail::Canvas canvas(out);
    if (cairo_t* cr = canvas.get()) {
      // Clear makes the filled area transparent whatever the source colour; the default operator
      // would paint on top instead.
      cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
      paint_detail::append_path(cr, *path);
      cairo_fill(cr);
    }
  }
  return shadows_.emplace(key, std::move(out)).first->second;
}

}  // namespace brindlet_player::ui
