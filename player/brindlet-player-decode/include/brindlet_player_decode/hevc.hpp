#pragma once
// The HEVC sequence parameter set (ITU-T H.265 7.3.2.2, with profile_tier_level,
// scaling_list_data, st_ref_pic_set and the VUI of Annex E) as the decoder reads
// it from the stream: the chroma format, the bit depths, the picture size after
// the conformance window and the colour description.

#include <brindlet_player_decode/bits.hpp>
#include <brindlet_player_decode/stream_color.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_player_decode {

/// The parts of the VUI the decoder uses.
struct HevcVui {
  bool chroma_loc_info_present_flag = false;
  std::uint32_t chroma_sample_loc_type_top_field = 0;
  bool video_signal_type_present_flag = false;
  bool video_full_range_flag = false;
  bool colour_description_present_flag = false;
  std::uint8_t colour_primaries = 2;
  std::uint8_t transfer_characteristics = 2;
  std::uint8_t matrix_coefficients = 2;
  bool operator==(const HevcVui&) const = default;
};

/// Scaling lists, indexed [sizeId][matrixId] (sizeId 0 to 3 for 4×4 to 32×32;
/// matrixId 0 to 2 intra Y, Cb, Cr and 3 to 5 inter), coefficients in coded
/// (up-right diagonal) order. 4×4 lists use the first 16 coefficients; the larger
/// sizes are 8×8 lists that the decoder upsamples, with their DC value apart.
struct HevcScalingLists {
  std::array<std::array<std::array<std::uint8_t, 64>, 6>, 4> lists{};
  /// DC values of the 16×16 ([0]) and 32×32 ([1]) lists.
  std::array<std::array<std::uint8_t, 6>, 2> dc{};
  bool operator==(const HevcScalingLists&) const = default;
};

/// One short-term reference picture set: POC deltas of the pictures before the
/// current one (negative, nearest first) and after it (positive, nearest first),
/// with their used-by-current-picture flags. At most 16 pictures together.
struct HevcShortTermRps {
  struct Picture {
    std::int32_t delta_poc = 0;
    bool used = false;
    bool operator==(const Picture&) const = default;
  };
  std::vector<Picture> negative;
  std::vector<Picture> positive;
  bool operator==(const HevcShortTermRps&) const = default;
};

/// The nine flags of the SPS range extension.
struct HevcRangeExtension {
  bool transform_skip_rotation_enabled_flag = false;
  bool transform_skip_context_enabled_flag = false;
  bool implicit_rdpcm_enabled_flag = false;
  bool explicit_rdpcm_enabled_flag = false;
  bool extended_precision_processing_flag = false;
  bool intra_smoothing_disabled_flag = false;
  bool high_precision_offsets_enabled_flag = false;
  bool persistent_rice_adaptation_enabled_flag = false;
  bool cabac_bypass_alignment_enabled_flag = false;
  bool operator==(const HevcRangeExtension&) const = default;
};

struct HevcSps {
  std::uint8_t sps_video_parameter_set_id = 0;  // 4 bits
  std::uint8_t max_sub_layers_minus1 = 0;       // 0 to 6
  bool sps_temporal_id_nesting_flag = false;
  /// The general profile of profile_tier_level (what an hvcC record repeats).
  std::uint8_t general_profile_space = 0;
  bool general_tier_flag = false;
  std::uint8_t general_profile_idc = 0;  // 5 bits
  std::uint32_t general_profile_compatibility_flags = 0;
  /// The 48 bits from general_progressive_source_flag on, in the low bits.
  std::uint64_t general_constraint_flags = 0;
  std::uint8_t general_level_idc = 0;
  std::uint32_t sps_seq_parameter_set_id = 0;  // 0 to 15
  std::uint32_t chroma_format_idc = 1;         // 0 to 3; 3 only without separate colour planes
  std::uint32_t pic_width_in_luma_samples = 0;   // 1 to 16888
  std::uint32_t pic_height_in_luma_samples = 0;  // 1 to 16888
  /// Conformance window in luma samples.
  std::uint32_t conf_win_left = 0;
  std::uint32_t conf_win_right = 0;
  std::uint32_t conf_win_top = 0;
  std::uint32_t conf_win_bottom = 0;
  std::uint8_t bit_depth_luma = 8;    // 8 to 16
  std::uint8_t bit_depth_chroma = 8;  // 8 to 16
  std::uint32_t log2_max_pic_order_cnt_lsb = 4;  // 4 to 16
  /// Of the highest sub-layer read.
  std::uint32_t sps_max_dec_pic_buffering_minus1 = 0;  // 0 to 15
  std::uint32_t sps_max_num_reorder_pics = 0;          // 0 to 15
  std::uint32_t sps_max_latency_increase_plus1 = 0;
  std::uint32_t log2_min_luma_coding_block_size_minus3 = 0;
  std::uint32_t log2_diff_max_min_luma_coding_block_size = 0;
  std::uint32_t log2_min_luma_transform_block_size_minus2 = 0;
  std::uint32_t log2_diff_max_min_luma_transform_block_size = 0;
  std::uint32_t max_transform_hierarchy_depth_inter = 0;
  std::uint32_t max_transform_hierarchy_depth_intra = 0;
  bool scaling_list_enabled_flag = false;
  bool sps_scaling_list_data_present_flag = false;
  /// The lists in force: the default lists unless the SPS codes its own (all 16
  /// when scaling lists are off).
  HevcScalingLists scaling;
  bool amp_enabled_flag = false;
  bool sample_adaptive_offset_enabled_flag = false;
  bool pcm_enabled_flag = false;
  std::uint8_t pcm_sample_bit_depth_luma = 0;    // 1 to 16 with PCM
  std::uint8_t pcm_sample_bit_depth_chroma = 0;  // 1 to 16 with PCM
  std::uint32_t log2_min_pcm_luma_coding_block_size_minus3 = 0;
  std::uint32_t log2_diff_max_min_pcm_luma_coding_block_size = 0;
  bool pcm_loop_filter_disabled_flag = false;
  std::vector<HevcShortTermRps> short_term_ref_pic_sets;  // at most 64
  bool long_term_ref_pics_present_flag = false;
  struct LongTermPicture {
    std::uint32_t poc_lsb = 0;
    bool used = false;
    bool operator==(const LongTermPicture&) const = default;
  };
  std::vector<LongTermPicture> long_term_ref_pics;  // at most 32
  bool sps_temporal_mvp_enabled_flag = false;
  bool strong_intra_smoothing_enabled_flag = false;
  std::optional<HevcVui> vui;
  bool sps_range_extension_flag = false;
  HevcRangeExtension range_extension;

  /// The picture size after the conformance window, in luma samples.
  std::uint32_t display_width() const { return pic_width_in_luma_samples - conf_win_left - conf_win_right; }
  std::uint32_t display_height() const { return pic_height_in_luma_samples - conf_win_top - conf_win_bottom; }
  bool operator==(const HevcSps&) const = default;
};

/// Why an HEVC parameter set was refused: a bit-level error of the reader, or a
/// feature the decoder does not take (`what` describes it; a static text).
struct HevcError {
  enum class Kind : std::uint8_t { bitstream, unsupported };
  Kind kind = Kind::bitstream;
  BitError bit;
  std::string_view what;

  bool operator==(const HevcError&) const = default;
  /// "HEVC bitstream: {}" around the bit error's text, or
  /// "HEVC stream not supported: {}".
  std::string text() const;
};

namespace hevc {

/// Reads an SPS: `unit` is the whole NAL unit, its 2-byte header included (and
/// skipped), emulation prevention still in it. Stops at the first failure;
/// nothing of a refused SPS is kept. A unit of fewer than 2 bytes is truncated
/// and not read.
std::expected<HevcSps, HevcError> parse_sps(std::span<const std::uint8_t> unit);

/// The default lists of H.265: flat 16 for 4×4, Table 7-6 for the larger sizes
/// (intra for matrixId 0 to 2, inter for 3 to 5), DC values 16.
const HevcScalingLists& default_scaling_lists();

/// The colour the SPS's VUI names.
StreamColor color_of(const HevcSps& sps);

}  // namespace hevc
}  // namespace brindlet_player_decode
