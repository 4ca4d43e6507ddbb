#include "brindlet_admission/gate.hpp"

#include <algorithm>
#include <iterator>

namespace brindlet_admission {
namespace {

// Takes the visits `refused` picks out of `visits`, answering their ids in id order.
template <typename Refused>
std::vector<std::string> take_out(std::map<std::string, VisitRecord>& visits, Refused refused) {
  std::vector<std::string> keys;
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

std::vector<std::string> Gate::set_scope(Scope scope, std::int64_t now) {
  scope_ = scope;
  if (scope == Scope::Off) {
    removed_.clear();
    std::erase_if(removals_, [now](const auto& entry) {
      return entry.second.invited_back || entry.second.kicked_until <= now;
    });
  }
  if (scope != Scope::Everyone) link_.reset();
  return take_out(visits_, [scope, now](const VisitRecord& record) {
    // A device whose waiting period has ended by now is ready.
    if (record.admission.device.kind == DeviceStanding::Kind::waiting && record.admission.device.until <= now) {
      return false;
    }
    return check_hosting(scope, record.admission).has_value();
  });
}

std::vector<std::string> Gate::set_reach(ReachMode reach) {
  reach_ = reach;
  return take_out(visits_, [reach](const VisitRecord& record) {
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

void Gate::set_view_link(std::string id, std::int64_t expires_at, std::int64_t max) {
  link_ = std::move(id);
  link_expires_at_ = expires_at;
  link_max_ = max;
}

std::size_t Gate::link_admission_count() const {
  if (!link_) return 0;
  return static_cast<std::size_t>(std::count_if(visits_.begin(), visits_.end(), [this](const auto& entry) {
    const auto* kind = std::get_if<LinkKind>(&entry.second.admission.kind);
    return kind != nullptr && kind->link_id == *link_;
  }));
}

std::vector<std::string> Gate::take_link_visits() {
  return take_out(visits_, [](const VisitRecord& record) { return std::holds_alternative<LinkKind>(record.admission.kind); });
}

void Gate::hold_visit(std::string visit_id, VisitRecord record) {
  visits_.insert_or_assign(std::move(visit_id), std::move(record));
}

}  // namespace brindlet_admission
