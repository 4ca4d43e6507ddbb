// Reading HDR metadata from SEI messages and metadata OBUs. Everything here reads
// bytes from the network: a message that runs out of data is dropped, and a unit
// that cannot be walked further is left where it broke.
#include "brindlet_player_decode/hdr.hpp"

#include "brindlet_player_decode/av1.hpp"
#include "brindlet_player_decode/bits.hpp"

#include <brindlet_media/annexb.hpp>

#include <bit>
#include <limits>

namespace brindlet_player_decode {

bool MasteringDisplay::valid() const {
  const bool chromaticity = red.x != 0 || red.y != 0 || green.x != 0 || green.y != 0 || blue.x != 0 ||
                            blue.y != 0 || white.x != 0 || white.y != 0;
  return max_luminance != 0 && chromaticity;
}

namespace hdr {
namespace {

namespace annexb = brindlet_media::annexb;

constexpr unsigned kH264Sei = 6;
constexpr unsigned kHevcPrefixSei = 39;
constexpr std::uint32_t kMasteringDisplaySei = 137;
constexpr std::uint32_t kContentLightSei = 144;
constexpr std::uint64_t kMetadataHdrCll = 1;
constexpr std::uint64_t kMetadataHdrMdcv = 2;

// The values one unit's messages give, and whether any message came.
struct Gathered {
  bool seen = false;
  HdrMetadata values;

  void mastering(const MasteringDisplay& m) {
    seen = true;
    if (m.valid()) values.mastering = m;
  }
  void light(const LightLevel& l) {
    seen = true;
    if (l.any()) values.content_light = l;
  }
  std::optional<HdrMetadata> result() const { return seen ? std::optional(values) : std::nullopt; }
};

// payloadType or payloadSize: bytes added up while they are 0xFF, then the first
// that is not; the sum saturates.
BitResult<std::uint32_t> sei_number(BitReader& r) {
  std::uint64_t sum = 0;
  for (;;) {
    auto byte = r.bits(8);
    if (!byte) return std::unexpected(byte.error());
    sum = std::min<std::uint64_t>(sum + *byte, std::numeric_limits<std::uint32_t>::max());
    if (*byte != 0xFF) return static_cast<std::uint32_t>(sum);
  }
}

BitResult<void> skip_bytes(BitReader& r, std::uint32_t count) {
  for (; count >= 4; count -= 4) {
    if (auto skipped = r.bits(32); !skipped) return std::unexpected(skipped.error());
  }
  if (count > 0) {
    if (auto skipped = r.bits(8 * count); !skipped) return std::unexpected(skipped.error());
  }
  return {};
}

// The bit position, counted from the RBSP's start, of its stop bit (the last 1
// bit): `rbsp` is still escaped, and `zeros` is the zero run before it. Zero when
// the RBSP holds no 1 bit.
std::uint64_t stop_bit(std::span<const std::uint8_t> rbsp, std::uint8_t zeros) {
  std::uint64_t index = 0, last_index = 0;
  std::uint8_t last = 0;
  for (std::uint8_t byte : rbsp) {
    if (zeros >= 2 && byte == 0x03) {
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? static_cast<std::uint8_t>(zeros == 255 ? 255 : zeros + 1) : 0;
    if (byte != 0) last = byte, last_index = index;
    ++index;
  }
  if (last == 0) return 0;
  return last_index * 8 + 7 - static_cast<unsigned>(std::countr_zero(last));
}

BitResult<MasteringDisplay> sei_mastering(BitReader r) {
  std::uint32_t v[10] = {};
  for (unsigned i = 0; i < 8; ++i) {
    auto value = r.bits(16);
    if (!value) return std::unexpected(value.error());
    v[i] = *value;
  }
  for (unsigned i = 8; i < 10; ++i) {
    auto value = r.bits(32);
    if (!value) return std::unexpected(value.error());
    v[i] = *value;
  }
  auto xy = [&](unsigned i) {
    return Chromaticity{static_cast<std::uint16_t>(v[i]), static_cast<std::uint16_t>(v[i + 1])};
  };
  // The SEI gives the primaries in the order green, blue, red.
  return MasteringDisplay{xy(4), xy(0), xy(2), xy(6), v[8], v[9]};
}

BitResult<LightLevel> sei_light(BitReader r) {
  auto cll = r.bits(16);
  if (!cll) return std::unexpected(cll.error());
  auto fall = r.bits(16);
  if (!fall) return std::unexpected(fall.error());
  return LightLevel{static_cast<std::uint16_t>(*cll), static_cast<std::uint16_t>(*fall)};
}

// The SEI messages of one SEI NAL unit whose header is `header` bytes long.
void read_sei(std::span<const std::uint8_t> nal, std::size_t header, Gathered& out) {
  std::uint8_t zeros = 0;
  for (std::size_t i = 0; i < header; ++i) zeros = nal[i] == 0 ? static_cast<std::uint8_t>(zeros + 1) : 0;
  const std::uint64_t end = stop_bit(nal.subspan(header), zeros);
  BitReader r = BitReader::part_way(nal, header, 0, zeros, true);
  while (r.consumed() < end) {  // more_rbsp_data()
    auto type = sei_number(r);
    if (!type) return;
    auto size = sei_number(r);
    if (!size) return;
    if (*type == kContentLightSei) {
      if (auto light = sei_light(r)) out.light(*light);
    } else if (*type == kMasteringDisplaySei) {
      if (auto mastering = sei_mastering(r)) out.mastering(*mastering);
    }
    if (!skip_bytes(r, *size)) return;
  }
}

void read_sei_units(Codec codec, std::span<const std::uint8_t> unit, Gathered& out) {
  const auto syntax = codec == Codec::h264 ? annexb::NalSyntax::h264 : annexb::NalSyntax::hevc;
  const std::size_t header = codec == Codec::h264 ? 1 : 2;
  const unsigned sei = codec == Codec::h264 ? kH264Sei : kHevcPrefixSei;
  annexb::Nals nals(unit);
  while (auto nal = nals.next()) {
    if (nal->size() <= header || annexb::nal_type(syntax, *nal) != sei) continue;
    read_sei(*nal, header, out);
  }
}

// Big-endian numbers of a metadata OBU's payload.
std::uint32_t be16(const std::uint8_t* p) { return std::uint32_t{p[0]} << 8 | p[1]; }
std::uint64_t be32(const std::uint8_t* p) { return std::uint64_t{be16(p)} << 16 | be16(p + 2); }

// Integer divisions that round halves up, into the units the decoder keeps.
std::uint16_t chromaticity_0_16(std::uint32_t c) { return static_cast<std::uint16_t>((c * 50000ull + 32768) / 65536); }

void read_metadata_obu(std::span<const std::uint8_t> payload, Gathered& out) {
  // metadata_type: leb128 of at most 8 bytes; an unfinished number skips the OBU.
  std::uint64_t type = 0;
  std::size_t at = 0;
  for (;; ++at) {
    if (at == 8 || at == payload.size()) return;
    type |= std::uint64_t{payload[at] & 0x7Fu} << (7 * at);
    if ((payload[at] & 0x80u) == 0) break;
  }
  const auto rest = payload.subspan(at + 1);
  const std::uint8_t* p = rest.data();
  if (type == kMetadataHdrMdcv) {
    if (rest.size() < 24) return;
    auto xy = [&](std::size_t offset) {
      return Chromaticity{chromaticity_0_16(be16(p + offset)), chromaticity_0_16(be16(p + offset + 2))};
    };
    MasteringDisplay m{xy(0), xy(4), xy(8), xy(12), 0, 0};
    // 24.8: above 429496 cd/m² the value no longer fits, and stays at the largest
    // rather than wrap to a dim display.
    m.max_luminance = static_cast<std::uint32_t>(
        std::min<std::uint64_t>((be32(p + 16) * 10000 + 128) / 256, std::numeric_limits<std::uint32_t>::max()));
    m.min_luminance = static_cast<std::uint32_t>((be32(p + 20) * 10000 + 8192) / 16384);  // 18.14: always fits
    out.mastering(m);
  } else if (type == kMetadataHdrCll) {
    if (rest.size() < 4) return;
    out.light(LightLevel{static_cast<std::uint16_t>(be16(p)), static_cast<std::uint16_t>(be16(p + 2))});
  }
}

void read_metadata_obus(std::span<const std::uint8_t> unit, Gathered& out) {
  ObuIter walk(unit);
  for (;;) {
    auto obu = walk.next();
    if (!obu || !*obu) return;  // the end, or an OBU that cannot be framed
    if ((*obu)->obu_type == kObuMetadata && !(*obu)->payload.empty()) read_metadata_obu((*obu)->payload, out);
  }
}

}  // namespace

std::optional<HdrMetadata> read_unit(Codec codec, std::span<const std::uint8_t> unit) {
  Gathered gathered;
  if (codec == Codec::av1) read_metadata_obus(unit, gathered);
  else read_sei_units(codec, unit, gathered);
  return gathered.result();
}

void update(std::optional<HdrMetadata>& kept, const std::optional<HdrMetadata>& unit) {
  if (!unit) return;
  if (!kept) kept.emplace();
  if (unit->mastering.valid()) kept->mastering = unit->mastering;
  if (unit->content_light.any()) kept->content_light = unit->content_light;
}

void step(Codec codec, std::span<const std::uint8_t> unit, std::optional<HdrMetadata>& kept) {
  update(kept, read_unit(codec, unit));
}

}  // namespace hdr
}  // namespace brindlet_player_decode
