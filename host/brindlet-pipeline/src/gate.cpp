/*
 * Decides whether a session may open a track, live or in the past. check works from the role, the
 * permission bits and the voice table; check_past runs check first, then applies the host-wide
 * keeping rule and the session's own past record. The rule, the records and the voice table each
 * have their own mutex, and no two of these are held together.
 */
#include "brindlet_pipeline/gate.hpp"

#include <chrono>

namespace brindlet_pipeline {

namespace {

Refusal rights_refusal(const TrackName& track) {
  return Refusal{"rights", std::string(track.text()) + ": not with these rights", std::nullopt};
}

// These families open for every session, whatever its role or permissions.
bool allowed_always(std::string_view family) {
  return family == "audio" || family == "model" || family == "facts" || family == "marks" || family == "cursor" ||
         family == "shapes" || family == "pointers";
}

}  // namespace

// A clock set before 1970 gives a negative count, reported as 0.
std::int64_t system_unix_ms() noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms;
}

TrackGate::TrackGate(WallClockMs now) : now_(std::move(now)) {}

// allowed starts false, so a family that no branch names is refused. For the picture variant
// hosting is tested before the role, so even an owner gets not_hosting while it is off.
std::expected<void, Refusal> TrackGate::check(const SessionRights& rights, const TrackName& track) const {
  const std::string_view family = track.family();
  const auto variant = track.variant();
  bool allowed = false;
  if (family == "video") {
    if (variant && *variant == "picture") {
      if (!hosting()) return std::unexpected(Refusal{"not_hosting", "hosting is off: nothing goes out", std::nullopt});
      allowed = rights.role == Role::owner;
    } else if (!variant) {
      allowed = rights.role == Role::owner;
    } else {
      allowed = rights.role == Role::owner || variant->starts_with("guests");
    }
  } else if (allowed_always(family)) {
    allowed = true;
  } else if (family == "input") {
    // One permission bit of the mask is enough.
    allowed = (rights.permissions & permission::input_mask) != 0;
  } else if (family == "clipboard") {
    allowed = (rights.permissions & permission::clipboard) != 0;
  } else if (family == "voice") {
    allowed = voice_allowed(rights.session);
  }
  if (!allowed) return std::unexpected(rights_refusal(track));
  return {};
}

std::expected<PastAllowance, Refusal> TrackGate::check_past(const SessionRights& rights,
                                                            const TrackName& track) const {
  if (auto allowed = check(rights, track); !allowed) return std::unexpected(std::move(allowed.error()));
  bool keeping = false;
  std::uint8_t scope = 0;
  {
    // set_keeping writes both values under one exclusive lock, so copying both under one shared
    // lock gives a matching pair.
    std::shared_lock lock(rule_mutex_);
    keeping = keeping_;
    scope = scope_;
  }
  std::optional<PastRecord> record;
  if (keeping) {
    std::lock_guard lock(records_mutex_);
    if (auto it = records_.find(rights.session); it != records_.end()) record = it->second;
  }
  if (!record) {
    return std::unexpected(Refusal{"nothing_kept", "this computer keeps nothing to go back to", std::nullopt});
  }
  // A barred record, kind 2 or scope 2 grants nothing, and scope 1 also shuts out kinds 0 and 3.
  // That still succeeds, with a default allowance instead of a refusal. Kind 0 under scope 0 gets
  // its record's limit.
  const bool none = record->barred || record->kind == 2 || scope == 2 ||
                    (scope == 1 && (record->kind == 0 || record->kind == 3));
  if (none) return PastAllowance{};
  return PastAllowance{record->limit};
}

bool TrackGate::voice_allowed(SessionId session) const {
  std::lock_guard lock(voice_mutex_);
  auto it = voice_.find(session);
  if (it == voice_.end()) return false;
  // No start time means allowed at once. A start of 5000 refuses at 4999 and allows from 5000 on,
  // without another set_voice.
  return !it->second || *it->second <= now_();
}

void TrackGate::set_keeping(bool keeping, std::uint8_t scope) {
  std::unique_lock lock(rule_mutex_);
  keeping_ = keeping;
  scope_ = scope;
}

void TrackGate::set_past_record(SessionId session, PastRecord record) {
  std::lock_guard lock(records_mutex_);
  records_[session] = record;
}

void TrackGate::remove_past_record(SessionId session) {
  std::lock_guard lock(records_mutex_);
  records_.erase(session);
}

void TrackGate::set_voice(SessionId session, std::optional<std::int64_t> start_unix_ms) {
  std::lock_guard lock(voice_mutex_);
  voice_[session] = start_unix_ms;
}

void TrackGate::remove_voice(SessionId session) {
  std::lock_guard lock(voice_mutex_);
  voice_.erase(session);
}

}  // namespace brindlet_pipeline
