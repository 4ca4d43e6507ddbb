// People: taking people out of the `people` table of the host state, ending their
// sessions and telling the program what changed about them.
//
// Every removal tells the owner the moment `person.left` {id, name, why}. The callers
// (the host-domain commands, the program's session handling, the idle watch) hold the
// model service's lock for the whole of each operation; each operation completes or
// does nothing, and none leaves a row half removed.
#pragma once

#include "brindlet_model/host/program.hpp"
#include "brindlet_model/host/state.hpp"
#include "brindlet_model/host/words.hpp"
#include "brindlet_model/record.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_model {

/// People cut off by a lowered hosting scope, and the new scope.
struct Cut {
    std::vector<std::string> ids;
    Scope scope = Scope::Off;
    friend bool operator==(const Cut&, const Cut&) = default;
};

struct People {
    /// Tells the owner `person.left` for a row the caller already took out of the
    /// list, with `why` and `now` as its time; the row is then dropped.
    static void remove(Program& program, PersonRow row, LeftWhy why, std::int64_t now);

    /// A person's session has ended: drops its kept session entry, takes the person's row out
    /// (lowering the view link's count, not below 0, for one who came by link), tells
    /// `person.left` "left" and refreshes the model. With only a kept entry, drops it and
    /// refreshes; with neither, nothing happens.
    static void leave(Program& program, std::string_view id, std::int64_t now);

    /// Hosting was lowered to `cut.scope`: forgets the recently removed when it is off,
    /// takes out the cut people (`person.left` "hosting_changed"), ends their sessions,
    /// retires the view link unless the scope is everyone (`ViewLinkRetired` when one
    /// existed) and queues `ScopeChanged`. Gives the cut back.
    static Cut cut(Program& program, Cut cut, std::int64_t now);

    /// Ends each person's session for `reason` (saying whether it came through the
    /// view link: the id is in `link_ids`) and queues `EndSessions` when `ids` is not
    /// empty.
    static void end_sessions(Program& program, std::span<const std::string> ids, EndReason reason,
                             std::span<const std::string> link_ids, std::int64_t now);

    /// Sets the first row's clipboard switch, or "unknown_person" {id}.
    static std::expected<void, CommandError> set_flag(std::vector<PersonRow>& people, std::string_view id, bool on);

    /// Queues `PersonRights` from the first row with that id; nothing without a row.
    static void rights_changed(HostState& state, std::string_view id);

    /// Sets a person's level: "unknown_person" {id}, "fixed_level" {came_by} for a
    /// fixed row, "per_visit_needed" for a link guest raised to mouse_and_keys without
    /// `per_visit`. Sets who gave it and drops a pending ask for controller or
    /// mouse_and_keys.
    static std::expected<void, CommandError> set_level(std::vector<PersonRow>& people, std::string_view id,
                                                       Level level, bool per_visit);

    /// Sets a person's point and draw ("unknown_person", "fixed_level") and drops a
    /// pending ask for it.
    static std::expected<void, CommandError> set_point_and_draw(std::vector<PersonRow>& people, std::string_view id,
                                                                bool on);

    /// Stores a person's ask unless they already have what they ask for
    /// ("unknown_person", "cannot_ask" {came_by} for a fixed row).
    static std::expected<void, CommandError> ask(std::vector<PersonRow>& people, std::string_view id, AskFor want);

    /// Answers a person's pending ask ("unknown_person", "no_ask" {id}); the ask is
    /// cleared first, so an error of the level change leaves it cleared.
    static std::expected<void, CommandError> answer_ask(std::vector<PersonRow>& people, std::string_view id,
                                                        bool give);

    /// Takes the view link away (its reach and address), takes out everyone who came
    /// by link (`person.left` "removed") even when no view link was set, queues
    /// `ViewLinkRetired` when one existed, and gives the removed ids in row order.
    static std::vector<std::string> retire_view_link(Program& program, std::int64_t now);
};

}  // namespace brindlet_model
