/*
 * Takes people out of the host state, ends their sessions and queues the outcomes that follow.
 * leave, cut and retire_view_link share one path: take_person hands over the row, then remove
 * tells a person.left moment with the reason. leave also refreshes the model, which the other
 * methods here do not do. set_flag and rights_changed work on a row that stays.
 */
#include "brindlet_model/people.hpp"

#include "brindlet_model/command_error.hpp"

#include <algorithm>

namespace brindlet_model {

// Moves id and name out of its own copy of the row, so a caller that hands its row over must read
// what it needs, such as came_by, beforehand.
void People::remove(Program& program, PersonRow row, LeftWhy why, std::int64_t now) {
    Map data;
    data.emplace("id", Value(std::move(row.id)));
    data.emplace("name", Value(std::move(row.name)));
    data.emplace("why", Value(word(why)));
    program.model().tell_moment("owner", "person.left", now, Value(std::move(data)));
}

void People::leave(Program& program, std::string_view id, std::int64_t now) {
    HostState& state = program.host_state();
    bool had_visit = false;
    if (auto visit = state.kept_sessions.find(id); visit != state.kept_sessions.end()) {
        state.kept_sessions.erase(visit);
        had_visit = true;
    }
    if (std::optional<PersonRow> row = state.take_person(id)) {
        // The test against zero keeps the viewer count from dropping below it.
        if (row->came_by == CameBy::Link && state.view_link.exists() && state.view_link.viewers > 0) {
            state.view_link.viewers -= 1;
        }
        remove(program, std::move(*row), LeftWhy::Left, now);
        program.refresh_model();
        return;
    }
    // With no person row, only an erased kept session calls for a refresh; an unknown id changes
    // nothing.
    if (had_visit) program.refresh_model();
}

Cut People::cut(Program& program, Cut cut, std::int64_t now) {
    HostState& state = program.host_state();
    if (cut.scope == Scope::Off) state.recently_removed.clear();
    for (const std::string& id : cut.ids) {
        if (std::optional<PersonRow> row = state.take_person(id)) {
            remove(program, std::move(*row), LeftWhy::HostingChanged, now);
        }
    }
    // Covers each id in the cut, even one that had no row. The empty link list makes via_link
    // false throughout.
    end_sessions(program, cut.ids, EndReason::HostingChanged, {}, now);
    if (cut.scope != Scope::Everyone) {
        // Read before the resets, since it decides below whether a link is reported as retired.
        const bool existed = state.view_link.exists();
        state.view_link.reach.reset();
        state.view_link.address.reset();
        if (existed) state.outcomes.push_back(outcome::ViewLinkRetired{});
    }
    state.outcomes.push_back(outcome::ScopeChanged{cut.scope});
    return cut;
}

void People::end_sessions(Program& program, std::span<const std::string> ids, EndReason reason,
                          std::span<const std::string> link_ids, std::int64_t now) {
    for (const std::string& id : ids) {
        const bool via_link = std::find(link_ids.begin(), link_ids.end(), id) != link_ids.end();
        program.end_session(id, reason, via_link, now);
    }
    // One outcome carries the whole list, after the calls for the single ids; an empty list queues
    // none.
    if (!ids.empty()) {
        program.host_state().outcomes.push_back(
            outcome::EndSessions{std::vector<std::string>(ids.begin(), ids.end()), reason});
    }
}

std::expected<void, CommandError> People::set_flag(std::vector<PersonRow>& people, std::string_view id, bool on) {
    auto row = std::find_if(people.begin(), people.end(), [&](const PersonRow& r) { return r.id == id; });
    if (row == people.end()) {
        return std::unexpected(command_error::with_text(command_error::make("unknown_person"), "id", id));
    }
    row->clipboard = on;
    return {};
}

// Reports the row as it stands, so it has to be called after the change. An unknown id is ignored.
void People::rights_changed(HostState& state, std::string_view id) {
    const PersonRow* row = state.find_person(id);
    if (row == nullptr) return;
    state.outcomes.push_back(outcome::PersonRights{row->id, row->level, row->point_and_draw, row->controls_off});
}

std::vector<std::string> People::retire_view_link(Program& program, std::int64_t now) {
    HostState& state = program.host_state();
    const bool existed = state.view_link.exists();
    state.view_link.reach.reset();
    state.view_link.address.reset();
    // The ids are collected first, so the walk over state.people is finished before take_person is
    // called.
    std::vector<std::string> ids;
    for (const PersonRow& row : state.people) {
        if (row.came_by == CameBy::Link) ids.push_back(row.id);
    }
    for (const std::string& id : ids) {
        if (std::optional<PersonRow> row = state.take_person(id)) {
            remove(program, std::move(*row), LeftWhy::Removed, now);
        }
    }
    if (existed) state.outcomes.push_back(outcome::ViewLinkRetired{});
    return ids;
}

}  // namespace brindlet_model
