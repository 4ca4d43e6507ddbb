// What the join settles between reading a client's `Hello` and asking admission:
// whether the two sides' versions meet, how media travels, and which tracks the
// `Welcome` offers. Pure functions; the host's side is the door's `Caps`
// (`DoorConfig::caps`), the client's side the `caps` of its `Hello`. The
// negotiated `Caps` themselves come from `brindlet_msp::Caps::negotiate`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "brindlet_msp/caps.hpp"
#include "brindlet_msp/hello.hpp"
#include "brindlet_msp/track_config.hpp"

namespace brindlet_msp_quic::server {

/// Whether the client's protocol and track-family versions meet the host's.
/// Nothing: they meet. A `Hello` whose `v` is below 2 is too old and above 2
/// makes the host too old, whatever its families (`family` is then empty);
/// with `v` 2 the first family mismatch of `TrackCap::first_too_old` decides.
/// The family is for the host's own records: the client is told only the word
/// (`Refuse::version_mismatch`).
std::optional<brindlet_msp::VersionMismatch> check_versions(const brindlet_msp::Hello& hello,
                                                            const brindlet_msp::Caps& host);

/// The media mode of a session: the first negotiated mode that the connection
/// can carry. Without datagrams (`max_datagram` 0) only "stream" can; over a
/// relay's `Carrier` (`over_carrier`) "stream" cannot. When none is left, a
/// client that listed codecs or media modes gets nothing (the join refuses
/// with "client has no usable media mode"); a client listing neither gets the
/// host's first mode, unfiltered, or "stream" when the host lists none.
std::optional<brindlet_msp::MediaMode> choose_media(const brindlet_msp::Caps& negotiated,
                                                    std::uint16_t max_datagram, bool over_carrier,
                                                    const brindlet_msp::Caps& client,
                                                    const brindlet_msp::Caps& host);

/// One offer as the client may see it: nothing when the negotiated tracks lack
/// its family, or when it is the "mic" track and `mic` is false; otherwise the
/// offer unchanged but for `schema_version`, lowered to the negotiated
/// family's version.
std::optional<brindlet_msp::TrackOffer> offer_track(const brindlet_msp::TrackOffer& offer,
                                                    const brindlet_msp::Caps& negotiated, bool mic);

/// `offer_track` over each offer, in the given order.
std::vector<brindlet_msp::TrackOffer> offer_tracks(std::span<const brindlet_msp::TrackOffer> offers,
                                                   const brindlet_msp::Caps& negotiated, bool mic);

}  // namespace brindlet_msp_quic::server
