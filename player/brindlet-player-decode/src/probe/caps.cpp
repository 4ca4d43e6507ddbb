// The probe's results as the Player advertises them: codec entries with their
// profile names, and the one-line summary.
#include "brindlet_player_decode/probe.hpp"

#include <fmt/format.h>

namespace brindlet_player_decode {
namespace {

// Turns ten hardware probe results into per-codec flags, then into the codec entries to advertise
// or a JSON-style summary line. from_results fills a DecoderCaps, and both outputs walk this
// array, so its order is the order of the codecs in each.
constexpr Codec kCodecs[] = {Codec::h264, Codec::hevc, Codec::av1};

CodecFlags flags_of(const std::array<bool, 10>& r, std::size_t first, bool has_ten_bit) {
  // Variant order per codec: 4:2:0 8, then for HEVC and AV1 4:2:0 10, 4:4:4 8,
  // 4:4:4 10; H.264 has 4:2:0 8 and 4:4:4 8 only.
  CodecFlags f;
  f.yuv420 = r[first];
  // Without 8-bit 4:2:0 the whole codec counts as unavailable, whatever the other results say.
  if (!f.yuv420) return f;
  if (has_ten_bit) {
    f.bit10 = r[first + 1];
    f.yuv444 = r[first + 2];
    f.yuv444_10 = r[first + 3];
  } else {
    f.yuv444 = r[first + 1];
  }
  // HDR has no probe result of its own; it follows 10-bit 4:2:0.
  f.hdr = f.bit10;
  return f;
}

}  // namespace

DecoderCaps DecoderCaps::from_results(const std::array<bool, 10>& hardware) {
  // Slots 0 to 1 are H.264, 2 to 5 HEVC and 6 to 9 AV1.
  return {flags_of(hardware, 0, false), flags_of(hardware, 2, true), flags_of(hardware, 6, true)};
}

const CodecFlags& DecoderCaps::of(Codec codec) const {
  switch (codec) {
    case Codec::hevc: return hevc;
    case Codec::av1: return av1;
    case Codec::h264: break;
  }
  return h264;
}

// Lists the names of the set flags in a fixed order, or returns nullopt when none is set, so
// codec_cap leaves that codec out.
std::optional<DecodableCodec> DecoderCaps::profiles(Codec codec, const CodecFlags& f) {
  struct Named {
    bool set;
    const char* name;
  };
  std::vector<Named> order;
  switch (codec) {
    case Codec::h264: order = {{f.yuv420, "high"}, {f.yuv444, "high444"}}; break;
    case Codec::hevc:
      order = {{f.yuv420, "main"}, {f.bit10, "main10"}, {f.yuv444, "main444"}, {f.yuv444_10, "main444_10"}};
      break;
    case Codec::av1:
      order = {{f.yuv420, "main"}, {f.bit10, "main10"}, {f.yuv444, "high444"}, {f.yuv444_10, "high444_10"}};
      break;
  }
  DecodableCodec cap{std::string(codec_name(codec)), {}, f.bit10};
  for (const auto& n : order)
    if (n.set) cap.profiles.emplace_back(n.name);
  if (cap.profiles.empty()) return std::nullopt;
  return cap;
}

std::vector<DecodableCodec> DecoderCaps::codec_cap(const DecoderCaps& caps) {
  std::vector<DecodableCodec> list;
  for (Codec c : kCodecs)
    if (auto cap = profiles(c, caps.of(c))) list.push_back(std::move(*cap));
  return list;
}

std::string print_decoder_caps(const DecoderCaps& caps) {
  std::string out = "{";
  for (Codec c : kCodecs) {
    const CodecFlags& f = caps.of(c);
    // The opening brace alone has size 1, so the first entry gets no comma.
    if (out.size() > 1) out += ',';
    out += fmt::format(R"("{}":{{"yuv420":{},"yuv444":{},"bit10":{},"hdr":{}}})", codec_name(c), f.yuv420, f.yuv444,
                       f.bit10, f.hdr);
  }
  return out + "}";
}

}  // namespace brindlet_player_decode
