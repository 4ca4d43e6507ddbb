/*
 * Checks the placement arithmetic behind the shader uniforms against lanes worked out by hand.
 * GeometryFields::plan turns a PictureGeometry into destination, source, clamp and chroma lanes,
 * and video_uniform places those behind the colour lanes in one block. The glass and overlay tests
 * call static Renderer functions that turn pixel rectangles on a target into clip coordinates and
 * shader parameters. Each test builds its own input, so the tests share no state and can run in
 * any order.
 */
#include <brindlet_player_present/geometry.hpp>
#include <brindlet_player_present/renderer.hpp>

#include "support/hd_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace brindlet_player_present {
namespace {

// EXPECT_FLOAT_EQ allows a few units in the last place and does not stop the loop, so one run
// names every lane that is off.
void geometry_expect_vec(const Vec4& got, const Vec4& want) {
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(got[i], want[i]) << "lane " << i;
}

// Compares bytes, not values, which is stricter than a float comparison: 0.0 and -0.0 would count
// as different.
bool geometry_same(const GeometryFields& a, const GeometryFields& b) {
  return std::memcmp(&a, &b, sizeof(GeometryFields)) == 0;
}

TEST(GeometryPlacement, FitAndFillOfAPaddedPicture) {
  const GeometryFields fit = GeometryFields::plan(testing::hd_geometry(View::Fit));
  // 0.9 is 1080/1200: the picture takes the full width and leaves a bar of a tenth of the
  // half-height above and below. Clip y points up, so the top edge is the positive one.
  geometry_expect_vec(fit.dst, {-1, 0.9f, 1, -0.9f});
  // The source stops at 1080/1088 = 0.9926471, because the plane has eight more rows than the
  // picture.
  geometry_expect_vec(fit.src, {0, 0, 1, 0.9926471f});
  const GeometryFields fill = GeometryFields::plan(testing::hd_geometry(View::Fill));
  geometry_expect_vec(fill.dst, {-1, 1, 1, -1});
  // Filling shows only 1080/1200 = 0.9 of the width, so 0.05 is cut from each side; the height
  // still ends at the last picture row.
  geometry_expect_vec(fill.src, {0.05f, 0, 0.95f, 0.9926471f});
  // The clamps stop at the last displayed row, short of the padding.
  geometry_expect_vec(fit.luma_clamp, {0.5f / 1920, 0.5f / 1088, 1919.5f / 1920, 1079.5f / 1088});
}

TEST(GeometryPlacement, TargetOfThePicturesShapeFitsAsItFills) {
  PictureGeometry g = testing::hd_geometry(View::Fit);
  g.target_width = 1280;
  g.target_height = 720;
  const GeometryFields fit = GeometryFields::plan(g);
  g.view = View::Fill;
  const GeometryFields fill = GeometryFields::plan(g);
  // With equal aspect ratios neither bars nor cropping remain, and both views must agree to the
  // last bit, not just within a tolerance.
  EXPECT_TRUE(geometry_same(fit, fill));
  geometry_expect_vec(fit.dst, {-1, 1, 1, -1});
  // A tall target letterboxes above and below, a wide one at the sides.
  g.view = View::Fit;
  g.target_width = 1000;
  g.target_height = 1000;
  // A 16:9 picture 1000 wide is 562.5 high, which is 0.5625 of the square target.
  geometry_expect_vec(GeometryFields::plan(g).dst, {-1, 0.5625f, 1, -0.5625f});
  g.target_width = 3840;
  g.target_height = 1080;
  // At full height 1080 the picture is 1920 wide, half of 3840.
  geometry_expect_vec(GeometryFields::plan(g).dst, {-0.5f, 1, 0.5f, -1});
}

TEST(GeometryChroma, OddWidthClampsOverItsLastChromaSample) {
  PictureGeometry g = testing::hd_geometry(View::Fit);
  g.picture_width = 1919;
  g.picture_height = 1079;
  const GeometryFields f = GeometryFields::plan(g);
  // Chroma sizes round up: 1919 by 1079 luma samples need 960 by 540 chroma samples, so the clamp
  // ends at the centres 959.5 and 539.5. Rounding down would cut off the last chroma column and
  // row.
  geometry_expect_vec(f.chroma_clamp, {0.5f / 960, 0.5f / 544, 959.5f / 960, 539.5f / 544});
  geometry_expect_vec(f.luma_clamp, {0.5f / 1920, 0.5f / 1088, 1918.5f / 1920, 1078.5f / 1088});
}

TEST(GeometryChroma, SitingAndLayoutMapChromaCoordinates) {
  struct Case {
    std::string name;
    PictureLayout layout;
    ChromaSiting siting;
    std::uint32_t w1, h1;
    Vec4 map;
    std::uint32_t misc;
  };
  // The map holds the x and y scale, then the x and y offset. Left siting shifts x by a quarter of
  // a chroma texel, top-left shifts both axes, and centre shifts neither. Layouts with full-size
  // chroma get no shift whatever the siting says.
  const Case cases[] = {
      {"4:2:0 left", PictureLayout::BiPlanar420, ChromaSiting::Left, 960, 544,
       {1, 1, 0.25f / 960, 0}, 0},
      {"4:2:0 centre", PictureLayout::BiPlanar420, ChromaSiting::Centre, 960, 544, {1, 1, 0, 0}, 0},
      {"4:2:0 top-left", PictureLayout::BiPlanar420, ChromaSiting::TopLeft, 960, 544,
       {1, 1, 0.25f / 960, 0.25f / 544}, 0},
      {"4:4:4 ignores siting", PictureLayout::BiPlanar444, ChromaSiting::TopLeft, 1920, 1088, {1, 1, 0, 0}, 0},
      {"AYUV", PictureLayout::Ayuv, ChromaSiting::Left, 1920, 1088, {1, 1, 0, 0}, 1},
      {"Y410", PictureLayout::Y410, ChromaSiting::Left, 1920, 1088, {1, 1, 0, 0}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PictureGeometry g = testing::hd_geometry(View::Fit);
    g.layout = c.layout;
    g.siting = c.siting;
    g.plane1_width = c.w1;
    g.plane1_height = c.h1;
    const GeometryFields f = GeometryFields::plan(g);
    geometry_expect_vec(f.chroma_map, c.map);
    // The lane carries an integer that lane_value extracts, so it is not compared as a float like
    // its neighbour.
    EXPECT_EQ(shader::lane_value(f.misc[0]), c.misc);
    EXPECT_EQ(f.misc[1], 0.0f);
    // With full-size chroma both planes share one sample grid, so the two clamps must be equal.
    if (c.layout != PictureLayout::BiPlanar420) geometry_expect_vec(f.chroma_clamp, f.luma_clamp);
  }
  // A chroma plane padded wider than half the luma plane scales coordinates.
  PictureGeometry g = testing::hd_geometry(View::Fit);
  g.plane1_width = 1024;
  // Half of the 1920 luma columns is 960, so x shrinks by 960/1024. The siting offset is measured
  // in texels of the real plane, hence 0.25/1024 and not 0.25/960.
  geometry_expect_vec(GeometryFields::plan(g).chroma_map, {960.0f / 1024, 1, 0.25f / 1024, 0});
}

// Zero sizes would be divisors in the aspect and texel calculations; no lane may become infinite
// or NaN in either view.
TEST(GeometryChroma, ZeroSizesStayFinite) {
  PictureGeometry g;
  g.target_width = 0;
  g.picture_width = 0;
  g.plane1_height = 0;
  for (const View view : {View::Fit, View::Fill}) {
    g.view = view;
    const GeometryFields f = GeometryFields::plan(g);
    // The struct is 24 floats, or 96 bytes; copying it flat tests every lane without naming the
    // fields.
    float lanes[24];
    std::memcpy(lanes, &f, sizeof(lanes));
    for (int i = 0; i < 24; ++i) EXPECT_TRUE(std::isfinite(lanes[i])) << i;
  }
}

TEST(GeometryVideo, ColourThenGeometryInTheBlock) {
  std::array<float, 32> colour;
  for (int i = 0; i < 32; ++i) colour[i] = static_cast<float>(i);
  const GeometryFields f = GeometryFields::plan(testing::hd_geometry(View::Fill));
  const shader::Video v = video_uniform(colour, f);
  // The layout is fixed by bytes: 32 colour floats fill the first 128 bytes and the 96 bytes of
  // geometry follow directly. Lane g2[3] is the last colour value, 31, and dst is the first
  // geometry lane.
  EXPECT_EQ(std::memcmp(v.bytes().data(), colour.data(), 128), 0);
  EXPECT_EQ(std::memcmp(v.bytes().data() + 128, &f, 96), 0);
  EXPECT_EQ(v.g2[3], 31.0f);
  EXPECT_EQ(v.dst, f.dst);
}

constexpr Ground kGeometryGround = {0.1f, 0.2f, 0.3f, 1};

TEST(GeometryGlass, BlurStepFromTheStandardDeviation) {
  struct Case {
    float sigma;
    Vec4 blur;
  };
  // The first lane is sigma / 1.5 and the second is sigma itself, floored at 0.5. Zero, negative,
  // NaN and 0.25 therefore all give 0.5 / 1.5 = 1/3, while 3 gives a step of 2.
  const Case cases[] = {
      {0, {1.0f / 3, 0.5f, 4.5f, 0}},
      {std::numeric_limits<float>::quiet_NaN(), {1.0f / 3, 0.5f, 4.5f, 0}},
      {-4, {1.0f / 3, 0.5f, 4.5f, 0}},
      {0.25f, {1.0f / 3, 0.5f, 4.5f, 0}},
      {3, {2, 3, 4.5f, 0}},
      {28, {28.0f / 1.5f, 28, 4.5f, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sigma);
    const shader::Glass g = Renderer::glass_uniform({0, 0, 1920, 1200}, 1920, 1200, 0, 1, 1, c.sigma, kGeometryGround);
    geometry_expect_vec(g.blur, c.blur);
  }
}

TEST(GeometryGlass, RectangleParamsSizeAndGround) {
  const shader::Glass g = Renderer::glass_uniform({480, 300, 960, 600}, 1920, 1200, 12, 1.5f, 0.75f, 6, kGeometryGround);
  // Left is 2 * 480 / 1920 - 1 = -0.5 and top is 1 - 2 * 300 / 1200 = 0.5; the right and bottom
  // edges lie at pixels 1440 and 900.
  geometry_expect_vec(g.dst, {-0.5f, 0.5f, 0.5f, -0.5f});
  geometry_expect_vec(g.rect, {480, 300, 960, 600});
  geometry_expect_vec(g.params, {12, 1.5f, 0.75f, 0});
  geometry_expect_vec(g.size, {1920, 1200, 0, 0});
  geometry_expect_vec(g.ground, kGeometryGround);
}

TEST(GeometryGlass, ItemAtTwiceItsLayerSizeDoublesRectangleAndRadiusNotBlur) {
  const GlassBackdrop backdrop{{10, 20, 100, 50}, 12, 28, 1.5f};
  const shader::Glass once =
      Renderer::glass_for_item(backdrop, {300, 400, 200, 100}, 200, 100, 0.8f, 1920, 1200, kGeometryGround);
  const shader::Glass twice =
      Renderer::glass_for_item(backdrop, {300, 400, 400, 200}, 200, 100, 0.8f, 1920, 1200, kGeometryGround);
  geometry_expect_vec(once.rect, {310, 420, 100, 50});
  // The item is drawn at twice its layer size, so the backdrop offset doubles too: 300 + 2 * 10 =
  // 320 and 400 + 2 * 20 = 440.
  geometry_expect_vec(twice.rect, {320, 440, 200, 100});
  EXPECT_FLOAT_EQ(once.params[0], 12);
  EXPECT_FLOAT_EQ(twice.params[0], 24);
  geometry_expect_vec(twice.blur, once.blur);
  geometry_expect_vec(twice.blur, {28.0f / 1.5f, 28, 4.5f, 0});
  geometry_expect_vec(twice.params, {24, 1.5f, 0.8f, 0});
}

TEST(GeometryGlass, PictureEffectCoversTheTargetWithItsZoom) {
  const shader::Glass g = Renderer::glass_for_effect({1.5f, 0, 1.25f}, 1920, 1200, kGeometryGround);
  geometry_expect_vec(g.dst, {-1, 1, 1, -1});
  geometry_expect_vec(g.rect, {0, 0, 1920, 1200});
  // The first effect value, 1.5, is capped at 1 in the third lane, whereas 0.4 below passes
  // unchanged. The zoom goes into the fourth lane, which is zero for the rectangles above.
  geometry_expect_vec(g.params, {0, 1, 1, 1.25f});
  geometry_expect_vec(g.blur, {1.0f / 3, 0.5f, 4.5f, 0});
  EXPECT_FLOAT_EQ(Renderer::glass_for_effect({0.4f, 8, 1}, 1920, 1200, kGeometryGround).params[2], 0.4f);
}

TEST(GeometryOverlay, LayerBlockForEachOutput) {
  const shader::Overlay sdr = Renderer::overlay_uniform({0, 0, 960, 600}, 1920, 1200, false, 203, 0.5f);
  geometry_expect_vec(sdr.dst, {-1, 1, 0, 0});
  geometry_expect_vec(sdr.mode, {0, 203, 0.5f, 0});
  const shader::Overlay pq = Renderer::overlay_uniform({0, 0, 960, 600}, 1920, 1200, true, 240, 1);
  geometry_expect_vec(pq.mode, {1, 240, 1, 0});
  // The BT.709 to BT.2020 rows, to the seven places they are usually quoted.
  const Vec4 rows[3] = {{0.6274039f, 0.3292830f, 0.0433131f, 0},
                        {0.0690973f, 0.9195404f, 0.0113623f, 0},
                        {0.0163914f, 0.0880133f, 0.8955953f, 0}};
  // The rows are separate fields, so pointers make them indexable. Each expected row adds up to 1,
  // which keeps white and greys neutral through the conversion.
  const Vec4* got[3] = {&pq.g0, &pq.g1, &pq.g2};
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 4; ++i) EXPECT_NEAR((*got[r])[i], rows[r][i], 1e-7) << r << i;
}

}  // namespace
}  // namespace brindlet_player_present
