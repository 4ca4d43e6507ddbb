// Tracks the track table closes by itself (a family lost its subscriber, the
// session's rights no longer allow a track) reach the viewer as a close at the
// doors, as the tracks the media driver closes do.
#pragma once

#include "brindlet_pipeline/track_table.hpp"

#include <span>

namespace brindlet_app_host::bridge {

/// Closes at the doors every track that `events` (the table's events, as
/// drained) show the table closed for a session whose link is a `DoorLink`:
/// each `Unsubscribed` but those of a session's end ("session ended"), and each
/// track a `RightsChanged` dropped. The link's open-track registry sends
/// `TrackClosed` with the event's cause ("rights" for a dropped track) as the
/// reason; a track the doors no longer hold open (one the driver already
/// closed) sends nothing, nor does a session the table no longer has, nor a
/// track the session has subscribed again since the event (the doors' track of
/// that name is then the new one). Call with the table's mutex held.
void close_at_doors(const brindlet_pipeline::Tracks& tracks, std::span<const brindlet_pipeline::TrackEvent> events);

}  // namespace brindlet_app_host::bridge
