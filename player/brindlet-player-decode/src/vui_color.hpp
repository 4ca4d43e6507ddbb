#pragma once
// The colour a stream's parameter sets name: H.264 and HEVC VUIs describe the
// signal with the same fields, and AV1's colour description the same way.

#include "brindlet_player_decode/stream_color.hpp"

#include <cstdint>
#include <optional>

namespace brindlet_player_decode {

/// Primaries, transfer and matrix as a stream describes them, each named only
/// when it is not 2 (unspecified).
inline void describe_colour(StreamColor& color, std::uint8_t primaries, std::uint8_t transfer, std::uint8_t matrix) {
  color.primaries = primaries;
  color.transfer = transfer;
  color.matrix = matrix;
  color.primaries_named = primaries != 2;
  color.transfer_named = transfer != 2;
  color.matrix_named = matrix != 2;
}

/// Everything unknown without a VUI; range from the video signal type;
/// primaries, transfer and matrix when a colour description is present, each
/// named only when it is not 2 (unspecified); the chroma location from the
/// top-field siting type.
template <typename Vui>
StreamColor color_from_vui(const std::optional<Vui>& given) {
  StreamColor color;
  if (!given) return color;
  const Vui& vui = *given;
  if (vui.video_signal_type_present_flag)
    color.range = vui.video_full_range_flag ? StreamColor::kRangeFull : StreamColor::kRangeLimited;
  if (vui.colour_description_present_flag)
    describe_colour(color, vui.colour_primaries, vui.transfer_characteristics, vui.matrix_coefficients);
  if (vui.chroma_loc_info_present_flag && vui.chroma_sample_loc_type_top_field <= 5) {
    static constexpr std::uint8_t kLocation[6] = {0, 1, 2, 0, 1, 0};
    color.chroma_location = kLocation[vui.chroma_sample_loc_type_top_field];
  }
  return color;
}

}  // namespace brindlet_player_decode
