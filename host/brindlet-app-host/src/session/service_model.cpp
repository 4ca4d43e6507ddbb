/*
 * Backs the session's grants and people with the host model service. Calls that touch them hold
 * the service's mutex throughout, and it guards grants_ as well, so the session grant and the
 * core's override change together. Calls that may change the model flush the service before the
 * lock is released. Rows are converted between the session and model forms on the way in and out.
 */
#include "brindlet_app_host/session/service_model.hpp"

#include "brindlet_app_host/program/model_program.hpp"

#include "brindlet_host/grants.hpp"
#include "brindlet_model/people.hpp"

namespace brindlet_app_host::session {

namespace bp = brindlet_pipeline;
namespace bm = brindlet_model;

namespace {

// The arrival time is not carried over by either conversion; arrive() reads it from the incoming
// row for its moment. A field added to both row types must be added to both functions.
PersonRow session_row(const bm::PersonRow& row) {
  PersonRow out;
  out.id = row.id;
  out.name = row.name;
  out.face = row.face;
  out.account = row.account;
  out.came_by = row.came_by;
  out.waiting_until = row.waiting_until;
  out.point_and_draw = row.point_and_draw;
  out.clipboard = row.clipboard;
  out.microphone = row.microphone;
  out.controls_off = row.controls_off;
  out.level = row.level;
  return out;
}

bm::PersonRow model_row(const PersonRow& row) {
  bm::PersonRow out;
  out.id = row.id;
  out.name = row.name;
  out.face = row.face;
  out.account = row.account;
  // A missing came_by becomes Friend, so a row read back through person() has a value where the
  // original had none.
  out.came_by = row.came_by.value_or(bm::CameBy::Friend);
  out.waiting_until = row.waiting_until;
  out.point_and_draw = row.point_and_draw;
  out.clipboard = row.clipboard;
  out.microphone = row.microphone;
  out.controls_off = row.controls_off;
  out.level = row.level;
  return out;
}

}  // namespace

ServiceModel::ServiceModel(std::shared_ptr<HostModelService> service, std::function<bm::Scope()> scope)
    : service_(std::move(service)), scope_(std::move(scope)) {}

bm::Scope ServiceModel::scope() const {
  return scope_ ? scope_() : bm::Scope::Off;
}

void ServiceModel::set_grant(bp::SessionId session, const ParticipantGrant& grant) {
  std::lock_guard lock(service_->mutex());
  grants_.insert_or_assign(session, grant);
  // A grant without an admission is only stored here; the core's override is left untouched.
  if (grant.admission) {
    // The model's grant for the admission; a track opened before this is given it
    // now, as a change of rights.
    bm::Grant model_grant = brindlet_host::grant_for_auth(*grant.admission);
    // Anyone who is not a guest gets the social grant on top of what the admission gives.
    if (!grant.guest) model_grant = bm::host::add_social_grant(std::move(model_grant));
    service_->core()->set_grant_override(session, std::move(model_grant));
  }
  service_->flush();
}

void ServiceModel::remove_grant(bp::SessionId session) {
  std::lock_guard lock(service_->mutex());
  grants_.erase(session);
  // Dropped under the same lock as the stored grant, so no other caller sees one without the
  // other.
  service_->core()->remove_grant_override(session);
  service_->flush();
}

std::optional<ParticipantGrant> ServiceModel::grant(bp::SessionId session) const {
  std::lock_guard lock(service_->mutex());
  const auto it = grants_.find(session);
  if (it == grants_.end()) return std::nullopt;
  return it->second;
}

std::optional<PersonRow> ServiceModel::person(const std::string& id) const {
  std::lock_guard lock(service_->mutex());
  // The pointer leads into the host's own data, so the row is copied out while the lock is still
  // held.
  const auto* row = service_->host().find_person(id);
  if (row == nullptr) return std::nullopt;
  return session_row(*row);
}

void ServiceModel::arrive(const PersonRow& row) {
  std::lock_guard lock(service_->mutex());
  HostModelProgram program(service_->host());
  auto& host = service_->host();
  // A row with the same id is overwritten in place, so a returning person keeps one row and their
  // position in the list.
  if (auto* present = host.find_person(row.id)) {
    *present = model_row(row);
  } else {
    host.people.push_back(model_row(row));
  }
  // Admitted again: the fresh live row replaces whatever the last session left.
  (void)program.remove_session_entry(row.id);
  if (row.came_by == bm::CameBy::Link && host.view_link.exists()) host.view_link.viewers += 1;
  bm::Map data;
  data.emplace("id", bm::Value(row.id));
  data.emplace("name", bm::Value(row.name));
  // Uses the same Friend default as model_row, so the moment and the row agree on how the person
  // came.
  data.emplace("came_by", bm::Value(std::string(bm::word(row.came_by.value_or(bm::CameBy::Friend)))));
  host.model.tell_moment("owner", "person.joined", row.arrived_at, bm::Value(std::move(data)));
  // Refreshed only once the row, link count and moment are all in place, and flushed last.
  program.refresh_model();
  service_->flush();
}

void ServiceModel::leave(const std::string& id, std::int64_t now_ms) {
  std::lock_guard lock(service_->mutex());
  HostModelProgram program(service_->host());
  bm::People::leave(program, id, now_ms);
  service_->flush();
}

void ServiceModel::restore_clipboard_switch(const std::string& id, bool on) {
  std::lock_guard lock(service_->mutex());
  auto& host = service_->host();
  // A person without a row has nothing to restore; its error is of no use here.
  if (bm::People::set_flag(host.people, id, on)) {
    // Runs only when the flag was set, and before the refresh, so the refresh follows the change
    // of rights.
    bm::People::rights_changed(host, id);
    HostModelProgram program(service_->host());
    program.refresh_model();
  }
  service_->flush();
}

bool ServiceModel::clipboard_allowed(const std::string& id) {
  std::lock_guard lock(service_->mutex());
  // The answer is kept in a local so that the flush can still run before returning, under the same
  // lock.
  const bool allowed = service_->clipboard_allowed(id);
  service_->flush();
  return allowed;
}

}  // namespace brindlet_app_host::session
