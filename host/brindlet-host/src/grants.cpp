/*
 * Maps an admission to a guest, device or owner grant, with the guest case tested first so that it
 * overrides the other two.
 */
#include "brindlet_host/grants.hpp"

#include <variant>

namespace brindlet_host {

namespace ba = brindlet_admission;
namespace bm = brindlet_model;

bm::Grant grant_for_auth(const ba::Admission& admission) {
  const std::string person = admission.person ? admission.person->id : std::string{};
  const bool shell = std::holds_alternative<ba::ShellKind>(admission.kind);
  const bool link = std::holds_alternative<ba::LinkKind>(admission.kind);
  const bool own_device = admission.device.kind == ba::DeviceStanding::Kind::ready ||
                          admission.device.kind == ba::DeviceStanding::Kind::waiting;
  const auto standing = admission.grant.standing;
  const bool full = standing == ba::Grant::Standing::full;
  const bool full_after = standing == ba::Grant::Standing::full_after;
  // A link stays a guest even with full standing, as does anyone but a shell without a person.
  // Past this line exactly one of full and full_after holds.
  if ((!full && !full_after) || link || (!shell && !admission.person)) return bm::host::guest_grant(person);
  if (own_device && !shell) {
    return bm::host::device_grant(person, full_after, full_after ? admission.grant.widens_at : 0);
  }
  bm::Grant grant = bm::host::owner_grant();
  // Full standing may widen at once and carries no time; full_after may not yet, and carries
  // widens_at instead.
  grant.may_widen = full;
  grant.widen_at = full_after ? std::optional<std::int64_t>(admission.grant.widens_at) : std::nullopt;
  return grant;
}

}  // namespace brindlet_host
