// A session's table of live tracks and its error `TrackIdError`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <ostream>
#include <string>

namespace brindlet_msp {

// Why the table of live tracks refused a track. The session turns the text into
// its own track error.
struct TrackIdError {
  enum class Kind : std::uint8_t {
    TooManyTracks,  // "too many tracks (64)"
    BadTrackId,     // "track id {} is not valid or already live"
    AlreadyLive,    // "track {} is already live" (the id the name already lives under)
  };

  Kind kind = Kind::TooManyTracks;
  std::uint16_t id = 0;  // BadTrackId: the refused id; AlreadyLive: the live track's id

  static TrackIdError too_many_tracks() { return {Kind::TooManyTracks, 0}; }
  static TrackIdError bad_track_id(std::uint16_t id) { return {Kind::BadTrackId, id}; }
  static TrackIdError already_live(std::uint16_t id) { return {Kind::AlreadyLive, id}; }

  std::string message() const;

  bool operator==(const TrackIdError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TrackIdError& e);

// The live tracks of one session: at most 64, ids 1 to 65534, each id live once
// and each name live once. Owned by one session; not synchronised.
class LiveTracks {
 public:
  static constexpr std::size_t max_tracks = 64;

  // Makes `id` live under `name`. Checks, in order: the id is 0, 65535 or already
  // live (`BadTrackId`); a track of that name is live (`AlreadyLive` with its id);
  // 64 tracks are live (`TooManyTracks`). A refusal changes nothing.
  std::expected<void, TrackIdError> add(std::uint16_t id, const std::string& name);

  // Ends the track `id`; returns false when it was not live.
  bool remove(std::uint16_t id);

  // The name of the live track `id`, or null when it is not live.
  const std::string* name_of(std::uint16_t id) const;
  bool is_live(std::uint16_t id) const { return by_id_.contains(id); }
  std::size_t size() const { return by_id_.size(); }

 private:
  std::map<std::uint16_t, std::string> by_id_;
  std::map<std::string, std::uint16_t, std::less<>> by_name_;
};

}  // namespace brindlet_msp
