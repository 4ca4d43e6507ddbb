// The HEVC SPS reader on arbitrary NAL units: whatever it accepts stays inside
// the bounds the decoder relies on (sizes, depths, lists), and whatever it
// refuses has a text.
#include <brindlet_player_decode/hevc.hpp>

#include <cstdlib>

using namespace brindlet_player_decode;

// Parses the input once and folds the checks on an accepted record into one flag that aborts at a
// single place. The colour derived from that record is checked last, once the record itself has
// passed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const auto sps = hevc::parse_sps(std::span(bytes, size));
  if (!sps) {
    if (sps.error().text().empty()) std::abort();
    return 0;
  }
  const HevcSps& s = *sps;
  // The cropping sums must be strictly below the picture size, so at least one column and row
  // remain: width 8 with 4 cut from each side fails.
  bool ok = s.max_sub_layers_minus1 <= 6 && s.sps_seq_parameter_set_id <= 15 && s.chroma_format_idc <= 3 &&
            s.pic_width_in_luma_samples >= 1 && s.pic_width_in_luma_samples <= 16888 &&
            s.pic_height_in_luma_samples >= 1 && s.pic_height_in_luma_samples <= 16888 &&
            s.conf_win_left + s.conf_win_right < s.pic_width_in_luma_samples &&
            s.conf_win_top + s.conf_win_bottom < s.pic_height_in_luma_samples && s.bit_depth_luma >= 8 &&
            s.bit_depth_luma <= 16 && s.bit_depth_chroma >= 8 && s.bit_depth_chroma <= 16 &&
            s.log2_max_pic_order_cnt_lsb >= 4 && s.log2_max_pic_order_cnt_lsb <= 16 &&
            s.sps_max_dec_pic_buffering_minus1 <= 15 && s.sps_max_num_reorder_pics <= 15 &&
            s.short_term_ref_pic_sets.size() <= 64 && s.long_term_ref_pics.size() <= 32 &&
            (s.long_term_ref_pics_present_flag || s.long_term_ref_pics.empty());
  for (const auto& rps : s.short_term_ref_pic_sets) {
    // Both directions share the limit of 16 entries, so 9 negative and 8 positive fail.
    ok = ok && rps.negative.size() + rps.positive.size() <= 16;
    for (const auto& p : rps.negative) ok = ok && p.delta_poc < 0;
    for (const auto& p : rps.positive) ok = ok && p.delta_poc > 0;
  }
  // Testing ok first means the shift count is already known to be 4 to 16. With 4 bits, 15 passes
  // and 16 fails, since 16 >> 4 is 1.
  for (const auto& lt : s.long_term_ref_pics) ok = ok && lt.poc_lsb >> s.log2_max_pic_order_cnt_lsb == 0;
  if (!s.scaling_list_enabled_flag) ok = ok && !s.sps_scaling_list_data_present_flag;
  if (s.vui) ok = ok && s.vui->chroma_sample_loc_type_top_field <= 5;
  if (!s.sps_range_extension_flag) ok = ok && s.range_extension == HevcRangeExtension{};
  if (!ok) std::abort();
  // Locations 3 to 5 pass the VUI check above but may not come out here.
  const StreamColor color = hevc::color_of(s);
  if (color.range > 2 || (color.chroma_location > 2 && color.chroma_location != StreamColor::kLocationUnknown))
    std::abort();
  return 0;
}
