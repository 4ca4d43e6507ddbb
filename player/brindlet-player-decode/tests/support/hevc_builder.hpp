#pragma once
// Writes HEVC sequence parameter sets element by element, for the tests of the
// SPS reader and of the decoder's format step.

#include <brindlet_player_decode/bits.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace brindlet_player_decode::testing {

using Bytes = std::vector<std::uint8_t>;

// An HEVC SPS written element by element. Each optional part is written only
// when set; the lambdas write whole syntax structures.
struct HevcFields {
  std::uint8_t vps_id = 0, max_sub_layers_minus1 = 0;
  bool nesting = true;
  std::uint8_t profile_idc = 1, level_idc = 123;
  std::uint32_t compatibility = 0x60000000;
  std::vector<std::pair<bool, bool>> sub_layer_present;  // (profile, level) per sub-layer below the highest
  std::uint32_t sps_id = 0, chroma_format_idc = 1;
  bool separate_colour_plane_flag = false;
  std::uint32_t width = 416, height = 240;
  std::optional<std::array<std::uint32_t, 4>> conf_win;  // as coded
  std::uint32_t bit_depth_luma_minus8 = 0, bit_depth_chroma_minus8 = 0, log2_poc_lsb_minus4 = 4;
  bool ordering_info_present = false;
  std::vector<std::array<std::uint32_t, 3>> ordering = {{4, 2, 0}};  // per sub-layer written
  std::array<std::uint32_t, 6> block_sizes = {0, 3, 0, 3, 1, 1};
  bool scaling_list_enabled = false;
  std::function<void(BitWriter&)> scaling_list_data;  // set: sps_scaling_list_data_present_flag = 1
  bool amp = true, sao = true;
  std::optional<std::array<std::uint32_t, 5>> pcm;  // depths minus 1 (2), two sizes, loop filter flag
  std::uint32_t num_short_term_sets = 0;
  std::function<void(BitWriter&)> short_term_sets;
  std::optional<std::vector<std::pair<std::uint32_t, bool>>> long_term;
  std::optional<std::uint32_t> long_term_count;  // written instead of long_term->size()
  bool tmvp = true, strong_intra_smoothing = true;
  std::function<void(BitWriter&)> vui;
  std::optional<std::uint32_t> extension_bits;  // the 8 bits after sps_extension_present_flag
  std::uint32_t range_flags = 0;                // 9 bits, written with the range extension
};

/// The NAL unit: the 2-byte header 42 01 and the escaped payload.
Bytes hevc_sps(const HevcFields& f);

}  // namespace brindlet_player_decode::testing
