/*
 * Cuts a raw stream into decoder units by opening a new one at each delimiter and appending
 * everything up to the next. Data ahead of the first delimiter still gets a unit of its own, and
 * an empty stream gives none.
 */
#include "support/units.hpp"

#include "brindlet_player_decode/av1.hpp"

#include <brindlet_media/annexb.hpp>

namespace brindlet_player_decode::testing {

std::vector<std::vector<std::uint8_t>> units_of(Codec codec, const std::vector<std::uint8_t>& stream) {
  namespace annexb = brindlet_media::annexb;
  std::vector<std::vector<std::uint8_t>> units;
  if (codec == Codec::av1) {
    ObuIter walk(stream);
    while (auto obu = walk.next()) {
      // A parse error ends the walk but keeps the units gathered so far.
      if (!*obu) break;
      if ((*obu)->obu_type == kObuTemporalDelimiter || units.empty()) units.emplace_back();
      units.back().insert(units.back().end(), (*obu)->bytes.begin(), (*obu)->bytes.end());
    }
    return units;
  }
  const auto syntax = codec == Codec::h264 ? annexb::NalSyntax::h264 : annexb::NalSyntax::hevc;
  // The access unit delimiter is NAL type 9 in H.264 and 35 in HEVC.
  const unsigned delimiter = codec == Codec::h264 ? 9 : 35;
  annexb::Nals nals(stream);
  while (auto nal = nals.next()) {
    if (annexb::nal_type(syntax, *nal) == delimiter || units.empty()) units.emplace_back();
    units.back().insert(units.back().end(), {0, 0, 0, 1});
    units.back().insert(units.back().end(), nal->begin(), nal->end());
  }
  return units;
}

}  // namespace brindlet_player_decode::testing
