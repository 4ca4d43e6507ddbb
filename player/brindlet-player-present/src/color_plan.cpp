#include <brindlet_player_present/color_plan.hpp>
#include <brindlet_player_present/shader.hpp>

#include <brindlet_player_decode/vt.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace brindlet_player_present {
namespace {

constexpr std::uint8_t kPrimariesBt2020 = 9;
constexpr std::uint8_t kTransferPq = 16;
constexpr std::uint8_t kTransferHlg = 18;

constexpr Matrix3 kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

/// Kr and Kb by matrix code; codes 4 to 10 have their own, every other code
/// (unspecified and reserved ones included) decodes as BT.709. Every code goes
/// through the ordinary Y'CbCr equations: GBR, YCgCo and constant-luminance
/// pictures are not decoded differently.
std::pair<double, double> kr_kb(std::uint8_t matrix) {
  static constexpr std::pair<double, double> kTable[7] = {
      {0.30, 0.11},       // 4 FCC
      {0.299, 0.114},     // 5 BT.470 System B, G
      {0.299, 0.114},     // 6 SMPTE 170M
      {0.212, 0.087},     // 7 SMPTE 240M
      {0.2126, 0.0722},   // 8
      {0.2627, 0.0593},   // 9 BT.2020 non-constant luminance
      {0.2627, 0.0593},   // 10 BT.2020 constant luminance
  };
  if (matrix >= 4 && matrix <= 10) return kTable[matrix - 4];
  return {0.2126, 0.0722};
}

enum class Content : std::uint8_t { Sdr, Pq, Hlg };

}  // namespace

PictureColor PictureColor::of(const brindlet_player_decode::DecodedFrame& frame) {
  PictureColor c;
  c.layout = frame.yuv444 ? PictureLayout::BiPlanar444 : PictureLayout::BiPlanar420;
  c.ten_bit = frame.ten_bit;
  c.full_range = frame.range != 0;
  c.primaries = frame.primaries;
  c.transfer = frame.transfer;
  c.matrix = frame.matrix;
  c.siting = frame.chroma_location <= 2 ? static_cast<ChromaSiting>(frame.chroma_location) : ChromaSiting::Left;
  if (frame.hdr) {
    c.mastering_present = true;
    c.mastering_max_luminance = frame.hdr->mastering.max_luminance;
  }
  return c;
}

double pq(double y) {
  constexpr double m1 = 2610.0 / 16384.0;
  constexpr double m2 = 78.84375;
  constexpr double c1 = 0.8359375;
  constexpr double c2 = 18.8515625;
  constexpr double c3 = 18.6875;
  const double p = std::pow(y, m1);
  return std::pow((c1 + c2 * p) / (1 + c3 * p), m2);
}

ColorPlan ColorPlan::plan(const PictureColor& color, double sdr_white, bool pq_output) {
  ColorPlan plan;
  plan.sdr_white = sdr_white;

  // Sample normalisation: the bit count L and the full scale N of a sampled
  // value. Planes are sampled normalised, so N × sample is the code; a 10-bit
  // code in the top bits of a 16-bit container samples as code × 64/65535.
  // Y410 is read as integer codes (N = 1).
  int bits = 8;
  double full_scale = 255;
  switch (color.layout) {
    case PictureLayout::BiPlanar420:
    case PictureLayout::BiPlanar444:
      if (color.ten_bit) {
        bits = 10;
        full_scale = 65535.0 / 64.0;
      }
      break;
    case PictureLayout::Ayuv:
      break;
    case PictureLayout::Y410:
      bits = 10;
      full_scale = 1;
      break;
  }
  const double steps = std::ldexp(1.0, bits - 8);
  if (color.full_range) {
    const double top = std::ldexp(1.0, bits) - 1;
    plan.luma_scale = plan.chroma_scale = full_scale / top;
    plan.luma_offset = 0;
    plan.chroma_offset = -std::ldexp(1.0, bits - 1) / top;
  } else {
    plan.luma_scale = full_scale / (219 * steps);
    plan.chroma_scale = full_scale / (224 * steps);
    plan.luma_offset = -16.0 / 219.0;
    plan.chroma_offset = -128.0 / 224.0;
  }

  const auto [kr, kb] = kr_kb(color.matrix);
  const double kg = 1 - kr - kb;
  plan.rows = {{{1, 0, 2 * (1 - kr)},
                {1, -2 * kb * (1 - kb) / kg, -2 * kr * (1 - kr) / kg},
                {1, 2 * (1 - kb), 0}}};

  const Content content = color.transfer == kTransferPq    ? Content::Pq
                          : color.transfer == kTransferHlg ? Content::Hlg
                                                           : Content::Sdr;
  const bool bt2020 = color.primaries == kPrimariesBt2020;
  // The peak the picture was made for, cd/m²; HLG is always relative to 1000.
  double peak = 1000;
  if (content == Content::Pq && color.mastering_present && color.mastering_max_luminance != 0)
    peak = color.mastering_max_luminance / 10000.0;

  bool tone_map = false;
  plan.gamut = kIdentity;
  if (pq_output) {
    // The display's own extended-range handling takes over: never tone mapped.
    switch (content) {
      case Content::Pq:
        plan.decode = Decode::None;
        plan.encode = Encode::None;
        break;
      case Content::Hlg:
      case Content::Sdr:
        plan.decode = content == Content::Hlg ? Decode::Hlg : Decode::SrgbTimesWhite;
        plan.encode = Encode::Pq;
        if (!bt2020) plan.gamut = kBt709ToBt2020;
        break;
    }
  } else {
    switch (content) {
      case Content::Pq:
        plan.decode = Decode::Pq;
        plan.encode = Encode::Srgb;
        if (bt2020) plan.gamut = kBt2020ToBt709;
        tone_map = peak > sdr_white;
        break;
      case Content::Hlg:
        plan.decode = Decode::Hlg;
        plan.encode = Encode::Srgb;
        if (bt2020) plan.gamut = kBt2020ToBt709;
        tone_map = kHlgNominalPeak > sdr_white;
        break;
      case Content::Sdr:
        if (bt2020) {
          plan.decode = Decode::SrgbTimesWhite;
          plan.encode = Encode::Srgb;
          plan.gamut = kBt2020ToBt709;
        } else {
          plan.decode = Decode::None;
          plan.encode = Encode::None;
        }
        break;
    }
  }

  if (tone_map) {
    plan.source_peak = pq(std::min(peak / 10000.0, 1.0));
    plan.target_peak = pq(std::clamp(sdr_white / 10000.0, 0.0, 1.0));
  } else {
    plan.source_peak = 0;
    plan.target_peak = pq(0);
  }
  return plan;
}

std::array<float, 32> ColorPlan::floats() const {
  const auto f = [](double v) { return static_cast<float>(v); };
  return {
      f(luma_scale), f(chroma_scale), f(chroma_scale), shader::lane_bits(static_cast<std::uint32_t>(decode)),
      f(luma_offset), f(chroma_offset), f(chroma_offset), shader::lane_bits(static_cast<std::uint32_t>(encode)),
      f(rows[0][0]), f(rows[0][1]), f(rows[0][2]), f(source_peak),
      f(rows[1][0]), f(rows[1][1]), f(rows[1][2]), f(target_peak),
      f(rows[2][0]), f(rows[2][1]), f(rows[2][2]), f(sdr_white),
      f(gamut[0][0]), f(gamut[0][1]), f(gamut[0][2]), f(kHlgNominalPeak),
      f(gamut[1][0]), f(gamut[1][1]), f(gamut[1][2]), 0.0f,
      f(gamut[2][0]), f(gamut[2][1]), f(gamut[2][2]), 0.0f,
  };
}

std::array<float, 32> ColorPlan::uniform(const PictureColor& color, double sdr_white, bool pq_output) {
  return plan(color, sdr_white, pq_output).floats();
}

}  // namespace brindlet_player_present
