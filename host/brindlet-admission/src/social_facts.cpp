#include "brindlet_admission/social_facts.hpp"

#include <algorithm>

namespace brindlet_admission {

std::vector<std::string> apply_social_facts(SharedGate& shared, const SocialFacts& facts, AppliedSocial& applied) {
  std::vector<std::string> ended;

  if (facts.pass_keys != applied.pass_keys) {
    std::vector<PassKey> keys;
    keys.reserve(facts.pass_keys.size());
    for (const SocialPassKey& k : facts.pass_keys) {
      std::erase_if(keys, [&](const PassKey& held) { return held.name == k.id; });
      keys.push_back(PassKey{k.id, k.key});
    }
    {
      std::lock_guard lock(shared.mutex);
      shared.gate.set_pass_keys(std::move(keys));
    }
    applied.pass_keys = facts.pass_keys;
  }

  for (const auto& [key, level] : facts.levels) {
    if (const auto it = applied.levels.find(key); it != applied.levels.end() && it->second == level) continue;
    std::lock_guard lock(shared.mutex);
    shared.gate.set_level(key, level);
  }
  applied.levels = facts.levels;

  for (const Revocation& r : facts.revocations) {
    if (!applied.revocation_ids.insert(r.id).second) continue;
    const std::string key = (r.device ? "d:" : "p:") + r.key;
    std::lock_guard lock(shared.mutex);
    shared.gate.revoke(key, r.at);
    const std::uint64_t stamp = shared.gate.revoked_at(key).value_or(r.at);
    for (std::string& k : shared.gate.drop_revoked(r.device, r.key, stamp)) ended.push_back(std::move(k));
  }

  if (facts.me != applied.me) {
    std::lock_guard lock(shared.mutex);
    for (std::string& k : shared.gate.set_account(facts.me)) ended.push_back(std::move(k));
    applied.me = facts.me;
  }

  if (facts.squad_share != applied.squad_share) {
    std::lock_guard lock(shared.mutex);
    for (std::string& k : shared.gate.set_squad_share(facts.squad_share)) ended.push_back(std::move(k));
    applied.squad_share = facts.squad_share;
  }
  return ended;
}

}  // namespace brindlet_admission
