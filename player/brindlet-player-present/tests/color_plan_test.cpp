/*
 * Checks the 32 colour floats that ColorPlan::uniform produces, lane by lane, and the 224-byte
 * block they form together with the geometry. The floats are rows of four: scale, offset, three
 * matrix rows and three gamut rows, with the fourth lanes carrying the decode and encode steps,
 * peaks and white. The tests start from a BT.709 description and change the fields under test.
 * Most expectations are worked out in double and compared exactly after rounding to float, and
 * some literal numbers pin the formulas themselves.
 */
#include <brindlet_player_present/color_plan.hpp>
#include <brindlet_player_present/geometry.hpp>

#include <brindlet_player_decode/vt.hpp>

#include "support/hd_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace brindlet_player_present {
namespace {

// Lanes of the 32 colour floats.
constexpr int kPlanScale = 0, kPlanOffset = 4, kPlanM0 = 8, kPlanM1 = 12, kPlanM2 = 16, kPlanG0 = 20, kPlanG1 = 24, kPlanG2 = 28;

// Code 1 means BT.709 in all three fields. Siting and mastering data keep their defaults unless a
// test sets them.
PictureColor plan_colour(PictureLayout layout, bool ten_bit, bool full_range) {
  PictureColor c;
  c.layout = layout;
  c.ten_bit = ten_bit;
  c.full_range = full_range;
  c.primaries = 1;
  c.transfer = 1;
  c.matrix = 1;
  return c;
}

// The expected lanes turn a sample into sample * scale + offset, with luma running from 0 to 1 and
// chroma centred on 0. For 8-bit limited range, white is 235 / 255 * 255 / 219 - 16 / 219 = 1.
struct PlanScaleCase {
  std::string name;
  PictureColor color;
  double luma_scale, chroma_scale, luma_offset, chroma_offset;
};

TEST(ColorPlanScale, SampleNormalisationByLayoutDepthAndRange) {
  // 1023.984375 is 65535 / 64: a ten-bit code n in the high bits of a 16-bit sample reads as n *
  // 64 / 65535, so 940 gives 940 / 876 - 16 / 219 = 1. The Y410 scales lack this factor because
  // they apply to whole codes from 0 to 1023. The Y410 row with ten_bit false and the AYUV row
  // with it true show that for these layouts the depth follows from the layout, not the flag.
  const PlanScaleCase cases[] = {
      {"8-bit limited", plan_colour(PictureLayout::BiPlanar420, false, false), 255.0 / 219, 255.0 / 224, -16.0 / 219,
       -128.0 / 224},
      {"10-bit limited bi-planar", plan_colour(PictureLayout::BiPlanar420, true, false), 1023.984375 / 876,
       1023.984375 / 896, -16.0 / 219, -128.0 / 224},
      {"10-bit full 4:4:4", plan_colour(PictureLayout::BiPlanar444, true, true), 1023.984375 / 1023,
       1023.984375 / 1023, 0, -512.0 / 1023},
      {"full-range Y410", plan_colour(PictureLayout::Y410, false, true), 1.0 / 1023, 1.0 / 1023, 0, -512.0 / 1023},
      {"limited Y410", plan_colour(PictureLayout::Y410, true, false), 1.0 / 876, 1.0 / 896, -16.0 / 219,
       -128.0 / 224},
      {"full-range AYUV", plan_colour(PictureLayout::Ayuv, true, true), 1, 1, 0, -128.0 / 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto u = ColorPlan::uniform(c.color, 203, false);
    // Exact equality, so the plan must arrive at the same float as the double ratio rounded once.
    EXPECT_EQ(u[kPlanScale + 0], static_cast<float>(c.luma_scale));
    EXPECT_EQ(u[kPlanScale + 1], static_cast<float>(c.chroma_scale));
    EXPECT_EQ(u[kPlanScale + 2], static_cast<float>(c.chroma_scale));
    EXPECT_EQ(u[kPlanOffset + 0], static_cast<float>(c.luma_offset));
    EXPECT_EQ(u[kPlanOffset + 1], static_cast<float>(c.chroma_offset));
    EXPECT_EQ(u[kPlanOffset + 2], static_cast<float>(c.chroma_offset));
  }
  // The stored values as written down.
  const auto eight = ColorPlan::uniform(plan_colour(PictureLayout::BiPlanar420, false, false), 203, false);
  // Literals catch a mistake shared by the plan and the ratios in the table; 255 / 219 is about
  // 1.16438.
  EXPECT_FLOAT_EQ(eight[kPlanScale + 0], 1.1643836f);
  EXPECT_FLOAT_EQ(eight[kPlanScale + 1], 1.1383929f);
  EXPECT_FLOAT_EQ(eight[kPlanOffset + 0], -0.07305936f);
  EXPECT_FLOAT_EQ(eight[kPlanOffset + 1], -0.5714286f);
}

TEST(ColorPlanMatrix, CoefficientsByMatrixCode) {
  struct Case {
    std::uint8_t matrix;
    // Luma weights of red and blue; green takes the remainder, so the three add up to 1.
    double kr, kb;
  };
  // Codes 0, 2, 3, 8, 11 and 255 are all expected to use the BT.709 weights, and code 10 shares
  // those of code 9.
  const Case cases[] = {{0, 0.2126, 0.0722},  {1, 0.2126, 0.0722},  {2, 0.2126, 0.0722}, {3, 0.2126, 0.0722},
                        {4, 0.30, 0.11},      {5, 0.299, 0.114},    {6, 0.299, 0.114},   {7, 0.212, 0.087},
                        {8, 0.2126, 0.0722},  {9, 0.2627, 0.0593},  {10, 0.2627, 0.0593}, {11, 0.2126, 0.0722},
                        {255, 0.2126, 0.0722}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.matrix));
    PictureColor color = plan_colour(PictureLayout::BiPlanar420, false, false);
    color.matrix = c.matrix;
    const auto u = ColorPlan::uniform(color, 203, false);
    const double kg = 1 - c.kr - c.kb;
    // Rows give R, G and B from Y, Cb and Cr. Red takes no Cb and blue no Cr; for BT.709 the red
    // factor is 2 * (1 - 0.2126) = 1.5748.
    const float expected[9] = {1, 0, static_cast<float>(2 * (1 - c.kr)),
                               1, static_cast<float>(-2 * c.kb * (1 - c.kb) / kg),
                               static_cast<float>(-2 * c.kr * (1 - c.kr) / kg),
                               1, static_cast<float>(2 * (1 - c.kb)), 0};
    // The lanes step by 4 per row but the expected values by 3, because the fourth lane of each
    // row holds an unrelated value that other tests check.
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col) EXPECT_EQ(u[kPlanM0 + 4 * row + col], expected[3 * row + col]) << row << col;
  }
  // BT.709 and the BT.2020 non-constant equations as numbers.
  PictureColor bt709 = plan_colour(PictureLayout::BiPlanar420, false, false);
  // Code 11 reaches the BT.709 numbers through the fallback instead of its own entry.
  bt709.matrix = 11;
  EXPECT_FLOAT_EQ(ColorPlan::uniform(bt709, 203, false)[kPlanM0 + 2], 1.5748f);
  PictureColor bt2020 = bt709;
  bt2020.matrix = 10;
  const auto u = ColorPlan::uniform(bt2020, 203, false);
  EXPECT_FLOAT_EQ(u[kPlanM0 + 2], 1.4746f);
  // Here kg is 1 - 0.2627 - 0.0593 = 0.678, so the Cb factor is -2 * 0.0593 * 0.9407 / 0.678,
  // about -0.16455.
  EXPECT_NEAR(u[kPlanM1 + 1], -0.16455313f, 1e-7);
  EXPECT_NEAR(u[kPlanM1 + 2], -0.57135313f, 1e-7);
  EXPECT_FLOAT_EQ(u[kPlanM2 + 1], 1.8814f);
}

// The gamut conversion a row expects, which plan_expect_gamut turns into a matrix.
enum class PlanGamut { Identity, To2020, To709 };

// One kind of content, given by its transfer and primaries codes, on one kind of output, followed
// by the steps the plan must choose for it.
struct PlanRow {
  std::string name;
  std::uint8_t transfer;
  std::uint8_t primaries;
  bool pq_output;
  Decode decode;
  PlanGamut gamut;
  bool tone_mapped;
  Encode encode;
};

// Identity is compared as a full matrix too, so a plan without conversion must still write ones on
// the diagonal and not leave the rows at zero.
void plan_expect_gamut(const std::array<float, 32>& u, PlanGamut gamut) {
  Matrix3 m = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  if (gamut == PlanGamut::To2020) m = kBt709ToBt2020;
  if (gamut == PlanGamut::To709) m = kBt2020ToBt709;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) EXPECT_EQ(u[kPlanG0 + 4 * row + col], static_cast<float>(m[row][col])) << row << col;
}

TEST(ColorPlanTable, EveryContentOnEveryOutput) {
  // Transfer 16 is PQ and 18 is HLG; primaries 9 are BT.2020. Content that already suits the
  // output passes through with neither decode nor encode, and tone mapping is expected only for PQ
  // or HLG on an SDR output. The last row shows that primaries 5 are not converted on SDR.
  const PlanRow rows[] = {
      {"PQ on PQ", 16, 9, true, Decode::None, PlanGamut::Identity, false, Encode::None},
      {"HLG on PQ", 18, 1, true, Decode::Hlg, PlanGamut::To2020, false, Encode::Pq},
      {"HLG BT.2020 on PQ", 18, 9, true, Decode::Hlg, PlanGamut::Identity, false, Encode::Pq},
      {"SDR on PQ", 1, 1, true, Decode::SrgbTimesWhite, PlanGamut::To2020, false, Encode::Pq},
      {"SDR BT.2020 on PQ", 1, 9, true, Decode::SrgbTimesWhite, PlanGamut::Identity, false, Encode::Pq},
      {"PQ BT.2020 on SDR", 16, 9, false, Decode::Pq, PlanGamut::To709, true, Encode::Srgb},
      {"PQ BT.709 on SDR", 16, 1, false, Decode::Pq, PlanGamut::Identity, true, Encode::Srgb},
      {"HLG BT.2020 on SDR", 18, 9, false, Decode::Hlg, PlanGamut::To709, true, Encode::Srgb},
      {"HLG BT.709 on SDR", 18, 1, false, Decode::Hlg, PlanGamut::Identity, true, Encode::Srgb},
      {"SDR BT.2020 on SDR", 14, 9, false, Decode::SrgbTimesWhite, PlanGamut::To709, false, Encode::Srgb},
      {"SDR on SDR", 1, 1, false, Decode::None, PlanGamut::Identity, false, Encode::None},
      {"BT.1886 SDR on SDR", 6, 5, false, Decode::None, PlanGamut::Identity, false, Encode::None},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    PictureColor color = plan_colour(PictureLayout::BiPlanar420, true, false);
    color.transfer = r.transfer;
    color.primaries = r.primaries;
    const auto u = ColorPlan::uniform(color, 203, r.pq_output);
    // The step is an integer carried in a float lane, so it is read back through lane_value before
    // comparing.
    EXPECT_EQ(shader::lane_value(u[kPlanScale + 3]), static_cast<std::uint32_t>(r.decode));
    EXPECT_EQ(shader::lane_value(u[kPlanOffset + 3]), static_cast<std::uint32_t>(r.encode));
    plan_expect_gamut(u, r.gamut);
    // A source peak above 0 is what marks a plan as tone mapped; otherwise the lane is 0.
    EXPECT_EQ(u[kPlanM0 + 3] > 0, r.tone_mapped);
    // The fourth lanes that do not depend on the plan.
    EXPECT_EQ(u[kPlanM2 + 3], 203.0f);
    EXPECT_EQ(u[kPlanG0 + 3], 1000.0f);
    EXPECT_EQ(u[kPlanG1 + 3], 0.0f);
    EXPECT_EQ(u[kPlanG2 + 3], 0.0f);
  }
}

// White is in cd/m², while the peaks are PQ code values. pq() takes a fraction of 10000 cd/m², so
// pq(0.0203) stands for 203.
struct PlanPeakCase {
  std::string name;
  std::uint8_t transfer;
  bool mastering_present;
  std::uint32_t max_luminance;  // 0.0001 cd/m²
  double white;
  double source_peak;  // the PQ code value, 0 for none
  double target_peak;
};

TEST(ColorPlanPeaks, ToneMappingParameters) {
  // A maximum of 40'000'000 units is 4000 cd/m², hence pq(0.4). A missing or zero maximum counts
  // as 1000, and one above 10000 is held at 10000. HLG counts as 1000 whatever the mastering data
  // says. When the peak does not exceed white there is nothing to compress: the source lane
  // becomes 0 and the target lane pq(0).
  const PlanPeakCase cases[] = {
      {"mastered at 4000", 16, true, 40'000'000, 203, pq(0.4), pq(0.0203)},
      {"no mastering description", 16, false, 0, 203, pq(0.1), pq(0.0203)},
      {"mastering with max 0", 16, true, 0, 203, pq(0.1), pq(0.0203)},
      {"mastering beyond 10000", 16, true, 4'294'967'295u, 203, 1.0, pq(0.0203)},
      {"mastered at 100 below white", 16, true, 1'000'000, 203, 0, pq(0)},
      {"mastered at white", 16, true, 2'030'000, 203, 0, pq(0)},
      {"HLG below white 1000", 18, false, 0, 999, pq(0.1), pq(0.0999)},
      {"HLG at white 1000", 18, false, 0, 1000, 0, pq(0)},
      {"HLG ignores mastering", 18, true, 40'000'000, 203, pq(0.1), pq(0.0203)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PictureColor color = plan_colour(PictureLayout::BiPlanar420, true, false);
    color.transfer = c.transfer;
    color.primaries = 9;
    color.mastering_present = c.mastering_present;
    color.mastering_max_luminance = c.max_luminance;
    const auto u = ColorPlan::uniform(color, c.white, false);
    EXPECT_EQ(u[kPlanM0 + 3], static_cast<float>(c.source_peak));
    // Without tone mapping this lane is not exactly 0, since pq(0) is about 7.3e-7.
    EXPECT_EQ(u[kPlanM1 + 3], static_cast<float>(c.target_peak));
    EXPECT_EQ(u[kPlanM2 + 3], static_cast<float>(c.white));
  }
  // The table takes its expectations from pq(), so these literals check that function on its own.
  EXPECT_FLOAT_EQ(static_cast<float>(pq(0.0203)), 0.5806889f);
  EXPECT_FLOAT_EQ(static_cast<float>(pq(0.1)), 0.7518271f);
  EXPECT_FLOAT_EQ(static_cast<float>(pq(0)), 7.309559e-7f);
  EXPECT_DOUBLE_EQ(pq(1), 1.0);
}

// Copies layout and siting from the colour into an otherwise constant geometry, so that both
// halves of the block describe the same picture.
shader::Video plan_video(const PictureColor& color, double white, bool pq_output) {
  PictureGeometry g = testing::hd_geometry(View::Fit);
  g.layout = color.layout;
  g.siting = color.siting;
  return video_uniform(ColorPlan::uniform(color, white, pq_output), GeometryFields::plan(g));
}

TEST(ColorPlanStability, SameInputsGiveTheSameBytes) {
  PictureColor color = plan_colour(PictureLayout::BiPlanar420, true, false);
  color.transfer = 16;
  color.primaries = 9;
  color.matrix = 9;
  color.mastering_present = true;
  color.mastering_max_luminance = 40'000'000;
  const shader::Video first = plan_video(color, 203, false);
  const shader::Video second = plan_video(color, 203, false);
  // Comparing bytes covers the whole block, the 32 colour floats and 24 more: 56 * 4 = 224.
  EXPECT_EQ(std::memcmp(first.bytes().data(), second.bytes().data(), 224), 0);
  // A change of output changes the bytes, so an upload follows it.
  const shader::Video other = plan_video(color, 203, true);
  EXPECT_NE(std::memcmp(first.bytes().data(), other.bytes().data(), 224), 0);
}

// Colour codes come from the stream: no code, and no mastering maximum, may
// put a NaN or an infinity into the block.
TEST(ColorPlanSafety, EveryCodePlansFiniteNumbers) {
  const PictureLayout layouts[] = {PictureLayout::BiPlanar420, PictureLayout::BiPlanar444, PictureLayout::Ayuv,
                                   PictureLayout::Y410};
  // No description, a zero maximum, the largest value the field can hold and the smallest above
  // zero.
  const std::pair<bool, std::uint32_t> masterings[] = {{false, 0}, {true, 0}, {true, 4'294'967'295u}, {true, 1}};
  int planned = 0;
  for (int code = 0; code < 256; ++code) {
    // Sweeps one field at a time through all 256 codes. The fields not being swept stay at PQ,
    // BT.2020 primaries and matrix code 1.
    for (int which = 0; which < 3; ++which) {
      for (const auto layout : layouts) {
        for (const auto& [present, max] : masterings) {
          for (const bool full : {false, true}) {
            for (const bool pq_output : {false, true}) {
              // The same flag sets depth and range, so only eight-bit limited and ten-bit full are
              // planned.
              PictureColor c = plan_colour(layout, full, full);
              c.transfer = 16;
              c.primaries = 9;
              if (which == 0) c.primaries = static_cast<std::uint8_t>(code);
              if (which == 1) c.transfer = static_cast<std::uint8_t>(code);
              if (which == 2) c.matrix = static_cast<std::uint8_t>(code);
              c.mastering_present = present;
              c.mastering_max_luminance = max;
              const shader::Video v = plan_video(c, 203, pq_output);
              float lanes[56];
              // Copied out as raw bytes, so lanes that carry integers are also tested by their bit
              // pattern as a float.
              std::memcpy(lanes, v.bytes().data(), sizeof(lanes));
              for (int i = 0; i < 56; ++i) {
                // ASSERT ends the test at the first bad lane; with EXPECT one bad code could print
                // thousands of failures.
                ASSERT_TRUE(std::isfinite(lanes[i]))
                    << "lane " << i << " code " << code << " field " << which << " layout "
                    << static_cast<int>(layout) << " max " << max;
              }
              ++planned;
            }
          }
        }
      }
    }
  }
  // Proves that no loop was skipped: 768 code and field pairs times 64 variants make 49152 plans.
  EXPECT_EQ(planned, 256 * 3 * 4 * 4 * 2 * 2);
}

// Takes one frame through PictureColor::of twice, first with each field set to a telling value and
// then with the chroma layout, siting and HDR data changed, so both outcomes of those choices are
// seen.
TEST(ColorPlanFrame, DescriptionOfADecodedFrame) {
  brindlet_player_decode::DecodedFrame frame;
  frame.yuv444 = true;
  frame.ten_bit = true;
  frame.range = 1;
  frame.primaries = 9;
  frame.transfer = 16;
  frame.matrix = 9;
  frame.chroma_location = 2;
  brindlet_player_decode::HdrMetadata hdr;
  // 1000 cd/m² in units of 0.0001; the number must arrive unconverted.
  hdr.mastering.max_luminance = 10'000'000;
  frame.hdr = hdr;
  const PictureColor c = PictureColor::of(frame);
  EXPECT_EQ(c.layout, PictureLayout::BiPlanar444);
  EXPECT_TRUE(c.ten_bit);
  EXPECT_TRUE(c.full_range);
  EXPECT_EQ(c.primaries, 9);
  EXPECT_EQ(c.transfer, 16);
  EXPECT_EQ(c.matrix, 9);
  EXPECT_EQ(c.siting, ChromaSiting::TopLeft);
  EXPECT_TRUE(c.mastering_present);
  EXPECT_EQ(c.mastering_max_luminance, 10'000'000u);

  frame.yuv444 = false;
  // Location 2 gave TopLeft above; 7 is expected to fall back to Left.
  frame.chroma_location = 7;
  // Without HDR data the mastering flag must be false, which makes the plan ignore the maximum.
  frame.hdr.reset();
  const PictureColor plain = PictureColor::of(frame);
  EXPECT_EQ(plain.layout, PictureLayout::BiPlanar420);
  EXPECT_EQ(plain.siting, ChromaSiting::Left);
  EXPECT_FALSE(plain.mastering_present);
}

}  // namespace
}  // namespace brindlet_player_present
