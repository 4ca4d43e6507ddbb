// A float32 reference of the video shader's fragment stages, written from the
// same rules on the CPU, so the tests can hold what the GPU drew against it.
// Only for tests.
#pragma once

#include <brindlet_player_present/shader.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace brindlet_player_present::testing {

using RefColour = std::array<float, 4>;

/// One normalised plane texture as the sampler reads it: `channels` values a
/// texel, row after row, already divided by the format's full scale.
struct RefPlane {
  int width = 0;
  int height = 0;
  int channels = 1;
  std::vector<float> values;

  RefColour texel(int x, int y) const;
  /// Linear filtering at level 0 with clamping to the edge, in float. (Mesa
  /// filters 8-bit formats to 8-bit results, rounding after each direction:
  /// 8-bit charts keep their filtered values on whole codes.)
  RefColour sample(float u, float v) const;
};

/// The planes of one picture: `plane0` and `plane1` for bi-planar and AYUV
/// pictures, `y410` (one u32 a texel) for Y410.
struct RefPicture {
  RefPlane plane0;
  RefPlane plane1;
  int y410_width = 0;
  int y410_height = 0;
  std::vector<std::uint32_t> y410;
};

RefColour ref_finish(const shader::Video& v, std::array<float, 3> s);
RefColour ref_picture_at(const shader::Video& v, const RefPicture& picture, float u, float w);
RefColour ref_y410_at(const shader::Video& v, const RefPicture& picture, float u, float w);
/// The layer's premultiplied texel at (u, w) as `fs_overlay` turns it out.
RefColour ref_fs_overlay(const shader::Overlay& o, const RefPlane& layer, float u, float w);
/// The glass at target pixel position (px, py) (centres at .5, from the top).
RefColour ref_fs_glass(const shader::Glass& g, const shader::Video& v, const RefPicture& picture, bool y410, float px,
                       float py);

/// Where the triangle strip over `rect` (normalised device coordinates) puts
/// the pixel centre (px, py) of a `width` × `height` target: the fraction
/// across the rectangle, and whether the centre is inside it.
struct RefCoverage {
  float fx = 0;
  float fy = 0;
  bool inside = false;
};
RefCoverage ref_cover(const Vec4& rect, int width, int height, float px, float py);

}  // namespace brindlet_player_present::testing
