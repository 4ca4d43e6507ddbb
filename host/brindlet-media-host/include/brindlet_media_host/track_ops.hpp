#pragma once
// The track operations a session's media driver uses while the session runs: a
// tier move without a gap (`move_track`), re-opening a track from the past or live
// (`seek`), and the shared track table they work on. Each takes the table's mutex
// for one table operation at a time and never holds it while talking to the peer.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brindlet_media_host/control_sender.hpp"
#include "brindlet_pipeline/tiers.hpp"
#include "brindlet_pipeline/track_table.hpp"

namespace brindlet_media_host {

/// The host's one track table with its mutex. `with` runs one call under the lock.
struct TrackTable {
  explicit TrackTable(std::shared_ptr<brindlet_pipeline::TrackGate> gate) : tracks(std::move(gate)) {}
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex);
    return std::forward<Fn>(fn)(tracks);
  }
  std::mutex mutex;
  brindlet_pipeline::Tracks tracks;
};

/// One track offered to the session when it joined.
struct OfferedTrack {
  std::string name;
  std::string description;
};
using OfferedTracks = std::vector<OfferedTrack>;

/// Whether `name` is among `offered`.
bool is_offered(const OfferedTracks& offered, std::string_view name);

/// The tier settings of a tier name (without "video."), or none: the caller decides
/// with it whether a move goes ahead.
using DescribeTier = std::function<std::optional<brindlet_pipeline::VideoTierConfig>(const std::string& tier)>;

/// A tier move that happened: the new track name and its tier's settings.
struct MovedTrack {
  std::string track;
  brindlet_pipeline::VideoTierConfig settings;
};

/// Moves session `session` from track `current` to "video." + `target_tier`: opens
/// the new track live, then unsubscribes `current` (cause "unsubscribed"), then
/// closes it on the transport with `reason`. Nothing happens (and nothing is sent)
/// when the target is the current track, is not offered, `describe` answers none, or
/// the new subscription fails.
std::optional<MovedTrack> move_track(TrackTable& table, brindlet_pipeline::SessionId session,
                                     const OfferedTracks& offered, ControlSender& sender, const DescribeTier& describe,
                                     const std::string& current, const std::string& target_tier,
                                     const std::string& reason);

/// A seek that succeeded.
struct SeekBehind {
  std::uint64_t from_us = 0;  ///< where the past subscription starts
};
struct SeekLive {};
using SeekOutcome = std::variant<SeekBehind, SeekLive>;

/// A seek that failed, after the viewer was told with `TrackRefused`.
enum class SeekFailure : std::uint8_t { no_such_track, nothing_kept, unavailable };
/// "no_such_track", "nothing_kept", "unavailable".
std::string_view code_word(SeekFailure failure) noexcept;

/// Re-opens offered track `name` for the session, from the past at max(`at_us`, 1)
/// when `from_past`, else live. Answers the viewer: `Notice` Behind on a past
/// start; `TrackRefused` 404 "no_such_track" for a name not offered, 409
/// "nothing_kept" when the past cannot be opened (the track is then re-opened live;
/// when even that fails the viewer gets a 503 "unavailable" for it too), 503
/// "unavailable" when the live open fails.
std::expected<SeekOutcome, SeekFailure> seek(TrackTable& table, brindlet_pipeline::SessionId session,
                                             const OfferedTracks& offered, ControlSender& sender,
                                             const std::string& name, bool from_past, std::uint64_t at_us);

/// The `TrackRefused` status and code for a subscription's failure: 404
/// "no_such_track" for a bad name or an unknown family, 403 "refused" for a
/// refusal, 422 "unavailable" for a transport failure, 409 "already_subscribed",
/// and 422 "unavailable" for anything else.
std::pair<std::uint16_t, std::string_view> refusal_for(const brindlet_pipeline::TrackError& error) noexcept;

}  // namespace brindlet_media_host
