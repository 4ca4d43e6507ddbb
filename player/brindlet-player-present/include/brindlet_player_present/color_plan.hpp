// Colour planning: from the colour description of a decoded picture and the
// state of the output to the constants of the picture shader.
//
// Everything is planned in double precision and stored as 32-bit floats only
// in the uniform; the shader evaluates, it never derives. The colour codes come
// from the stream, so every u8 code plans to finite numbers: unknown matrix
// codes take the BT.709 coefficients, unknown transfers are SDR.
#pragma once

#include <array>
#include <cstdint>

namespace brindlet_player_decode {
struct DecodedFrame;
}

namespace brindlet_player_present {

/// How a picture's samples lie in its planes.
enum class PictureLayout : std::uint8_t {
  BiPlanar420 = 0,  // Y plane, interleaved CbCr plane of half width and height
  BiPlanar444 = 1,  // Y plane, interleaved CbCr plane of full size
  Ayuv = 2,         // one RGBA8 plane holding V, U, Y, A
  Y410 = 3,         // one RGB10A2 plane: U bits 0–9, Y 10–19, V 20–29
};

/// Where a 4:2:0 chroma sample sits relative to its luma samples.
enum class ChromaSiting : std::uint8_t { Left = 0, Centre = 1, TopLeft = 2 };

/// The colour description of one decoded picture, as presentation reads it.
struct PictureColor {
  PictureLayout layout = PictureLayout::BiPlanar420;
  /// Bi-planar only: 10-bit samples in the top bits of 16-bit containers.
  bool ten_bit = false;
  bool full_range = false;
  /// ITU-T H.273 codes: colour primaries (9 BT.2020), transfer characteristics
  /// (16 PQ, 18 HLG) and matrix coefficients.
  std::uint8_t primaries = 2;
  std::uint8_t transfer = 2;
  std::uint8_t matrix = 2;
  ChromaSiting siting = ChromaSiting::Left;
  /// Whether the stream described its mastering display, and that display's
  /// maximum luminance in units of 0.0001 cd/m².
  bool mastering_present = false;
  std::uint32_t mastering_max_luminance = 0;

  /// The description of a decoded picture: its planes are bi-planar (4:2:0 or
  /// 4:4:4), its siting codes 0 to 2 are kept and any other reads as left, and
  /// the mastering description is present with the picture's HDR record.
  static PictureColor of(const brindlet_player_decode::DecodedFrame& frame);

  bool operator==(const PictureColor&) const = default;
};

/// The transfer a plan decodes the R'G'B' with (`scale.w`).
enum class Decode : std::uint32_t { None = 0, SrgbTimesWhite = 1, Pq = 2, Hlg = 3 };
/// The transfer a plan encodes the output with (`offset.w`).
enum class Encode : std::uint32_t { None = 0, Srgb = 1, Pq = 2 };

using Matrix3 = std::array<std::array<double, 3>, 3>;

/// The linear-light gamut conversions (ITU-R BT.2087, D65).
inline constexpr Matrix3 kBt709ToBt2020 = {{{0.627403895934699, 0.3292830383778838, 0.04331306568741722},
                                            {0.06909728935823199, 0.919540395075459, 0.011362315566309157},
                                            {0.016391438875150228, 0.08801330787722578, 0.895595253247624}}};
inline constexpr Matrix3 kBt2020ToBt709 = {{{1.6604910021084347, -0.5876411387885495, -0.07284986331988486},
                                            {-0.12455047452159052, 1.1328998971259598, -0.008349422604369487},
                                            {-0.01815076335490522, -0.10057889800800736, 1.1187296613629125}}};

/// The HLG nominal peak, cd/m².
inline constexpr double kHlgNominalPeak = 1000.0;

/// SMPTE ST 2084: the PQ code value of a luminance given as a fraction of
/// 10,000 cd/m² (0..1).
double pq(double y);

/// The plan of one draw, in double precision.
struct ColorPlan {
  double luma_scale = 1;
  double luma_offset = 0;
  double chroma_scale = 1;
  double chroma_offset = 0;
  Decode decode = Decode::None;
  Encode encode = Encode::None;
  /// (Y', Cb, Cr) → R', G', B'.
  Matrix3 rows{};
  /// PQ code values; a source peak of 0 turns the tone mapping off.
  double source_peak = 0;
  double target_peak = 0;
  Matrix3 gamut{};
  double sdr_white = 0;

  /// Plans a picture of `color` for an output whose SDR white is `sdr_white`
  /// cd/m² (positive and finite), PQ-encoded when `pq_output`.
  static ColorPlan plan(const PictureColor& color, double sdr_white, bool pq_output);

  /// The 32 floats of `scale`, `offset`, `m0`, `m1`, `m2`, `g0`, `g1`, `g2`
  /// in this order; the transfers as u32 bit patterns.
  std::array<float, 32> floats() const;

  /// `plan(...).floats()`: the same inputs always give the same bytes.
  static std::array<float, 32> uniform(const PictureColor& color, double sdr_white, bool pq_output);
};

}  // namespace brindlet_player_present
