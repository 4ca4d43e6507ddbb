#include <brindlet_player_present/geometry.hpp>
#include <brindlet_player_present/renderer.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brindlet_player_present {
namespace {

double at_least_one(std::uint32_t size) { return size == 0 ? 1.0 : static_cast<double>(size); }

Vec4 vec(double x, double y, double z, double w) {
  return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), static_cast<float>(w)};
}

/// A rectangle in target pixels to normalised device coordinates: the top
/// edge maps to the larger y.
Vec4 to_ndc(double x, double y, double w, double h, double tw, double th) {
  return vec(2 * x / tw - 1, 1 - 2 * y / th, 2 * (x + w) / tw - 1, 1 - 2 * (y + h) / th);
}

}  // namespace

GeometryFields GeometryFields::plan(const PictureGeometry& g) {
  const double tw = at_least_one(g.target_width), th = at_least_one(g.target_height);
  const double pw = at_least_one(g.picture_width), ph = at_least_one(g.picture_height);
  const double w0 = at_least_one(g.plane0_width), h0 = at_least_one(g.plane0_height);
  const double w1 = at_least_one(g.plane1_width), h1 = at_least_one(g.plane1_height);

  // Destination (left, top, dw, dh) in target pixels, source (sx0, sy0) to
  // (sx1, sy1) in picture pixels. fmin and fmax let the other ratio decide
  // when one is not a number.
  double left = 0, top = 0, dw = tw, dh = th;
  double sx0 = 0, sy0 = 0, sx1 = pw, sy1 = ph;
  if (g.view == View::Fill) {
    const double s = std::fmax(tw / pw, th / ph);
    const double cw = tw / s, ch = th / s;
    sx0 = (pw - cw) / 2;
    sy0 = (ph - ch) / 2;
    sx1 = sx0 + cw;
    sy1 = sy0 + ch;
  } else {
    const double s = std::fmin(tw / pw, th / ph);
    dw = pw * s;
    dh = ph * s;
    left = (tw - dw) / 2;
    top = (th - dh) / 2;
  }

  GeometryFields f;
  f.dst = to_ndc(left, top, dw, dh, tw, th);
  // Plane-0 texture coordinates: coded padding beyond the display size is
  // never part of the picture.
  f.src = vec(sx0 / w0, sy0 / h0, sx1 / w0, sy1 / h0);

  double cw = pw, ch = ph;
  if (g.layout == PictureLayout::BiPlanar420) {
    // (X, Y): 0.25 plus half the chroma sample's offset from the first luma
    // sample (0 co-sited, 0.5 centred).
    double x = 0.25, y = 0.5;
    if (g.siting == ChromaSiting::Centre) x = 0.5;
    if (g.siting == ChromaSiting::TopLeft) y = 0.25;
    f.chroma_map = vec((w0 / 2) / w1, (h0 / 2) / h1, (0.5 - x) / w1, (0.5 - y) / h1);
    cw = std::ceil(pw / 2);
    ch = std::ceil(ph / 2);
  } else {
    f.chroma_map = vec(w0 / w1, h0 / h1, 0, 0);
  }
  // The centres of the first and last displayed samples: the filter never
  // reaches the padding or wraps to the far side.
  f.luma_clamp = vec(0.5 / w0, 0.5 / h0, (pw - 0.5) / w0, (ph - 0.5) / h0);
  f.chroma_clamp = vec(0.5 / w1, 0.5 / h1, (cw - 0.5) / w1, (ch - 0.5) / h1);

  std::uint32_t layout = 0;
  if (g.layout == PictureLayout::Ayuv) layout = 1;
  if (g.layout == PictureLayout::Y410) layout = 2;
  f.misc = {shader::lane_bits(layout), 0, 0, 0};
  return f;
}

shader::Video video_uniform(const std::array<float, 32>& color, const GeometryFields& geometry) {
  shader::Video v;
  static_assert(sizeof(color) == 8 * sizeof(Vec4));
  std::memcpy(&v, color.data(), sizeof(color));
  v.dst = geometry.dst;
  v.src = geometry.src;
  v.chroma_map = geometry.chroma_map;
  v.luma_clamp = geometry.luma_clamp;
  v.chroma_clamp = geometry.chroma_clamp;
  v.misc = geometry.misc;
  return v;
}

shader::Glass Renderer::glass_uniform(PixelRect rect, std::uint32_t target_width, std::uint32_t target_height,
                                      float radius, float saturation, float opacity, float blur, Ground ground) {
  const double tw = at_least_one(target_width), th = at_least_one(target_height);
  // Even no blur softens a little: a zero σ would divide by zero in the weights.
  const double sigma = std::isnan(blur) ? 0.5 : std::max(static_cast<double>(blur), 0.5);
  shader::Glass g;
  g.dst = to_ndc(rect.x, rect.y, rect.w, rect.h, tw, th);
  g.rect = {rect.x, rect.y, rect.w, rect.h};
  g.params = {radius, saturation, opacity, 0};
  g.size = vec(tw, th, 0, 0);
  // A grid of two-thirds σ out to 4.5 steps reaches three standard deviations;
  // the shader truncates it to 4 whole steps each way.
  g.blur = vec(sigma / 1.5, sigma, 4.5, 0);
  g.ground = ground;
  return g;
}

shader::Glass Renderer::glass_for_item(const GlassBackdrop& backdrop, PixelRect placement, std::uint32_t layer_width,
                                       std::uint32_t layer_height, float opacity, std::uint32_t target_width,
                                       std::uint32_t target_height, Ground ground) {
  const double sx = placement.w / at_least_one(layer_width);
  const double sy = placement.h / at_least_one(layer_height);
  const PixelRect rect{static_cast<float>(placement.x + backdrop.rect.x * sx),
                       static_cast<float>(placement.y + backdrop.rect.y * sy),
                       static_cast<float>(backdrop.rect.w * sx), static_cast<float>(backdrop.rect.h * sy)};
  return glass_uniform(rect, target_width, target_height, static_cast<float>(backdrop.radius * sx),
                       backdrop.saturation, opacity, backdrop.blur, ground);
}

shader::Glass Renderer::glass_for_effect(const PictureEffect& effect, std::uint32_t target_width,
                                         std::uint32_t target_height, Ground ground) {
  const PixelRect whole{0, 0, static_cast<float>(at_least_one(target_width)),
                        static_cast<float>(at_least_one(target_height))};
  shader::Glass g = glass_uniform(whole, target_width, target_height, 0, 1, std::min(effect.visibility, 1.0f),
                                  effect.blur, ground);
  g.params[3] = effect.zoom;
  return g;
}

shader::Overlay Renderer::overlay_uniform(PixelRect rect, std::uint32_t target_width, std::uint32_t target_height,
                                          bool pq_output, double sdr_white, float opacity) {
  const double tw = at_least_one(target_width), th = at_least_one(target_height);
  shader::Overlay o;
  o.dst = to_ndc(rect.x, rect.y, rect.w, rect.h, tw, th);
  o.mode = vec(pq_output ? 1 : 0, sdr_white, opacity, 0);
  o.g0 = vec(kBt709ToBt2020[0][0], kBt709ToBt2020[0][1], kBt709ToBt2020[0][2], 0);
  o.g1 = vec(kBt709ToBt2020[1][0], kBt709ToBt2020[1][1], kBt709ToBt2020[1][2], 0);
  o.g2 = vec(kBt709ToBt2020[2][0], kBt709ToBt2020[2][1], kBt709ToBt2020[2][2], 0);
  return o;
}

}  // namespace brindlet_player_present
