#pragma once
// The colour a VUI names, the same way for H.264 and HEVC: their VUIs describe
// the signal with the same fields.

#include "brindlet_player_decode/stream_color.hpp"

#include <cstdint>
#include <optional>

namespace brindlet_player_decode {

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
  if (vui.colour_description_present_flag) {
    color.primaries = vui.colour_primaries;
    color.transfer = vui.transfer_characteristics;
    color.matrix = vui.matrix_coefficients;
    color.primaries_named = vui.colour_primaries != 2;
    color.transfer_named = vui.transfer_characteristics != 2;
    color.matrix_named = vui.matrix_coefficients != 2;
  }
  if (vui.chroma_loc_info_present_flag && vui.chroma_sample_loc_type_top_field <= 5) {
    static constexpr std::uint8_t kLocation[6] = {0, 1, 2, 0, 1, 0};
    color.chroma_location = kLocation[vui.chroma_sample_loc_type_top_field];
  }
  return color;
}

}  // namespace brindlet_player_decode
