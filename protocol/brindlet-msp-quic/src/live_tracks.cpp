/*
 * Keeps the tracks live in a session, with numbers and names that are unique among them. make_live
 * checks a name against the offers, picks a free number starting at next_number and hands the
 * entry to add, which tests the limits again before storing it. Nothing here locks, so callers
 * serialise access themselves. Pointers from find lead into entries and may go stale on the next
 * add or remove.
 */
#include "brindlet_msp_quic/live_tracks.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace brindlet_msp_quic::session {

using brindlet_msp::TrackIdError;

namespace {

// 0 and 65,535 are not usable as track numbers; add refuses both.
constexpr std::uint16_t highest_number = 65'534;

// Wraps past the top: 65,533 gives 65,534, which gives 1, so 0 is skipped.
std::uint16_t after(std::uint16_t c) { return c >= highest_number ? 1 : static_cast<std::uint16_t>(c + 1); }

}  // namespace

std::expected<void, TrackIdError> LiveTracks::add(LiveTrack entry) {
  if (entries.size() >= max_tracks) return std::unexpected(TrackIdError::too_many_tracks());
  if (entry.number == 0 || entry.number == 0xffff || find(entry.number) != nullptr) {
    return std::unexpected(TrackIdError::bad_track_id(entry.number));
  }
  if (const LiveTrack* same = find(entry.name)) return std::unexpected(TrackIdError::already_live(same->number));
  entries.push_back(std::move(entry));
  return {};
}

bool LiveTracks::remove(std::uint16_t number) {
  auto it = std::find_if(entries.begin(), entries.end(), [&](const LiveTrack& t) { return t.number == number; });
  if (it == entries.end()) return false;
  entries.erase(it);
  return true;
}

const LiveTrack* LiveTracks::find(std::uint16_t number) const {
  for (const auto& t : entries) {
    if (t.number == number) return &t;
  }
  return nullptr;
}

const LiveTrack* LiveTracks::find(std::string_view name) const {
  for (const auto& t : entries) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::expected<LiveTrack, std::string> make_live(std::span<const brindlet_msp::TrackOffer> offers, LiveTracks& live,
                                                std::string_view name, brindlet_msp::TrackClass track_class) {
  auto offer = std::find_if(offers.begin(), offers.end(), [&](const auto& o) { return o.name == name; });
  if (offer == offers.end()) return std::unexpected(fmt::format("track not offered: {}", name));
  if (offer->track_class != track_class) return std::unexpected(fmt::format("track class differs: {}", name));
  if (live.find(name) != nullptr) return std::unexpected(fmt::format("track already live: {}", name));
  const std::string full = TrackIdError::too_many_tracks().message();
  // Tested before the number search, so a full list leaves next_number as it was.
  if (live.entries.size() >= LiveTracks::max_tracks) return std::unexpected(full);

  std::optional<std::uint16_t> number;
  std::uint16_t c = live.next_number;
  // Enough steps to try each of the 65,534 usable numbers even when the start is 0 or 65,535,
  // which uses up one step.
  for (std::uint32_t attempt = 0; attempt < 65'535; ++attempt) {
    if (c != 0 && c <= highest_number && live.find(c) == nullptr) {
      number = c;
      // Moving on past the chosen number keeps it from being handed out again right after its
      // track is removed.
      live.next_number = after(c);
      break;
    }
    c = after(c);
  }
  if (!number) return std::unexpected(full);

  LiveTrack entry{std::string(name), LiveTracks::max_record, *number, offer->track_class, offer->direction,
                  offer->reliability, offer->priority, offer->schema_version};
  if (auto added = live.add(entry); !added) return std::unexpected(added.error().message());
  return entry;
}

}  // namespace brindlet_msp_quic::session
