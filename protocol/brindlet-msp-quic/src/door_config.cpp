/*
 * Builds the read-only configuration of a door from the host's inputs: its identity, the
 * capabilities it announces, its tracks, limits and address. Codec profiles and the optional track
 * families depend on the inputs, while most other capabilities are fixed values. The result is
 * shared as const, so everything must be filled in before it is returned.
 */
#include "brindlet_msp_quic/door_config.hpp"

namespace brindlet_msp_quic::server {
namespace {

std::string_view codec_name(CodecId codec) {
  switch (codec) {
    case CodecId::h264:
      return "h264";
    case CodecId::hevc:
      return "hevc";
    case CodecId::av1:
      return "av1";
  }
  return "";
}

std::vector<brindlet_msp::TrackCap> families(const DoorInputs& in) {
  std::vector<brindlet_msp::TrackCap> out;
  auto add = [&](const char* family, std::uint8_t version) { out.push_back({family, version, std::nullopt}); };
  add("video", 1);
  add("audio", 1);
  add("clipboard", 1);
  if (in.input) add("input", 1);
  add("model", 1);
  add("facts", 1);
  add("cursor", 1);
  add("shapes", 1);
  if (in.marks) {
    add("marks", 1);
    add("pointers", 1);
  }
  // Voice is announced with version 0, unlike the other families, which have version 1.
  if (in.voice) add("voice", 0);
  return out;
}

}  // namespace

std::string_view profile_name(CodecId codec, ProfileVariant v) {
  // Ten bits adds 1 and full colour adds 2, so a variant with both has index 3: "main444_10" for
  // hevc, but an empty name for h264, which has no ten-bit entries in its table.
  const int index = (v.ten_bit ? 1 : 0) + (v.full_colour ? 2 : 0);
  static constexpr std::string_view h264[] = {"high", "", "high444", ""};
  static constexpr std::string_view hevc[] = {"main", "main10", "main444", "main444_10"};
  static constexpr std::string_view av1[] = {"main", "main10", "high444", "high444_10"};
  switch (codec) {
    case CodecId::h264:
      return h264[index];
    case CodecId::hevc:
      return hevc[index];
    case CodecId::av1:
      return av1[index];
  }
  return "";
}

std::shared_ptr<const DoorConfig> door_config(const DoorInputs& in, std::uint16_t port, const DoorLimits& limits) {
  auto config = std::make_shared<DoorConfig>();
  // The identity is copied through the pointer, so it must be set in the inputs.
  config->identity = *in.identity;
  config->host_name = in.host_name;
  config->host_version = std::string(host_version);

  brindlet_msp::Caps& caps = config->caps;
  for (const CodecFacts& facts : in.encoder.codecs) {
    brindlet_msp::CodecCap cap{std::string(codec_name(facts.codec)), {}, 3840, 2160, 240};
    for (const ProfileVariant& v : facts.variants) {
      // A single ten-bit variant without full colour, in whichever codec, turns HDR on for the
      // whole door; this is decided before the name is looked up.
      if (v.ten_bit && !v.full_colour) caps.hdr = true;
      // An empty name means the codec has no such profile, so the variant is left out. The codec
      // itself is still listed, even if no profile remains.
      if (auto name = profile_name(facts.codec, v); !name.empty()) cap.profiles.emplace_back(name);
    }
    caps.codecs.push_back(std::move(cap));
  }
  caps.media = {brindlet_msp::MediaMode::datagram, brindlet_msp::MediaMode::tcp, brindlet_msp::MediaMode::stream};
  caps.audio = {{2}, 2};
  caps.input = {};
  caps.max_datagram = 1200;
  caps.fec = true;
  caps.subframe = true;
  caps.mic = false;
  caps.frame_timing = true;
  caps.frame_acks = true;
  caps.temporal_layers = 1;
  caps.tracks = families(in);
  caps.ext = {};

  // The track builder is optional; without it the tracks keep their default.
  if (in.video_tracks) config->tracks = in.video_tracks(in.encoder, in.input, in.marks, in.voice);
  config->limits = limits;
  config->address = in.bind_address;
  config->port = port;
  config->max_datagram = 1200;
  return config;
}

}  // namespace brindlet_msp_quic::server
