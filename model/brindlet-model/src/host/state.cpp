#include "brindlet_model/host/state.hpp"

#include <algorithm>

namespace brindlet_model {

Caller Caller::of(ParticipantId participant, const Grant& grant) {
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
    PersonRow row = std::move(*it);
    people.erase(it);
    return row;
}

}  // namespace brindlet_model
