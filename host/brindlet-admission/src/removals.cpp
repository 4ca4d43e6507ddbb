/*
 * Moves a removed person's visits from visits_ to held_out_ and keeps one rejoin_ record for that
 * person, with two deadlines counted from the removal. held_back holds the person off until the
 * first deadline or until invite_back sets the flag. A held-out visit is forgotten once the second
 * has passed. held_out_forget_at_ is the earliest time at which a sweep of held_out_ can find
 * anything to drop.
 */
#include "brindlet_admission/gate.hpp"

#include <algorithm>
#include <limits>

namespace brindlet_admission {

// "f:alice", "q:alice" and "alice" all give "alice", so a friend and a squad watcher with the same
// id share one record. The result points into the argument and must not outlive it.
std::string_view removal_key(std::string_view person_id) noexcept {
  if (person_id.starts_with("f:") || person_id.starts_with("q:")) person_id.remove_prefix(2);
  return person_id;
}

std::vector<std::string> Gate::remove_person(std::string_view person_id, std::int64_t now) {
  const std::string_view key = removal_key(person_id);
  std::vector<std::string> moved;
  std::optional<Level> level;
  for (const auto& [visit_id, record] : visits_) {
    if (record.person_key == "owner" || removal_key(record.person_key) != key) continue;
    moved.push_back(visit_id);
    // The lowest level among the person's visits becomes the level of them all, below and in the
    // removal record.
    level = level ? std::min(*level, record.admission.level) : record.admission.level;
  }
  if (!level) return moved;

  // Must run before the new record is written: fresh deadlines under the same key would otherwise
  // revive visits held out by an earlier removal whose time is over.
  forget_lost_held_out(now);

  // A key already present is replaced in place, so it needs no room.
  if (rejoin_.size() >= kMaxRejoin && !rejoin_.contains(key)) {
    // Bounded: the record whose invite-back time ends first goes.
    const auto oldest = std::min_element(rejoin_.begin(), rejoin_.end(), [](const auto& a, const auto& b) {
      return a.second.invite_back_until < b.second.invite_back_until;
    });
    rejoin_.erase(oldest);
    // The evicted record may leave held-out visits behind before their time, so the next sweep is
    // made due at once.
    held_out_forget_at_ = std::numeric_limits<std::int64_t>::min();
  }
  rejoin_.insert_or_assign(std::string(key), RemovalRecord{now + kKickedForMs, now + kInviteBackForMs, *level, false});
  for (const std::string& visit_id : moved) {
    auto node = visits_.extract(visit_id);
    node.mapped().admission.level = *level;
    held_out_.insert_or_assign(visit_id, std::move(node.mapped()));
  }
  if (!moved.empty()) held_out_forget_at_ = std::min(held_out_forget_at_, now + kInviteBackForMs);
  return moved;
}

void Gate::forget_lost_held_out(std::int64_t now) {
  // A removed admission whose invite-back time is over can never come back.
  if (now < held_out_forget_at_) return;
  std::int64_t next = std::numeric_limits<std::int64_t>::max();
  std::erase_if(held_out_, [&](const auto& entry) {
    const auto record = rejoin_.find(removal_key(entry.second.person_key));
    if (record == rejoin_.end() || record->second.invite_back_until <= now) return true;
    next = std::min(next, record->second.invite_back_until);
    return false;
  });
  held_out_forget_at_ = next;
}

bool Gate::invite_back(std::string_view person_id, std::int64_t now) {
  const auto it = rejoin_.find(removal_key(person_id));
  if (it == rejoin_.end() || it->second.invite_back_until <= now) return false;
  it->second.invited_back = true;
  return true;
}

void Gate::set_person_level(std::string_view person_id, Level level) {
  const std::string_view key = removal_key(person_id);
  for (auto& [visit_id, record] : visits_) {
    if (record.person_key != "owner" && removal_key(record.person_key) == key) record.admission.level = level;
  }
}

bool Gate::held_back(std::string_view person_key, std::int64_t now) const {
  const auto it = rejoin_.find(removal_key(person_key));
  // The kick ends at kicked_until itself: at that exact time the person is no longer held back.
  return it != rejoin_.end() && !it->second.invited_back && now < it->second.kicked_until;
}

}  // namespace brindlet_admission
