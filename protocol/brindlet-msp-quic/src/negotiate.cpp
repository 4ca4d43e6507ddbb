/*
 * Settles what a joining client and the host can use together: protocol and track versions, the
 * media mode and the tracks on offer. The functions keep no state. check_versions works on the
 * client's hello, while the others build on capabilities that are already negotiated.
 */
#include "brindlet_msp_quic/negotiate.hpp"

#include <algorithm>
#include <string_view>

namespace brindlet_msp_quic::server {

using brindlet_msp::Caps;
using brindlet_msp::MediaMode;
using brindlet_msp::TrackOffer;
using brindlet_msp::VersionMismatch;

std::optional<VersionMismatch> check_versions(const brindlet_msp::Hello& hello, const Caps& host) {
  if (hello.v < brindlet_msp::Hello::version) return VersionMismatch{VersionMismatch::Kind::TooOld, {}};
  if (hello.v > brindlet_msp::Hello::version) return VersionMismatch{VersionMismatch::Kind::HostTooOld, {}};
  return brindlet_msp::TrackCap::first_too_old(host.tracks, hello.caps.tracks);
}

std::optional<MediaMode> choose_media(const Caps& negotiated, std::uint16_t max_datagram, bool over_carrier,
                                      const Caps& client, const Caps& host) {
  // Takes the first negotiated mode that fits, so the list's order is the preference. Without
  // datagrams only stream fits, and a carrier rules stream out; with both, nothing in the list
  // fits.
  for (MediaMode m : negotiated.media) {
    if (max_datagram == 0 && m != MediaMode::stream) continue;
    if (over_carrier && m == MediaMode::stream) continue;
    return m;
  }
  // Only a client that named neither codecs nor media gets a default.
  if (!client.codecs.empty() || !client.media.empty()) return std::nullopt;
  return host.media.empty() ? MediaMode::stream : host.media.front();
}

std::optional<TrackOffer> offer_track(const TrackOffer& offer, const Caps& negotiated, bool mic) {
  std::string_view name = offer.name;
  // The part before the first dot: "a.b" gives "a", and a name without a dot is kept whole.
  std::string_view family = name.substr(0, name.find('.'));
  auto cap = std::find_if(negotiated.tracks.begin(), negotiated.tracks.end(),
                          [&](const brindlet_msp::TrackCap& t) { return t.family == family; });
  if (cap == negotiated.tracks.end()) return std::nullopt;
  if (name == "mic" && !mic) return std::nullopt;
  TrackOffer out = offer;
  // An offer at version 3 with 2 negotiated goes out as 2.
  out.schema_version = std::min(offer.schema_version, cap->version);
  return out;
}

std::vector<TrackOffer> offer_tracks(std::span<const TrackOffer> offers, const Caps& negotiated, bool mic) {
  std::vector<TrackOffer> out;
  for (const TrackOffer& o : offers) {
    if (auto offered = offer_track(o, negotiated, mic)) out.push_back(std::move(*offered));
  }
  return out;
}

}  // namespace brindlet_msp_quic::server
