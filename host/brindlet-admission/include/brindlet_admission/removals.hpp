// What the gate remembers of a person the owner removed: how long they are kept
// out, how long the owner may still invite them back, and the level they come
// back with.
#pragma once

#include "brindlet_admission/admission.hpp"

#include <cstdint>
#include <string_view>

namespace brindlet_admission {

/// How long a removed person is kept out, and how long the owner may invite them
/// back, after the removal (ms).
inline constexpr std::int64_t kKickedForMs = 120'000;
inline constexpr std::int64_t kInviteBackForMs = 600'000;

/// One removal, kept under the person key.
struct RemovalRecord {
  /// Unix ms before which the person may not come back.
  std::int64_t kicked_until = 0;
  /// Unix ms until which the owner may invite the person back.
  std::int64_t invite_back_until = 0;
  /// The level a re-admission keeps, so that coming back never raises it.
  Level level = Level::WatchOnly;
  bool invited_back = false;
  bool operator==(const RemovalRecord&) const = default;
};

/// The key a removal is kept under: the person id without a leading "f:" or "q:"
/// (a friend and a squad watcher are one person); any other id, and one of fewer
/// than two characters, is kept whole.
std::string_view removal_key(std::string_view person_id) noexcept;

}  // namespace brindlet_admission
