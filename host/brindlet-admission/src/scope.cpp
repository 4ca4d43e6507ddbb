/*
 * Decides whether an admission still fits the scope, the reach, the link and the revocations, and
 * cuts the visits that a changed setting no longer permits. check_hosting judges the scope alone,
 * and check_kept_hosting wraps it for admissions already held, whose waiting period may have ended
 * since. recheck adds expiry, revocation, squad share and link conditions and answers with the
 * first refusal. The setters store the new value, remove the failing visits from visits_ and
 * return their ids.
 */
#include "brindlet_admission/gate.hpp"

#include <algorithm>
#include <iterator>

namespace brindlet_admission {
namespace {

// Takes the visits `refused` picks out of `visits`, answering their ids in id order.
template <typename Refused>
std::vector<std::string> take_out(std::map<std::string, VisitRecord>& visits, Refused refused) {
  std::vector<std::string> keys;
  // erase returns the next iterator, so the loop advances by itself only when the visit stays. The
  // id is copied out first because erase destroys the node holding it.
  for (auto it = visits.begin(); it != visits.end();) {
    if (refused(it->second)) {
      keys.push_back(it->first);
      it = visits.erase(it);
    } else {
      ++it;
    }
  }
  return keys;
}

}  // namespace

std::optional<GateRefusal> Gate::check_hosting(Scope scope, const Admission& admission) {
  // A shell admission does not depend on the scope and passes even when hosting is off.
  if (std::holds_alternative<ShellKind>(admission.kind)) return std::nullopt;
  switch (scope) {
    case Scope::Off:
      return GateRefusal::make("not_hosting");
    case Scope::OnlyMe:
      switch (admission.device.kind) {
        case DeviceStanding::Kind::not_own:
          return GateRefusal::make("not_hosting");
        case DeviceStanding::Kind::waiting:
          return GateRefusal::make("device_too_new").with_int("until", admission.device.until);
        case DeviceStanding::Kind::ready:
        case DeviceStanding::Kind::owner:
          return std::nullopt;
      }
      return std::nullopt;
    case Scope::Everyone:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<GateRefusal> Gate::check_kept_hosting(Scope scope, const Admission& admission, std::int64_t now) {
  // With until = 1000, a check at 999 under OnlyMe still gives device_too_new, while one at 1000
  // passes. The stored standing stays waiting; only its reading changes with now.
  if (admission.device.kind == DeviceStanding::Kind::waiting && admission.device.until <= now) {
    // The waiting period is over: the device passes wherever a ready one does.
    return scope == Scope::Off ? std::optional(GateRefusal::make("not_hosting")) : std::nullopt;
  }
  return check_hosting(scope, admission);
}

bool Gate::reach_allows(ReachMode reach, bool relayed, AddressClass where) {
  switch (reach) {
    case ReachMode::Anywhere:
      return true;
    case ReachMode::ThisNetwork:
      // A relayed connection is refused here whatever its address class says.
      return !relayed && (where == AddressClass::this_computer || where == AddressClass::local_network);
    case ReachMode::Nowhere:
      return !relayed && where == AddressClass::this_computer;
  }
  return false;
}

std::optional<GateRefusal> Gate::recheck(const VisitRecord& record, bool relayed, AddressClass where,
                                         std::int64_t now) const {
  const Admission& a = record.admission;
  if (!std::holds_alternative<ShellKind>(a.kind)) {
    // The scope comes before the expiry, so an expired pass gives not_hosting when hosting is off.
    if (auto refused = check_kept_hosting(scope_, a, now)) return refused;
  }
  if (a.expires_at && now >= *a.expires_at) return GateRefusal::make("expired");
  if (std::holds_alternative<ShellKind>(a.kind)) return GateRefusal::make("not_our_shell");
  if (const auto* pass = std::get_if<PassKind>(&a.kind)) {
    const auto revoked_since = [&](std::string_view key) {
      const auto at = revoked_at(key);
      // A revocation at the very issue time counts. A negative issued_at means there is no stamp
      // and counts as revoked; it is tested before the cast, which would turn -1 into a huge
      // number that looks later than any revocation.
      return at && (pass->issued_at < 0 || *at >= static_cast<std::uint64_t>(pass->issued_at));
    };
    const bool own_device =
        a.device.kind == DeviceStanding::Kind::ready || a.device.kind == DeviceStanding::Kind::waiting;
    // A person's revocation also ends a device admission made for that person, except on a device
    // with owner standing.
    if (a.device.kind != DeviceStanding::Kind::owner && a.person && revoked_since("p:" + a.person->id)) {
      return GateRefusal::make("revoked");
    }
    if (own_device && revoked_since("d:" + a.device.id)) return GateRefusal::make("revoked");
    // A squad admission holds only while the share it came from is the one set now; with no share
    // set it is refused.
    if (a.squad && (!squad_share_ || *squad_share_ != a.squad->share)) return GateRefusal::make("not_sharing");
    return std::nullopt;
  }
  const auto& kind = std::get<LinkKind>(a.kind);
  // A replaced link has another id, so admissions made through the old one fail here even before
  // their own expiry.
  if (!link_ || link_->id != kind.link_id || now >= link_->expires_at) return GateRefusal::make("not_admitted");
  if (!reach_allows(reach_, relayed, where)) return GateRefusal::make("out_of_reach");
  if (static_cast<std::int64_t>(link_admission_count()) >= link_->max_viewers) return GateRefusal::make("link_full");
  return std::nullopt;
}

std::vector<std::string> Gate::set_scope(Scope scope, std::int64_t now) {
  scope_ = scope;
  if (scope == Scope::Off) {
    // Turning hosting off drops every held-out visit but keeps the records of people who are still
    // kicked and not invited back, so switching off and on again does not shorten a kick.
    held_out_.clear();
    std::erase_if(rejoin_, [now](const auto& entry) {
      return entry.second.invited_back || entry.second.kicked_until <= now;
    });
  }
  // A link exists only under Everyone. It is cleared before link_changed runs, so that call finds
  // no link.
  if (scope != Scope::Everyone && link_) {
    link_.reset();
    link_changed();
  }
  return take_out(visits_, [scope, now](const VisitRecord& record) {
    return check_kept_hosting(scope, record.admission, now).has_value();
  });
}

std::vector<std::string> Gate::set_reach(ReachMode reach) {
  reach_ = reach;
  return take_out(visits_, [reach](const VisitRecord& record) {
    // The reach binds link guests only; passes and shell visits stay whatever it is set to.
    if (!std::holds_alternative<LinkKind>(record.admission.kind)) return false;
    switch (reach) {
      case ReachMode::Anywhere:
        return false;
      case ReachMode::ThisNetwork:
        return record.route == static_cast<std::uint8_t>(AddressClass::elsewhere);
      case ReachMode::Nowhere:
        return record.route != static_cast<std::uint8_t>(AddressClass::this_computer);
    }
    return false;
  });
}

std::size_t Gate::link_admission_count() const {
  if (!link_) return 0;
  // Counts only the current link's visits in visits_; held-out ones take no place.
  return static_cast<std::size_t>(std::count_if(visits_.begin(), visits_.end(), [this](const auto& entry) {
    const auto* kind = std::get_if<LinkKind>(&entry.second.admission.kind);
    return kind != nullptr && kind->link_id == link_->id;
  }));
}

std::vector<std::string> Gate::take_link_visits() {
  return take_out(visits_, [](const VisitRecord& record) { return std::holds_alternative<LinkKind>(record.admission.kind); });
}

void Gate::hold_visit(std::string visit_id, VisitRecord record) {
  visits_.insert_or_assign(std::move(visit_id), std::move(record));
}

}  // namespace brindlet_admission
