// The OBU walk and the sequence header reader on arbitrary temporal units:
// every OBU the walk gives lies inside the unit, the walk ends, and a sequence
// header that reads is inside the bounds the decoder relies on.
#include <brindlet_player_decode/av1.hpp>

#include <cstdlib>

using namespace brindlet_player_decode;

namespace {

void check_header(const Av1SequenceHeader& h) {
  const Av1ColorConfig& c = h.color;
  const bool ok = h.seq_profile <= 2 && h.seq_level_idx <= 31 && h.seq_tier <= 1 &&
                  (h.seq_level_idx > 7 || h.seq_tier == 0) && h.max_frame_width >= 1 && h.max_frame_height >= 1 &&
                  (c.bit_depth == 8 || c.bit_depth == 10 || (c.bit_depth == 12 && h.seq_profile == 2)) &&
                  c.color_range <= 1 && c.subsampling_x <= 1 && c.subsampling_y <= c.subsampling_x &&
                  c.chroma_sample_position <= 3 &&
                  (c.chroma_sample_position == 0 || (c.subsampling_x == 1 && c.subsampling_y == 1)) &&
                  (h.seq_profile != 1 || (!c.mono_chrome && c.subsampling_x == 0)) &&
                  (!c.mono_chrome || (c.subsampling_x == 1 && c.subsampling_y == 1 && !c.separate_uv_delta_q)) &&
                  (c.color_description_present_flag ||
                   (c.color_primaries == 2 && c.transfer_characteristics == 2 && c.matrix_coefficients == 2));
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::span<const std::uint8_t> unit(bytes, size);
  ObuIter walk(unit);
  std::size_t last_end = 0;
  for (;;) {
    auto obu = walk.next();
    if (!obu) {
      if (obu.error().offset != last_end || !walk.finished() || obu.error().text().empty()) std::abort();
      if (auto after = walk.next(); !after || *after) std::abort();  // the walk stays over
      break;
    }
    if (!*obu) break;
    const Obu& o = **obu;
    // Each OBU starts where the one before ended and lies inside the unit, its
    // payload at the end of its bytes.
    if (o.offset != last_end || o.bytes.data() != bytes + o.offset || o.bytes.size() > size - o.offset ||
        o.bytes.size() <= o.payload.size() || o.payload.data() + o.payload.size() != o.bytes.data() + o.bytes.size() ||
        o.obu_type > 15 || o.temporal_id > 7 || o.spatial_id > 3)
      std::abort();
    last_end = o.offset + o.bytes.size();
    if (o.obu_type == kObuSequenceHeader) {
      auto h = av1::parse_sequence_header(o.payload);
      if (h) check_header(*h);
      else if (h.error().text().empty()) std::abort();
    }
  }
  // The whole input as a payload too, so the reader sees every bit pattern.
  if (auto h = av1::parse_sequence_header(unit)) check_header(*h);
  return 0;
}
