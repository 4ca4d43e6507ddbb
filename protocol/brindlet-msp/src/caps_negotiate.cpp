// Settling what two sides' capability records have in common.
#include <algorithm>

#include "brindlet_msp/caps.hpp"

namespace brindlet_msp {

namespace {

// The host's entries, in the host's order, that the client lists too.
template <class T>
std::vector<T> common_in_host_order(const std::vector<T>& host, const std::vector<T>& client) {
  // Host [a, b, c] and client [c, a] give [a, c]. An entry the host lists twice is kept twice.
  std::vector<T> out;
  for (const T& h : host) {
    if (std::find(client.begin(), client.end(), h) != client.end()) out.push_back(h);
  }
  return out;
}

// True when at least one profile name ends in "10". A codec with an empty profile list adds
// nothing to the answer.
bool has_ten_bit_profile(const std::vector<CodecCap>& codecs) {
  return std::any_of(codecs.begin(), codecs.end(), [](const CodecCap& c) {
    return std::any_of(c.profiles.begin(), c.profiles.end(),
                       [](const std::string& p) { return p.ends_with("10"); });
  });
}

}  // namespace

// Pairs each host codec with the first client entry of the same codec and keeps the host's order.
// Each limit is the lower of the two: widths 3840 and 1920 give 1920.
std::vector<CodecCap> Caps::common_codecs(std::span<const CodecCap> host,
                                          std::span<const CodecCap> client) {
  std::vector<CodecCap> out;
  for (const CodecCap& h : host) {
    auto c = std::find_if(client.begin(), client.end(),
                          [&](const CodecCap& x) { return x.codec == h.codec; });
    if (c == client.end()) continue;
    CodecCap common{h.codec, {}, std::min(h.max_width, c->max_width),
                    std::min(h.max_height, c->max_height), std::min(h.max_fps, c->max_fps)};
    // An empty list on either side does not restrict the codec, which is then kept with an empty
    // profile list. Only when both sides list profiles and share none is the codec dropped.
    if (!h.profiles.empty() && !c->profiles.empty()) {
      common.profiles = common_in_host_order(h.profiles, c->profiles);
      if (common.profiles.empty()) continue;
    }
    out.push_back(std::move(common));
  }
  return out;
}

// Gives no result when the client lists codecs, media modes or audio channels and the host shares
// none of them. An empty client list is not a failure; the result's list is then empty too. No
// other field can make the negotiation fail.
std::optional<Caps> Caps::negotiate(const Caps& host, const Caps& client) {
  Caps out;
  out.codecs = common_codecs(host.codecs, client.codecs);
  if (!client.codecs.empty() && out.codecs.empty()) return std::nullopt;
  out.media = common_in_host_order(host.media, client.media);
  if (!client.media.empty() && out.media.empty()) return std::nullopt;
  out.audio.channels = common_in_host_order(host.audio.channels, client.audio.channels);
  if (!client.audio.channels.empty() && out.audio.channels.empty()) return std::nullopt;

  // Depends on the codecs settled above, so it must come after them: even if both sides want
  // `hdr`, it stays off unless a common profile ends in "10".
  out.hdr = host.hdr && client.hdr && has_ten_bit_profile(out.codecs);
  out.max_datagram = std::min(host.max_datagram, client.max_datagram);
  out.audio.redundancy = std::min(host.audio.redundancy, client.audio.redundancy);
  // Never falls below one layer, so 0 and 3 give 1. The template argument is spelled out because
  // the literal 1 is an `int` and would not match the other operand.
  out.temporal_layers =
      std::max<std::uint8_t>(1, std::min(host.temporal_layers, client.temporal_layers));
  out.input.gamepad_slots = std::min(host.input.gamepad_slots, client.input.gamepad_slots);
  // Keeps the feature bits set on both sides: 0b0110 and 0b0011 give 0b0010.
  out.input.gamepad_features = host.input.gamepad_features & client.input.gamepad_features;
  out.fec = host.fec && client.fec;
  out.subframe = host.subframe && client.subframe;
  out.mic = host.mic && client.mic;
  out.frame_timing = host.frame_timing && client.frame_timing;
  out.frame_acks = host.frame_acks && client.frame_acks;
  out.input.touch = host.input.touch && client.input.touch;
  out.input.pen = host.input.pen && client.input.pen;

  // A shared family settles on the lower version, so 4 and 6 give 4. `oldest` is not consulted
  // here and is left empty in the result; `first_too_old` is the method that compares it.
  for (const TrackCap& h : host.tracks) {
    auto c = std::find_if(client.tracks.begin(), client.tracks.end(),
                          [&](const TrackCap& t) { return t.family == h.family; });
    if (c != client.tracks.end()) {
      out.tracks.push_back(TrackCap{h.family, std::min(h.version, c->version), std::nullopt});
    }
  }
  out.ext = common_in_host_order(host.ext, client.ext);
  return out;
}

}  // namespace brindlet_msp
