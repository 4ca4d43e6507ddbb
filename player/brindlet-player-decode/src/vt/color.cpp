// The colour of a decoded picture, and the layouts pictures come in.
#include "brindlet_player_decode/stream_color.hpp"
#include "brindlet_player_decode/vt.hpp"

namespace brindlet_player_decode {

EffectiveColor StreamColor::merge(Codec codec, const StreamColor& stream, const TrackColor& track) {
  EffectiveColor out;
  out.primaries = stream.primaries_named ? stream.primaries : track.primaries;
  out.transfer = stream.transfer_named ? stream.transfer : track.transfer;
  out.matrix = stream.matrix_named ? stream.matrix : track.matrix;
  out.range = vt::full_range(codec, stream, track.range) ? 1 : 0;
  out.chroma_location = stream.chroma_location == kLocationUnknown ? 0 : stream.chroma_location;
  return out;
}

namespace vt {

bool full_range(Codec codec, const StreamColor& stream, std::uint8_t track_range) {
  // An AV1 sequence header always codes a range, so it cannot say "unknown":
  // for AV1 the track's configuration is what the host says it sends.
  if (codec == Codec::av1 || stream.range == StreamColor::kRangeUnknown) return (track_range & 1u) != 0;
  return stream.range == StreamColor::kRangeFull;
}

}  // namespace vt

namespace pixel_format {

std::uint32_t of(bool yuv444, bool ten_bit, bool full_range) {
  static constexpr std::uint32_t kTable[2][2][2] = {{{k420v, k420f}, {kx420, kxf20}},
                                                     {{k444v, k444f}, {kx444, kxf44}}};
  return kTable[yuv444][ten_bit][full_range];
}

std::string name(std::uint32_t format) {
  return {static_cast<char>(format >> 24), static_cast<char>(format >> 16 & 0xFF),
          static_cast<char>(format >> 8 & 0xFF), static_cast<char>(format & 0xFF)};
}

}  // namespace pixel_format
}  // namespace brindlet_player_decode
