// The live tracks of one session. An offered track becomes live before the host
// sends anything on it: it gets a track number, unique within the session, that
// every unit header, record and datagram of the track carries from then on.
// A session has at most 64 live tracks; numbers are 1 to 65,534, handed out
// round-robin, so a number freed by a closed track is not reused until the
// counter comes round again.
//
// Not synchronised: the session keeps its list under its tracks lock.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_msp/live_tracks.hpp"
#include "brindlet_msp/track_config.hpp"

namespace brindlet_msp_quic::session {

/// One live track.
struct LiveTrack {
  std::string name;                         ///< as offered
  std::uint32_t max_record = 65'536;        ///< largest record the track accepts, in bytes
  std::uint16_t number = 0;                 ///< 1..65,534
  brindlet_msp::TrackClass track_class = brindlet_msp::TrackClass::video;
  brindlet_msp::Direction direction = brindlet_msp::Direction::host_to_client;
  brindlet_msp::Reliability reliability = brindlet_msp::Reliability::lossy_latest;
  std::uint8_t priority = 0;
  std::uint8_t schema_version = 0;
  bool operator==(const LiveTrack&) const = default;
};

/// A session's live tracks and its number counter (0 at the start, so the
/// first track gets 1).
struct LiveTracks {
  static constexpr std::size_t max_tracks = brindlet_msp::LiveTracks::max_tracks;  // 64
  static constexpr std::uint32_t max_record = 65'536;

  std::vector<LiveTrack> entries;
  std::uint16_t next_number = 0;

  /// Appends `entry`. Refusals, checked in this order: 64 entries ("too many
  /// tracks (64)"); a number of 0 or 65,535 or one already live ("track id {}
  /// is not valid or already live"); a name already live ("track {} is already
  /// live" with that entry's number). A refusal changes nothing.
  std::expected<void, brindlet_msp::TrackIdError> add(LiveTrack entry);

  /// Removes the track numbered `number`; false when none is.
  bool remove(std::uint16_t number);

  const LiveTrack* find(std::uint16_t number) const;
  const LiveTrack* find(std::string_view name) const;
};

/// Makes the offered track `name` live as `track_class` and returns a copy of
/// its entry. Errors: "track not offered: {name}", "track class differs:
/// {name}", "track already live: {name}", "too many tracks (64)".
std::expected<LiveTrack, std::string> make_live(std::span<const brindlet_msp::TrackOffer> offers, LiveTracks& live,
                                                std::string_view name, brindlet_msp::TrackClass track_class);

}  // namespace brindlet_msp_quic::session
