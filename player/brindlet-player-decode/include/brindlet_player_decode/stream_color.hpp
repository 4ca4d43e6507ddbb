#pragma once
// The colour description a stream's parameter sets give.

#include <brindlet_player_decode/codec.hpp>

#include <cstdint>

namespace brindlet_player_decode {

/// The colour the track's configuration gives: range 0 limited, 1 full; the
/// others as H.273 code points.
struct TrackColor {
  std::uint8_t range = 0;
  std::uint8_t primaries = 2;
  std::uint8_t transfer = 2;
  std::uint8_t matrix = 2;
  bool operator==(const TrackColor&) const = default;
};

/// The colour a decoded picture carries.
struct EffectiveColor {
  std::uint8_t range = 0;  // 0 limited, 1 full
  std::uint8_t primaries = 2;
  std::uint8_t transfer = 2;
  std::uint8_t matrix = 2;
  std::uint8_t chroma_location = 0;
  bool operator==(const EffectiveColor&) const = default;
};

/// Colour as the parameter sets name it. Code points are those of ITU-T H.273;
/// the value 2 (unspecified) never counts as named.
struct StreamColor {
  static constexpr std::uint8_t kRangeLimited = 0;
  static constexpr std::uint8_t kRangeFull = 1;
  static constexpr std::uint8_t kRangeUnknown = 2;
  static constexpr std::uint8_t kLocationUnknown = 0xFF;

  std::uint8_t primaries_named = 0;
  std::uint8_t primaries = 0;
  std::uint8_t transfer_named = 0;
  std::uint8_t transfer = 0;
  std::uint8_t matrix_named = 0;
  std::uint8_t matrix = 0;
  std::uint8_t range = kRangeUnknown;
  /// Chroma siting code as the parameter-set reader gives it.
  std::uint8_t chroma_location = kLocationUnknown;

  bool operator==(const StreamColor&) const = default;

  /// The picture's colour: each of primaries, transfer and matrix from the
  /// stream when it names it, else from the track; the range from the track for
  /// AV1 or when the stream's is unknown, else from the stream; the stream's
  /// chroma location, 0 when unknown.
  static EffectiveColor merge(Codec codec, const StreamColor& stream, const TrackColor& track);
};

}  // namespace brindlet_player_decode
