/*
 * Keeps the sessions, their phases and subscriptions, and the track families that serve them.
 * Phase changes go through advance, which asks next_phase whether the event fits and records the
 * transition. To subscribe, a session must have been added and admitted and the family registered;
 * the request then passes the gate, takes an outlet from the session's link and hands it to the
 * family. What happens is queued in events_ until drain_events takes it. No method locks, so
 * callers must serialise access, as rights_changed does with its table mutex.
 */
#include "brindlet_pipeline/track_table.hpp"

#include <algorithm>
#include <utility>
#include "overload.hpp"

namespace brindlet_pipeline {

namespace {


TrackError error(TrackError::Kind kind, SessionId session) {
  TrackError e;
  e.kind = kind;
  e.session = session;
  return e;
}

// Copies the text, since the error may outlive the view it was made from.
TrackError error(TrackError::Kind kind, std::string_view text) {
  TrackError e;
  e.kind = kind;
  e.text = std::string(text);
  return e;
}

// The phase an event moves a session in phase `from` to, with its reason; none when
// the event is not valid in that phase.
std::optional<std::pair<SessionPhase, TransitionReason>> next_phase(SessionPhase from, const SessionEvent& event) {
  using P = SessionPhase;
  using Result = std::optional<std::pair<SessionPhase, TransitionReason>>;
  return std::visit(
      Overload{
          [&](const session_event::Admit& e) -> Result {
            if (from != P::Connecting) return std::nullopt;
            return std::pair{P::Admitted, TransitionReason{transition_reason::Admitted{e.role}}};
          },
          [&](const session_event::Refuse& e) -> Result {
            if (from != P::Connecting) return std::nullopt;
            return std::pair{P::Ended, TransitionReason{transition_reason::Refused{e.refusal}}};
          },
          [&](const session_event::FirstTrack&) -> Result {
            // Valid from Admitted alone, so subscribe sends it just for the first track towards
            // the client, not for later ones.
            if (from != P::Admitted) return std::nullopt;
            return std::pair{P::Streaming, TransitionReason{transition_reason::Subscribed{}}};
          },
          [&](const session_event::LastTrackGone&) -> Result {
            // Paused counts too: a client may drop its last track while paused, and it goes back
            // to Admitted, not to Streaming.
            if (from != P::Streaming && from != P::Paused) return std::nullopt;
            return std::pair{P::Admitted, TransitionReason{transition_reason::Unsubscribed{}}};
          },
          [&](const session_event::Pause&) -> Result {
            if (from != P::Streaming) return std::nullopt;
            return std::pair{P::Paused, TransitionReason{transition_reason::ClientPaused{}}};
          },
          [&](const session_event::Resume&) -> Result {
            if (from != P::Paused) return std::nullopt;
            return std::pair{P::Streaming, TransitionReason{transition_reason::ClientResumed{}}};
          },
          [&](const session_event::End& e) -> Result {
            // Ending works from any other phase, even before admission, but a second End is an
            // error; end_session checks for that first.
            if (from == P::Ended) return std::nullopt;
            return std::pair{P::Ended, TransitionReason{transition_reason::Ended{e.reason}}};
          },
      },
      event);
}

}  // namespace

// An entry without a role reads as a viewer. subscribe and apply_rights turn such entries away
// before they ask for rights.
SessionRights SessionEntry::rights() const {
  return SessionRights{person, id, permissions, role.value_or(Role::viewer)};
}

Tracks::Tracks(std::shared_ptr<TrackGate> gate) : gate_(std::move(gate)) {}

std::vector<TrackEvent> Tracks::drain_events() noexcept { return std::exchange(events_, {}); }

// Swapping hands the caller's emptied buffer to the table, so a caller that passes the same vector
// each time avoids fresh allocations.
void Tracks::drain_events(std::vector<TrackEvent>& into) noexcept {
  into.clear();
  into.swap(events_);
}

TrackFamily* Tracks::find_family(std::string_view family) const {
  auto it = families_.find(family);
  return it == families_.end() ? nullptr : it->second.get();
}

// Binary search in an index sorted by key. lower_bound gives the first key not less than the
// wanted one, so equality still has to be checked.
TrackFamily* Tracks::find_family(const TrackName& track) const {
  const TrackName::FamilyKey key = track.family_key();
  auto it = std::ranges::lower_bound(family_index_, key, {}, &FamilyIndexEntry::first);
  return it != family_index_.end() && it->first == key ? it->second : nullptr;
}

std::expected<void, TrackError> Tracks::add_family(std::unique_ptr<TrackFamily> family) {
  const TrackInfo info = family->info();
  auto name = TrackName::parse(info.name);
  // A family is registered under its bare name: "video" passes, while "video.picture" parses but
  // has a variant and is rejected.
  if (!name || name->variant()) {
    TrackError e = error(TrackError::Kind::FamilyRejected, info.name);
    e.bad_name = true;
    return std::unexpected(std::move(e));
  }
  if (families_.contains(info.name)) return std::unexpected(error(TrackError::Kind::FamilyRejected, info.name));
  // The raw pointer aims at the object owned by the map's unique_ptr, so it stays valid when the
  // map grows. The index and the subscriptions hold such pointers, so a family must not be removed
  // while they do.
  TrackFamily* added = families_.emplace(std::string(info.name), std::move(family)).first->second.get();
  const TrackName::FamilyKey key = name->family_key();
  // Inserting at the lower bound keeps the index sorted, which find_family relies on.
  family_index_.insert(std::ranges::lower_bound(family_index_, key, {}, &FamilyIndexEntry::first), {key, added});
  return {};
}

// The role stays unset until an Admit event, so the session can't subscribe yet. Adding an id
// again replaces its entry with a fresh one.
void Tracks::add_session(SessionId id, std::shared_ptr<SessionLink> link, std::optional<std::uint64_t> person) {
  SessionEntry entry;
  entry.id = id;
  entry.person = person;
  entry.link = std::move(link);
  sessions_.insert_or_assign(id, std::move(entry));
}

std::expected<SessionPhase, TrackError> Tracks::apply(SessionId session, const SessionEvent& event) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return std::unexpected(error(TrackError::Kind::NoSession, session));
  return advance(it->second, event);
}

// Checks first and changes afterwards: an event that does not fit leaves the entry as it was and
// queues nothing. On success the phase, the data the event carries and the queued transition
// change together.
std::expected<SessionPhase, TrackError> Tracks::advance(SessionEntry& entry, const SessionEvent& event) {
  const SessionId session = entry.id;
  const SessionPhase from = entry.phase;
  auto next = next_phase(from, event);
  if (!next) {
    TrackError e = error(TrackError::Kind::NotValid, session);
    e.event = event;
    e.state = from;
    return std::unexpected(std::move(e));
  }
  entry.phase = next->first;
  if (const auto* admit = std::get_if<session_event::Admit>(&event)) {
    entry.role = admit->role;
    entry.permissions = admit->permissions;
    entry.guest = admit->guest;
  } else if (std::holds_alternative<session_event::Refuse>(event)) {
    entry.end_reason = EndReason::Refused;
  } else if (const auto* end = std::get_if<session_event::End>(&event)) {
    entry.end_reason = end->reason;
  }
  push_event(track_event::Session{session, Transition{from, next->first, std::move(next->second)}});
  return next->first;
}

// The message and code are copied into the error before the refusal is moved into the event, so
// the caller and the event's readers get the same reason.
std::unexpected<TrackError> Tracks::refuse(SessionId session, const TrackName& track, Refusal refusal) {
  TrackError e = error(TrackError::Kind::Refused, refusal.message);
  e.code = refusal.code;
  push_event(track_event::Refused{session, track, std::move(refusal)});
  return std::unexpected(std::move(e));
}

// Runs its checks from cheap to costly and changes nothing in the table until the family has
// accepted. With a time in at, the track is opened from its past instead of live. Failures at the
// gate or in the family are also queued as Refused events; a bad name, an unknown session, a
// duplicate or a transport error is just returned.
std::expected<Subscription, TrackError> Tracks::subscribe(SessionId session, std::string_view name,
                                                          std::optional<std::uint64_t> at) {
  auto parsed = TrackName::parse(name);
  if (!parsed) return std::unexpected(error(TrackError::Kind::BadTrackName, name));
  TrackName& track = *parsed;

  auto it = sessions_.find(session);
  if (it == sessions_.end()) return std::unexpected(error(TrackError::Kind::NoSession, session));
  SessionEntry& entry = it->second;
  if (!entry.role || entry.phase == SessionPhase::Ended) {
    return std::unexpected(error(TrackError::Kind::NotAdmitted, session));
  }
  // Families cannot call back into the table, so this place stays right for the insert below.
  const auto place = entry.subscriptions.lower_bound(track);
  if (place != entry.subscriptions.end() && place->first == track) {
    return std::unexpected(error(TrackError::Kind::AlreadySubscribed, track.text()));
  }
  TrackFamily* family = find_family(track);
  if (!family) return std::unexpected(error(TrackError::Kind::NoFamily, track.family()));

  const TrackInfo info = family->info();
  const SessionRights rights = entry.rights();
  if (auto allowed = gate_->check(rights, track); !allowed) return refuse(session, track, std::move(allowed.error()));

  PastAllowance allowance;
  if (at) {
    // Records and tracks sent by the client have no past to open, so this is settled before the
    // gate is asked about one.
    if (info.track_class == TrackClass::records || info.direction == Direction::client_to_host) {
      return refuse(session, track, Refusal{"nothing_kept", "only media tracks have a past", std::nullopt});
    }
    auto past = gate_->check_past(rights, track);
    if (!past) return refuse(session, track, std::move(past.error()));
    allowance = *past;
  }

  const bool to_client = at || info.direction != Direction::client_to_host;
  auto outlet = [&]() -> std::expected<Outlet, OutletError> {
    // A track from the client needs no way out, so the link is not asked and the outlet stays
    // empty.
    if (!to_client) return Outlet();
    switch (info.track_class) {
      case TrackClass::video: return entry.link->video_outlet(track);
      case TrackClass::audio: return entry.link->audio_outlet(track);
      case TrackClass::records: break;
    }
    return entry.link->records_outlet(track);
  }();
  if (!outlet) return std::unexpected(error(TrackError::Kind::Transport, outlet.error().display()));
  // The session entered the track in its books as it made the outlet; a refusal must
  // take it out again, or the next subscription of this name (a refused trip into the
  // past retried live) would be refused by the session as a track it already has.
  const std::function<void()> withdrawal = outlet->take_withdrawal();

  auto opened = [&]() -> std::expected<Subscription, Refusal> {
    if (!at) {
      auto live = family->open(rights, track, std::move(*outlet));
      if (!live) return std::unexpected(std::move(live.error()));
      return Subscription{std::move(*live), std::nullopt};
    }
    auto past = family->open_past(rights, track, std::move(*outlet), *at, allowance);
    if (!past) return std::unexpected(std::move(past.error()));
    return Subscription{std::move(past->media), past->from_us};
  }();
  if (!opened) {
    if (withdrawal) withdrawal();
    return refuse(session, track, std::move(opened.error()));
  }
  Subscription& result = *opened;

  // Read before the count goes up. The first track to the client finds 0 and moves the session to
  // Streaming; a second finds 1 and leaves the phase alone.
  const bool had_to_client = entry.to_client_count > 0;
  // track is moved into the map here, so the lines below use kept, which refers to the stored key.
  const TrackName& kept =
      entry.subscriptions.emplace_hint(place, std::move(track), SubscriptionState{to_client, family})->first;
  if (to_client) ++entry.to_client_count;
  entry.link->opened(kept, result.media);
  emplace_event<track_event::Subscribed>(session, kept, result.media);
  // A track opened while the session is paused has to be paused as well, or it would run while the
  // others stand still.
  if (to_client && entry.phase == SessionPhase::Paused) family->control(session, kept, control::Pause{});
  if (to_client && !had_to_client) {
    if (auto moved = advance(entry, session_event::FirstTrack{}); !moved) return std::unexpected(moved.error());
  }
  return std::move(result);
}

// tell_family is false when the family itself reported the loss, as in poll, and so needs no close
// call.
std::expected<void, TrackError> Tracks::unsubscribe(SessionId session, const TrackName& track,
                                                    std::string_view cause, bool tell_family) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return std::unexpected(error(TrackError::Kind::NoSession, session));
  SessionEntry& entry = it->second;
  auto sub = entry.subscriptions.find(track);
  if (sub == entry.subscriptions.end()) {
    return std::unexpected(error(TrackError::Kind::NotSubscribed, track.text()));
  }
  // Extracting instead of erasing keeps the key and the family pointer usable for the close call
  // and the event below, although the table no longer lists the track.
  auto node = entry.subscriptions.extract(sub);
  if (node.mapped().to_client) --entry.to_client_count;
  if (tell_family) node.mapped().family->close(session, node.key());
  emplace_event<track_event::Unsubscribed>(session, node.key(), std::string(cause));
  // The phase is checked too, because the count is also 0 when an admitted session drops a track
  // that ran from the client, and LastTrackGone is not valid there.
  if (entry.to_client_count == 0 && (entry.phase == SessionPhase::Streaming || entry.phase == SessionPhase::Paused)) {
    if (auto moved = advance(entry, session_event::LastTrackGone{}); !moved) return std::unexpected(moved.error());
  }
  return {};
}

std::expected<void, TrackError> Tracks::control(SessionId session, std::string_view name,
                                                const MediaControl& control) {
  auto track = TrackName::parse(name);
  if (!track) return std::unexpected(error(TrackError::Kind::BadTrackName, name));
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return std::unexpected(error(TrackError::Kind::NoSession, session));
  auto sub = it->second.subscriptions.find(*track);
  if (sub == it->second.subscriptions.end()) {
    return std::unexpected(error(TrackError::Kind::NotSubscribed, track->text()));
  }
  // Goes to the family alone: a Pause sent this way does not change the session's phase, which
  // takes an event through apply.
  sub->second.family->control(session, sub->first, control);
  return {};
}

// Reaches the tracks that run to the client, narrowed to one class if given. An unknown session is
// ignored.
void Tracks::control_class(SessionId session, const MediaControl& control, std::optional<TrackClass> track_class) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  for (const auto& [track, state] : it->second.subscriptions) {
    if (!state.to_client) continue;
    if (track_class && state.family->info().track_class != *track_class) continue;
    state.family->control(session, track, control);
  }
}

std::expected<void, TrackError> Tracks::end_session(SessionId session, EndReason reason) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return std::unexpected(error(TrackError::Kind::NoSession, session));
  // A session that was refused is already Ended and would reject another End, so it is just
  // dropped. Otherwise the transition is queued ahead of the Unsubscribed events that drop_session
  // adds.
  if (it->second.phase != SessionPhase::Ended) {
    if (auto ended = apply(session, session_event::End{reason}); !ended) return std::unexpected(ended.error());
  }
  drop_session(session, reason);
  return {};
}

void Tracks::drop_session(SessionId session, EndReason reason) {
  // Taken out of the table before the families are told, so a lookup no longer finds it; the node
  // keeps the entry alive until this method returns.
  auto node = sessions_.extract(session);
  if (node.empty()) return;
  SessionEntry& entry = node.mapped();
  for (auto& [track, state] : entry.subscriptions) {
    state.family->close(session, track);
    push_event(track_event::Unsubscribed{session, track, "session ended"});
  }
  // The link hears of the end last, after the families have closed their tracks.
  if (entry.link) entry.link->ended(reason);
}

// Polls the families first and acts on their reports afterwards, so subscriptions do not change
// while families are still being asked.
void Tracks::poll() {
  // Borrows the member's buffer to reuse its capacity between polls; it is handed back, emptied,
  // at the end.
  std::vector<FamilyEvent> reported = std::exchange(family_events_, {});
  reported.clear();
  for (auto& [name, family] : families_) family->poll(reported);
  for (FamilyEvent& event : reported) {
    if (const auto* lost = std::get_if<family_event::SubscriberLost>(&event)) {
      (void)unsubscribe(lost->session, lost->track, lost->cause, false);
    } else if (const auto* failed = std::get_if<family_event::Failed>(&event)) {
      for (SessionId session : failed->sessions) {
        auto it = sessions_.find(session);
        if (it == sessions_.end()) continue;
        auto sub = it->second.subscriptions.find(failed->track);
        if (sub != it->second.subscriptions.end()) {
          // The entry is erased directly because the family already knows of its failure, so the
          // count must be corrected by hand to match.
          if (sub->second.to_client) --it->second.to_client_count;
          it->second.subscriptions.erase(sub);
        }
        // end_session removes the entry and makes the iterator invalid, so this has to stay its
        // last use in the pass.
        if (it->second.subscriptions.empty()) (void)end_session(session, EndReason::MediaFailure);
      }
    }
    // lost and failed point into the event, so it is moved into the queue after they have been
    // used.
    push_event(track_event::Track{std::move(event)});
  }
  reported.clear();
  family_events_ = std::move(reported);
}

void Tracks::maintain(std::string_view name) {
  TrackFamily* family = find_family(name);
  if (!family) return;
  std::vector<MediaChange> changes;
  family->maintain(changes);
  for (const MediaChange& change : changes) {
    // A change without media has nothing to tell the links.
    if (!change.media) continue;
    for (auto& [id, entry] : sessions_) {
      // Calling opened again for a track that is already subscribed gives the client's side the
      // new media; the subscription itself stays as it is.
      if (entry.link && entry.subscriptions.contains(change.track)) entry.link->opened(change.track, *change.media);
    }
  }
}

// The pointer leads into the table and holds until the session is dropped or its id is added
// again.
const SessionEntry* Tracks::session(SessionId session) const {
  auto it = sessions_.find(session);
  return it == sessions_.end() ? nullptr : &it->second;
}

// Both sides must agree: the table lists the subscription and the family still counts the session
// as a subscriber. A name that does not parse gives false.
bool Tracks::has_subscriber(SessionId session, std::string_view name) const {
  auto track = TrackName::parse(name);
  if (!track) return false;
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return false;
  auto sub = it->second.subscriptions.find(*track);
  return sub != it->second.subscriptions.end() && sub->second.family->has_subscriber(session, sub->first);
}

// Follows the order of the set and skips ids the table does not know.
std::vector<SessionId> Tracks::picture_subscribers(const std::set<SessionId>& sessions) const {
  std::vector<SessionId> out;
  for (SessionId session : sessions) {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) continue;
    for (const auto& [track, state] : it->second.subscriptions) {
      // Matches video.picture but not plain video, whose variant is empty and so differs from any
      // text.
      if (track.family() == "video" && track.variant() == std::optional<std::string_view>("picture")) {
        out.push_back(session);
        break;
      }
    }
  }
  return out;
}

}  // namespace brindlet_pipeline
