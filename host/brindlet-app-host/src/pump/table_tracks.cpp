/*
 * Guards the track table with one mutex and passes its events on to the consumers. `poll_events`
 * polls the table and closes tracks at the doors under that mutex, then calls the consumers after
 * releasing it, so they do not hold up other users of the table. `drain_mutex_` stays held
 * throughout, so batches reach the consumers one after another.
 */
#include "brindlet_app_host/pump/table_tracks.hpp"

#include "brindlet_app_host/bridge/table_closes.hpp"

namespace brindlet_app_host::pump {

// "video.main" counts, "video.picture" and "audio.main" do not, nor does a name without a dot.
bool receives_picture(std::string_view track) noexcept {
  const auto dot = track.find('.');
  if (dot == std::string_view::npos) return false;
  return track.substr(0, dot) == "video" && track.substr(dot + 1) != "picture";
}

void TableTracks::add_consumer(TrackEventConsumer consumer) {
  std::lock_guard lock(consumers_mutex_);
  consumers_.push_back(std::move(consumer));
}

std::vector<brindlet_pipeline::TrackEvent> TableTracks::poll_events() {
  std::vector<brindlet_pipeline::TrackEvent> events;
  std::lock_guard drain(drain_mutex_);
  {
    std::lock_guard lock(mutex_);
    table_.poll();
    if (!table_.events().empty()) events = table_.drain_events();
    // Tracks the table closed by itself are closed at the doors too, while the
    // table still knows the sessions they belong to.
    bridge::close_at_doors(table_, events);
  }
  if (events.empty()) return events;
  std::vector<TrackEventConsumer> consumers;
  {
    // The consumers run from a copy, so `add_consumer` need not wait for them; one added meanwhile
    // gets its first events with the next batch.
    std::lock_guard lock(consumers_mutex_);
    consumers = consumers_;
  }
  for (const auto& consumer : consumers) consumer(events);
  return events;
}

bool TableTracks::any_receiving(std::span<const std::uint64_t> sessions) {
  std::lock_guard lock(mutex_);
  for (const std::uint64_t id : sessions) {
    const brindlet_pipeline::SessionEntry* entry = table_.session(brindlet_pipeline::SessionId{id});
    // A session the table does not know is skipped and does not end the search.
    if (entry == nullptr) continue;
    for (const auto& [track, state] : entry->subscriptions) {
      if (receives_picture(track.text())) return true;
    }
  }
  return false;
}

void TableTracks::maintain(std::string_view family) {
  std::lock_guard lock(mutex_);
  table_.maintain(family);
}

bool TableTracks::knows(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  return table_.session(brindlet_pipeline::SessionId{session}) != nullptr;
}

std::expected<void, std::string> TableTracks::subscribe(std::uint64_t session, std::string_view track) {
  std::lock_guard lock(mutex_);
  auto done = table_.subscribe(brindlet_pipeline::SessionId{session}, track);
  if (!done) return std::unexpected(done.error().display());
  return {};
}

}  // namespace brindlet_app_host::pump
