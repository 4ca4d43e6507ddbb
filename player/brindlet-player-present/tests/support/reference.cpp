/*
 * Computes on the CPU, one pixel at a time, the colours that the shader tests compare with. A
 * picture function clamps the coordinates, blends neighbouring texels and hands three raw samples
 * to ref_finish, which turns them into RGB, linear light and finally the output encoding. The
 * glass function runs that whole path for each tap of its blur, while the overlay has a shorter
 * path of its own. The functions keep no state, so a result depends on the arguments alone.
 */
#include "support/reference.hpp"

#include <algorithm>
#include <cmath>

namespace brindlet_player_present::testing {
namespace {

using F3 = std::array<float, 3>;

// The PQ constants of SMPTE ST 2084. kC1 equals kC3 - kC2 + 1, which makes a full signal of 1 come
// out at 10000 nits.
constexpr float kM1 = 2610.0f / 16384.0f;
constexpr float kM2 = 2523.0f / 4096.0f * 128.0f;
constexpr float kC1 = 3424.0f / 4096.0f;
constexpr float kC2 = 2413.0f / 4096.0f * 32.0f;
constexpr float kC3 = 2392.0f / 4096.0f * 32.0f;

float dot3(const Vec4& row, const F3& c) { return row[0] * c[0] + row[1] * c[1] + row[2] * c[2]; }
float mixf(float a, float b, float t) { return a * (1 - t) + b * t; }
float clampf(float x, float lo, float hi) { return std::min(std::max(x, lo), hi); }

float pq_eotf(float e) {
  const float p = std::pow(clampf(e, 0, 1), 1.0f / kM2);
  // Near black `p` falls below kC1; the max keeps the base of the power from going negative, which
  // would give NaN.
  return 10000.0f * std::pow(std::max(p - kC1, 0.0f) / (kC2 - kC3 * p), 1.0f / kM1);
}
float pq_oetf(float l) {
  const float y = std::pow(clampf(l / 10000.0f, 0, 1), kM1);
  return std::pow((kC1 + kC2 * y) / (1 + kC3 * y), kM2);
}
float srgb_eotf(float e) { return e <= 0.04045f ? e / 12.92f : std::pow((e + 0.055f) / 1.055f, 2.4f); }
float srgb_oetf(float l) {
  const float c = clampf(l, 0, 1);
  return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}
// The two branches meet at 0.5, where both give 1/12, and a signal of 1 gives 1.
float hlg_inverse_oetf(float e) {
  const float x = clampf(e, 0, 1);
  return x <= 0.5f ? x * x / 3.0f : (std::exp((x - 0.55991073f) / 0.17883277f) + 0.28466892f) / 12.0f;
}
// Rolls highlights off in PQ space; the peaks are given as PQ signals. Below the knee `ks` the
// signal is unchanged, above it a Hermite curve bends towards the target peak. With peaks 0.75 and
// 0.6, max_lum is 0.8 and the knee 0.7; a signal at the source peak has t = 1, so e2 is 0.8 and
// the result 0.8 * 0.75 = 0.6.
float eetf(float nits, float src_pq, float dst_pq) {
  const float e1 = pq_oetf(nits) / src_pq;
  const float max_lum = dst_pq / src_pq;
  const float ks = 1.5f * max_lum - 0.5f;
  float e2 = e1;
  if (e1 >= ks) {
    const float t = (e1 - ks) / (1 - ks);
    const float t2 = t * t, t3 = t2 * t;
    e2 = (2 * t3 - 3 * t2 + 1) * ks + (t3 - 2 * t2 + t) * (1 - ks) + (-2 * t3 + 3 * t2) * max_lum;
  }
  return pq_eotf(std::min(e2, 1.0f) * src_pq);
}

RefColour with_alpha(const F3& c) { return {c[0], c[1], c[2], 1}; }

}  // namespace

RefColour RefPlane::texel(int x, int y) const {
  x = std::clamp(x, 0, width - 1);
  y = std::clamp(y, 0, height - 1);
  // Channels the plane lacks keep these defaults, as in GL: a one-channel plane yields (value, 0,
  // 0, 1).
  RefColour out{0, 0, 0, 1};
  const auto at = static_cast<std::size_t>((y * width + x) * channels);
  for (int c = 0; c < channels; ++c) out[c] = values[at + c];
  return out;
}

RefColour RefPlane::sample(float u, float v) const {
  // Texel centres lie at half steps: in a plane 4 wide, u = 0.5 gives x = 1.5, an even blend of
  // texels 1 and 2. At u = 0, x is -0.5 and floor gives -1, which texel() clamps to the edge; a
  // plain cast would give 0 and a negative weight.
  const float x = u * width - 0.5f, y = v * height - 0.5f;
  const float fx0 = std::floor(x), fy0 = std::floor(y);
  const float ax = x - fx0, ay = y - fy0;
  const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
  const RefColour a = texel(x0, y0), b = texel(x0 + 1, y0), c = texel(x0, y0 + 1), d = texel(x0 + 1, y0 + 1);
  RefColour out;
  for (int i = 0; i < 4; ++i) out[i] = mixf(mixf(a[i], b[i], ax), mixf(c[i], d[i], ax), ay);
  return out;
}

// The fourth lanes of the vectors carry scalars: the decode kind in scale, the output kind in
// offset, white in m2, the two peaks in m0 and m1, and the HLG gain in g0. Decode 0 returns the
// matrix result unclipped.
RefColour ref_finish(const shader::Video& v, F3 s) {
  F3 ycc;
  for (int i = 0; i < 3; ++i) ycc[i] = s[i] * v.scale[i] + v.offset[i];
  F3 rgb = {dot3(v.m0, ycc), dot3(v.m1, ycc), dot3(v.m2, ycc)};
  const std::uint32_t decode = shader::lane_value(v.scale[3]);
  if (decode == 0) return with_alpha(rgb);
  const float white = v.m2[3];
  F3 lin;
  if (decode == 1) {
    for (int i = 0; i < 3; ++i) lin[i] = srgb_eotf(rgb[i]) * white;
  } else if (decode == 2) {
    for (int i = 0; i < 3; ++i) lin[i] = pq_eotf(rgb[i]);
  } else {
    F3 scene;
    for (int i = 0; i < 3; ++i) scene[i] = hlg_inverse_oetf(rgb[i]);
    const float ys = 0.2627f * scene[0] + 0.6780f * scene[1] + 0.0593f * scene[2];
    // The exponent 0.2 on top of the linear scene value gives HLG's system gamma of 1.2. Taking it
    // from luminance scales the channels alike and keeps their ratios.
    const float gain = v.g0[3] * std::pow(std::max(ys, 1e-12f), 0.2f);
    for (int i = 0; i < 3; ++i) lin[i] = scene[i] * gain;
  }
  if (v.m0[3] > 0) {
    // The largest channel sets one factor for all three, so the hue holds; black is skipped to
    // avoid dividing by zero. A source peak of 0 turns the step off.
    const float m = std::max({lin[0], lin[1], lin[2]});
    if (m > 0) {
      const float k = eetf(m, v.m0[3], v.m1[3]) / m;
      for (float& c : lin) c *= k;
    }
  }
  const F3 wide = {dot3(v.g0, lin), dot3(v.g1, lin), dot3(v.g2, lin)};
  F3 out;
  // sRGB output is relative to white, PQ output is absolute in nits.
  if (shader::lane_value(v.offset[3]) == 1) {
    for (int i = 0; i < 3; ++i) out[i] = srgb_oetf(wide[i] / white);
  } else {
    for (int i = 0; i < 3; ++i) out[i] = pq_oetf(std::max(wide[i], 0.0f));
  }
  return with_alpha(out);
}

RefColour ref_picture_at(const shader::Video& v, const RefPicture& picture, float u, float w) {
  const float u0 = clampf(u, v.luma_clamp[0], v.luma_clamp[2]);
  const float v0 = clampf(w, v.luma_clamp[1], v.luma_clamp[3]);
  const float u1 = clampf(u * v.chroma_map[0] + v.chroma_map[2], v.chroma_clamp[0], v.chroma_clamp[2]);
  const float v1 = clampf(w * v.chroma_map[1] + v.chroma_map[3], v.chroma_clamp[1], v.chroma_clamp[3]);
  const std::uint32_t kind = shader::lane_value(v.misc[0]);
  // A kind other than 0 or 1 leaves the samples at zero, yet they still pass through ref_finish.
  F3 s = {0, 0, 0};
  if (kind == 0) {
    const RefColour c = picture.plane1.sample(u1, v1);
    s = {picture.plane0.sample(u0, v0)[0], c[0], c[1]};
  } else if (kind == 1) {
    const RefColour p = picture.plane0.sample(u0, v0);
    s = {p[2], p[1], p[0]};
  }
  return ref_finish(v, s);
}

RefColour ref_y410_at(const shader::Video& v, const RefPicture& picture, float u, float w) {
  const int dw = picture.y410_width, dh = picture.y410_height;
  const auto texel = [&](int x, int y) -> F3 {
    x = std::clamp(x, 0, dw - 1);
    y = std::clamp(y, 0, dh - 1);
    const std::uint32_t t = picture.y410[static_cast<std::size_t>(y * dw + x)];
    // The samples stay whole numbers from 0 to 1023, so the scale in `v` has to allow for that.
    // The first sample sits in bits 10 to 19, the second in bits 0 to 9, the third in bits 20 to
    // 29; the top two bits are ignored.
    return {static_cast<float>((t >> 10) & 1023), static_cast<float>(t & 1023), static_cast<float>((t >> 20) & 1023)};
  };
  const float px = clampf(u, v.luma_clamp[0], v.luma_clamp[2]) * dw - 0.5f;
  const float py = clampf(w, v.luma_clamp[1], v.luma_clamp[3]) * dh - 0.5f;
  const float flx = std::floor(px), fly = std::floor(py);
  const int ix = static_cast<int>(flx), iy = static_cast<int>(fly);
  const float fx = px - flx, fy = py - fly;
  const F3 a0 = texel(ix, iy), a1 = texel(ix + 1, iy), b0 = texel(ix, iy + 1), b1 = texel(ix + 1, iy + 1);
  F3 s;
  for (int i = 0; i < 3; ++i) s[i] = mixf(mixf(a0[i], a1[i], fx), mixf(b0[i], b1[i], fx), fy);
  return ref_finish(v, s);
}

RefColour ref_fs_overlay(const shader::Overlay& o, const RefPlane& layer, float u, float w) {
  RefColour p = layer.sample(u, w);
  for (float& c : p) c *= o.mode[2];
  if (o.mode[0] < 0.5f) return p;
  // The curves are not linear, so alpha is divided out before them and multiplied back after. The
  // floor avoids 0 / 0 where the layer is fully transparent.
  const float a = std::max(p[3], 1e-6f);
  F3 lin;
  for (int i = 0; i < 3; ++i) lin[i] = srgb_eotf(p[i] / a) * o.mode[1];
  const F3 wide = {dot3(o.g0, lin), dot3(o.g1, lin), dot3(o.g2, lin)};
  return {pq_oetf(wide[0]) * p[3], pq_oetf(wide[1]) * p[3], pq_oetf(wide[2]) * p[3], p[3]};
}

RefColour ref_fs_glass(const shader::Glass& g, const shader::Video& v, const RefPicture& picture, bool y410, float px,
                       float py) {
  const float zoom = g.params[3] > 0 ? g.params[3] : 1;
  const auto backdrop = [&](float tx, float ty) -> F3 {
    const float cx = g.size[0] / 2, cy = g.size[1] / 2;
    // Dividing the distance from the centre by the zoom magnifies: at zoom 2 on a width of 1920, x
    // = 1920 samples 960 + 960 / 2 = 1440. Points outside the picture's rectangle take the ground
    // colour.
    const float x = clampf(cx + (tx - cx) / zoom, 0.5f, g.size[0] - 0.5f);
    const float y = clampf(cy + (ty - cy) / zoom, 0.5f, g.size[1] - 0.5f);
    const float nx = x / g.size[0] * 2 - 1, ny = 1 - y / g.size[1] * 2;
    const float fx = (nx - v.dst[0]) / (v.dst[2] - v.dst[0]);
    const float fy = (ny - v.dst[1]) / (v.dst[3] - v.dst[1]);
    if (fx < 0 || fx > 1 || fy < 0 || fy > 1) return {g.ground[0], g.ground[1], g.ground[2]};
    const float u = mixf(v.src[0], v.src[2], fx), w = mixf(v.src[1], v.src[3], fy);
    const RefColour c = y410 ? ref_y410_at(v, picture, u, w) : ref_picture_at(v, picture, u, w);
    return {c[0], c[1], c[2]};
  };
  const auto weight = [&](int k) {
    const float d = static_cast<float>(k) * g.blur[0] / g.blur[1];
    return std::exp(-0.5f * d * d);
  };
  const int r = static_cast<int>(g.blur[2]);
  F3 acc = {0, 0, 0};
  float total = 0;
  for (int j = -r; j <= r; ++j) {
    for (int i = -r; i <= r; ++i) {
      const float w = weight(j) * weight(i);
      // Taps lie blur[0] pixels apart, and a radius of 2 makes 25 of them. They are finished
      // colours, so the blur averages encoded values and not linear light.
      const F3 c = backdrop(px + static_cast<float>(i) * g.blur[0], py + static_cast<float>(j) * g.blur[0]);
      for (int k = 0; k < 3; ++k) acc[k] += c[k] * w;
      total += w;
    }
  }
  F3 c;
  // Dividing by the summed weights keeps a flat area unchanged although the kernel is cut off at
  // the radius.
  for (int k = 0; k < 3; ++k) c[k] = acc[k] / total;
  const float s = g.params[1];
  // Each row sums to 1, so greys keep their value at any saturation; 1 gives the identity and 0
  // gives grey.
  const float m[3][3] = {{0.213f + 0.787f * s, 0.715f - 0.715f * s, 0.072f - 0.072f * s},
                         {0.213f - 0.213f * s, 0.715f + 0.285f * s, 0.072f - 0.072f * s},
                         {0.213f - 0.213f * s, 0.715f - 0.715f * s, 0.072f + 0.928f * s}};
  F3 sat;
  for (int k = 0; k < 3; ++k) sat[k] = clampf(m[k][0] * c[0] + m[k][1] * c[1] + m[k][2] * c[2], 0, 1);
  const float hx = g.rect[2] / 2, hy = g.rect[3] / 2;
  const float r_corner = g.params[0];
  const float qx = std::abs(px - (g.rect[0] + hx)) - hx + r_corner;
  const float qy = std::abs(py - (g.rect[1] + hy)) - hy + r_corner;
  // Signed distance to the rounded rectangle, negative inside. For a 100 by 40 box at the origin
  // with corner 10, the point (100, 20) gives qx = 10 and qy = -10, so d = 0 and the coverage is
  // one half before opacity.
  const float d = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - r_corner;
  const float cover = clampf(0.5f - d, 0, 1) * g.params[2];
  return {sat[0] * cover, sat[1] * cover, sat[2] * cover, cover};
}

RefCoverage ref_cover(const Vec4& rect, int width, int height, float px, float py) {
  const float nx = px / static_cast<float>(width) * 2 - 1;
  const float ny = 1 - py / static_cast<float>(height) * 2;
  RefCoverage c;
  c.fx = (nx - rect[0]) / (rect[2] - rect[0]);
  c.fy = (ny - rect[1]) / (rect[3] - rect[1]);
  // The bounds are strict, so a point exactly on an edge counts as outside.
  c.inside = c.fx > 0 && c.fx < 1 && c.fy > 0 && c.fy < 1;
  return c;
}

}  // namespace brindlet_player_present::testing
