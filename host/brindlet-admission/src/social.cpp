/*
 * Holds the social side of the gate: revocations, levels, the squad share and the account. revoke
 * only records a stamp, which later checks read through revoked_at; visits already admitted go
 * when drop_revoked is called. Revocations live in two containers, one by key for lookup and one
 * ordered by stamp for eviction, and both must change together. The functions that cut visits
 * return the ids they removed.
 */
#include "brindlet_admission/gate.hpp"

namespace brindlet_admission {

void Gate::revoke(const std::string& key, std::uint64_t stamp) {
  if (const auto it = revocations_.find(key); it != revocations_.end()) {
    // A key already held pushes nothing out; it keeps the later stamp.
    if (stamp > it->second) {
      // The ordered entry is found by its old stamp, so it has to be erased before it->second is
      // overwritten.
      revocations_by_stamp_.erase({it->second, key});
      it->second = stamp;
      revocations_by_stamp_.emplace(stamp, key);
    }
    return;
  }
  // When full, the entry with the smallest stamp makes room. This happens before the insert, so
  // the new key cannot push itself out.
  if (revocations_.size() >= kMaxRevocations && !revocations_by_stamp_.empty()) {
    const auto oldest = revocations_by_stamp_.begin();
    revocations_.erase(oldest->second);
    revocations_by_stamp_.erase(oldest);
  }
  revocations_.emplace(key, stamp);
  revocations_by_stamp_.emplace(stamp, key);
}

std::optional<std::uint64_t> Gate::revoked_at(std::string_view key) const {
  const auto it = revocations_.find(key);
  if (it == revocations_.end()) return std::nullopt;
  return it->second;
}

bool Gate::device_revoked(std::int64_t iat, std::string_view device_id) const {
  const auto at = revoked_at("d:" + std::string(device_id));
  // With a stamp of 1000, a device pass issued at 1000 is revoked and one issued at 1001 is not. A
  // negative iat counts as revoked.
  return at && (iat < 0 || *at >= static_cast<std::uint64_t>(iat));
}

Level Gate::level_of(std::string_view person_id) const {
  const auto it = levels_.find(person_id);
  return it == levels_.end() ? Level::WatchOnly : it->second;
}

std::vector<std::string> Gate::set_squad_share(std::optional<std::string> share) {
  squad_share_ = std::move(share);
  std::vector<std::string> keys;
  for (auto it = visits_.begin(); it != visits_.end();) {
    const auto& squad = it->second.admission.squad;
    // Without a share every squad visit goes; visits that came by no squad are left alone.
    if (squad && (!squad_share_ || *squad_share_ != squad->share)) {
      keys.push_back(it->first);
      it = visits_.erase(it);
    } else {
      ++it;
    }
  }
  return keys;
}

std::vector<std::string> Gate::drop_revoked(bool device, std::string_view who, std::uint64_t stamp) {
  std::vector<std::string> keys;
  for (auto it = visits_.begin(); it != visits_.end();) {
    const Admission& a = it->second.admission;
    const bool own_device =
        a.device.kind == DeviceStanding::Kind::ready || a.device.kind == DeviceStanding::Kind::waiting;
    bool admitted_by = false;
    if (device) {
      // An empty id matches no one, so it cannot sweep out admissions whose own id is empty.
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
    // With no account set, each visit tied to an account goes; visits tied to none stay under any
    // account.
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
