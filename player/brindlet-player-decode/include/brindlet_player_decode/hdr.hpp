#pragma once
// HDR metadata carried inside the coded stream: the mastering display's colour
// volume and the content light levels, from SEI messages (H.264 and HEVC) and
// metadata OBUs (AV1). The decoder runs this step on every unit it decodes and
// keeps the newest values until it is reset.

#include <brindlet_player_decode/codec.hpp>

#include <cstdint>
#include <optional>
#include <span>

namespace brindlet_player_decode {

/// A chromaticity in units of 0.00002.
struct Chromaticity {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const Chromaticity&) const = default;
};

struct MasteringDisplay {
  Chromaticity red;
  Chromaticity green;
  Chromaticity blue;
  Chromaticity white;
  /// In units of 0.0001 cd/m².
  std::uint32_t max_luminance = 0;
  std::uint32_t min_luminance = 0;

  /// A mastering message counts only with a maximum luminance and at least one
  /// chromaticity.
  bool valid() const;
  bool operator==(const MasteringDisplay&) const = default;
};

/// Content light levels in cd/m².
struct LightLevel {
  std::uint16_t max_cll = 0;
  std::uint16_t max_fall = 0;
  bool any() const { return max_cll != 0 || max_fall != 0; }
  bool operator==(const LightLevel&) const = default;
};

struct HdrMetadata {
  MasteringDisplay mastering;
  LightLevel content_light;
  bool operator==(const HdrMetadata&) const = default;
};

namespace hdr {

/// What one unit's HDR messages said: none seen (empty), or the values gathered
/// from them (a field stays zero when no valid message of its kind came).
std::optional<HdrMetadata> read_unit(Codec codec, std::span<const std::uint8_t> unit);

/// Folds one unit's values into the decoder's record: a unit without HDR
/// messages changes nothing; otherwise the record becomes present (all zeros at
/// first), a valid mastering display replaces its `mastering` and light levels
/// that are not both zero replace its `content_light`.
void update(std::optional<HdrMetadata>& kept, const std::optional<HdrMetadata>& unit);

/// The HDR step of decoding one unit: `read_unit`, then `update`.
void step(Codec codec, std::span<const std::uint8_t> unit, std::optional<HdrMetadata>& kept);

}  // namespace hdr
}  // namespace brindlet_player_decode
