// Rewriting an H.264 SPS so that its VUI asks for no output delay.
//
// A decoder that trusts the stream's bitstream restriction outputs a picture as
// soon as it is decoded when max_num_reorder_frames is 0; without it, it may
// hold pictures back for reordering that never comes (the host sends no
// B-frames). Everything but the restriction's two values is copied bit for bit.
#include "brindlet_player_decode/h264.hpp"

namespace brindlet_player_decode::h264 {
namespace {

// Copies between a reader of the received RBSP and the writer of the new one; a
// failed read ends the copy (the received SPS is then used as it is).
class Copier {
 public:
  Copier(BitReader& r, BitWriter& w) : r_(r), w_(w) {}

  std::optional<std::uint32_t> bits(unsigned n) {
    auto v = r_.bits(n);
    if (!v) return std::nullopt;
    w_.bits(*v, n);
    return *v;
  }
  std::optional<bool> bit() {
    auto v = bits(1);
    if (!v) return std::nullopt;
    return *v != 0;
  }
  std::optional<std::uint32_t> ue() {
    auto v = r_.ue();
    if (!v) return std::nullopt;
    w_.ue(*v);
    return *v;
  }
  bool hrd_parameters() {
    auto cpb_cnt_minus1 = ue();
    if (!cpb_cnt_minus1 || !bits(8)) return false;  // bit_rate_scale, cpb_size_scale
    // The reader bounds the count (31); here a count the reader would refuse is
    // refused too, rather than looping on it.
    if (*cpb_cnt_minus1 > 31) return false;
    for (std::uint32_t i = 0; i <= *cpb_cnt_minus1; ++i) {
      if (!ue() || !ue() || !bit()) return false;
    }
    return bits(20).has_value();  // the four delay and offset lengths
  }

 private:
  BitReader& r_;
  BitWriter& w_;
};

// The VUI elements up to and including pic_struct_present_flag.
bool copy_vui_head(Copier& c) {
  auto aspect = c.bit();
  if (!aspect) return false;
  if (*aspect) {
    auto idc = c.bits(8);
    if (!idc || (*idc == 255 && !c.bits(32))) return false;
  }
  auto overscan = c.bit();
  if (!overscan || (*overscan && !c.bit())) return false;
  auto signal = c.bit();
  if (!signal) return false;
  if (*signal) {
    if (!c.bits(4)) return false;  // video_format, video_full_range_flag
    auto colour = c.bit();
    if (!colour || (*colour && !c.bits(24))) return false;
  }
  auto chroma_loc = c.bit();
  if (!chroma_loc || (*chroma_loc && (!c.ue() || !c.ue()))) return false;
  auto timing = c.bit();
  if (!timing || (*timing && (!c.bits(32) || !c.bits(32) || !c.bit()))) return false;
  auto nal_hrd = c.bit();
  if (!nal_hrd || (*nal_hrd && !c.hrd_parameters())) return false;
  auto vcl_hrd = c.bit();
  if (!vcl_hrd || (*vcl_hrd && !c.hrd_parameters())) return false;
  if ((*nal_hrd || *vcl_hrd) && !c.bit()) return false;  // low_delay_hrd_flag
  return c.bit().has_value();                          // pic_struct_present_flag
}

// The motion limits written when the received SPS gives none: vectors may cross
// picture boundaries, and no limit on bytes, bits or vector length.
void write_open_motion_limits(BitWriter& w) {
  w.bit(true);  // motion_vectors_over_pic_boundaries_flag
  w.ue(2);      // max_bytes_per_pic_denom
  w.ue(1);      // max_bits_per_mb_denom
  w.ue(15);     // log2_max_mv_length_horizontal
  w.ue(15);     // log2_max_mv_length_vertical
}

}  // namespace

std::optional<std::vector<std::uint8_t>> sps_without_reordering(std::span<const std::uint8_t> nal) {
  if (nal.empty()) return std::nullopt;
  const auto payload = nal.subspan(1);
  auto sps = parse_sps(payload);
  if (!sps) return std::nullopt;
  const std::uint32_t target = sps->max_num_ref_frames == 0 ? 1 : sps->max_num_ref_frames;
  if (sps->vui && sps->vui->bitstream_restriction_flag && sps->vui->max_num_reorder_frames == 0 &&
      sps->vui->max_dec_frame_buffering == target)
    return std::nullopt;

  BitReader r(payload, true);
  BitWriter w;
  Copier c(r, w);
  for (std::uint64_t left = sps->vui_position; left > 0;) {
    const unsigned n = left > 32 ? 32u : static_cast<unsigned>(left);
    if (!c.bits(n)) return std::nullopt;
    left -= n;
  }
  auto had_vui = r.bit();
  if (!had_vui) return std::nullopt;
  w.bit(true);  // vui_parameters_present_flag

  if (*had_vui) {
    if (!copy_vui_head(c)) return std::nullopt;
    auto restriction = r.bit();
    if (!restriction) return std::nullopt;
    w.bit(true);
    if (*restriction) {
      // The motion limits as received; the two values after them are replaced.
      if (!c.bit() || !c.ue() || !c.ue() || !c.ue() || !c.ue()) return std::nullopt;
    } else {
      write_open_motion_limits(w);
    }
  } else {
    for (int i = 0; i < 5; ++i) w.bit(false);  // aspect ratio, overscan, signal type, chroma location, timing
    w.bit(false);                              // nal_hrd_parameters_present_flag
    w.bit(false);                              // vcl_hrd_parameters_present_flag
    w.bit(false);                              // pic_struct_present_flag
    w.bit(true);                               // bitstream_restriction_flag
    write_open_motion_limits(w);
  }
  w.ue(0);       // max_num_reorder_frames
  w.ue(target);  // max_dec_frame_buffering

  w.bit(true);  // rbsp_stop_one_bit, then alignment zeros
  while (!w.aligned()) w.bit(false);

  std::vector<std::uint8_t> out;
  const std::vector<std::uint8_t> escaped = escape_rbsp(w.bytes());
  out.reserve(1 + escaped.size());
  out.push_back(nal[0]);
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

}  // namespace brindlet_player_decode::h264
