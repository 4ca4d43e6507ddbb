/*
 * Keeps the live tracks in two maps, id to name and name to id, which add and remove change
 * together so that an id or a name is live at most once.
 */
#include "brindlet_msp/live_tracks.hpp"

#include <fmt/format.h>

namespace brindlet_msp {

std::string TrackIdError::message() const {
  switch (kind) {
    case Kind::TooManyTracks:
      return fmt::format("too many tracks ({})", LiveTracks::max_tracks);
    case Kind::BadTrackId:
      return fmt::format("track id {} is not valid or already live", id);
    case Kind::AlreadyLive:
      return fmt::format("track {} is already live", id);
  }
  return "track id error";
}

std::ostream& operator<<(std::ostream& os, const TrackIdError& e) { return os << e.message(); }

std::expected<void, TrackIdError> LiveTracks::add(std::uint16_t id, const std::string& name) {
  // The id is tested before the name, so when both are taken the error is BadTrackId, not
  // AlreadyLive.
  if (id == 0 || id == 0xffff || by_id_.contains(id)) {
    return std::unexpected(TrackIdError::bad_track_id(id));
  }
  if (auto it = by_name_.find(name); it != by_name_.end()) {
    return std::unexpected(TrackIdError::already_live(it->second));
  }
  if (by_id_.size() >= max_tracks) return std::unexpected(TrackIdError::too_many_tracks());
  by_id_.emplace(id, name);
  by_name_.emplace(name, id);
  return {};
}

bool LiveTracks::remove(std::uint16_t id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  // The name is read from the by_id_ entry, so that entry must be erased last.
  by_name_.erase(it->second);
  by_id_.erase(it);
  return true;
}

const std::string* LiveTracks::name_of(std::uint16_t id) const {
  auto it = by_id_.find(id);
  // The pointer leads into the map and must not be used after the track is removed.
  return it == by_id_.end() ? nullptr : &it->second;
}

}  // namespace brindlet_msp
