#pragma once
// The probe's test pattern: the ten decoder variants in their fixed order, the
// one encoded picture each carries, and the check of a decoded picture's top
// band against the eight grey bars every test picture holds.

#include <brindlet_player_decode/codec.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace brindlet_player_decode {

/// A decoder variant: a codec, a chroma format and a bit depth.
struct Variant {
  Codec codec = Codec::h264;
  bool yuv444 = false;  // else 4:2:0
  bool ten_bit = false;  // else 8 bits

  /// The variant as one number: 10-bit flag × 65536 + codec × 256 + 4:4:4 flag.
  constexpr std::uint32_t number() const {
    return (ten_bit ? 0x10000u : 0u) + static_cast<std::uint32_t>(codec) * 256u + (yuv444 ? 1u : 0u);
  }
  bool operator==(const Variant&) const = default;
};

/// The ten variants in the order of the stored results and of the probe key.
inline constexpr std::array<Variant, 10> kVariants{{
    {Codec::h264, false, false},
    {Codec::h264, true, false},
    {Codec::hevc, false, false},
    {Codec::hevc, false, true},
    {Codec::hevc, true, false},
    {Codec::hevc, true, true},
    {Codec::av1, false, false},
    {Codec::av1, false, true},
    {Codec::av1, true, false},
    {Codec::av1, true, true},
}};

namespace pattern {

/// The test pictures' size.
inline constexpr std::uint32_t kWidth = 512;
inline constexpr std::uint32_t kHeight = 256;
/// The row and columns read: the middles of bars 1, 3, 5 and 7 in the band of
/// rows 0 to 63.
inline constexpr std::uint32_t kRow = 32;
inline constexpr std::array<std::uint32_t, 4> kColumns{96, 224, 352, 480};
/// What those samples hold, and how far a decoder may stray from it.
inline constexpr std::array<std::uint16_t, 4> kExpected8{47, 110, 172, 235};
inline constexpr std::array<std::uint16_t, 4> kExpected10{119, 327, 573, 940};
inline constexpr std::uint16_t kTolerance8 = 12;
inline constexpr std::uint16_t kTolerance10 = 48;

/// The encoded test picture of variant `index` (0..9, the order of
/// `kVariants`): an Annex B access unit with its parameter sets for H.264 and
/// HEVC, a temporal unit with its sequence header for AV1.
std::span<const std::uint8_t> test_stream(std::size_t index);

/// Whether a luma plane of `width` samples a row at `depth` bits shows the bars:
/// every sample read is within the depth's tolerance of its expected value.
bool bars_match(std::span<const std::uint16_t> luma, std::uint32_t width, std::uint8_t depth);

}  // namespace pattern
}  // namespace brindlet_player_decode
