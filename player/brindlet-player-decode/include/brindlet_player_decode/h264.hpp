#pragma once
// The H.264 sequence parameter set (ITU-T H.264 7.3.2.1.1, with the VUI of
// Annex E) as the decoder reads it from the stream, and its rewrite for
// immediate output.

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
struct H264Vui {
  bool chroma_loc_info_present_flag = false;
  std::uint32_t chroma_sample_loc_type_top_field = 0;
  bool video_signal_type_present_flag = false;
  bool video_full_range_flag = false;
  bool colour_description_present_flag = false;
  std::uint8_t colour_primaries = 2;
  std::uint8_t transfer_characteristics = 2;
  std::uint8_t matrix_coefficients = 2;
  bool bitstream_restriction_flag = false;
  std::uint32_t max_num_reorder_frames = 0;
  std::uint32_t max_dec_frame_buffering = 0;
  bool operator==(const H264Vui&) const = default;
};

struct H264Sps {
  std::uint8_t profile_idc = 0;
  std::uint8_t constraint_flags = 0;  // constraint_set0..5 flags and the two reserved bits
  std::uint8_t level_idc = 0;
  std::uint32_t seq_parameter_set_id = 0;
  std::uint32_t chroma_format_idc = 1;
  std::uint8_t bit_depth_luma = 8;
  std::uint8_t bit_depth_chroma = 8;
  bool qpprime_y_zero_transform_bypass_flag = false;
  bool seq_scaling_matrix_present_flag = false;
  /// Scaling lists in the order they are coded (zig-zag scan order): six 4×4
  /// (intra Y, Cb, Cr, inter Y, Cb, Cr) and six 8×8 (intra Y, inter Y, intra Cb,
  /// inter Cb, intra Cr, inter Cr). All 16 when no matrix is present.
  std::array<std::array<std::uint8_t, 16>, 6> scaling_4x4{};
  std::array<std::array<std::uint8_t, 64>, 6> scaling_8x8{};
  std::uint32_t log2_max_frame_num = 4;
  std::uint32_t pic_order_cnt_type = 0;
  std::uint32_t log2_max_pic_order_cnt_lsb = 4;
  bool delta_pic_order_always_zero_flag = false;
  std::int32_t offset_for_non_ref_pic = 0;
  std::int32_t offset_for_top_to_bottom_field = 0;
  std::vector<std::int32_t> offset_for_ref_frame;  // at most 255
  std::uint32_t max_num_ref_frames = 0;
  bool gaps_in_frame_num_value_allowed_flag = false;
  std::uint32_t pic_width_in_mbs = 1;
  std::uint32_t pic_height_in_map_units = 1;
  bool frame_mbs_only_flag = true;
  bool direct_8x8_inference_flag = false;
  /// Cropping in luma samples.
  std::uint32_t crop_left = 0;
  std::uint32_t crop_right = 0;
  std::uint32_t crop_top = 0;
  std::uint32_t crop_bottom = 0;
  /// Bit offset of vui_parameters_present_flag from the start of the payload
  /// (emulation-prevention bytes not counted).
  std::uint64_t vui_position = 0;
  std::optional<H264Vui> vui;

  /// The picture size after cropping, in luma samples.
  std::uint32_t display_width() const { return pic_width_in_mbs * 16 - crop_left - crop_right; }
  std::uint32_t display_height() const { return pic_height_in_map_units * 16 - crop_top - crop_bottom; }
  bool operator==(const H264Sps&) const = default;
};

/// Why an H.264 parameter set was refused: a bit-level error of the reader, or a
/// feature the decoder does not take (`what` describes it; a static text).
struct H264Error {
  enum class Kind : std::uint8_t { bitstream, unsupported };
  Kind kind = Kind::bitstream;
  BitError bit;
  std::string_view what;

  bool operator==(const H264Error&) const = default;
  /// "H.264 bitstream: {}" around the bit error's text, or
  /// "H.264 stream not supported: {}".
  std::string text() const;
};

namespace h264 {

/// Reads an SPS: `payload` is the NAL unit without its header byte, emulation
/// prevention still in it. Stops at the first failure; nothing of a refused SPS
/// is kept.
std::expected<H264Sps, H264Error> parse_sps(std::span<const std::uint8_t> payload);

/// The colour the SPS's VUI names.
StreamColor color_of(const H264Sps& sps);

/// A copy of the SPS NAL unit `nal` (header byte and escaped payload) whose VUI
/// says that no picture waits for a later one before output: a bitstream
/// restriction with max_num_reorder_frames 0 and max_dec_frame_buffering
/// max(max_num_ref_frames, 1), every other element as received. None when the SPS
/// already says so, or when it cannot be read (then it is used as received).
std::optional<std::vector<std::uint8_t>> sps_without_reordering(std::span<const std::uint8_t> nal);

}  // namespace h264
}  // namespace brindlet_player_decode
