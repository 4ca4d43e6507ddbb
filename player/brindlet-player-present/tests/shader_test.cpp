// The video shader on Mesa's llvmpipe against the float32 reference, in an EGL
// context without a surface and in an SDL window on the test's own X server.
#include <brindlet_player_present/color_plan.hpp>
#include <brindlet_player_present/geometry.hpp>
#include <brindlet_player_present/renderer.hpp>
#include <brindlet_player_present/shader.hpp>

#include "gl_program.hpp"
#include "support/gl_context.hpp"
#include "support/gl_draw.hpp"
#include "support/reference.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace brindlet_player_present {
namespace {

using testing::GlContext;
using testing::GlContextKind;
using testing::GlScene;
using testing::RefColour;
using testing::RefPicture;
using testing::TargetFormat;

constexpr float kShaderClear[4] = {0.25f, 0.5f, 0.75f, 1};
constexpr Ground kShaderGround = {0.25f, 0.5f, 0.75f, 1};

/// One test picture: its colour, display and coded size, and the target.
struct ShaderChart {
  std::string name;
  PictureColor colour;
  int pw, ph;  // display
  int w0, h0;  // coded (plane 0)
  int tw, th;  // target
  View view = View::Fit;
};

/// A code in lo..hi that changes from sample to sample in both directions,
/// different for each component.
int shader_code(int x, int y, int salt, int lo, int hi) {
  const int span = hi - lo + 1;
  return lo + (x * 37 + y * 53 + salt * 101 + (x * y) % 7 * 11) % span;
}

PictureColor shader_colour(PictureLayout layout, bool ten_bit, bool full, std::uint8_t primaries,
                           std::uint8_t transfer, std::uint8_t matrix) {
  PictureColor c;
  c.layout = layout;
  c.ten_bit = ten_bit;
  c.full_range = full;
  c.primaries = primaries;
  c.transfer = transfer;
  c.matrix = matrix;
  return c;
}

std::vector<ShaderChart> shader_charts() {
  std::vector<ShaderChart> charts;
  // 8-bit limited SDR, 4:2:0 with coded padding, letterboxed in a taller target.
  charts.push_back({"sdr_8bit_limited", shader_colour(PictureLayout::BiPlanar420, false, false, 1, 1, 1), 16, 12, 18,
                    14, 16, 16});
  // 10-bit PQ, 4:2:0, mastered at 4000 cd/m².
  ShaderChart pq{"pq_10bit_mastered_4000", shader_colour(PictureLayout::BiPlanar420, true, false, 9, 16, 9), 16, 10,
                 16, 12, 16, 10};
  pq.colour.mastering_present = true;
  pq.colour.mastering_max_luminance = 40'000'000;
  pq.colour.siting = ChromaSiting::TopLeft;
  charts.push_back(pq);
  // HLG, 10-bit full-range 4:4:4.
  charts.push_back({"hlg_10bit_444", shader_colour(PictureLayout::BiPlanar444, true, true, 9, 18, 9), 12, 12, 12, 12,
                    12, 12});
  // Y410 PQ without a mastering description, drawn at twice its size so the
  // shader's own bilinear filter works between samples.
  charts.push_back({"y410_pq", shader_colour(PictureLayout::Y410, true, false, 9, 16, 9), 12, 10, 14, 10, 24, 20});
  // AYUV: SDR in BT.2020, full range.
  charts.push_back({"ayuv_sdr_bt2020", shader_colour(PictureLayout::Ayuv, false, true, 9, 1, 9), 12, 8, 12, 8, 12, 8});
  return charts;
}

/// The chart's planes uploaded to units 0 and 1, and the same values for the
/// reference. Samples in the coded padding are the largest code, which would
/// show at once if a clamp let the filter reach them.
struct ShaderPlanes {
  RefPicture ref;
  int w1 = 0, h1 = 0;
};

ShaderPlanes shader_upload(GlScene& scene, const ShaderChart& chart) {
  ShaderPlanes out;
  const PictureLayout layout = chart.colour.layout;
  if (layout == PictureLayout::Y410) {
    std::vector<std::uint32_t> texels(static_cast<std::size_t>(chart.w0 * chart.h0));
    for (int y = 0; y < chart.h0; ++y) {
      for (int x = 0; x < chart.w0; ++x) {
        const bool pad = x >= chart.pw || y >= chart.ph;
        const auto c = [&](int salt) { return static_cast<std::uint32_t>(pad ? 1023 : shader_code(x, y, salt, 0, 1023)); };
        texels[static_cast<std::size_t>(y * chart.w0 + x)] = c(1) | c(0) << 10 | c(2) << 20 | 3u << 30;
      }
    }
    scene.texture(shader::kPlane0Unit, GL_RGB10_A2UI, chart.w0, chart.h0, GL_RGBA_INTEGER,
                  GL_UNSIGNED_INT_2_10_10_10_REV, texels.data(), true);
    out.ref.y410 = texels;
    out.ref.y410_width = chart.w0;
    out.ref.y410_height = chart.h0;
    out.w1 = chart.w0;
    out.h1 = chart.h0;
    return out;
  }
  if (layout == PictureLayout::Ayuv) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(chart.w0 * chart.h0 * 4));
    out.ref.plane0 = {chart.w0, chart.h0, 4, {}};
    for (int y = 0; y < chart.h0; ++y) {
      for (int x = 0; x < chart.w0; ++x) {
        const std::size_t at = static_cast<std::size_t>((y * chart.w0 + x) * 4);
        bytes[at + 0] = static_cast<std::uint8_t>(shader_code(x, y, 2, 0, 255));  // V
        bytes[at + 1] = static_cast<std::uint8_t>(shader_code(x, y, 1, 0, 255));  // U
        bytes[at + 2] = static_cast<std::uint8_t>(shader_code(x, y, 0, 0, 255));  // Y
        bytes[at + 3] = 255;
      }
    }
    for (const std::uint8_t b : bytes) out.ref.plane0.values.push_back(b / 255.0f);
    scene.texture(shader::kPlane0Unit, GL_RGBA8, chart.w0, chart.h0, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
    out.w1 = chart.w0;
    out.h1 = chart.h0;
    return out;
  }
  // Bi-planar: luma, then interleaved Cb Cr.
  const bool half = layout == PictureLayout::BiPlanar420;
  out.w1 = half ? (chart.w0 + 1) / 2 : chart.w0;
  out.h1 = half ? (chart.h0 + 1) / 2 : chart.h0;
  const int cw = half ? (chart.pw + 1) / 2 : chart.pw, ch = half ? (chart.ph + 1) / 2 : chart.ph;
  const bool ten = chart.colour.ten_bit;
  const int top = ten ? 1023 : 255;
  const int lo = chart.colour.full_range ? 0 : (ten ? 40 : 4);
  const int hi = chart.colour.full_range ? top : (ten ? 1000 : 250);
  std::vector<int> luma, chroma;
  for (int y = 0; y < chart.h0; ++y)
    for (int x = 0; x < chart.w0; ++x)
      luma.push_back(x >= chart.pw || y >= chart.ph ? top : shader_code(x, y, 0, lo, hi));
  // Mesa filters 8-bit textures to whole codes, rounding after each
  // direction; 8-bit chroma codes on a grid of 8 keep every weight the chart
  // meets (0, 1/4, 1/2, 3/4) on whole codes, so the float reference holds.
  const int grid = ten ? 1 : 8;
  for (int y = 0; y < out.h1; ++y)
    for (int x = 0; x < out.w1; ++x)
      for (int salt = 1; salt <= 2; ++salt)
        chroma.push_back(x >= cw || y >= ch ? top : lo + grid * shader_code(x, y, salt, 0, (hi - lo) / grid));
  const auto norm = [&](int code) { return ten ? static_cast<float>(code * 64) / 65535.0f : code / 255.0f; };
  out.ref.plane0 = {chart.w0, chart.h0, 1, {}};
  out.ref.plane1 = {out.w1, out.h1, 2, {}};
  for (const int c : luma) out.ref.plane0.values.push_back(norm(c));
  for (const int c : chroma) out.ref.plane1.values.push_back(norm(c));
  if (ten) {
    std::vector<std::uint16_t> l, c;
    for (const int v : luma) l.push_back(static_cast<std::uint16_t>(v * 64));
    for (const int v : chroma) c.push_back(static_cast<std::uint16_t>(v * 64));
    scene.texture(shader::kPlane0Unit, GL_R16, chart.w0, chart.h0, GL_RED, GL_UNSIGNED_SHORT, l.data());
    scene.texture(shader::kPlane1Unit, GL_RG16, out.w1, out.h1, GL_RG, GL_UNSIGNED_SHORT, c.data());
  } else {
    std::vector<std::uint8_t> l, c;
    for (const int v : luma) l.push_back(static_cast<std::uint8_t>(v));
    for (const int v : chroma) c.push_back(static_cast<std::uint8_t>(v));
    scene.texture(shader::kPlane0Unit, GL_R8, chart.w0, chart.h0, GL_RED, GL_UNSIGNED_BYTE, l.data());
    scene.texture(shader::kPlane1Unit, GL_RG8, out.w1, out.h1, GL_RG, GL_UNSIGNED_BYTE, c.data());
  }
  return out;
}

shader::Video shader_video(const ShaderChart& chart, const ShaderPlanes& planes, bool pq_output) {
  PictureGeometry g;
  g.target_width = static_cast<std::uint32_t>(chart.tw);
  g.target_height = static_cast<std::uint32_t>(chart.th);
  g.picture_width = static_cast<std::uint32_t>(chart.pw);
  g.picture_height = static_cast<std::uint32_t>(chart.ph);
  g.plane0_width = static_cast<std::uint32_t>(chart.w0);
  g.plane0_height = static_cast<std::uint32_t>(chart.h0);
  g.plane1_width = static_cast<std::uint32_t>(planes.w1);
  g.plane1_height = static_cast<std::uint32_t>(planes.h1);
  g.layout = chart.colour.layout;
  g.siting = chart.colour.siting;
  g.view = chart.view;
  return video_uniform(ColorPlan::uniform(chart.colour, 203, pq_output), GeometryFields::plan(g));
}

/// The largest difference, in steps of 8 bits, between what was drawn and
/// the reference quantised as the target stores it.
int shader_lsb(float drawn, float reference) {
  const float stored = std::nearbyint(std::clamp(reference, 0.0f, 1.0f) * 255.0f);
  return static_cast<int>(std::abs(std::nearbyint(drawn * 255.0f) - stored));
}

class PresentShaderTest : public ::testing::TestWithParam<GlContextKind> {
 protected:
  void SetUp() override {
    std::string why;
    context_ = GlContext::open(GetParam(), why);
    if (!context_) GTEST_SKIP() << testing::gl_context_name(GetParam()) << ": " << why;
    // The comparisons hold for Mesa's software rasteriser, which the tests ask for.
    ASSERT_NE(context_->renderer().find("llvmpipe"), std::string::npos) << context_->renderer();
    scene_ = std::make_unique<GlScene>();
  }
  void TearDown() override {
    scene_.reset();
    context_.reset();
  }

  unsigned program(shader::Pipeline pipeline) {
    auto built = shader::build_program(pipeline);
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().text());
    if (!built) return 0;
    scene_->keep_program(*built);
    return *built;
  }

  std::unique_ptr<GlContext> context_;
  std::unique_ptr<GlScene> scene_;
};

TEST_P(PresentShaderTest, ChartsMatchTheReferenceWithinOneStep) {
  for (const ShaderChart& chart : shader_charts()) {
    for (const bool pq_output : {false, true}) {
      SCOPED_TRACE(chart.name + (pq_output ? " on a PQ output" : " on an SDR output"));
      scene_ = std::make_unique<GlScene>();
      scene_->target(TargetFormat::Rgba8, chart.tw, chart.th, kShaderClear);
      const ShaderPlanes planes = shader_upload(*scene_, chart);
      const shader::Video v = shader_video(chart, planes, pq_output);
      scene_->uniform_block(shader::kVideoBinding, v.bytes());
      const bool y410 = chart.colour.layout == PictureLayout::Y410;
      scene_->draw(program(y410 ? shader::Pipeline::PictureY410 : shader::Pipeline::Picture));
      ASSERT_TRUE(GlScene::no_error());
      const std::vector<float> drawn = scene_->read();
      int worst = 0, covered = 0;
      for (int y = 0; y < chart.th; ++y) {
        for (int x = 0; x < chart.tw; ++x) {
          const float* px = &drawn[static_cast<std::size_t>((y * chart.tw + x) * 4)];
          const auto cover = testing::ref_cover(v.dst, chart.tw, chart.th, x + 0.5f, y + 0.5f);
          RefColour want{kShaderClear[0], kShaderClear[1], kShaderClear[2], kShaderClear[3]};
          if (cover.inside) {
            ++covered;
            const float u = v.src[0] + (v.src[2] - v.src[0]) * cover.fx;
            const float w = v.src[1] + (v.src[3] - v.src[1]) * cover.fy;
            want = y410 ? testing::ref_y410_at(v, planes.ref, u, w) : testing::ref_picture_at(v, planes.ref, u, w);
          }
          for (int c = 0; c < 4; ++c) {
            const int lsb = shader_lsb(px[c], want[c]);
            worst = std::max(worst, lsb);
            EXPECT_LE(lsb, 1) << "pixel " << x << "," << y << " channel " << c << " drew " << px[c] * 255
                              << " reference " << want[c] * 255;
          }
        }
      }
      const float dw = (v.dst[2] - v.dst[0]) / 2 * chart.tw, dh = (v.dst[1] - v.dst[3]) / 2 * chart.th;
      EXPECT_EQ(covered, static_cast<int>(std::lround(dw * dh))) << "the picture covers its destination";
      RecordProperty(chart.name + (pq_output ? "_pq" : "_sdr") + "_worst_lsb", worst);
    }
  }
}

TEST_P(PresentShaderTest, PassThroughLeavesValuesOutsideTheUnitRange) {
  // 8-bit limited codes below 16 and above 235 decode beyond 0..1; on an SDR
  // output an ordinary picture is written as the matrix produced it.
  ShaderChart chart = shader_charts()[0];
  scene_->target(TargetFormat::Rgba32f, chart.tw, chart.th, kShaderClear);
  const ShaderPlanes planes = shader_upload(*scene_, chart);
  const shader::Video v = shader_video(chart, planes, false);
  ASSERT_EQ(shader::lane_value(v.scale[3]), 0u);
  scene_->uniform_block(shader::kVideoBinding, v.bytes());
  scene_->draw(program(shader::Pipeline::Picture));
  const std::vector<float> drawn = scene_->read();
  float lowest = 0, highest = 0;
  for (int y = 0; y < chart.th; ++y) {
    for (int x = 0; x < chart.tw; ++x) {
      const auto cover = testing::ref_cover(v.dst, chart.tw, chart.th, x + 0.5f, y + 0.5f);
      if (!cover.inside) continue;
      const RefColour want = testing::ref_picture_at(v, planes.ref, v.src[0] + (v.src[2] - v.src[0]) * cover.fx,
                                                     v.src[1] + (v.src[3] - v.src[1]) * cover.fy);
      for (int c = 0; c < 3; ++c) {
        const float got = drawn[static_cast<std::size_t>((y * chart.tw + x) * 4 + c)];
        EXPECT_NEAR(got, want[c], 1e-4) << x << "," << y << " channel " << c;
        lowest = std::min(lowest, got);
        highest = std::max(highest, got);
      }
    }
  }
  EXPECT_LT(lowest, -0.1f);
  EXPECT_GT(highest, 1.1f);
}

TEST_P(PresentShaderTest, UnknownTransferNumbersTakeTheHlgAndPqPaths) {
  // Decode numbers other than 0, 1 and 2 decode HLG; encode numbers other
  // than 1 encode PQ.
  const ShaderChart chart = shader_charts()[2];
  std::vector<float> images[2];
  for (int round = 0; round < 2; ++round) {
    scene_ = std::make_unique<GlScene>();
    scene_->target(TargetFormat::Rgba32f, chart.tw, chart.th, kShaderClear);
    const ShaderPlanes planes = shader_upload(*scene_, chart);
    shader::Video v = shader_video(chart, planes, true);
    ASSERT_EQ(shader::lane_value(v.scale[3]), 3u);
    ASSERT_EQ(shader::lane_value(v.offset[3]), 2u);
    if (round == 1) {
      v.scale[3] = shader::lane_bits(7);
      v.offset[3] = shader::lane_bits(0xFFFFFFFFu);
    }
    scene_->uniform_block(shader::kVideoBinding, v.bytes());
    scene_->draw(program(shader::Pipeline::Picture));
    images[round] = scene_->read();
  }
  EXPECT_EQ(images[0], images[1]);
}

TEST_P(PresentShaderTest, BlackIsNeverScaledByTheToneMapping) {
  // PQ mastered at 4000 on an SDR output: tone mapped. Black (code 64) and
  // codes below it give a largest component of 0 or less, which the curve
  // must leave alone rather than divide by.
  ShaderChart chart{"pq_black", shader_colour(PictureLayout::BiPlanar444, true, false, 9, 16, 9), 4, 2, 4, 2, 4, 2};
  chart.colour.mastering_present = true;
  chart.colour.mastering_max_luminance = 40'000'000;
  scene_->target(TargetFormat::Rgba32f, 4, 2, kShaderClear);
  const std::uint16_t luma[8] = {64 * 64, 64 * 64, 60 * 64, 0, 64 * 64, 64 * 64, 20 * 64, 0};
  std::vector<std::uint16_t> chroma(16, 512 * 64);
  scene_->texture(shader::kPlane0Unit, GL_R16, 4, 2, GL_RED, GL_UNSIGNED_SHORT, luma);
  scene_->texture(shader::kPlane1Unit, GL_RG16, 4, 2, GL_RG, GL_UNSIGNED_SHORT, chroma.data());
  ShaderPlanes planes;
  planes.w1 = 4;
  planes.h1 = 2;
  const shader::Video v = shader_video(chart, planes, false);
  ASSERT_GT(v.m0[3], 0.0f) << "the plan tone maps";
  scene_->uniform_block(shader::kVideoBinding, v.bytes());
  scene_->draw(program(shader::Pipeline::Picture));
  const std::vector<float> drawn = scene_->read();
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    ASSERT_FALSE(std::isnan(drawn[i])) << i;
    EXPECT_EQ(drawn[i], i % 4 == 3 ? 1.0f : 0.0f) << "pixel " << i / 4 << " channel " << i % 4;
  }
}

TEST_P(PresentShaderTest, OverlayOnPqKeepsTransparentTexelsTransparent) {
  constexpr int kW = 6, kH = 4;
  std::vector<std::uint8_t> layer;
  testing::RefPlane ref{kW, kH, 4, {}};
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // Premultiplied: every colour at most its alpha; the first column is
      // fully transparent.
      const int a = x == 0 ? 0 : 40 * x + 5 * y;
      const int rgb[3] = {a * (x % 3) / 2, a * ((x + y) % 4) / 3, a};
      for (const int c : {rgb[0], rgb[1], rgb[2], a}) layer.push_back(static_cast<std::uint8_t>(c));
    }
  }
  for (const std::uint8_t b : layer) ref.values.push_back(b / 255.0f);
  scene_->texture(shader::kPlane0Unit, GL_RGBA8, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, layer.data());
  for (const bool pq_output : {true, false}) {
    SCOPED_TRACE(pq_output ? "PQ output" : "SDR output");
    scene_->target(TargetFormat::Rgba32f, kW, kH, kShaderClear);
    const shader::Overlay o = Renderer::overlay_uniform({0, 0, kW, kH}, kW, kH, pq_output, 203, 0.9f);
    scene_->uniform_block(shader::kOverlayBinding, o.bytes());
    scene_->draw(program(shader::Pipeline::Overlay));
    const std::vector<float> drawn = scene_->read();
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const float* px = &drawn[static_cast<std::size_t>((y * kW + x) * 4)];
        const RefColour want = testing::ref_fs_overlay(o, ref, (x + 0.5f) / kW, (y + 0.5f) / kH);
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(px[c], want[c], 2e-4) << x << "," << y << " channel " << c;
        if (x == 0) {
          for (int c = 0; c < 4; ++c) EXPECT_EQ(px[c], 0.0f) << "transparent texel " << y << " channel " << c;
        }
      }
    }
  }
}

TEST_P(PresentShaderTest, GlassMatchesTheReferenceWithinOneStep) {
  struct Case {
    std::string name;
    ShaderChart chart;
    shader::Glass (*glass)(const ShaderChart&);
    bool covers_all;  // every pixel of the target fully covered
  };
  const auto whole = [](const ShaderChart& c) {
    return Renderer::glass_uniform({0, 0, static_cast<float>(c.tw), static_cast<float>(c.th)},
                                   static_cast<std::uint32_t>(c.tw), static_cast<std::uint32_t>(c.th), 0, 1, 1, 1.5f,
                                   kShaderGround);
  };
  const auto item = [](const ShaderChart& c) {
    // A rounded card drawn at its layer's size, saturated and faded.
    const GlassBackdrop backdrop{{1, 1, 10, 8}, 3, 1.5f, 1.5f};
    return Renderer::glass_for_item(backdrop, {2, 3, 12, 10}, 12, 10, 0.8f, static_cast<std::uint32_t>(c.tw),
                                    static_cast<std::uint32_t>(c.th), kShaderGround);
  };
  const auto effect = [](const ShaderChart& c) {
    return Renderer::glass_for_effect({0.5f, 1.5f, 1.25f}, static_cast<std::uint32_t>(c.tw),
                                      static_cast<std::uint32_t>(c.th), kShaderGround);
  };
  const std::vector<ShaderChart> charts = shader_charts();
  // Saturation 1, radius 0 and the whole target as the rectangle mask
  // nothing: every pixel is the blurred picture (the letterbox blurred with
  // the ground) at full cover. The zoomed effect reads between samples, so it
  // runs on the Y410 chart, whose filtering is the shader's own.
  const Case cases[] = {
      {"whole target, letterboxed", charts[0], +whole, true},
      {"whole target, Y410", charts[3], +whole, true},
      {"rounded saturated item", charts[0], +item, false},
      {"picture effect with zoom, Y410", charts[3], +effect, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ShaderChart& chart = c.chart;
    scene_ = std::make_unique<GlScene>();
    scene_->target(TargetFormat::Rgba8, chart.tw, chart.th, kShaderClear);
    const ShaderPlanes planes = shader_upload(*scene_, chart);
    const shader::Video v = shader_video(chart, planes, false);
    const shader::Glass g = c.glass(chart);
    scene_->uniform_block(shader::kVideoBinding, v.bytes());
    scene_->uniform_block(shader::kGlassBinding, g.bytes());
    const bool y410 = chart.colour.layout == PictureLayout::Y410;
    scene_->draw(program(y410 ? shader::Pipeline::GlassY410 : shader::Pipeline::Glass));
    ASSERT_TRUE(GlScene::no_error());
    const std::vector<float> drawn = scene_->read();
    int partly = 0;
    for (int y = 0; y < chart.th; ++y) {
      for (int x = 0; x < chart.tw; ++x) {
        const float* px = &drawn[static_cast<std::size_t>((y * chart.tw + x) * 4)];
        RefColour want{kShaderClear[0], kShaderClear[1], kShaderClear[2], kShaderClear[3]};
        if (testing::ref_cover(g.dst, chart.tw, chart.th, x + 0.5f, y + 0.5f).inside)
          want = testing::ref_fs_glass(g, v, planes.ref, y410, x + 0.5f, y + 0.5f);
        if (c.covers_all) {
          EXPECT_EQ(px[3], 1.0f) << "masked at " << x << "," << y;
        }
        if (want[3] > 0 && want[3] < 0.79f) ++partly;
        for (int k = 0; k < 4; ++k)
          EXPECT_LE(shader_lsb(px[k], want[k]), 1) << x << "," << y << " channel " << k << " drew " << px[k] * 255
                                                   << " reference " << want[k] * 255;
      }
    }
    if (c.name == "rounded saturated item") {
      EXPECT_GT(partly, 0) << "the corners are rounded";
    }
  }
}

TEST_P(PresentShaderTest, GlassTapsTakeGroundOffThePictureAndRepeatTheTargetsEdge) {
  // A flat grey picture (8-bit full range, Y 128, no chroma) in an SDR
  // pass-through plan draws as 128/255 grey.
  const auto flat = [&](View view, int tw, int th) {
    ShaderChart chart{"flat", shader_colour(PictureLayout::BiPlanar444, false, true, 1, 1, 1), 8, 4, 8, 4, tw, th,
                      view};
    const std::vector<std::uint8_t> luma(32, 128), chroma(64, 128);
    scene_->texture(shader::kPlane0Unit, GL_R8, 8, 4, GL_RED, GL_UNSIGNED_BYTE, luma.data());
    scene_->texture(shader::kPlane1Unit, GL_RG8, 8, 4, GL_RG, GL_UNSIGNED_BYTE, chroma.data());
    ShaderPlanes planes;
    planes.w1 = 8;
    planes.h1 = 4;
    return shader_video(chart, planes, false);
  };
  const float grey = 128.0f / 255.0f;

  // Fit in 8 × 8: the picture covers rows 2 to 5. A small blur at row 0 only
  // reaches the letterbox: ground. A wide blur at a row next to the picture
  // mixes both.
  scene_->target(TargetFormat::Rgba32f, 8, 8, kShaderClear);
  const shader::Video fit = flat(View::Fit, 8, 8);
  scene_->uniform_block(shader::kVideoBinding, fit.bytes());
  const unsigned glass = program(shader::Pipeline::Glass);
  for (const float sigma : {0.0f, 2.0f}) {
    SCOPED_TRACE(sigma);
    const shader::Glass g = Renderer::glass_uniform({0, 0, 8, 8}, 8, 8, 0, 1, 1, sigma, kShaderGround);
    scene_->uniform_block(shader::kGlassBinding, g.bytes());
    scene_->draw(glass);
    const std::vector<float> drawn = scene_->read();
    const float top = drawn[4 * 3 + 0];              // row 0, column 3, red
    const float beside = drawn[(1 * 8 + 3) * 4 + 0];  // row 1, just above the picture
    if (sigma == 0.0f) {
      EXPECT_NEAR(top, kShaderGround[0], 1e-6) << "taps off the picture take the ground";
    } else {
      EXPECT_GT(beside, kShaderGround[0] + 0.01f);
      EXPECT_LT(beside, grey - 0.01f);
    }
    const float middle = drawn[(3 * 8 + 3) * 4 + 0];
    if (sigma == 0.0f) {
      EXPECT_NEAR(middle, grey, 1e-5) << "taps on the picture take the picture";
    }
  }

  // Fill: the picture covers the whole target. A blur far wider than the
  // target keeps every pixel grey: taps beyond the edge repeat the edge and
  // never fall back to the ground.
  scene_->target(TargetFormat::Rgba32f, 8, 8, kShaderClear);
  const shader::Video fill = flat(View::Fill, 8, 8);
  scene_->uniform_block(shader::kVideoBinding, fill.bytes());
  const shader::Glass wide = Renderer::glass_uniform({0, 0, 8, 8}, 8, 8, 0, 1, 1, 6, kShaderGround);
  scene_->uniform_block(shader::kGlassBinding, wide.bytes());
  scene_->draw(glass);
  const std::vector<float> drawn = scene_->read();
  for (std::size_t i = 0; i < drawn.size(); ++i)
    EXPECT_NEAR(drawn[i], i % 4 == 3 ? 1.0f : grey, 1e-5) << "pixel " << i / 4 << " channel " << i % 4;
}

TEST_P(PresentShaderTest, EveryPipelineBuildsAndFailuresAreReported) {
  for (const auto pipeline : {shader::Pipeline::Picture, shader::Pipeline::PictureY410, shader::Pipeline::Overlay,
                              shader::Pipeline::Glass, shader::Pipeline::GlassY410})
    EXPECT_NE(program(pipeline), 0u) << static_cast<int>(pipeline);

  // The blocks as the compiler lays them out are the C++ structs, byte for byte.
  const auto block_size = [](unsigned linked, const char* name) {
    GLint size = -1;
    const GLuint index = glGetUniformBlockIndex(linked, name);
    if (index != GL_INVALID_INDEX) glGetActiveUniformBlockiv(linked, index, GL_UNIFORM_BLOCK_DATA_SIZE, &size);
    return size;
  };
  const unsigned glass = program(shader::Pipeline::Glass);
  EXPECT_EQ(block_size(glass, "Video"), static_cast<GLint>(sizeof(shader::Video)));
  EXPECT_EQ(block_size(glass, "Glass"), static_cast<GLint>(sizeof(shader::Glass)));
  EXPECT_EQ(block_size(program(shader::Pipeline::Overlay), "Overlay"), static_cast<GLint>(sizeof(shader::Overlay)));

  const std::string vertex = shader::stage_source(shader::EntryPoint::vs_main);
  ::testing::internal::CaptureStderr();
  const auto broken = shader::link_sources(vertex, "#version 330 core\nvoid main() { undeclared = 1.0; }\n", "broken");
  const std::string compile_log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, PresentError::Kind::Gpu);
  EXPECT_TRUE(broken.error().text().starts_with("GPU: cannot compile video.glsl broken fragment stage: "))
      << broken.error().text();
  EXPECT_TRUE(compile_log.starts_with("brindlet-player: cannot compile video.glsl broken fragment stage: "))
      << compile_log;
  EXPECT_NE(compile_log.find("undeclared"), std::string::npos) << compile_log;

  // Both stages compile, but the pair has no vertex entry: the link fails.
  ::testing::internal::CaptureStderr();
  const auto unlinked = shader::link_sources("#version 330 core\nvoid helper() {}\n",
                                             shader::stage_source(shader::EntryPoint::fs_main), "unlinked");
  const std::string link_log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(unlinked.has_value());
  EXPECT_EQ(unlinked.error().kind, PresentError::Kind::Gpu);
  EXPECT_TRUE(link_log.starts_with("brindlet-player: cannot link video.glsl unlinked: ")) << link_log;
  EXPECT_TRUE(GlScene::no_error());
}

INSTANTIATE_TEST_SUITE_P(Contexts, PresentShaderTest,
                         ::testing::Values(GlContextKind::EglSurfaceless, GlContextKind::SdlXvfb),
                         [](const ::testing::TestParamInfo<GlContextKind>& info) {
                           return testing::gl_context_name(info.param);
                         });

}  // namespace
}  // namespace brindlet_player_present
