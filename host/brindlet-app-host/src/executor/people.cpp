// The executor's people and hosting commands: ending sessions, removals and
// invitations back, rights changes, the view link and the hosting scope.
#include "brindlet_app_host/executor/executor.hpp"
#include "executor/steps.hpp"

namespace brindlet_app_host::executor {

// Closes the sessions of each person listed. Only Removed goes on to the gate; the other ways end
// the sessions and leave the person's standing there alone. A way not named in the mapping closes
// as Kicked.
void end_people(Context& c, const std::vector<std::string>& ids, brindlet_model::EndReason way) {
  // A person who left closes as a client that said bye (code 1): their Player
  // must not read it as a removal (code 3).
  const SessionEnd reason = way == brindlet_model::EndReason::HostingChanged ? SessionEnd::NotHosting
                            : way == brindlet_model::EndReason::Idle          ? SessionEnd::Idle
                            : way == brindlet_model::EndReason::Left          ? SessionEnd::ClientQuit
                                                                               : SessionEnd::Kicked;
  for (const std::string& id : ids) {
    c.sessions->close_person(id, reason);
    if (way != brindlet_model::EndReason::Removed) continue;
    std::vector<std::string> moved;
    {
      std::lock_guard lock(c.gate->mutex);
      // The keys are collected under the gate's lock and their sessions ended after it is
      // released, so the mutex is not held during the closing calls.
      moved = c.gate->gate.remove_person(id, c.now_ms());
    }
    for (const std::string& key : moved) c.sessions->end_by_key(key, SessionEnd::Kicked);
  }
}

// Applies a new scope from the inside out: the view link and the gate change first, then the
// sessions the gate cuts are ended, then the callbacks hear of it, and the save comes last.
void set_scope(Context& c, Scope scope) {
  {
    std::lock_guard lock(c.view_link->mutex);
    c.view_link->scope = scope;
    // A view link lives on only under Everyone; any narrower scope drops it.
    if (scope != Scope::Everyone) c.view_link->link.reset();
  }
  std::vector<std::string> cut;
  {
    std::lock_guard lock(c.gate->mutex);
    cut = c.gate->gate.set_scope(scope, c.now_ms());
  }
  for (const std::string& key : cut) c.sessions->end_by_key(key, SessionEnd::NotHosting);
  if (c.scope_changed) c.scope_changed(scope);

  if (c.set_hosting_off) c.set_hosting_off(scope == Scope::Off);
  if (c.hosting_on) c.hosting_on->store(scope != Scope::Off);

  if (scope == Scope::Off) {
    // Turning hosting off also ends picture subscriptions, and each session that had one has its
    // picture closed with the reason "not_hosting".
    for (const SessionId session : c.tracks->unsubscribe_pictures("unsubscribed")) {
      c.sessions->close_picture(session, "not_hosting");
    }
  }
  save_quietly(c, [scope](store::Stored& s) { s.scope = std::string(brindlet_model::word(scope)); });
  if (scope != Scope::Off && c.share) c.share->check_capture_permission();
}

void invite_back(Context& c, const std::string& id) {
  std::lock_guard lock(c.gate->mutex);
  (void)c.gate->gate.invite_back(id, c.now_ms());
}

// The order of the tests decides. The owner gets 0 and an unknown person 1. Someone from a squad
// gets 2 even with point_and_draw on. An own device gets 0 unless waiting_until is set; then, as
// for the rest, point_and_draw chooses between 0 and 1.
std::uint8_t marks_mode(std::string_view id, const std::optional<brindlet_model::PersonRow>& row) {
  using brindlet_model::CameBy;
  if (id == "owner") return 0;
  if (!row) return 1;
  if (row->came_by == CameBy::Squad) return 2;
  if (row->came_by == CameBy::OwnDevice && !row->waiting_until) return 0;
  return row->point_and_draw ? 0 : 1;
}

void person_rights(Context& c, const brindlet_model::outcome::PersonRights& rights) {
  {
    std::lock_guard lock(c.gate->mutex);
    c.gate->gate.set_person_level(rights.id, rights.level);
  }
  if (c.marks) {
    // The row decides, not the command's own copy of point_and_draw.
    const std::uint8_t mode = marks_mode(rights.id, c.model->person_row(rights.id));
    // Strokes are ended only on leaving mode 0: a change from 0 to 1 ends them, while 1 to 2, or a
    // person with no earlier mode, does not.
    if (const auto before = c.marks->set_mode(rights.id, mode); before && *before == 0 && mode != 0) {
      c.marks->end_strokes(rights.id, c.media_now_us());
    }
  }
  c.tracks->rights_changed(rights.id, rights.level, rights.controls_off);
}

// The link is held in two places, the shared view link and the gate, and both must be cleared. The
// two locks are taken one after the other, never nested.
void remove_view_link(Context& c) {
  {
    std::lock_guard lock(c.view_link->mutex);
    c.view_link->link.reset();
  }
  std::vector<std::string> cut;
  {
    std::lock_guard lock(c.gate->mutex);
    c.gate->gate.set_link(std::nullopt);
    // Clearing the link and taking its visits under one lock leaves no gap in which another holder
    // of that lock could act on the old link.
    cut = c.gate->gate.take_link_visits();
  }
  for (const std::string& key : cut) c.sessions->end_by_key(key, SessionEnd::NotHosting);
}

}  // namespace brindlet_app_host::executor
