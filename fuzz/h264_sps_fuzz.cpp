// The H.264 SPS reader on arbitrary payloads: whatever it accepts stays inside
// the bounds the decoder relies on, and whatever it refuses has a text.
#include <brindlet_player_decode/h264.hpp>

#include <cstdlib>

using namespace brindlet_player_decode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const auto sps = h264::parse_sps(std::span(bytes, size));
  if (!sps) {
    // A refusal is a valid outcome for any input, empty included, but its error must carry words.
    // Returning here also keeps the dereference below valid.
    if (sps.error().text().empty()) std::abort();
    return 0;
  }
  const H264Sps& s = *sps;
  // Map units times 16 gives the height in luma rows only because frame_mbs_only_flag is required
  // too; with field coding a unit spans two macroblock rows. Strict crop bounds leave a picture:
  // 68 units make 1088 rows, so crops may total 1087 at most. vui_position counts bits, hence 8
  // times the size.
  const bool ok = s.seq_parameter_set_id <= 31 && s.chroma_format_idc <= 3 && s.bit_depth_luma >= 8 &&
                  s.bit_depth_luma <= 14 && s.bit_depth_chroma >= 8 && s.bit_depth_chroma <= 14 &&
                  s.log2_max_frame_num >= 4 && s.log2_max_frame_num <= 16 && s.pic_order_cnt_type <= 2 &&
                  s.log2_max_pic_order_cnt_lsb >= 4 && s.log2_max_pic_order_cnt_lsb <= 16 &&
                  s.offset_for_ref_frame.size() <= 255 && s.max_num_ref_frames <= 16 && s.pic_width_in_mbs >= 1 &&
                  s.pic_width_in_mbs <= 1024 && s.pic_height_in_map_units >= 1 && s.pic_height_in_map_units <= 1024 &&
                  s.frame_mbs_only_flag && s.crop_left + s.crop_right < 16 * s.pic_width_in_mbs &&
                  s.crop_top + s.crop_bottom < 16 * s.pic_height_in_map_units && s.vui_position >= 24 &&
                  s.vui_position < 8 * std::uint64_t{size};
  if (!ok) std::abort();
  if (s.vui && (s.vui->max_num_reorder_frames > 16 || s.vui->max_dec_frame_buffering > 16 ||
                s.vui->chroma_sample_loc_type_top_field > 5))
    std::abort();
  const StreamColor color = h264::color_of(s);
  // Chroma locations 3 to 5 pass the VUI check above but must not come out of color_of unchanged.
  if (color.range > 2 || (color.chroma_location > 2 && color.chroma_location != StreamColor::kLocationUnknown))
    std::abort();
  return 0;
}
