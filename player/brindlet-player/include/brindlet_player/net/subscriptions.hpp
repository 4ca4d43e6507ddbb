// The re-subscriptions of a session: the `Subscribe`s the Player sends while a
// session runs to move the picture and the sound in time, each computed from
// the session's track table and the host's clock when its trigger arrives.
// The join's own list is the `Hello`'s (hello_parts.hpp).
//
// Every re-subscription uses the names the host gave the tracks in their
// `TrackConfig`; none is sent before the track it concerns is known.
//
// Threading: the net thread, inside the session loop.
#pragma once

#include <cstdint>
#include <optional>

#include "brindlet_msp/notice.hpp"
#include "brindlet_msp/subscribe.hpp"
#include "brindlet_player/net/tracks.hpp"
#include "brindlet_player/stats_counters.hpp"

namespace brindlet_player::net {

/// The host's clock now: the Player's clock `player_us` plus the learned
/// offset, 0 when that falls below 0; nothing while the offset is not known.
std::optional<std::uint64_t> host_now_us(const StatsCounters& shared, std::uint64_t player_us);

/// Watching `seconds` back (0: live). Nothing while no video track name is
/// known; live asks for the video track from now; otherwise the video track
/// from `host_now` − seconds × 10⁶ (0 at the least), and nothing while the
/// host's clock is unknown.
std::optional<brindlet_msp::Subscribe> watch_back(const SessionTracks& tracks, std::uint32_t seconds,
                                                  std::optional<std::uint64_t> host_now);

/// A re-subscription the session carries out: the `Subscribe` to send, when
/// there is one, and the `Shift` for the main loop, when there is one.
struct Resubscription {
  std::optional<brindlet_msp::Subscribe> subscribe;
  std::optional<NetEvent> shift;
};

/// A behind notice: for the video track, the sound follows the picture from
/// the notice's `from_us` (when a sound track is known) and the main loop
/// hears that the picture is behind; for any other track, nothing.
Resubscription picture_behind(const SessionTracks& tracks, const brindlet_msp::NoticeBehind& behind);

/// The host closed the video track with the reason "live" (after the session
/// reset the video): the sound returns to live (when a sound track is known)
/// and the main loop hears that the picture is live.
Resubscription back_to_live(const SessionTracks& tracks);

}  // namespace brindlet_player::net
