/*
 * Turns the host's state into the session rows it publishes, and keeps a last row for people whose
 * session has ended. session_entries builds a live row for each person in state.people and adds
 * the kept rows of people no longer there; render_session wraps the result as a model value.
 * end_session stores a person's row with its end phase in state.kept_sessions and tells a moment,
 * but it neither takes the person out of state.people nor refreshes the model.
 */
#include "brindlet_app_host/program/session_rows.hpp"

#include <brindlet_model/enums.hpp>

#include <algorithm>
#include <string>
#include <utility>

namespace brindlet_app_host {

namespace bm = brindlet_model;

namespace {

/// How long a removed person is kept out.
constexpr std::int64_t rejoin_after_ms = 120'000;

// The comparison is strict: with waiting_until equal to now the wait is already over.
bool waiting(const bm::PersonRow& row, std::int64_t now) {
  return row.waiting_until.has_value() && *row.waiting_until > now;
}

// A fixed row may ask for nothing. Otherwise the list holds what lies above the present level:
// WatchOnly gives Controller and MouseAndKeys, while MouseAndKeys leaves at most PointAndDraw.
std::vector<bm::AskFor> may_ask(const bm::HostState& state, const bm::PersonRow& row) {
  std::vector<bm::AskFor> asks;
  if (row.fixed) return asks;
  if (row.level == bm::Level::WatchOnly) asks.push_back(bm::AskFor::Controller);
  if (row.level != bm::Level::MouseAndKeys) asks.push_back(bm::AskFor::MouseAndKeys);
  // Point and draw is offered only where this computer can show marks.
  if (state.marks && !row.point_and_draw) asks.push_back(bm::AskFor::PointAndDraw);
  return asks;
}

// None unless talk-through settings exist and the person came by their own device and is not
// waiting. After that the first matching case wins: talk-through being off hides a device problem,
// and a problem is reported only for a microphone that is on.
std::optional<bm::Microphone> microphone(const bm::HostState& state, const bm::PersonRow& row, bool in_waiting) {
  if (!state.settings || !state.settings->talk_through || in_waiting || row.came_by != bm::CameBy::OwnDevice) {
    return std::nullopt;
  }
  const bm::TalkThroughSettings& talk = *state.settings->talk_through;
  if (!talk.on) return bm::Microphone{row.microphone, std::string("talk_through_off"), false};
  if (!row.microphone) return bm::Microphone{false, std::nullopt, false};
  if (talk.problem) return bm::Microphone{true, talk.problem, false};
  const bool heard = std::ranges::find(talk.playing, row.id) != talk.playing.end();
  return bm::Microphone{true, std::nullopt, heard};
}

/// The published row of `person`, read back; none when there is none that reads.
std::optional<bm::SessionEntry> published_entry(const bm::HostState& state, std::string_view person) {
  // The last source for end_session, for a person found neither in state.people nor among the kept
  // rows.
  const bm::Domain* domain = state.model.domain("session");
  if (domain == nullptr || !domain->value) return std::nullopt;
  const bm::Rows* rows = domain->value->get("sessions").if_rows();
  if (rows == nullptr) return std::nullopt;
  const bm::Value* row = rows->find(person);
  if (row == nullptr || !row->is_map()) return std::nullopt;
  auto read = bm::SessionEntry::read(*row);
  // A row that does not read is not this host's to rewrite.
  if (!read || read->id != person) return std::nullopt;
  return std::move(*read);
}

}  // namespace

// A waiting person's row is also Playing; the wait shows in the microphone, which is withheld, and
// now is passed on to the clipboard rule.
bm::SessionEntry live_session_entry(const bm::HostState& state, const bm::PersonRow& row, std::int64_t now) {
  const bool in_waiting = waiting(row, now);
  bm::SessionEntry e;
  e.id = row.id;
  e.owner = state.owner_account;
  e.computer = state.name;
  e.phase = bm::SessionPhase{bm::SessionPhase::Kind::Playing};
  e.level = row.level;
  e.controls_off = row.controls_off;
  e.may_ask = may_ask(state, row);
  e.ask = row.ask;
  e.point_and_draw = row.point_and_draw;
  e.came_by = row.came_by;
  if (const auto reading = state.readings.find(row.id); reading != state.readings.end()) {
    e.route = reading->second.route;
    e.delay_ms = reading->second.delay_ms;
    // Without a delay the reading's own slow flag is not taken over either. With one, the flag or
    // a delay strictly above slow_above_ms is enough.
    if (reading->second.delay_ms) e.slow = reading->second.slow || *reading->second.delay_ms > slow_above_ms;
  }
  if (state.rewind && state.rewind->on) {
    e.rewind = bm::SessionRewind{state.rewind->length_s, state.rewind->clips && state.clips.has_value()};
  }
  // Missing settings do not silence the sound; only a present send_sound that is off does.
  e.sound = state.share.sound.kind != bm::SoundMode::Kind::None && (!state.settings || state.settings->send_sound);
  // The row shows the same rule the track pipeline grants the clipboard by.
  e.clipboard = state.clipboard_allowed(row, now);
  e.microphone = microphone(state, row, in_waiting);
  if (state.share.source) e.source_size = state.share.source->size;
  return e;
}

std::vector<bm::SessionEntry> session_entries(const bm::HostState& state, std::int64_t now) {
  std::vector<bm::SessionEntry> entries;
  entries.reserve(state.people.size() + state.kept_sessions.size());
  for (const bm::PersonRow& row : state.people) entries.push_back(live_session_entry(state, row, now));
  for (const auto& [id, entry] : state.kept_sessions) {
    // A person who has come back has a live row, so the kept one is skipped and no id is listed
    // from both sources.
    if (state.find_person(id) == nullptr) entries.push_back(entry);
  }
  return entries;
}

bm::Value render_session(const bm::HostState& state, std::int64_t now) {
  return bm::session_value(session_entries(state, now));
}

void end_session(bm::HostState& state, std::string_view person, bm::EndReason reason, bool via_view_link,
                 std::int64_t now) {
  std::optional<bm::SessionEntry> entry;
  // The live row is preferred because it carries the newest level, route and rights; the kept and
  // published rows are fallbacks. A person found in none of the three is ignored, and no moment is
  // told.
  if (const bm::PersonRow* row = state.find_person(person)) {
    entry = live_session_entry(state, *row, now);
  } else if (const auto kept = state.kept_sessions.find(person); kept != state.kept_sessions.end()) {
    entry = kept->second;
  } else {
    entry = published_entry(state, person);
  }
  if (!entry) return;

  // A removal through a view link counts as an ordinary end with its own code, so it brings no
  // rejoin time.
  const bool removed = reason == bm::EndReason::Removed && !via_view_link;
  entry->phase = removed ? bm::SessionPhase{bm::SessionPhase::Kind::Removed}
                         : bm::SessionPhase::ended(std::string(bm::end_code(reason, via_view_link)));
  // An ended session can neither have an ask pending nor offer new ones.
  entry->ask.reset();
  entry->may_ask.clear();
  if (removed) {
    const bm::Scope scope = state.hosting.scope;
    // Tells whether the hosting scope would admit the person again: Everyone admits, OnlyMe admits
    // an own device, and other scopes give false.
    const bool scope_allows =
        scope == bm::Scope::Everyone || (scope == bm::Scope::OnlyMe && entry->came_by == bm::CameBy::OwnDevice);
    // With now at 1,000,000 the rejoin time is 1,120,000, two minutes later in milliseconds.
    entry->removal = bm::SessionRemoval{now + rejoin_after_ms, scope_allows, false};
    state.model.tell_moment(person, "session.removed", now, bm::Value(bm::Map{}));
  } else {
    state.model.tell_moment(person, "session.ended", now,
                            bm::Value(bm::Map{{"code", bm::Value(entry->phase.code)}}));
  }
  // Replaces an earlier kept row of the same person. It is listed once the person has left
  // state.people, since until then session_entries shows the live row.
  state.kept_sessions.insert_or_assign(std::string(person), std::move(*entry));
}

}  // namespace brindlet_app_host
