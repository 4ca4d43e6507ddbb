/*
 * Finds and removes person rows by a linear scan over their ids, builds a command's caller from a
 * grant, and decides whether a person may use the clipboard. The check by id looks the row up and
 * passes it to the check that takes a row, so one rule serves both.
 */
#include "brindlet_model/host/state.hpp"

#include <algorithm>

namespace brindlet_model {

Caller Caller::of(ParticipantId participant, const Grant& grant) {
    // An absent `widen_at` becomes 0, so the caller can't tell it from a stored 0.
    return Caller{participant, grant.person, grant.may_widen, grant.widen_at.value_or(0)};
}

PersonRow* HostState::find_person(std::string_view id) noexcept {
    auto it = std::find_if(people.begin(), people.end(), [&](const PersonRow& row) { return row.id == id; });
    return it == people.end() ? nullptr : &*it;
}

const PersonRow* HostState::find_person(std::string_view id) const noexcept {
    auto it = std::find_if(people.begin(), people.end(), [&](const PersonRow& row) { return row.id == id; });
    return it == people.end() ? nullptr : &*it;
}

std::optional<PersonRow> HostState::take_person(std::string_view id) {
    auto it = std::find_if(people.begin(), people.end(), [&](const PersonRow& row) { return row.id == id; });
    if (it == people.end()) return std::nullopt;
    // Moved out first, because `erase` destroys the element `it` refers to.
    PersonRow row = std::move(*it);
    people.erase(it);
    return row;
}

bool HostState::clipboard_allowed(const PersonRow& row, std::int64_t now) const noexcept {
    // The wait ends at the moment it names: with `waiting_until` 100, a row still waits at 99 but
    // not at 100.
    const bool waiting = row.waiting_until.has_value() && *row.waiting_until > now;
    // Without settings the answer is no. `OwnDevice` rows pass at any level; the others need
    // `MouseAndKeys`.
    return settings && settings->clipboard && !waiting && row.clipboard &&
           (row.came_by == CameBy::OwnDevice || row.level == Level::MouseAndKeys);
}

bool HostState::clipboard_allowed(std::string_view id, std::int64_t now) const noexcept {
    const PersonRow* row = find_person(id);
    return row != nullptr && clipboard_allowed(*row, now);
}

}  // namespace brindlet_model
