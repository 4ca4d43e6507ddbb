#include "brindlet_app_host/bridge/table_closes.hpp"

#include "brindlet_app_host/bridge/door_link.hpp"

#include <string>
#include <string_view>

namespace brindlet_app_host::bridge {

namespace bp = brindlet_pipeline;
namespace te = brindlet_pipeline::track_event;

namespace {

void close_one(const bp::Tracks& tracks, bp::SessionId session, const bp::TrackName& track, std::string_view cause) {
  const auto* entry = tracks.session(session);
  if (entry == nullptr) return;
  // The viewer took the track again before the event was drained: the track
  // the doors hold under that name now serves the new subscription.
  if (entry->subscriptions.contains(track)) return;
  const auto* link = dynamic_cast<const DoorLink*>(entry->link.get());
  if (link == nullptr) return;
  (void)link->control()->close_track(std::string(track.text()), std::string(cause));
}

}  // namespace

void close_at_doors(const bp::Tracks& tracks, std::span<const bp::TrackEvent> events) {
  for (const auto& event : events) {
    if (const auto* u = std::get_if<te::Unsubscribed>(&event)) {
      // A session's end closes the whole session at the doors.
      if (u->cause != "session ended") close_one(tracks, u->session, u->track, u->cause);
    } else if (const auto* r = std::get_if<te::RightsChanged>(&event)) {
      for (const auto& track : r->dropped) close_one(tracks, r->session, track, "rights");
    }
  }
}

}  // namespace brindlet_app_host::bridge
