// The executor's reach into the program's sessions and track table.
#include "brindlet_app_host/program/executor_parts.hpp"

#include "brindlet_app_host/session/door_admissions.hpp"
#include "brindlet_msp_quic/records_stream.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace brindlet_app_host {

namespace {

namespace bp = brindlet_pipeline;

constexpr std::string_view picture_track = "video.picture";

// A `video` track with a variant: one of the picture tiers.
bool is_video_tier(const bp::TrackName& track) {
  return track.family() == "video" && track.variant().has_value();
}

}  // namespace

ProgramSessions::ProgramSessions(std::shared_ptr<session::SessionTables> tables,
                                 std::shared_ptr<run::LiveSessions> live,
                                 std::shared_ptr<brindlet_media_host::TrackTable> table,
                                 std::optional<boost::asio::any_io_executor> post)
    : tables_(std::move(tables)), live_(std::move(live)), table_(std::move(table)), post_(std::move(post)) {}

// A live session is ended through its own close function; one without a live entry is ended
// directly in the track table.
void ProgramSessions::close(executor::SessionId id, executor::SessionEnd reason) {
  std::function<void(bp::EndReason)> close;
  {
    std::lock_guard lock(tables_->mutex);
    if (const auto it = tables_->live.find(id); it != tables_->live.end()) {
      // Marked as closing under the same lock that found the session, before its close function
      // can run.
      tables_->closing.insert(id);
      // Copied out and called only after the lock is released, so a close function that takes the
      // tables' mutex itself does not block on it.
      close = it->second.close;
    }
  }
  if (close) {
    // With an executor this method returns before the session has closed; without one the close
    // runs inside this call.
    if (post_) {
      boost::asio::post(*post_, [close = std::move(close), reason] { close(reason); });
    } else {
      close(reason);
    }
    return;
  }
  if (table_) table_->with([&](bp::Tracks& t) { (void)t.end_session(id, reason); });
}

void ProgramSessions::close_person(std::string_view person_id, executor::SessionEnd reason) {
  // Only the id leaves the locked block, because close() locks the same mutex again. If the
  // session stops being live in between, close() falls through to the track table.
  std::optional<executor::SessionId> found;
  {
    std::lock_guard lock(tables_->mutex);
    if (const auto it = tables_->by_person.find(std::string(person_id)); it != tables_->by_person.end()) {
      found = it->second;
    }
  }
  if (found) close(*found, reason);
}

void ProgramSessions::end_by_key(std::string_view visit_key, executor::SessionEnd reason) {
  std::optional<executor::SessionId> found;
  {
    std::lock_guard lock(tables_->mutex);
    if (const auto it = tables_->by_visit.find(std::string(visit_key)); it != tables_->by_visit.end()) {
      found = it->second;
    }
  }
  if (found) close(*found, reason);
}

void ProgramSessions::close_picture(executor::SessionId session, std::string_view text) {
  {
    std::lock_guard lock(tables_->mutex);
    // A session that is no longer live is left alone, and the lock is dropped before the handles
    // are scanned.
    if (!tables_->live.contains(session)) return;
  }
  if (!live_) return;
  for (const auto& handle : live_->handles()) {
    // Handles are matched by number and the loop does not stop at the first hit; one whose shared
    // state is absent is passed over.
    if (handle.session_number != session.value || !handle.control.shared()) continue;
    auto& shared = *handle.control.shared();
    std::optional<std::uint16_t> number;
    {
      std::lock_guard tracks(shared.tracks_mutex);
      // The number is copied so that the tracks mutex is free again before close_session_track
      // works on the same shared state.
      if (const auto* track = shared.live.find(picture_track)) number = track->number;
    }
    if (number) (void)brindlet_msp_quic::session::close_session_track(shared, *number, text);
  }
}

ProgramTracks::ProgramTracks(std::shared_ptr<brindlet_media_host::TrackTable> table,
                             std::function<std::vector<executor::SessionId>()> known,
                             std::function<std::vector<executor::SessionId>(std::string_view)> person_sessions,
                             std::function<bool(std::string_view)> clipboard_allowed, bool input_core)
    : table_(std::move(table)),
      known_(std::move(known)),
      person_sessions_(std::move(person_sessions)),
      clipboard_allowed_(std::move(clipboard_allowed)),
      input_core_(input_core) {}

// Returns the sessions subscribed to at least one video variant, which is wider than the set it
// unsubscribes: a session on another variant but not on `video.picture` is listed and keeps its
// subscription.
std::vector<executor::SessionId> ProgramTracks::unsubscribe_pictures(std::string_view cause) {
  std::vector<executor::SessionId> candidates = known_ ? known_() : std::vector<executor::SessionId>{};
  // std::unique removes only neighbouring duplicates, hence the sort first: 7, 3, 7 becomes 3, 7,
  // 7 and then 3, 7. Each session is handled once, in ascending order.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  const auto picture = bp::TrackName::parse(picture_track);
  std::vector<executor::SessionId> out;
  table_->with([&](bp::Tracks& t) {
    for (const auto id : candidates) {
      const bp::SessionEntry* entry = t.session(id);
      // The candidates were gathered before entering the table, so one may have no entry here.
      if (entry == nullptr) continue;
      const bool watching = std::any_of(entry->subscriptions.begin(), entry->subscriptions.end(),
                                        [](const auto& sub) { return is_video_tier(sub.first); });
      if (!watching) continue;
      out.push_back(id);
      // Comes after the search through the subscriptions has finished, since unsubscribing may
      // change that container; `entry` is not read again afterwards.
      if (picture && entry->subscriptions.contains(*picture)) (void)t.unsubscribe(id, *picture, cause, true);
    }
  });
  return out;
}

void ProgramTracks::rights_changed(std::string_view person_id, executor::Level level, bool controls_off) {
  if (!person_sessions_) return;
  const auto sessions = person_sessions_(person_id);
  if (sessions.empty()) return;
  // The permissions are rebuilt from the level each time, not adjusted from the previous ones, so
  // a lowered level takes rights away as well.
  bp::Permissions permissions = session::permissions_for_level(static_cast<std::uint8_t>(level));
  if (controls_off) permissions &= ~bp::permission::input_mask;
  // Added after the input mask is cleared, so an allowed clipboard stays on even with controls
  // off. The question is asked before entering the track table, which keeps the model mutex out of
  // that step.
  if (clipboard_allowed_ && clipboard_allowed_(person_id)) permissions |= bp::permission::clipboard;
  table_->with([&](bp::Tracks& t) {
    for (const auto id : sessions) {
      // With the input core a viewer raised to input rights gets its `input`
      // track now, as one admitted with them gets it at the door: without it
      // what the viewer sends has nowhere to go.
      if (t.session(id) != nullptr) t.apply_rights(id, permissions, input_core_);
    }
  });
}

void ProgramTracks::maintain(std::string_view family) {
  table_->with([&](bp::Tracks& t) { t.maintain(family); });
}

}  // namespace brindlet_app_host
