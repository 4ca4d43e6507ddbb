/*
 * Keeps grants, people and moments in memory behind one mutex. Lookups return copies, so callers
 * hold nothing that a later change could invalidate. scope() takes no lock: it asks the supplied
 * function, or answers Off without one.
 */
#include "brindlet_app_host/session/kept_model.hpp"

#include "brindlet_app_host/log.hpp"

#include <fmt/format.h>

namespace brindlet_app_host::session {

namespace bp = brindlet_pipeline;

brindlet_model::Scope KeptModel::scope() const {
  return scope_ ? scope_() : brindlet_model::Scope::Off;
}

void KeptModel::set_grant(bp::SessionId session, const ParticipantGrant& grant) {
  std::lock_guard lock(mutex_);
  grants_.insert_or_assign(session, grant);
}

void KeptModel::remove_grant(bp::SessionId session) {
  std::lock_guard lock(mutex_);
  grants_.erase(session);
}

std::optional<PersonRow> KeptModel::person(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = people_.find(id);
  if (it == people_.end()) return std::nullopt;
  return it->second;
}

void KeptModel::arrive(const PersonRow& row) {
  {
    std::lock_guard lock(mutex_);
    people_.insert_or_assign(row.id, row);
    // A repeated arrival replaces the row but still adds another joined moment.
    moments_.push_back(Moment{"person.joined", row.arrived_at, row.id, row.name});
  }
  // Logged after the lock is released, so a slow log does not hold up other callers.
  log::info("session", fmt::format("person.joined id={}", row.id));
}

void KeptModel::leave(const std::string& id, std::int64_t now_ms) {
  {
    std::lock_guard lock(mutex_);
    const auto it = people_.find(id);
    // An unknown id leaves no moment and no log line, so leaving twice is harmless to the list.
    if (it == people_.end()) return;
    // The name comes from the row, so the moment must be written before the erase.
    moments_.push_back(Moment{"person.left", now_ms, id, it->second.name});
    people_.erase(it);
  }
  log::info("session", fmt::format("person.left id={}", id));
}

void KeptModel::restore_clipboard_switch(const std::string& id, bool on) {
  std::lock_guard lock(mutex_);
  if (const auto it = people_.find(id); it != people_.end()) it->second.clipboard = on;
}

std::vector<Moment> KeptModel::moments() const {
  std::lock_guard lock(mutex_);
  return moments_;
}

std::optional<ParticipantGrant> KeptModel::grant(bp::SessionId session) const {
  std::lock_guard lock(mutex_);
  const auto it = grants_.find(session);
  if (it == grants_.end()) return std::nullopt;
  return it->second;
}

// Denies everyone, whatever the clipboard switch in the person's row says.
bool KeptModel::clipboard_allowed(const std::string&) { return false; }

}  // namespace brindlet_app_host::session
