/*
 * Connects the periodic tasks to the running service by implementing their small interfaces on top
 * of the model service and the live sessions. Changes follow one pattern: alter the host state or
 * status, refresh the model so it shows the change, then flush. Some methods take the service
 * mutex themselves, while others take no lock and leave that to the caller. The rewind and clips
 * parts are handed out as working copies and written back before a refresh or flush.
 */
#include "brindlet_app_host/tasks/program_ports.hpp"

#include "brindlet_app_host/program/model_program.hpp"

#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_msp_quic/session.hpp"

#include <brindlet_model/host/outcome.hpp>
#include <brindlet_model/host/words.hpp>

#include <boost/asio/post.hpp>

#include <iterator>

namespace brindlet_app_host::tasks {

using brindlet_model::Value;

// Takes no lock; ModelRevisionsTask::tick() holds the service mutex around it. The view is
// temporary and only its countdown is written back, so other changes to its own fields are lost.
// Without an outlet facts is null, and send_revisions() skips the participant.
void ServiceRevisions::for_each_participant(const std::function<void(RevisionsParticipant&)>& visit) {
  service_->for_each_participant([&](std::uint64_t, HostModelService::Participant& participant) {
    RevisionsParticipant view;
    view.countdown = participant.state.revs_left;
    view.sent = participant.state.revs;
    view.facts = participant.facts.has_outlet() ? &participant.facts : nullptr;
    visit(view);
    participant.state.revs_left = view.countdown;
  });
}

std::vector<brindlet_model::RecentlyRemoved>& ServiceRevisions::recently_removed() {
  return service_->host().recently_removed;
}

void ServiceRevisions::refresh_model() { service_->refresh_model(); }

void ServiceRevisions::flush() { service_->flush(); }

void ServiceVerdict::store_verdict(ReachVerdict verdict) {
  // Taken here because NetworkCheckTask calls without holding it.
  std::lock_guard lock(service_->mutex());
  service_->status().reach_verdict = verdict;
  service_->refresh_model();
  service_->flush();
}

// Either sign is enough for relay: the handle's own flag or a link of kind Carrier. A handle with
// no binding and no flag counts as direct.
Route route_of(const brindlet_msp_quic::session::SessionHandle& handle) {
  if (handle.relayed) return Route::relay;
  const auto& shared = handle.control.shared();
  if (shared && shared->binding &&
      shared->binding->link()->kind() == brindlet_msp_quic::binding::Link::Kind::Carrier) {
    return Route::relay;
  }
  return Route::direct;
}

std::vector<ViewerPath> LiveQuality::viewer_paths() {
  std::vector<ViewerPath> paths;
  for (const auto& handle : live_->handles()) {
    // Sessions without an identity are left out. A person with two sessions gets two paths.
    if (!handle.identity) continue;
    std::optional<std::chrono::nanoseconds> rtt;
    const auto& shared = handle.control.shared();
    // The link's figure is already its smoothed time, else its latest sample.
    if (shared && shared->binding) rtt = shared->binding->link()->round_trip();
    paths.push_back(ViewerPath{*handle.identity, delay_ms_of(rtt, std::nullopt), route_of(handle)});
  }
  return paths;
}

// Gives a row only to someone the host still knows, creating it on first use. The pointer must not
// be kept across flush(), which erases the rows of people who have gone.
ViewerQuality* LiveQuality::row_quality(std::string_view person) {
  if (service_->host().find_person(person) == nullptr) return nullptr;
  auto& people = service_->status().people;
  auto it = people.find(person);
  if (it == people.end()) it = people.emplace(std::string(person), ViewerQuality{}).first;
  return &it->second;
}

void LiveQuality::refresh_model() { service_->refresh_model(); }

void LiveQuality::flush() {
  auto& people = service_->status().people;
  std::erase_if(people, [this](const auto& entry) { return service_->host().find_person(entry.first) == nullptr; });
  service_->flush();
}

// An unknown session and one without an identity both give nullopt, and ActivityTask then drops
// the action.
std::optional<std::string> LiveActivity::person_of_session(std::uint64_t session) {
  for (const auto& handle : live_->handles()) {
    if (handle.session_id == session) return handle.identity;
  }
  return std::nullopt;
}

void LiveActivity::publish_activity(std::string_view person, bool active) {
  std::lock_guard lock(service_->mutex());
  service_->broadcast_fact("activity", activity_fact(person, active));
  service_->flush();
}

void LiveActivity::end_idle(std::string_view person, std::int64_t wall_ms) {
  std::lock_guard lock(service_->mutex());
  auto& state = service_->host();
  // Must come before take_person(), which removes the row that this check and the ending rely on.
  if (state.find_person(person) != nullptr) {
    // Ended while the row is live, so the kept entry is the person's own live one.
    HostModelProgram(state).end_session(person, brindlet_model::EndReason::Idle, false, wall_ms);
  }
  if (auto row = state.take_person(person)) {
    // Only people who came by the link count among its viewers, so 2 becomes 1 for them and stays
    // 2 for others. The test above zero keeps the count from going below it.
    if (row->came_by == brindlet_model::CameBy::Link && state.view_link.exists() && state.view_link.viewers > 0) {
      state.view_link.viewers -= 1;
    }
    brindlet_model::Map data;
    data.emplace("id", Value(row->id));
    data.emplace("name", Value(row->name));
    data.emplace("why", Value(brindlet_model::word(brindlet_model::LeftWhy::Idle)));
    state.model.tell_moment("owner", "person.left", wall_ms, Value(std::move(data)));
    state.outcomes.push_back(
        brindlet_model::outcome::EndSessions{{std::string(person)}, brindlet_model::EndReason::Idle});
    service_->status().people.erase(row->id);
    service_->refresh_model();
  }
  // Flushed even when no row was found; a repeated call for the same person does nothing more than
  // this.
  service_->flush();
}

// Translates a session number into the session id that the activity queue carries. A session gone
// by the time the posted work runs sends nothing. The returned function holds a sender copy, so
// the activity channel stays open at least as long as it lives.
std::function<void(std::uint64_t)> actions_to_activity(boost::asio::any_io_executor executor,
                                                       std::shared_ptr<run::LiveSessions> live, ActivitySender activity) {
  return [executor = std::move(executor), live = std::move(live), activity = std::move(activity)](std::uint64_t number) {
    // Posted: the live sessions' mutex is not taken under the track table's.
    boost::asio::post(executor, [live, activity, number] {
      for (const auto& handle : live->handles()) {
        if (handle.session_number == number) activity.send(handle.session_id);
      }
    });
  };
}

bool ServiceRewindStatus::rewind_keeping() { return source_ && source_->keeping(); }

RewindHeld ServiceRewindStatus::rewind_held() { return source_ ? source_->held() : RewindHeld{}; }

bool ServiceRewindStatus::share_live() {
  const auto& share = service_->host().share;
  return share.state.is(brindlet_model::ShareState::Kind::Live);
}

// Returns a working copy that the caller may edit in place; store_parts() writes back state and
// held_s, but not on. Calling again before that drops unsaved edits, because the copy is rebuilt
// from the record.
std::optional<RewindPart>& ServiceRewindStatus::rewind_part() {
  const auto& record = service_->host().rewind;
  rewind_.reset();
  if (record) rewind_ = RewindPart{record->on, record->state, service_->status().rewind_held_s};
  rewind_out_ = true;
  return rewind_;
}

std::optional<ClipsPart>& ServiceRewindStatus::clips_part() {
  auto& record = service_->host().clips;
  clips_.reset();
  if (record) clips_ = ClipsPart{service_->status().clips_held_s, record->mine};
  clips_out_ = true;
  return clips_;
}

void ServiceRewindStatus::store_parts() {
  auto& state = service_->host();
  // The exchange clears the mark, so each copy is written back once at most; later edits count
  // only after the part is fetched again. A copy the caller has reset, or a record that has
  // vanished, is skipped.
  if (std::exchange(rewind_out_, false) && rewind_ && state.rewind) {
    state.rewind->state = rewind_->state;
    service_->status().rewind_held_s = rewind_->held_s;
  }
  if (std::exchange(clips_out_, false) && clips_ && state.clips) {
    // The list is moved out of the copy, so clips_part() must be called again before it is read.
    state.clips->mine = std::move(clips_->mine);
    service_->status().clips_held_s = clips_->held_s;
  }
}

void ServiceRewindStatus::forget_clip(std::string_view id) {
  if (auto& clips = service_->host().clip_service) (void)clips->forget(id);
}

void ServiceRewindStatus::refresh_model() {
  // Stored first, so that the refreshed model already shows the edits.
  store_parts();
  service_->refresh_model();
}

void ServiceRewindStatus::broadcast_fact(std::string_view kind, const Value& data) {
  service_->broadcast_fact(kind, data);
}

void ServiceRewindStatus::flush() {
  store_parts();
  service_->flush();
}

}  // namespace brindlet_app_host::tasks
