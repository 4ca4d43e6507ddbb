/*
 * Turns a person's level into permission bits and applies them to that person's session while it
 * runs. rights_changed looks up the session, works out the bits, has Tracks::apply_rights drop
 * what is no longer allowed, and then records since when the person has had control. Its locks are
 * taken one after another and not nested, so no lock order arises between them.
 */
#include "brindlet_pipeline/rights.hpp"

#include <optional>

namespace brindlet_pipeline {

Permissions level_bits(Level level, bool controls_off) noexcept {
  if (controls_off) return permission::watch;
  switch (level) {
    case Level::WatchOnly: return permission::watch;
    case Level::Controller: return permission::watch | permission::controller;
    case Level::MouseAndKeys:
      return permission::watch | permission::controller | permission::mouse | permission::keyboard;
  }
  // Reached when level holds a value outside the enum; it then gets the least rights.
  return permission::watch;
}

void Tracks::apply_rights(SessionId session, Permissions permissions, bool input_core) {
  auto it = sessions_.find(session);
  if (it == sessions_.end() || !it->second.role || it->second.phase == SessionPhase::Ended) return;
  SessionEntry& entry = it->second;
  entry.permissions = permissions;
  const SessionRights rights = entry.rights();
  const Role role = *entry.role;

  // Names are collected first because unsubscribe removes entries from the map being walked.
  std::vector<TrackName> dropped;
  for (const auto& [track, state] : entry.subscriptions) {
    if (!gate_->check(rights, track)) dropped.push_back(track);
  }
  bool failed = false;
  for (const TrackName& track : dropped) {
    if (!unsubscribe(session, track, "rights", true)) {
      failed = true;
      break;
    }
  }
  if (!failed) {
    for (const auto& [track, state] : entry.subscriptions) state.family->rights_changed(rights, track);
    if (entry.link) entry.link->rights(role, permissions);
    push_event(track_event::RightsChanged{session, role, permissions, std::move(dropped)});
  }
  // Unsubscribing never removes the entry, so it is still there.
  if (!entry.subscriptions.contains(std::string_view("input")) && (permissions & permission::input_mask) &&
      input_core) {
    (void)subscribe(session, "input");
  }
}

void rights_changed(RightsContext& context, std::string_view person_key, Level level, bool controls_off) {
  std::optional<SessionId> session;
  {
    std::lock_guard lock(context.program_mutex);
    if (auto it = context.person_sessions.find(person_key); it != context.person_sessions.end()) session = it->second;
  }
  if (session) {
    Permissions bits = level_bits(level, controls_off);
    {
      std::lock_guard lock(context.model.mutex());
      if (context.model.clipboard_allowed(person_key)) bits |= permission::clipboard;
      context.model.flush();
    }
    std::lock_guard lock(context.table_mutex);
    context.tracks.apply_rights(*session, bits, context.input_core);
  }
  {
    std::lock_guard lock(context.program_mutex);
    if (level == Level::WatchOnly) {
      // Watching ends the control period. A move from Controller to MouseAndKeys keeps the first
      // time, because an existing entry is not overwritten.
      context.control_since.erase(std::string(person_key));
    } else if (!context.control_since.contains(person_key)) {
      context.control_since.emplace(std::string(person_key), context.now());
    }
  }
  if (context.wake) context.wake();
}

}  // namespace brindlet_pipeline
