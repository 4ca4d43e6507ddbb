#include "brindlet_admission/gate.hpp"

namespace brindlet_admission {

void Gate::hold_out(const std::string& key, std::uint64_t stamp) {
  if (const auto it = held_out_.find(key); it != held_out_.end()) {
    // A key already held pushes nothing out; it keeps the later stamp.
    if (stamp > it->second) {
      held_out_by_stamp_.erase({it->second, key});
      it->second = stamp;
      held_out_by_stamp_.emplace(stamp, key);
    }
    return;
  }
  if (held_out_.size() >= kMaxHeldOut && !held_out_by_stamp_.empty()) {
    const auto oldest = held_out_by_stamp_.begin();
    held_out_.erase(oldest->second);
    held_out_by_stamp_.erase(oldest);
  }
  held_out_.emplace(key, stamp);
  held_out_by_stamp_.emplace(stamp, key);
}

std::optional<std::uint64_t> Gate::held_out_stamp(std::string_view key) const {
  const auto it = held_out_.find(key);
  if (it == held_out_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Gate::drop_revoked(bool device, std::string_view who, std::uint64_t stamp) {
  std::vector<std::string> keys;
  for (auto it = visits_.begin(); it != visits_.end();) {
    const Admission& a = it->second.admission;
    const bool own_device =
        a.device.kind == DeviceStanding::Kind::ready || a.device.kind == DeviceStanding::Kind::waiting;
    bool admitted_by = false;
    if (device) {
      admitted_by = own_device && !who.empty() && a.device.id == who;
    } else if (a.person && !who.empty() && !std::holds_alternative<ShellKind>(a.kind)) {
      // The person's own admission, or a device admission made for the person.
      admitted_by = a.person->id == who;
    }
    const auto* pass = std::get_if<PassKind>(&a.kind);
    // An admission without an issue stamp cannot show it came after the
    // revocation, so it goes as well.
    const bool issued_after = pass && pass->issued_at >= 0 && static_cast<std::uint64_t>(pass->issued_at) > stamp;
    if (admitted_by && !issued_after) {
      keys.push_back(it->first);
      it = visits_.erase(it);
    } else {
      ++it;
    }
  }
  return keys;
}

std::vector<std::string> Gate::set_account(std::optional<std::string> account) {
  account_ = std::move(account);
  std::vector<std::string> keys;
  for (auto it = visits_.begin(); it != visits_.end();) {
    const auto& under = it->second.admission.account;
    if (under && under != account_) {
      keys.push_back(it->first);
      it = visits_.erase(it);
    } else {
      ++it;
    }
  }
  return keys;
}

}  // namespace brindlet_admission
