#pragma once
// Writes H.264 sequence parameter sets element by element, for the tests of the
// SPS reader and its rewrite.

#include <brindlet_player_decode/bits.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_player_decode::testing {

using Bytes = std::vector<std::uint8_t>;

void write_se(BitWriter& w, std::int32_t v);

struct HrdFields {
  std::uint32_t cpb_cnt_minus1 = 0;
  std::uint32_t bit_rate_scale = 4, cpb_size_scale = 6;
  std::uint32_t bit_rate_value_minus1 = 3124, cpb_size_value_minus1 = 12000;
  bool cbr_flag = true;
  std::uint32_t lengths = 0b10111'10111'10111'11000;  // the four 5-bit lengths
};

struct RestrictionFields {
  bool motion_vectors_over_pic_boundaries_flag = true;
  std::uint32_t max_bytes_per_pic_denom = 0, max_bits_per_mb_denom = 0;
  std::uint32_t log2_max_mv_length_horizontal = 9, log2_max_mv_length_vertical = 9;
  std::uint32_t max_num_reorder_frames = 0, max_dec_frame_buffering = 1;
};

struct VuiFields {
  std::optional<std::uint32_t> aspect_ratio_idc;  // 255 writes a 16-bit width and height too
  std::optional<bool> overscan_appropriate_flag;
  struct Signal {
    std::uint32_t video_format = 5;
    bool full_range = false;
    std::optional<std::array<std::uint8_t, 3>> colour;  // primaries, transfer, matrix
  };
  std::optional<Signal> signal;
  std::optional<std::array<std::uint32_t, 2>> chroma_loc;  // top, bottom
  struct Timing {
    std::uint32_t num_units_in_tick = 1, time_scale = 50;
    bool fixed_frame_rate_flag = false;
  };
  std::optional<Timing> timing;
  std::optional<HrdFields> nal_hrd, vcl_hrd;
  bool low_delay_hrd_flag = false;
  bool pic_struct_present_flag = false;
  std::optional<RestrictionFields> restriction;
};

struct SpsFields {
  std::uint8_t profile_idc = 100, constraint_flags = 0, level_idc = 40;
  std::uint32_t seq_parameter_set_id = 0;
  // Written for the profiles that carry them (High and the like).
  std::uint32_t chroma_format_idc = 1;
  bool separate_colour_plane_flag = false;
  std::uint32_t bit_depth_luma_minus8 = 0, bit_depth_chroma_minus8 = 0;
  bool qpprime_y_zero_transform_bypass_flag = false;
  /// When set, seq_scaling_matrix_present_flag is 1 and this writes the lists.
  std::function<void(BitWriter&)> scaling;
  std::uint32_t log2_max_frame_num_minus4 = 0;
  std::uint32_t pic_order_cnt_type = 0;
  std::uint32_t log2_max_pic_order_cnt_lsb_minus4 = 2;
  bool delta_pic_order_always_zero_flag = false;
  std::int32_t offset_for_non_ref_pic = 0, offset_for_top_to_bottom_field = 0;
  std::vector<std::int32_t> offset_for_ref_frame;
  std::optional<std::uint32_t> cycle_count;  // written instead of offset_for_ref_frame.size()
  std::uint32_t max_num_ref_frames = 1;
  bool gaps_in_frame_num_value_allowed_flag = false;
  std::uint32_t pic_width_in_mbs_minus1 = 9, pic_height_in_map_units_minus1 = 5;
  bool frame_mbs_only_flag = true, mb_adaptive_frame_field_flag = false;
  bool direct_8x8_inference_flag = true;
  std::optional<std::array<std::uint32_t, 4>> crop;  // left, right, top, bottom as coded
  std::optional<VuiFields> vui;
};

/// Where some elements landed, in bits from the start of the RBSP.
struct Positions {
  std::uint64_t vui_flag = 0;
  std::uint64_t restriction_flag = 0;  // bitstream_restriction_flag, when a VUI is written
  std::uint64_t end = 0;               // before the trailing bits
};

/// The RBSP (trailing bits included, not escaped).
Bytes sps_rbsp(const SpsFields& given, Positions* positions = nullptr);
/// The escaped payload (what follows the NAL header byte).
Bytes sps_payload(const SpsFields& given, Positions* positions = nullptr);
/// The NAL unit: header byte 0x67 and the escaped payload.
Bytes sps_nal(const SpsFields& given, Positions* positions = nullptr);

/// The RBSP bits of an escaped payload from bit `from` to the end, as a text of
/// 0s and 1s.
std::string rbsp_bits(const Bytes& payload, std::uint64_t from);

}  // namespace brindlet_player_decode::testing
