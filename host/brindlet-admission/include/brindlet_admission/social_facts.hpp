// Facts from the server's social domain that the gate decides joins with: the
// keys passes are checked with, the revocations the owner's hosts apply, the
// account this computer is on, the owner's level for each friend and the squad
// share this computer is in. The social observer leaves a snapshot of them each
// time the social domain changes; `apply_social_facts` writes what changed into
// the gate and names the admissions that no longer hold.
#pragma once

#include "brindlet_admission/gate.hpp"

#include <brindlet_model/social.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brindlet_admission {

/// A key that signs passes, by its id.
struct SocialPassKey {
  std::string id;
  std::array<std::uint8_t, 32> key{};
  bool operator==(const SocialPassKey&) const = default;
};

/// "Passes issued before `at` for this person (or device) no longer admit, and
/// live visits by them end."
struct Revocation {
  /// True: `key` is a device key; false: a person's id.
  bool device = false;
  std::string key;
  /// The revocation's own id; each is applied once.
  std::string id;
  std::uint64_t at = 0;
  bool operator==(const Revocation&) const = default;
};

/// The pass keys of the social domain's `pass_keys` rows, in row order: each row
/// whose `key` decodes as base64url without padding to exactly 32 bytes; every
/// other row is skipped silently (its text is never logged).
std::vector<SocialPassKey> pass_key_rows(const std::vector<brindlet_model::PassKey>& rows);

/// One snapshot of the social domain's facts.
struct SocialSnapshot {
  std::vector<SocialPassKey> pass_keys;
  std::vector<Revocation> revocations;
  /// The account this computer is on; none when on no account.
  std::optional<std::string> me;
  /// The owner's level for each friend, by friend id.
  std::map<std::string, Level> levels;
  /// The owner's id while this computer is shared in one of the owner's squads.
  std::optional<std::string> squad_share;
  bool operator==(const SocialSnapshot&) const = default;
};

/// What was applied last, kept beside the gate for the life of the program. It
/// starts empty, so the first snapshot is applied whole.
struct AppliedSocial {
  std::vector<SocialPassKey> pass_keys;
  std::optional<std::string> me;
  std::map<std::string, Level> levels;
  std::optional<std::string> squad_share;
  /// Revocation ids already applied; only grows.
  std::set<std::string> revocation_ids;
};

/// Writes into the gate what changed since `applied`, in this order, taking the
/// gate's mutex for each change:
/// 1. pass keys, when they differ from the last list: each id once, at the place
///    of its last occurrence, with its last key;
/// 2. the levels, replaced whole when they differ (a friend no longer listed
///    falls back to watch only);
/// 3. each revocation not applied before: revoked under "p:"/"d:" + key with its
///    `at`, then the admissions it ends are taken out;
/// 4. the account, when it changed: admissions under another account are taken
///    out;
/// 5. the squad share, when it changed: squad admissions for another share (or
///    with no share left) are taken out.
/// Answers the visit ids of the admissions taken out, in that order; the caller
/// ends their sessions after releasing its own locks.
std::vector<std::string> apply_social_facts(SharedGate& gate, const SocialSnapshot& facts, AppliedSocial& applied);

}  // namespace brindlet_admission
