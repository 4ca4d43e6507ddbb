/*
 * Turns an admission made at the door into a session's role and permissions, and remembers the
 * standing of sessions let in. decide() looks the door key up in the shared admissions, answers
 * Admit or Refuse, and records only what it admits; record() and forget() then work on that map by
 * session id. The shared admissions and the session map have separate mutexes, and decide()
 * releases the first before taking the second.
 */
#include "brindlet_app_host/session/door_admissions.hpp"

namespace brindlet_app_host::session {

namespace bp = brindlet_pipeline;
namespace ba = brindlet_admission;

// The kind is tested before the grant, so a shell admission is the owner even when its grant says
// guest.
AdmissionStanding standing_of(const ba::Admission& admission) noexcept {
  if (std::holds_alternative<ba::ShellKind>(admission.kind)) return AdmissionStanding::owner;
  if (std::holds_alternative<ba::LinkKind>(admission.kind)) return AdmissionStanding::guest;
  if (admission.grant.standing == ba::Grant::Standing::guest) return AdmissionStanding::guest;
  // An admission that names nobody is nobody's: never the owner's rights.
  if (!admission.person) return AdmissionStanding::guest;
  return AdmissionStanding::person;
}

// Levels 0, 1 and 2 give 2, 6 and 30, each holding the bits of the one before; level 3 gives 1,
// which shares no bit with them. An unknown level is treated as level 0.
bp::Permissions permissions_for_level(std::uint8_t level) noexcept {
  switch (level) {
    case 0:
      return 2;
    case 1:
      return 6;
    case 2:
      return 30;
    case 3:
      return 1;
    default:
      return 2;
  }
}

bp::Role guest_role_for_level(std::uint8_t level) noexcept {
  switch (level) {
    case 1:
    case 2:
      return bp::Role::player;
    case 3:
      return bp::Role::owner;
    default:
      return bp::Role::viewer;
  }
}

bp::session_event::Admit admit_for(const ba::AdmissionResult& admitted) {
  const auto& a = admitted.admission;
  const auto level = static_cast<std::uint8_t>(a.level);
  bp::session_event::Admit admit;
  switch (standing_of(a)) {
    case AdmissionStanding::owner:
      admit.permissions = 31;
      admit.role = bp::Role::owner;
      break;
    case AdmissionStanding::person:
      admit.permissions = permissions_for_level(level);
      // The role is owner, yet the permissions still follow the level, so role alone does not tell
      // what a person may do.
      admit.role = bp::Role::owner;
      break;
    case AdmissionStanding::guest: {
      admit.permissions = permissions_for_level(level);
      admit.role = guest_role_for_level(level);
      // guest_role_for_level answers owner for level 3; a guest must not hold that role, so it
      // becomes viewer while the permissions stay 1.
      if (admit.role == bp::Role::owner) admit.role = bp::Role::viewer;
      admit.guest = std::make_shared<const bp::GuestRecord>(
          bp::GuestRecord{admitted.person_key, admitted.visit_id, std::nullopt});
      break;
    }
  }
  return admit;
}

DoorAdmissions::DoorAdmissions(std::shared_ptr<SharedAdmissions> admissions, std::function<std::uint64_t()> clock_us)
    : admissions_(std::move(admissions)), clock_us_(std::move(clock_us)) {}

bp::SessionEvent DoorAdmissions::decide(bp::SessionId id, const SessionRecord& record) {
  const auto* door = std::get_if<AdmittedAtDoor>(&record.source);
  std::optional<bp::session_event::Admit> admit;
  AdmissionStanding standing = AdmissionStanding::guest;
  if (door) {
    std::lock_guard lock(admissions_->mutex);
    if (const auto it = admissions_->by_key.find(door->key); it != admissions_->by_key.end()) {
      admit = admit_for(it->second);
      standing = standing_of(it->second.admission);
    }
  }
  // A session from another source and a door key that is not found both end here, before anything
  // is recorded.
  if (!admit) return bp::session_event::Refuse{bp::Refusal{"not_admitted", "not admitted at the door", {}}};

  const std::uint64_t now = clock_us_ ? clock_us_() : 0;
  {
    std::lock_guard lock(mutex_);
    // With no clock the stored time is 1, not 0. Deciding again for the same id replaces its
    // record.
    sessions_[id] = DoorSessionRecord{now + 1, standing, standing != AdmissionStanding::guest};
  }
  return *admit;
}

std::optional<DoorSessionRecord> DoorAdmissions::record(bp::SessionId id) const {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void DoorAdmissions::forget(bp::SessionId id) {
  std::lock_guard lock(mutex_);
  sessions_.erase(id);
}

}  // namespace brindlet_app_host::session
