/*
 * Assembles an HEVC sequence parameter set in the standard's syntax order and wraps it as a NAL
 * unit. Counts and flags are not checked against the lists that go with them, so a caller who
 * wants a valid set must keep the fields consistent. Callbacks write into the same BitWriter, at
 * the point where their structure belongs.
 */
#include "support/hevc_builder.hpp"

#include "support/sps_builder.hpp"

namespace brindlet_player_decode::testing {

Bytes hevc_sps(const HevcFields& f) {
  BitWriter w;
  w.bits(f.vps_id, 4);
  w.bits(f.max_sub_layers_minus1, 3);
  w.bit(f.nesting);
  // profile_tier_level
  w.bits(f.profile_idc, 8);  // profile space 0, main tier
  // Compatibility flag j is bit 31 - j, so the default 0x60000000 sets flags 1 and 2.
  w.bits(f.compatibility, 32);
  w.bits(0x9000, 16);  // progressive source and frame only
  w.bits(0, 32);
  w.bits(f.level_idc, 8);
  for (auto [profile, level] : f.sub_layer_present) w.bit(profile), w.bit(level);
  // Pads the presence pairs to eight: with max_sub_layers_minus1 = 1, one pair is followed by
  // seven zero pairs. This relies on sub_layer_present having max_sub_layers_minus1 entries.
  if (f.max_sub_layers_minus1 > 0)
    for (unsigned i = f.max_sub_layers_minus1; i < 8; ++i) w.bits(0, 2);
  for (auto [profile, level] : f.sub_layer_present) {
    if (profile) w.bits(0xFFFFFFFF, 32), w.bits(0, 32), w.bits(0xABCDEF, 24);
    if (level) w.bits(0x5A, 8);
  }
  w.ue(f.sps_id);
  w.ue(f.chroma_format_idc);
  if (f.chroma_format_idc == 3) w.bit(f.separate_colour_plane_flag);
  w.ue(f.width);
  w.ue(f.height);
  w.bit(f.conf_win.has_value());
  if (f.conf_win)
    for (auto o : *f.conf_win) w.ue(o);
  w.ue(f.bit_depth_luma_minus8);
  w.ue(f.bit_depth_chroma_minus8);
  w.ue(f.log2_poc_lsb_minus4);
  w.bit(f.ordering_info_present);
  for (const auto& o : f.ordering)
    for (auto v : o) w.ue(v);
  for (auto v : f.block_sizes) w.ue(v);
  w.bit(f.scaling_list_enabled);
  if (f.scaling_list_enabled) {
    w.bit(static_cast<bool>(f.scaling_list_data));
    if (f.scaling_list_data) f.scaling_list_data(w);
  }
  w.bit(f.amp);
  w.bit(f.sao);
  w.bit(f.pcm.has_value());
  if (f.pcm) {
    w.bits((*f.pcm)[0], 4);
    w.bits((*f.pcm)[1], 4);
    w.ue((*f.pcm)[2]);
    w.ue((*f.pcm)[3]);
    w.bit((*f.pcm)[4] != 0);
  }
  w.ue(f.num_short_term_sets);
  if (f.short_term_sets) f.short_term_sets(w);
  w.bit(f.long_term.has_value());
  if (f.long_term) {
    w.ue(f.long_term_count.value_or(static_cast<std::uint32_t>(f.long_term->size())));
    // Each lsb is as wide as the picture order count lsb: 8 bits with the default of 4.
    for (auto [lsb, used] : *f.long_term) w.bits(lsb, f.log2_poc_lsb_minus4 + 4), w.bit(used);
  }
  w.bit(f.tmvp);
  w.bit(f.strong_intra_smoothing);
  w.bit(static_cast<bool>(f.vui));
  if (f.vui) f.vui(w);
  w.bit(f.extension_bits.has_value());
  if (f.extension_bits) {
    w.bits(*f.extension_bits, 8);
    if (*f.extension_bits & 0x80u) w.bits(f.range_flags, 9);
  }
  w.bit(true);  // rbsp_stop_one_bit
  while (!w.aligned()) w.bit(false);
  Bytes nal = {0x42, 0x01};
  // Escaping comes last because it depends on the finished byte pattern.
  const Bytes payload = escape_rbsp(w.bytes());
  nal.insert(nal.end(), payload.begin(), payload.end());
  return nal;
}


}  // namespace brindlet_player_decode::testing
