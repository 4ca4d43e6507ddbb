// The format step: the parameter sets inside a unit, whether they are new, the
// checks for what this decoder shows, and the codec configuration record built
// from the parsed, bounded sets only.
#include "brindlet_player_decode/vt.hpp"

#include "brindlet_player_decode/av1.hpp"
#include "brindlet_player_decode/h264.hpp"
#include "brindlet_player_decode/hevc.hpp"

#include "vui_color.hpp"

#include <brindlet_media/annexb.hpp>

#include <algorithm>
#include <fmt/format.h>

namespace brindlet_player_decode {

// Each named kind puts its own prefix before message. Kind::Other leaves the switch and returns
// message as it stands, so such an error needs a text that makes sense alone.
std::string DecodeError::text() const {
  switch (kind) {
    case Kind::NeedsKeyframe: return fmt::format("decoder needs a keyframe: {}", message);
    case Kind::BadBitstream: return fmt::format("bad bitstream: {}", message);
    case Kind::Unsupported: return fmt::format("unsupported stream: {}", message);
    case Kind::DeviceLost: return fmt::format("decoder device lost: {}", message);
    case Kind::Other: break;
  }
  return message;
}

namespace vt {
namespace {

namespace annexb = brindlet_media::annexb;
using Bytes = std::vector<std::uint8_t>;
using Step = std::expected<std::optional<NewFormat>, DecodeError>;

DecodeError bad_bitstream(std::string message) { return {DecodeError::Kind::BadBitstream, std::move(message)}; }
DecodeError unsupported(std::string message) { return {DecodeError::Kind::Unsupported, std::move(message)}; }

// Appends v with the high byte first, so 0x0123 becomes 01 23. Bits above the low 16 are dropped
// and 65536 would be written as 0, which is why the format functions ask fits() before they build
// a record.
void put16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The comparison bytes: each set as a 4-byte big-endian length and its bytes.
Bytes comparison_bytes(std::initializer_list<std::span<const std::uint8_t>> sets) {
  Bytes out;
  for (auto set : sets) {
    const std::size_t n = set.size();
    // The length keeps the border between sets visible. Without it, the sets {AB} {CD EF} and {AB
    // CD} {EF} would give the same bytes and a real change would pass as no change.
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), set.begin(), set.end());
  }
  return out;
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The sizes are compared first because this form of std::equal reads as many bytes from b as a
  // holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The last NAL unit of each wanted type, in the order of `types`.
template <std::size_t N>
std::array<std::span<const std::uint8_t>, N> last_of(std::span<const std::uint8_t> unit, annexb::NalSyntax syntax,
                                                      const std::array<unsigned, N>& types) {
  // A type that does not occur leaves its span empty, and the callers take an empty span as a
  // missing set.
  std::array<std::span<const std::uint8_t>, N> found{};
  annexb::Nals nals(unit);
  while (auto nal = nals.next()) {
    const unsigned type = annexb::nal_type(syntax, *nal);
    // A later unit overwrites an earlier one of the same type, so a repeated parameter set counts
    // with its last copy.
    for (std::size_t i = 0; i < N; ++i)
      if (type == types[i]) found[i] = *nal;
  }
  return found;
}

// A record holds each parameter set behind a 16-bit length.
constexpr std::size_t kLargestSet = 0xFFFF;

// The limit itself passes: a set of 65535 bytes fits and one of 65536 does not.
bool fits(std::initializer_list<std::span<const std::uint8_t>> sets) {
  return std::all_of(sets.begin(), sets.end(), [](auto set) { return set.size() <= kLargestSet; });
}

DecodeError too_large() { return bad_bitstream("parameter set: larger than 65535 bytes"); }

// avcC: the profile of the SPS, one SPS and one PPS of 16-bit
// lengths, and for the high profiles the chroma format and depths.
Bytes avcc(std::span<const std::uint8_t> sps_nal, std::span<const std::uint8_t> pps, const H264Sps& sps) {
  // The first byte is the record version. 0xFF holds reserved ones and the value 3, which means
  // 4-byte lengths before each NAL unit; 0xE1 holds three reserved ones and the count of one SPS.
  Bytes out = {1, sps.profile_idc, sps.constraint_flags, sps.level_idc, 0xFF, 0xE1};
  put16(out, sps_nal.size());
  out.insert(out.end(), sps_nal.begin(), sps_nal.end());
  out.push_back(1);
  put16(out, pps.size());
  out.insert(out.end(), pps.begin(), pps.end());
  // Only these profiles carry the four extra bytes; for other profiles the record ends after the
  // PPS.
  if (sps.profile_idc == 100 || sps.profile_idc == 110 || sps.profile_idc == 122 || sps.profile_idc == 244) {
    // The upper bits are reserved ones. 4:2:0 gives 0xFD and 4:4:4 gives 0xFF, and a depth of 8 is
    // stored as 0, which makes the next two bytes 0xF8.
    out.push_back(static_cast<std::uint8_t>(0xFC | sps.chroma_format_idc));
    out.push_back(static_cast<std::uint8_t>(0xF8 | (sps.bit_depth_luma - 8)));
    out.push_back(static_cast<std::uint8_t>(0xF8 | (sps.bit_depth_chroma - 8)));
    out.push_back(0);  // no SPS extensions
  }
  return out;
}

// hvcC: the general profile, tier and level of the SPS, its chroma format and
// depths, 4-byte lengths, then one array each for the VPS, the SPS and the PPS.
Bytes hvcc(const std::array<std::span<const std::uint8_t>, 3>& sets, const HevcSps& sps) {
  // The second byte packs two bits of profile space, one of tier and five of profile: space 0,
  // tier 1 and profile 2 give 0x22.
  Bytes out = {1, static_cast<std::uint8_t>(sps.general_profile_space << 6 | sps.general_tier_flag << 5 |
                                            sps.general_profile_idc)};
  // The compatibility flags go out as four bytes and the constraint flags below as six, both
  // highest byte first.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(sps.general_profile_compatibility_flags >> shift));
  for (int shift = 40; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(sps.general_constraint_flags >> shift));
  out.push_back(sps.general_level_idc);
  out.insert(out.end(), {0xF0, 0x00, 0xFC});  // min_spatial_segmentation_idc 0, parallelism unknown
  // Reserved ones fill the upper bits here too. A depth of 10 is stored as 2, so its byte is 0xFA.
  out.push_back(static_cast<std::uint8_t>(0xFC | sps.chroma_format_idc));
  out.push_back(static_cast<std::uint8_t>(0xF8 | (sps.bit_depth_luma - 8)));
  out.push_back(static_cast<std::uint8_t>(0xF8 | (sps.bit_depth_chroma - 8)));
  out.insert(out.end(), {0, 0});  // average frame rate unknown
  // From the top: constant frame rate unknown (two zero bits), the number of temporal layers, the
  // nesting flag, and 3 for 4-byte lengths. One layer with nesting gives 1 << 3 | 4 | 3 = 0x0F.
  out.push_back(static_cast<std::uint8_t>((sps.max_sub_layers_minus1 + 1) << 3 |
                                          (sps.sps_temporal_id_nesting_flag ? 0x04 : 0) | 0x03));
  out.push_back(3);
  // The order must match the type list that hevc_format gives to last_of, because sets[i] is
  // labelled with kTypes[i].
  static constexpr std::uint8_t kTypes[3] = {32, 33, 34};
  for (std::size_t i = 0; i < 3; ++i) {
    out.push_back(static_cast<std::uint8_t>(0x80 | kTypes[i]));  // complete array
    put16(out, 1);
    put16(out, sets[i].size());
    out.insert(out.end(), sets[i].begin(), sets[i].end());
  }
  return out;
}

// Gives no value when there is nothing to change, an error when the new sets can't be shown, and
// otherwise a complete format. The comparison with current comes before the parsing, so repeated
// sets are not parsed again.
Step h264_format(std::span<const std::uint8_t> unit, std::span<const std::uint8_t> current) {
  const auto [sps_nal, pps] = last_of<2>(unit, annexb::NalSyntax::h264, {7, 8});
  // Both sets must be in the same unit. A unit with an SPS but no PPS changes nothing.
  if (sps_nal.empty() || pps.empty()) return std::nullopt;
  Bytes param_sets = comparison_bytes({sps_nal, pps});
  if (same(param_sets, current)) return std::nullopt;
  // The first byte is the NAL header, which this parser does not expect. The check for empty sets
  // above makes the subspan valid.
  auto sps = h264::parse_sps(sps_nal.subspan(1));
  if (!sps) return std::unexpected(bad_bitstream("parameter set: " + sps.error().text()));
  if (sps->chroma_format_idc != 1 && sps->chroma_format_idc != 3)
    return std::unexpected(unsupported("H.264 chroma format other than 4:2:0 / 4:4:4"));
  if (sps->bit_depth_luma != 8 || sps->bit_depth_chroma != 8) return std::unexpected(unsupported("H.264 above 8 bit"));
  // The SPS the decoder is opened with says that no picture waits for a later
  // one, so that each unit gives its picture at once.
  const auto rewritten = h264::sps_without_reordering(sps_nal);
  // This is a view, into either rewritten or the unit, so rewritten has to live until the record
  // is built. Without a rewritten SPS the one from the stream is used.
  const std::span<const std::uint8_t> used = rewritten ? std::span<const std::uint8_t>(*rewritten) : sps_nal;
  if (!fits({used, pps})) return std::unexpected(too_large());
  NewFormat format;
  format.info = FormatInfo{h264::color_of(*sps), 0,     sps->display_width(), sps->display_height(),
                           sps->chroma_format_idc == 3, Codec::h264, false};
  // The coded size counts whole macroblocks and can exceed the display size: a picture 1366 wide
  // takes 86 of them, so its coded width is 1376.
  format.coded_width = sps->pic_width_in_mbs * 16;
  format.coded_height = sps->pic_height_in_map_units * 16;
  format.in_band = {Bytes(used.begin(), used.end()), Bytes(pps.begin(), pps.end())};
  // These are the sets as the stream sent them, not the rewritten SPS. The next unit is compared
  // in the same form, so storing the rewritten bytes would make an unchanged stream look new.
  format.param_sets = std::move(param_sets);
  format.extradata = avcc(used, pps, *sps);
  return format;
}

// Takes the same steps as h264_format, but with three sets and with the SPS used as it is. The VPS
// is part of the comparison, so a change in it alone also gives a new format.
Step hevc_format(std::span<const std::uint8_t> unit, std::span<const std::uint8_t> current) {
  const auto sets = last_of<3>(unit, annexb::NalSyntax::hevc, {32, 33, 34});
  if (sets[0].empty() || sets[1].empty() || sets[2].empty()) return std::nullopt;
  Bytes param_sets = comparison_bytes({sets[0], sets[1], sets[2]});
  if (same(param_sets, current)) return std::nullopt;
  // Unlike the H.264 parser, this one is given the whole NAL unit, header included.
  auto sps = hevc::parse_sps(sets[1]);
  if (!sps) return std::unexpected(bad_bitstream("parameter set: " + sps.error().text()));
  if (sps->chroma_format_idc != 1 && sps->chroma_format_idc != 3)
    return std::unexpected(unsupported("HEVC chroma format other than 4:2:0 / 4:4:4"));
  // Luma and chroma must agree, so 10-bit luma with 8-bit chroma is refused although both depths
  // are allowed alone.
  if (sps->bit_depth_luma != sps->bit_depth_chroma || (sps->bit_depth_luma != 8 && sps->bit_depth_luma != 10))
    return std::unexpected(unsupported("HEVC bit depth other than 8 or 10"));
  if (!fits({sets[0], sets[1], sets[2]})) return std::unexpected(too_large());
  NewFormat format;
  format.info = FormatInfo{hevc::color_of(*sps),        0,          sps->display_width(), sps->display_height(),
                           sps->chroma_format_idc == 3, Codec::hevc, sps->bit_depth_luma == 10};
  format.coded_width = sps->pic_width_in_luma_samples;
  format.coded_height = sps->pic_height_in_luma_samples;
  for (auto set : sets) format.in_band.emplace_back(set.begin(), set.end());
  format.param_sets = std::move(param_sets);
  format.extradata = hvcc(sets, *sps);
  return format;
}

StreamColor av1_color(const Av1ColorConfig& c) {
  StreamColor color;
  // Without a description, the primaries, transfer and matrix keep the values a new StreamColor
  // starts with.
  if (c.color_description_present_flag)
    describe_colour(color, c.color_primaries, c.transfer_characteristics, c.matrix_coefficients);
  color.range = c.color_range;
  // chroma_sample_position 1 (vertical) and 2 (colocated); 0 and 3 say nothing.
  color.chroma_location = c.chroma_sample_position == 1   ? 0
                          : c.chroma_sample_position == 2 ? 2
                                                          : StreamColor::kLocationUnknown;
  return color;
}

Step av1_format(std::span<const std::uint8_t> unit, std::span<const std::uint8_t> current) {
  std::optional<Obu> header;
  ObuIter walk(unit);
  for (;;) {
    auto obu = walk.next();
    // A malformed OBU ends the search just as the end of the unit does. If no sequence header came
    // before it, the result is "no new format" and not an error.
    if (!obu || !*obu) break;
    if ((*obu)->obu_type == kObuSequenceHeader) {
      header = **obu;
      // The first sequence header wins, whereas last_of keeps the last parameter set.
      break;
    }
  }
  if (!header) return std::nullopt;
  // There is only one set here, so its bytes are compared without a length prefix. They must be
  // the same bytes that param_sets receives below.
  if (same(header->bytes, current)) return std::nullopt;
  auto seq = av1::parse_sequence_header(header->payload);
  if (!seq) return std::unexpected(bad_bitstream("AV1 sequence header: " + seq.error().text()));
  const Av1ColorConfig& c = seq->color;
  if (c.bit_depth == 12) return std::unexpected(unsupported("AV1 12-bit"));
  const bool yuv420 = c.subsampling_x == 1 && c.subsampling_y == 1;
  const bool yuv444 = c.subsampling_x == 0 && c.subsampling_y == 0;
  // Monochrome needs its own test because its subsampling fields read 1 and 1, the same as 4:2:0.
  if (c.mono_chrome || !(yuv420 || yuv444)) return std::unexpected(unsupported("AV1 4:2:2 / monochrome"));
  NewFormat format;
  format.info = FormatInfo{av1_color(c), 0, seq->max_frame_width, seq->max_frame_height, yuv444, Codec::av1,
                           c.bit_depth == 10};
  format.coded_width = seq->max_frame_width;
  format.coded_height = seq->max_frame_height;
  format.param_sets.assign(header->bytes.begin(), header->bytes.end());
  // av1C: marker and version, profile and level, tier and the colour layout, no
  // initial presentation delay; then the sequence header OBU itself.
  format.extradata = {0x81, static_cast<std::uint8_t>(seq->seq_profile << 5 | seq->seq_level_idx),
                      static_cast<std::uint8_t>(seq->seq_tier << 7 | (c.bit_depth > 8) << 6 | (c.bit_depth == 12) << 5 |
                                                c.mono_chrome << 4 | c.subsampling_x << 3 | c.subsampling_y << 2 |
                                                c.chroma_sample_position),
                      0};
  // With tier 0, 4:2:0 and chroma position 0, the third of the four bytes before the header is
  // 0x0C for 8 bit and 0x4C for 10 bit.
  format.extradata.insert(format.extradata.end(), header->bytes.begin(), header->bytes.end());
  return format;
}

}  // namespace

// Keeps no state between calls: the caller passes the param_sets of the format in use as current,
// and different bytes there are what makes a format new.
std::expected<std::optional<NewFormat>, DecodeError> format_step(Codec codec, std::span<const std::uint8_t> unit,
                                                                std::span<const std::uint8_t> current) {
  switch (codec) {
    case Codec::h264: return h264_format(unit, current);
    case Codec::hevc: return hevc_format(unit, current);
    case Codec::av1: return av1_format(unit, current);
  }
  return std::nullopt;
}

}  // namespace vt
}  // namespace brindlet_player_decode
