/*
 * Assembles an H.264 sequence parameter set in syntax order. sps_rbsp writes the plain bits,
 * sps_payload escapes them and sps_nal puts the header byte in front. A caller can pass a
 * Positions to learn where chosen elements landed, and rbsp_bits turns a payload back into text
 * for comparison from such a position on. Values are written as given, so keeping them consistent
 * is up to the caller.
 */
#include "support/sps_builder.hpp"

namespace brindlet_player_decode::testing {

// Maps signed values to the unsigned codes of se(v): 3 becomes 5, -3 becomes 6 and 0 stays 0.
// Doubling in 64 bits avoids signed overflow.
void write_se(BitWriter& w, std::int32_t v) {
  w.ue(v > 0 ? static_cast<std::uint32_t>(2 * static_cast<std::int64_t>(v) - 1)
             : static_cast<std::uint32_t>(-2 * static_cast<std::int64_t>(v)));
}

namespace {

void write_hrd(BitWriter& w, const HrdFields& h) {
  w.ue(h.cpb_cnt_minus1);
  w.bits(h.bit_rate_scale, 4);
  w.bits(h.cpb_size_scale, 4);
  // The count above is written as given, but at most 64 entries follow, so a huge count cannot
  // make the loop run away. Adding i makes the entries differ: the default rate gives 3124, then
  // 3125.
  for (std::uint32_t i = 0; i <= h.cpb_cnt_minus1 && i < 64; ++i) {
    w.ue(h.bit_rate_value_minus1 + i);
    w.ue(h.cpb_size_value_minus1 + i);
    w.bit(h.cbr_flag);
  }
  w.bits(h.lengths, 20);
}

void write_vui(BitWriter& w, const VuiFields& v, Positions* at) {
  w.bit(v.aspect_ratio_idc.has_value());
  if (v.aspect_ratio_idc) {
    w.bits(*v.aspect_ratio_idc, 8);
    if (*v.aspect_ratio_idc == 255) {
      w.bits(4, 16);
      w.bits(3, 16);
    }
  }
  w.bit(v.overscan_appropriate_flag.has_value());
  if (v.overscan_appropriate_flag) w.bit(*v.overscan_appropriate_flag);
  w.bit(v.signal.has_value());
  if (v.signal) {
    w.bits(v.signal->video_format, 3);
    w.bit(v.signal->full_range);
    w.bit(v.signal->colour.has_value());
    if (v.signal->colour)
      for (std::uint8_t c : *v.signal->colour) w.bits(c, 8);
  }
  w.bit(v.chroma_loc.has_value());
  if (v.chroma_loc) {
    w.ue((*v.chroma_loc)[0]);
    w.ue((*v.chroma_loc)[1]);
  }
  w.bit(v.timing.has_value());
  if (v.timing) {
    w.bits(v.timing->num_units_in_tick, 32);
    w.bits(v.timing->time_scale, 32);
    w.bit(v.timing->fixed_frame_rate_flag);
  }
  w.bit(v.nal_hrd.has_value());
  if (v.nal_hrd) write_hrd(w, *v.nal_hrd);
  w.bit(v.vcl_hrd.has_value());
  if (v.vcl_hrd) write_hrd(w, *v.vcl_hrd);
  // One flag serves both HRDs, so it is written once when either is present.
  if (v.nal_hrd || v.vcl_hrd) w.bit(v.low_delay_hrd_flag);
  w.bit(v.pic_struct_present_flag);
  // Taken before the flag is written, so it is the offset of the flag itself.
  if (at != nullptr) at->restriction_flag = w.size_bits();
  w.bit(v.restriction.has_value());
  if (v.restriction) {
    const auto& r = *v.restriction;
    w.bit(r.motion_vectors_over_pic_boundaries_flag);
    w.ue(r.max_bytes_per_pic_denom);
    w.ue(r.max_bits_per_mb_denom);
    w.ue(r.log2_max_mv_length_horizontal);
    w.ue(r.log2_max_mv_length_vertical);
    w.ue(r.max_num_reorder_frames);
    w.ue(r.max_dec_frame_buffering);
  }
}

// These profiles carry the chroma format, bit depth and scaling fields; for any other profile
// sps_rbsp leaves them out, whatever the caller set.
bool high(std::uint8_t p) {
  for (int q : {44, 83, 86, 100, 110, 118, 122, 128, 134, 135, 138, 139, 244})
    if (p == q) return true;
  return false;
}

}  // namespace

Bytes sps_rbsp(const SpsFields& s, Positions* at) {
  BitWriter w;
  w.bits(s.profile_idc, 8);
  w.bits(s.constraint_flags, 8);
  w.bits(s.level_idc, 8);
  w.ue(s.seq_parameter_set_id);
  if (high(s.profile_idc)) {
    w.ue(s.chroma_format_idc);
    if (s.chroma_format_idc == 3) w.bit(s.separate_colour_plane_flag);
    w.ue(s.bit_depth_luma_minus8);
    w.ue(s.bit_depth_chroma_minus8);
    w.bit(s.qpprime_y_zero_transform_bypass_flag);
    w.bit(static_cast<bool>(s.scaling));
    if (s.scaling) s.scaling(w);
  }
  w.ue(s.log2_max_frame_num_minus4);
  w.ue(s.pic_order_cnt_type);
  if (s.pic_order_cnt_type == 0) {
    w.ue(s.log2_max_pic_order_cnt_lsb_minus4);
  } else if (s.pic_order_cnt_type == 1) {
    w.bit(s.delta_pic_order_always_zero_flag);
    write_se(w, s.offset_for_non_ref_pic);
    write_se(w, s.offset_for_top_to_bottom_field);
    // cycle_count replaces only the written number; the offsets that follow still come from the
    // list.
    w.ue(s.cycle_count.value_or(static_cast<std::uint32_t>(s.offset_for_ref_frame.size())));
    for (std::int32_t o : s.offset_for_ref_frame) write_se(w, o);
  }
  w.ue(s.max_num_ref_frames);
  w.bit(s.gaps_in_frame_num_value_allowed_flag);
  // Sizes are in 16-sample macroblocks, less one: the defaults 9 and 5 give 160x96 for a
  // frame-only stream.
  w.ue(s.pic_width_in_mbs_minus1);
  w.ue(s.pic_height_in_map_units_minus1);
  w.bit(s.frame_mbs_only_flag);
  if (!s.frame_mbs_only_flag) w.bit(s.mb_adaptive_frame_field_flag);
  w.bit(s.direct_8x8_inference_flag);
  w.bit(s.crop.has_value());
  if (s.crop)
    for (std::uint32_t c : *s.crop) w.ue(c);
  if (at != nullptr) at->vui_flag = w.size_bits();
  w.bit(s.vui.has_value());
  if (s.vui) write_vui(w, *s.vui, at);
  if (at != nullptr) at->end = w.size_bits();
  w.bit(true);
  while (!w.aligned()) w.bit(false);
  return w.bytes();
}

// Positions count bits before escaping, so bytes inserted here do not shift them.
Bytes sps_payload(const SpsFields& given, Positions* positions) { return escape_rbsp(sps_rbsp(given, positions)); }

Bytes sps_nal(const SpsFields& given, Positions* positions) {
  // 0x67 is nal_ref_idc 3 with type 7, a sequence parameter set.
  Bytes nal{0x67};
  const Bytes payload = sps_payload(given, positions);
  nal.insert(nal.end(), payload.begin(), payload.end());
  return nal;
}

std::string rbsp_bits(const Bytes& payload, std::uint64_t from) {
  BitReader r(payload, true);
  std::string out;
  while (auto b = r.bit()) {
    // The count already includes the bit just read, so with `from` = 8 the first bit kept is the
    // ninth.
    if (r.consumed() > from) out.push_back(*b ? '1' : '0');
  }
  return out;
}

}  // namespace brindlet_player_decode::testing
