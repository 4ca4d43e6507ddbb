// Reading the H.264 sequence parameter set.
#include "brindlet_player_decode/h264.hpp"

#include "vui_color.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace brindlet_player_decode {

// The kind decides which field holds the detail: `what` for unsupported streams, `bit` for
// bitstream errors.
std::string H264Error::text() const {
  if (kind == Kind::unsupported) return fmt::format("H.264 stream not supported: {}", what);
  return fmt::format("H.264 bitstream: {}", bit.text());
}

namespace h264 {
namespace {

using Sps = std::expected<H264Sps, H264Error>;

H264Error bad(BitError e) { return H264Error{H264Error::Kind::bitstream, e, {}}; }
H264Error out_of_range(std::string_view element) { return bad(BitError::out_of_range(element)); }
H264Error unsupported(std::string_view what) { return H264Error{H264Error::Kind::unsupported, {}, what}; }

// Reads into `var`, or returns the reader's error from the enclosing function.
#define BR_READ(var, expr)                                           \
  auto var##_read = (expr);                                          \
  if (!var##_read) return std::unexpected(bad(var##_read.error())); \
  const auto var = *var##_read

// Default scaling lists of Tables 7-3 and 7-4, in zig-zag scan order.
constexpr std::array<std::uint8_t, 16> kDefault4x4Intra = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
constexpr std::array<std::uint8_t, 16> kDefault4x4Inter = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
constexpr std::array<std::uint8_t, 64> kDefault8x8Intra = {
    6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
    25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
    31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
constexpr std::array<std::uint8_t, 64> kDefault8x8Inter = {
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

// scaling_list(): true in `use_default` when the list selects the default matrix.
template <std::size_t N>
std::expected<void, H264Error> scaling_list(BitReader& r, std::array<std::uint8_t, N>& list, bool& use_default) {
  // Both start at 8, so the first delta is relative to 8: a delta of -2 gives a first entry of 6.
  std::int32_t last = 8, next = 8;
  use_default = false;
  for (std::size_t j = 0; j < N; ++j) {
    // Once next is 0 no more deltas are in the stream, and the rest of the list repeats the last
    // value.
    if (next != 0) {
      BR_READ(delta, r.se());
      if (delta < -128 || delta > 127) return std::unexpected(out_of_range("delta_scale"));
      // Adding 256 keeps the sum positive, as % would otherwise give a negative result. With last
      // 8, a delta of -8 gives 256 % 256 = 0; with last 250, a delta of 10 wraps to 4.
      next = (last + delta + 256) % 256;
      if (j == 0 && next == 0) {
        // A zero at the very first entry selects the default matrix. The list is left as it was,
        // and the caller must fill it.
        use_default = true;
        return {};
      }
    }
    list[j] = static_cast<std::uint8_t>(next == 0 ? last : next);
    last = list[j];
  }
  return {};
}

// Settles all twelve lists in order, 0 to 5 being 4x4 and 6 to 11 being 8x8. A list that is absent
// copies an earlier one, so the order of the loop matters.
std::expected<void, H264Error> scaling_matrices(BitReader& r, H264Sps& sps) {
  // Only 4:4:4 codes flags for lists 8 to 11. In other formats they count as absent and are filled
  // by the fall-back below, without reading a bit.
  const unsigned count = sps.chroma_format_idc == 3 ? 12 : 8;
  for (unsigned i = 0; i < 12; ++i) {
    bool present = false;
    if (i < count) {
      BR_READ(flag, r.bit());
      present = flag;
    }
    bool use_default = false;
    if (i < 6) {
      auto& list = sps.scaling_4x4[i];
      if (present) {
        if (auto ok = scaling_list(r, list, use_default); !ok) return ok;
      }
      // Lists 0 and 3 begin the intra and inter groups, so they have no earlier list to copy and
      // fall back to the defaults.
      if (use_default || (!present && (i == 0 || i == 3))) {
        list = i < 3 ? kDefault4x4Intra : kDefault4x4Inter;
      } else if (!present) {
        list = sps.scaling_4x4[i - 1];  // fall-back rule A
      }
    } else {
      auto& list = sps.scaling_8x8[i - 6];
      if (present) {
        if (auto ok = scaling_list(r, list, use_default); !ok) return ok;
      }
      if (use_default || (!present && (i == 6 || i == 7))) {
        // The 8x8 lists alternate between intra (even) and inter (odd), unlike the 4x4 ones, which
        // come in groups of three.
        list = i % 2 == 0 ? kDefault8x8Intra : kDefault8x8Inter;
      } else if (!present) {
        // The previous list of the same kind is two places back: list 8, at index 2, copies list
        // 6, at index 0.
        list = sps.scaling_8x8[i - 8];  // fall-back rule A
      }
    }
  }
  return {};
}

// Nothing is kept from here; the elements are read so that the reader stands at the right bit for
// what follows.
std::expected<void, H264Error> hrd_parameters(BitReader& r) {
  BR_READ(cpb_cnt_minus1, r.ue());
  // Checked before the loop, which therefore runs at most 32 times; with the largest 32-bit count,
  // `i <= cpb_cnt_minus1` would never turn false.
  if (cpb_cnt_minus1 > 31) return std::unexpected(out_of_range("cpb_cnt_minus1"));
  BR_READ(scales, r.bits(8));  // bit_rate_scale, cpb_size_scale
  (void)scales;
  for (std::uint32_t i = 0; i <= cpb_cnt_minus1; ++i) {
    BR_READ(bit_rate_value_minus1, r.ue());
    BR_READ(cpb_size_value_minus1, r.ue());
    BR_READ(cbr_flag, r.bit());
    (void)bit_rate_value_minus1, (void)cpb_size_value_minus1, (void)cbr_flag;
  }
  // Four lengths of 5 bits each.
  BR_READ(lengths, r.bits(20));
  (void)lengths;
  return {};
}

// Elements that are not kept must still be read in order, since the position of each one depends
// on those before it. copy_vui_head() walks the same syntax up to pic_struct_present_flag, so the
// two must agree.
std::expected<H264Vui, H264Error> vui_parameters(BitReader& r) {
  H264Vui vui;
  BR_READ(aspect_ratio_info_present_flag, r.bit());
  if (aspect_ratio_info_present_flag) {
    BR_READ(aspect_ratio_idc, r.bits(8));
    // 255 means that the sample aspect ratio is written out, as two 16-bit numbers.
    if (aspect_ratio_idc == 255) {
      BR_READ(sar, r.bits(32));  // sar_width, sar_height
      (void)sar;
    }
  }
  BR_READ(overscan_info_present_flag, r.bit());
  if (overscan_info_present_flag) {
    BR_READ(overscan_appropriate_flag, r.bit());
    (void)overscan_appropriate_flag;
  }
  BR_READ(video_signal_type_present_flag, r.bit());
  // The presence flags are kept beside the values, so that a reader of the result can tell a coded
  // value from one left at its initial state.
  vui.video_signal_type_present_flag = video_signal_type_present_flag;
  if (video_signal_type_present_flag) {
    BR_READ(video_format, r.bits(3));
    (void)video_format;
    BR_READ(video_full_range_flag, r.bit());
    vui.video_full_range_flag = video_full_range_flag;
    BR_READ(colour_description_present_flag, r.bit());
    vui.colour_description_present_flag = colour_description_present_flag;
    if (colour_description_present_flag) {
      BR_READ(colour_primaries, r.bits(8));
      BR_READ(transfer_characteristics, r.bits(8));
      BR_READ(matrix_coefficients, r.bits(8));
      vui.colour_primaries = static_cast<std::uint8_t>(colour_primaries);
      vui.transfer_characteristics = static_cast<std::uint8_t>(transfer_characteristics);
      vui.matrix_coefficients = static_cast<std::uint8_t>(matrix_coefficients);
    }
  }
  BR_READ(chroma_loc_info_present_flag, r.bit());
  vui.chroma_loc_info_present_flag = chroma_loc_info_present_flag;
  if (chroma_loc_info_present_flag) {
    BR_READ(top, r.ue());
    if (top > 5) return std::unexpected(out_of_range("chroma_sample_loc_type_top_field"));
    BR_READ(bottom, r.ue());
    if (bottom > 5) return std::unexpected(out_of_range("chroma_sample_loc_type_bottom_field"));
    // Only the top field's location is kept; the bottom one is range-checked and dropped.
    vui.chroma_sample_loc_type_top_field = top;
  }
  BR_READ(timing_info_present_flag, r.bit());
  if (timing_info_present_flag) {
    BR_READ(num_units_in_tick, r.bits(32));
    BR_READ(time_scale, r.bits(32));
    BR_READ(fixed_frame_rate_flag, r.bit());
    (void)num_units_in_tick, (void)time_scale, (void)fixed_frame_rate_flag;
  }
  BR_READ(nal_hrd_parameters_present_flag, r.bit());
  if (nal_hrd_parameters_present_flag) {
    if (auto ok = hrd_parameters(r); !ok) return std::unexpected(ok.error());
  }
  BR_READ(vcl_hrd_parameters_present_flag, r.bit());
  if (vcl_hrd_parameters_present_flag) {
    if (auto ok = hrd_parameters(r); !ok) return std::unexpected(ok.error());
  }
  // This flag is coded once, when either HRD is present, and not once for each.
  if (nal_hrd_parameters_present_flag || vcl_hrd_parameters_present_flag) {
    BR_READ(low_delay_hrd_flag, r.bit());
    (void)low_delay_hrd_flag;
  }
  BR_READ(pic_struct_present_flag, r.bit());
  (void)pic_struct_present_flag;
  BR_READ(bitstream_restriction_flag, r.bit());
  vui.bitstream_restriction_flag = bitstream_restriction_flag;
  if (bitstream_restriction_flag) {
    BR_READ(motion_vectors_over_pic_boundaries_flag, r.bit());
    BR_READ(max_bytes_per_pic_denom, r.ue());
    BR_READ(max_bits_per_mb_denom, r.ue());
    BR_READ(log2_max_mv_length_horizontal, r.ue());
    BR_READ(log2_max_mv_length_vertical, r.ue());
    (void)motion_vectors_over_pic_boundaries_flag, (void)max_bytes_per_pic_denom, (void)max_bits_per_mb_denom;
    (void)log2_max_mv_length_horizontal, (void)log2_max_mv_length_vertical;
    BR_READ(max_num_reorder_frames, r.ue());
    // Both limits count frames, and 16 is the most the decoded picture buffer can hold.
    if (max_num_reorder_frames > 16) return std::unexpected(out_of_range("max_num_reorder_frames"));
    BR_READ(max_dec_frame_buffering, r.ue());
    if (max_dec_frame_buffering > 16) return std::unexpected(out_of_range("max_dec_frame_buffering"));
    vui.max_num_reorder_frames = max_num_reorder_frames;
    vui.max_dec_frame_buffering = max_dec_frame_buffering;
  }
  return vui;
}

// Tells whether the SPS carries the chroma format, bit depth and scaling elements. A wrong answer
// would shift every later element, as nothing in the stream marks their presence.
bool high_profile(std::uint8_t profile_idc) {
  static constexpr std::uint8_t kProfiles[] = {44, 83, 86, 100, 110, 118, 122, 128, 134, 135, 138, 139, 244};
  return std::find(std::begin(kProfiles), std::end(kProfiles), profile_idc) != std::end(kProfiles);
}

}  // namespace

// Takes the NAL unit without its header byte and with the emulation prevention bytes still in it.
// The elements are read in stream order and the first error ends the parse, so a caller gets a
// complete SPS or none. The trailing bits after the VUI are not looked at.
Sps parse_sps(std::span<const std::uint8_t> payload) {
  // The first three bytes are taken here; a leading 00 00 03 is emulation
  // prevention, and the reader goes on after them with the zero run they end with.
  if (payload.size() <= 2) return std::unexpected(bad(BitError::truncated()));
  H264Sps sps;
  std::size_t pos = 3;
  std::uint8_t third = payload[2];
  if (payload[0] == 0 && payload[1] == 0 && payload[2] == 3) {
    if (payload.size() == 3) return std::unexpected(bad(BitError::truncated()));
    // The 03 is not data, so the level is the fourth byte: 00 00 03 1F gives level_idc 31.
    third = payload[3];
    pos = 4;
  }
  sps.profile_idc = payload[0];
  sps.constraint_flags = payload[1];
  sps.level_idc = third;
  std::uint8_t zeros = 0;
  // Counts the zero bytes that end the part already taken, so that the reader recognises an escape
  // straddling the boundary. For 64 00 00 the run is 2 and a following 03 is dropped; for 64 40 00
  // it is 1. After a skipped 03 the run starts afresh, leaving just the level byte.
  if (third == 0) zeros = pos == 4 ? 1 : static_cast<std::uint8_t>(payload[1] == 0 ? (payload[0] == 0 ? 3 : 2) : 1);
  // The 24 is the count of RBSP bits already taken, the same whether three or four raw bytes were
  // used; consumed() thus counts from the start of the RBSP.
  BitReader r = BitReader::part_way(payload, pos, 24, zeros, true);

  BR_READ(seq_parameter_set_id, r.ue());
  if (seq_parameter_set_id > 31) return std::unexpected(out_of_range("seq_parameter_set_id"));
  sps.seq_parameter_set_id = seq_parameter_set_id;

  // Flat lists of 16 stand for no scaling matrix; they remain unless the stream sends matrices.
  for (auto& list : sps.scaling_4x4) list.fill(16);
  for (auto& list : sps.scaling_8x8) list.fill(16);
  if (high_profile(sps.profile_idc)) {
    BR_READ(chroma_format_idc, r.ue());
    if (chroma_format_idc > 3) return std::unexpected(out_of_range("chroma_format_idc"));
    sps.chroma_format_idc = chroma_format_idc;
    if (chroma_format_idc == 3) {
      BR_READ(separate_colour_plane_flag, r.bit());
      if (separate_colour_plane_flag) return std::unexpected(unsupported("separate_colour_plane_flag"));
    }
    BR_READ(bit_depth_luma_minus8, r.ue());
    // At most 6, so depths run from 8 to 14 bits; a coded 2 means 10.
    if (bit_depth_luma_minus8 > 6) return std::unexpected(out_of_range("bit_depth_luma_minus8"));
    BR_READ(bit_depth_chroma_minus8, r.ue());
    if (bit_depth_chroma_minus8 > 6) return std::unexpected(out_of_range("bit_depth_chroma_minus8"));
    sps.bit_depth_luma = static_cast<std::uint8_t>(bit_depth_luma_minus8 + 8);
    sps.bit_depth_chroma = static_cast<std::uint8_t>(bit_depth_chroma_minus8 + 8);
    BR_READ(qpprime_y_zero_transform_bypass_flag, r.bit());
    sps.qpprime_y_zero_transform_bypass_flag = qpprime_y_zero_transform_bypass_flag;
    BR_READ(seq_scaling_matrix_present_flag, r.bit());
    sps.seq_scaling_matrix_present_flag = seq_scaling_matrix_present_flag;
    if (seq_scaling_matrix_present_flag) {
      if (auto ok = scaling_matrices(r, sps); !ok) return std::unexpected(ok.error());
    }
  }

  BR_READ(log2_max_frame_num_minus4, r.ue());
  if (log2_max_frame_num_minus4 > 12) return std::unexpected(out_of_range("log2_max_frame_num_minus4"));
  // The result lies between 4 and 16 bits.
  sps.log2_max_frame_num = log2_max_frame_num_minus4 + 4;
  BR_READ(pic_order_cnt_type, r.ue());
  if (pic_order_cnt_type > 2) return std::unexpected(out_of_range("pic_order_cnt_type"));
  sps.pic_order_cnt_type = pic_order_cnt_type;
  // Type 0 codes a counter width and type 1 a cycle of offsets; type 2 has no elements of its own.
  if (pic_order_cnt_type == 0) {
    BR_READ(log2_max_pic_order_cnt_lsb_minus4, r.ue());
    if (log2_max_pic_order_cnt_lsb_minus4 > 12)
      return std::unexpected(out_of_range("log2_max_pic_order_cnt_lsb_minus4"));
    sps.log2_max_pic_order_cnt_lsb = log2_max_pic_order_cnt_lsb_minus4 + 4;
  } else if (pic_order_cnt_type == 1) {
    BR_READ(delta_pic_order_always_zero_flag, r.bit());
    BR_READ(offset_for_non_ref_pic, r.se());
    BR_READ(offset_for_top_to_bottom_field, r.se());
    BR_READ(cycle, r.ue());
    // Bounds both the reservation and the loop below before the stream's number is used.
    if (cycle > 255) return std::unexpected(out_of_range("num_ref_frames_in_pic_order_cnt_cycle"));
    sps.delta_pic_order_always_zero_flag = delta_pic_order_always_zero_flag;
    sps.offset_for_non_ref_pic = offset_for_non_ref_pic;
    sps.offset_for_top_to_bottom_field = offset_for_top_to_bottom_field;
    sps.offset_for_ref_frame.reserve(cycle);
    for (std::uint32_t i = 0; i < cycle; ++i) {
      BR_READ(offset, r.se());
      sps.offset_for_ref_frame.push_back(offset);
    }
  }

  BR_READ(max_num_ref_frames, r.ue());
  if (max_num_ref_frames > 16) return std::unexpected(out_of_range("max_num_ref_frames"));
  sps.max_num_ref_frames = max_num_ref_frames;
  BR_READ(gaps_in_frame_num_value_allowed_flag, r.bit());
  sps.gaps_in_frame_num_value_allowed_flag = gaps_in_frame_num_value_allowed_flag;
  BR_READ(pic_width_in_mbs_minus1, r.ue());
  // Up to 1024 macroblocks, or 16384 samples, each way. A width of 1920 is coded as 119, and 1080
  // lines as 67, which gives 68 rows or 1088 lines before cropping.
  if (pic_width_in_mbs_minus1 >= 1024) return std::unexpected(out_of_range("pic_width_in_mbs_minus1"));
  BR_READ(pic_height_in_map_units_minus1, r.ue());
  if (pic_height_in_map_units_minus1 >= 1024) return std::unexpected(out_of_range("pic_height_in_map_units_minus1"));
  sps.pic_width_in_mbs = pic_width_in_mbs_minus1 + 1;
  sps.pic_height_in_map_units = pic_height_in_map_units_minus1 + 1;

  BR_READ(frame_mbs_only_flag, r.bit());
  // With interlaced coding refused, a map unit is one macroblock row, so the height and crop
  // arithmetic below needs no field factor.
  if (!frame_mbs_only_flag) return std::unexpected(unsupported("interlaced coding (frame_mbs_only_flag = 0)"));
  BR_READ(direct_8x8_inference_flag, r.bit());
  sps.direct_8x8_inference_flag = direct_8x8_inference_flag;

  BR_READ(frame_cropping_flag, r.bit());
  if (frame_cropping_flag) {
    std::uint32_t offsets[4] = {};
    for (auto& offset : offsets) {
      BR_READ(value, r.ue());
      // With each offset bounded, the multiplications and sums below stay far from 32-bit
      // overflow.
      if (value > 8192) return std::unexpected(out_of_range("frame_crop_offset"));
      offset = value;
    }
    // Offsets are coded in chroma sample steps and stored in luma samples. In 4:2:0 both units are
    // 2, so a bottom offset of 4 removes 8 lines and 1088 becomes 1080. In 4:2:2 only the
    // horizontal unit is 2; monochrome and 4:4:4 use 1.
    const std::uint32_t unit_x = sps.chroma_format_idc == 1 || sps.chroma_format_idc == 2 ? 2 : 1;
    const std::uint32_t unit_y = sps.chroma_format_idc == 1 ? 2 : 1;
    sps.crop_left = offsets[0] * unit_x;
    sps.crop_right = offsets[1] * unit_x;
    sps.crop_top = offsets[2] * unit_y;
    sps.crop_bottom = offsets[3] * unit_y;
    // Equality is refused too, so at least one column and one row remain.
    if (sps.crop_left + sps.crop_right >= 16 * sps.pic_width_in_mbs ||
        sps.crop_top + sps.crop_bottom >= 16 * sps.pic_height_in_map_units)
      return std::unexpected(out_of_range("frame cropping larger than the picture"));
  }

  // Must be taken before the flag is read: sps_without_reordering() copies exactly this many bits
  // and then reads the flag itself.
  sps.vui_position = r.consumed();
  BR_READ(vui_parameters_present_flag, r.bit());
  if (vui_parameters_present_flag) {
    auto vui = vui_parameters(r);
    if (!vui) return std::unexpected(vui.error());
    sps.vui = *vui;
  }
  return sps;
}

#undef BR_READ

// A stream without a VUI passes its empty value on, leaving the choice of colours for that case to
// color_from_vui().
StreamColor color_of(const H264Sps& sps) { return color_from_vui(sps.vui); }

}  // namespace h264
}  // namespace brindlet_player_decode
