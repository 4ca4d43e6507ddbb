/*
 * Brings the gate in line with a social snapshot and returns the ids of the visits this ended.
 * Each part is compared with what AppliedSocial remembers, and only a difference reaches the gate,
 * so applying the same snapshot twice changes nothing the second time. The lock is taken per step,
 * not across the whole call.
 */
#include "brindlet_admission/social_facts.hpp"

#include "brindlet_admission/base64url.hpp"

#include <algorithm>
#include <cstring>

namespace brindlet_admission {

std::vector<SocialPassKey> pass_key_rows(const std::vector<brindlet_model::PassKey>& rows) {
  std::vector<SocialPassKey> keys;
  for (const brindlet_model::PassKey& row : rows) {
    // The decoder refuses padding and anything outside the URL-safe alphabet.
    const auto bytes = base64url_decode(row.key);
    // A row whose key does not decode to 32 bytes is skipped, and the other rows still count.
    if (!bytes || bytes->size() != 32) continue;
    SocialPassKey key{row.id, {}};
    std::memcpy(key.key.data(), bytes->data(), 32);
    keys.push_back(std::move(key));
  }
  return keys;
}

std::vector<std::string> apply_social_facts(SharedGate& shared, const SocialSnapshot& facts, AppliedSocial& applied) {
  std::vector<std::string> ended;

  if (facts.pass_keys != applied.pass_keys) {
    std::vector<PassKey> keys;
    keys.reserve(facts.pass_keys.size());
    for (const SocialPassKey& k : facts.pass_keys) {
      // For a repeated id the last row wins: the earlier key is removed before the new one is
      // added.
      std::erase_if(keys, [&](const PassKey& held) { return held.name == k.id; });
      keys.push_back(PassKey{k.id, k.key});
    }
    {
      std::lock_guard lock(shared.mutex);
      shared.gate.set_pass_keys(std::move(keys));
    }
    applied.pass_keys = facts.pass_keys;
  }

  if (facts.levels != applied.levels) {
    std::lock_guard lock(shared.mutex);
    shared.gate.set_levels(facts.levels);
    applied.levels = facts.levels;
  }

  for (const Revocation& r : facts.revocations) {
    // insert reports false for an id seen before, so a revocation that stays in later snapshots is
    // applied once.
    if (!applied.revocation_ids.insert(r.id).second) continue;
    const std::string key = (r.device ? "d:" : "p:") + r.key;
    // Recording and dropping share one lock, so no other holder of the mutex can admit an old pass
    // between them.
    std::lock_guard lock(shared.mutex);
    shared.gate.revoke(key, r.at);
    // revoke keeps the later stamp: if 200 is held and this one says 100, the visits are judged
    // against 200.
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
