// People and own-session commands, the row operations on rights and asks, and the
// rule that one person plays at a time.
#include "brindlet_model/people.hpp"
#include "handlers.hpp"

#include <algorithm>
#include <utility>

namespace brindlet_model {

namespace {

CommandError unknown_person(std::string_view id) {
    return command_error::with_text(command_error::make("unknown_person"), "id", id);
}

// Gives a pointer into the vector, or null for an unknown id. It holds only until rows are added
// or taken out, so it should not be kept across such a call.
PersonRow* row_of(std::vector<PersonRow>& people, std::string_view id) {
    auto it = std::find_if(people.begin(), people.end(), [&](const PersonRow& r) { return r.id == id; });
    return it == people.end() ? nullptr : &*it;
}

// The payload of "session.accepted", shared by person_set_level and person_answer so that both
// send the same shape.
Value level_data(Level level) {
    Map data;
    data.emplace("level", Value(word(level)));
    return Value(std::move(data));
}

}  // namespace

// All refusals come before the first write, so an error leaves the row as it was. Telling others
// about the change is left to the caller, which follows up with rights_changed.
std::expected<void, CommandError> People::set_level(std::vector<PersonRow>& people, std::string_view id, Level level,
                                                    bool per_visit) {
    PersonRow* row = row_of(people, id);
    if (row == nullptr) return std::unexpected(unknown_person(id));
    if (row->fixed) {
        return std::unexpected(
            command_error::with_text(command_error::make("fixed_level"), "came_by", word(row->came_by)));
    }
    // Only a raise needs the per-visit consent: a link guest going from WatchOnly to MouseAndKeys
    // without it is refused, while one already at MouseAndKeys passes because the level does not
    // grow. The test relies on Level being ordered from fewer rights to more.
    if (level == Level::MouseAndKeys && row->came_by == CameBy::Link && row->level < level && !per_visit) {
        return std::unexpected(command_error::make("per_visit_needed"));
    }
    row->level = level;
    // Worked out afresh on each call, so a link guest lowered from MouseAndKeys to Controller
    // changes from PerVisit back to Owner.
    row->given_by =
        level == Level::MouseAndKeys && row->came_by == CameBy::Link ? GivenBy::PerVisit : GivenBy::Owner;
    // Setting a level settles a pending ask for a level, even if the new level is lower than what
    // was asked. An ask for PointAndDraw is a separate right and stays.
    if (row->ask == AskFor::Controller || row->ask == AskFor::MouseAndKeys) row->ask.reset();
    return {};
}

std::expected<void, CommandError> People::set_point_and_draw(std::vector<PersonRow>& people, std::string_view id,
                                                             bool on) {
    PersonRow* row = row_of(people, id);
    if (row == nullptr) return std::unexpected(unknown_person(id));
    if (row->fixed) {
        return std::unexpected(
            command_error::with_text(command_error::make("fixed_level"), "came_by", word(row->came_by)));
    }
    row->point_and_draw = on;
    // Clears only the ask this switch answers, whether it was turned on or off; an ask for a level
    // stays pending.
    if (row->ask == AskFor::PointAndDraw) row->ask.reset();
    return {};
}

std::expected<void, CommandError> People::ask(std::vector<PersonRow>& people, std::string_view id, AskFor want) {
    PersonRow* row = row_of(people, id);
    if (row == nullptr) return std::unexpected(unknown_person(id));
    if (row->fixed) {
        return std::unexpected(
            command_error::with_text(command_error::make("cannot_ask"), "came_by", word(row->came_by)));
    }
    // Asking for something already held is no error but records nothing: at MouseAndKeys, a wish
    // for Controller leaves lacks false.
    bool lacks = false;
    switch (want) {
        case AskFor::Controller: lacks = row->level == Level::WatchOnly; break;
        case AskFor::MouseAndKeys: lacks = row->level != Level::MouseAndKeys; break;
        case AskFor::PointAndDraw: lacks = !row->point_and_draw; break;
    }
    // A row holds one ask at a time, so a new one replaces the one before it.
    if (lacks) row->ask = want;
    return {};
}

std::expected<void, CommandError> People::answer_ask(std::vector<PersonRow>& people, std::string_view id,
                                                     bool give) {
    PersonRow* row = row_of(people, id);
    if (row == nullptr) return std::unexpected(unknown_person(id));
    if (!row->ask) return std::unexpected(command_error::with_text(command_error::make("no_ask"), "id", id));
    // The wish is copied before the reset wipes it. Because the ask is cleared first, it is gone
    // even if setting the level fails afterwards.
    const AskFor want = *row->ask;
    row->ask.reset();
    if (!give) return {};
    switch (want) {
        case AskFor::Controller: return set_level(people, id, Level::Controller, false);
        // Passing true for per_visit lets a link guest's wish be granted without a
        // per_visit_needed error, since the yes to this ask serves as the consent. set_level then
        // marks the right as PerVisit.
        case AskFor::MouseAndKeys: return set_level(people, id, Level::MouseAndKeys, true);
        case AskFor::PointAndDraw: return set_point_and_draw(people, id, true);
    }
    return {};
}

// Enforces the one-player rule after a person's level has been set. If p1 gets Controller while p2
// holds MouseAndKeys, p2 drops to WatchOnly and is told p1's name, and the owner is told that
// control went to p1 from p2, with p2's old level.
void HostState::control_moved(std::string_view id, std::int64_t now) {
    if (!defaults || !defaults->one_person_plays) return;
    const PersonRow* player = find_person(id);
    // Someone who is unknown or only watching has taken no control, so callers may run this after
    // lowering a level too.
    if (player == nullptr || player->level == Level::WatchOnly) return;
    // Id and name are copied because rights_changed below receives the whole state, and a pointer
    // into the rows should not be relied on across that.
    const std::string player_id = player->id;
    const std::string player_name = player->name;

    struct Note {
        std::string id;
        std::string name;
        Level level;
    };
    // The old levels are noted before they are overwritten, since the message to the owner reports
    // them.
    std::vector<Note> moved;
    for (PersonRow& row : people) {
        // Fixed rows keep their level here, just as set_level refuses to change them.
        if (row.id == player_id || row.fixed || row.level == Level::WatchOnly) continue;
        moved.push_back(Note{row.id, row.name, row.level});
    }
    if (moved.empty()) return;
    // The level is written directly and not through set_level, so a pending ask on the row
    // survives losing control.
    for (const Note& note : moved) {
        PersonRow* row = find_person(note.id);
        row->level = Level::WatchOnly;
        row->given_by = GivenBy::Owner;
        People::rights_changed(*this, note.id);
    }
    // Messages go out in a second pass, when all the levels have been lowered, so nobody is told
    // of a half-finished change.
    for (const Note& note : moved) {
        Map data;
        data.emplace("to", Value(player_name));
        model.tell_moment(note.id, "session.control_moved", now, Value(std::move(data)));
    }
    Map to;
    to.emplace("id", Value(player_id));
    to.emplace("name", Value(player_name));
    List from;
    for (const Note& note : moved) {
        Map entry;
        entry.emplace("id", Value(note.id));
        entry.emplace("name", Value(note.name));
        entry.emplace("level", Value(word(note.level)));
        from.emplace_back(std::move(entry));
    }
    Map data;
    data.emplace("to", Value(std::move(to)));
    data.emplace("from", Value(std::move(from)));
    model.tell_moment("owner", "person.control_moved", now, Value(std::move(data)));
}

// Only rows whose microphone is on produce an outcome, so calling this twice queues nothing the
// second time.
void HostState::microphones_off() {
    for (PersonRow& row : people) {
        if (!row.microphone) continue;
        row.microphone = false;
        outcomes.push_back(outcome::MicrophoneSwitch{row.id, false});
    }
}

namespace handlers {

namespace {

// Takes a leaving or removed person's row out, lowering the view link's count for a
// link guest.
std::optional<PersonRow> take_out(HostState& state, std::string_view id) {
    std::optional<PersonRow> row = state.take_person(id);
    // The count is lowered only while it is above zero. link_copy restarts it at 0 for a new link,
    // and a guest who came by an earlier one may still leave after that.
    if (row && row->came_by == CameBy::Link && state.view_link.exists() && state.view_link.viewers > 0) {
        state.view_link.viewers -= 1;
    }
    return row;
}

// The person whose microphone a caller switches: the one session row its grant names
// ("sessions.P" as the only pattern of its first `session` entry), else its own.
std::string microphone_person(const HostState& state, const Caller& caller) {
    const Participant* participant = state.model.participant(caller.participant);
    if (participant == nullptr) return caller.person;
    // The first "session" entry decides, because each mismatch inside it breaks out instead of
    // trying later entries. A grant of "sessions.p1" yields "p1", while "sessions.*",
    // "sessions.p1.x" and a bare "sessions." fall back to the caller's own person.
    for (const auto& [domain, patterns] : participant->grant.paths) {
        if (domain != "session") continue;
        if (patterns.size() != 1) break;
        const std::string text = patterns.front().to_text();
        constexpr std::string_view prefix = "sessions.";
        if (!text.starts_with(prefix)) break;
        const std::string_view segment = std::string_view(text).substr(prefix.size());
        if (segment.empty() || segment == "*" || segment.find('.') != std::string_view::npos) break;
        // Copied into a string because the segment is a view into the local text.
        return std::string(segment);
    }
    return caller.person;
}

// The arguments {id, on} of a command that switches one right of one person, read
// and checked against the caller's right to widen.
struct PersonSwitch {
    std::string id;
    bool on = false;
};

std::expected<PersonSwitch, CommandError> read_person_switch(const Caller& caller, const Value& args) {
    auto map = args_map(args);
    if (!map) return std::unexpected(map.error());
    auto id = node::read_text(*map, "id");
    if (!id) return std::unexpected(bad_args(id.error()));
    auto on = node::read_bool(*map, "on");
    if (!on) return std::unexpected(bad_args(on.error()));
    // The switch's own value is the question: turning a right on is checked as a widening, turning
    // it off is not.
    if (auto ok = caller.check_widening(*on); !ok) return std::unexpected(ok.error());
    return PersonSwitch{std::move(*id), *on};
}

}  // namespace

Answer person_set_level(Program& program, const Caller& caller, const Value& args, const HostContext& context) {
    auto map = args_map(args);
    if (!map) return std::unexpected(map.error());
    auto id = node::read_text(*map, "id");
    if (!id) return std::unexpected(bad_args(id.error()));
    auto level = node::read_level(*map, "level");
    if (!level) return std::unexpected(bad_args(level.error()));
    auto per_visit = node::read_opt_bool(*map, "per_visit");
    if (!per_visit) return std::unexpected(bad_args(per_visit.error()));
    HostState& state = program.host_state();
    const PersonRow* row = state.find_person(*id);
    // Read before set_level runs, since the row pointer would show the new level afterwards. An
    // unknown person counts as WatchOnly here, and set_level then reports the unknown id.
    const Level old = row == nullptr ? Level::WatchOnly : row->level;
    if (auto ok = caller.check_widening(*level > old); !ok) return std::unexpected(ok.error());
    if (auto ok = People::set_level(state.people, *id, *level, per_visit->value_or(false)); !ok) {
        return std::unexpected(ok.error());
    }
    People::rights_changed(state, *id);
    // The person is told only of a raise; a lower or equal level sends no "session.accepted".
    if (*level > old) state.model.tell_moment(*id, "session.accepted", context.now, level_data(*level));
    // Runs after the person's own change is complete. It also takes effect when the level fell
    // from MouseAndKeys to Controller, because that person still plays.
    state.control_moved(*id, context.now);
    return done();
}

// Does not call control_moved, because the one-player rule looks only at the level and this right
// leaves the level alone.
Answer person_set_point_and_draw(Program& program, const Caller& caller, const Value& args, const HostContext&) {
    auto a = read_person_switch(caller, args);
    if (!a) return std::unexpected(a.error());
    HostState& state = program.host_state();
    if (auto ok = People::set_point_and_draw(state.people, a->id, a->on); !ok) return std::unexpected(ok.error());
    People::rights_changed(state, a->id);
    return done();
}

Answer person_set_clipboard(Program& program, const Caller& caller, const Value& args, const HostContext&) {
    auto a = read_person_switch(caller, args);
    if (!a) return std::unexpected(a.error());
    HostState& state = program.host_state();
    if (auto ok = People::set_flag(state.people, a->id, a->on); !ok) return std::unexpected(ok.error());
    // Queued only once the row has accepted the change, so a refused switch never appears as an
    // applied setting.
    state.outcomes.push_back(outcome::SettingApplied{Setting(setting::PersonClipboard{a->id, a->on})});
    People::rights_changed(state, a->id);
    return done();
}

Answer person_answer(Program& program, const Caller& caller, const Value& args, const HostContext& context) {
    auto map = args_map(args);
    if (!map) return std::unexpected(map.error());
    auto id = node::read_text(*map, "id");
    if (!id) return std::unexpected(bad_args(id.error()));
    auto give = node::read_bool(*map, "give");
    if (!give) return std::unexpected(bad_args(give.error()));
    if (auto ok = caller.check_widening(*give); !ok) return std::unexpected(ok.error());
    HostState& state = program.host_state();
    const PersonRow* row = state.find_person(*id);
    // Saved before answer_ask clears it from the row, because a refusal has to name what was
    // wanted.
    std::optional<AskFor> pending;
    if (row != nullptr) pending = row->ask;
    // A level error here leaves the ask cleared: answering takes the ask first.
    if (auto ok = People::answer_ask(state.people, *id, *give); !ok) return std::unexpected(ok.error());
    People::rights_changed(state, *id);
    if (pending) {
        if (!*give) {
            Map data;
            data.emplace("want", Value(word(*pending)));
            state.model.tell_moment(*id, "session.denied", context.now, Value(std::move(data)));
        } else if (const PersonRow* now_row = state.find_person(*id)) {
            // Sends the level as it stands after the answer. For a granted PointAndDraw that is
            // the unchanged level, which may still be WatchOnly.
            state.model.tell_moment(*id, "session.accepted", context.now, level_data(now_row->level));
        }
    }
    state.control_moved(*id, context.now);
    return done();
}

Answer person_ask(Program& program, const Caller& caller, const Value& args, const HostContext& context) {
    auto map = args_map(args);
    if (!map) return std::unexpected(map.error());
    auto want = read_enum<AskFor>(*map, "want");
    if (!want) return std::unexpected(bad_args(want.error()));
    HostState& state = program.host_state();
    // The ask is made for the caller's own person and no id is read, so nobody can ask on behalf
    // of another. Nothing is granted yet, hence no widening check.
    if (auto ok = People::ask(state.people, caller.person, *want); !ok) return std::unexpected(ok.error());
    const PersonRow* row = state.find_person(caller.person);
    // A successful ask may have recorded nothing because the right was already held; with no ask
    // on the row the owner hears nothing.
    if (row != nullptr && row->ask) {
        Map data;
        data.emplace("id", Value(row->id));
        data.emplace("name", Value(row->name));
        data.emplace("want", Value(word(*row->ask)));
        state.model.tell_moment("owner", "person.asked", context.now, Value(std::move(data)));
    }
    return done();
}

Answer person_remove(Program& program, const Caller&, const Value& args, const HostContext& context) {
    auto map = args_map(args);
    if (!map) return std::unexpected(map.error());
    auto id = node::read_text(*map, "id");
    if (!id) return std::unexpected(bad_args(id.error()));
    HostState& state = program.host_state();
    // The row leaves the list first and is owned here from then on. It fills the entry below and
    // is then moved into People::remove, so the entry has to be complete before that call.
    std::optional<PersonRow> row = take_out(state, *id);
    if (!row) return std::unexpected(unknown_person(*id));
    const std::int64_t now = context.now;
    RecentlyRemoved entry;
    entry.id = row->id;
    entry.name = row->name;
    entry.face = row->face;
    entry.account = row->account;
    entry.waiting_until = row->waiting_until;
    entry.removed_at = now;
    // Both times count from the removal on the clock of context.now: removed at 1000000, rejoin_at
    // is 1120000 and expires_at is 1600000. person_invite_back needs expires_at to be later than
    // now, so at 1600000 exactly the entry no longer counts.
    entry.rejoin_at = now + 120000;
    entry.expires_at = now + 600000;
    entry.invited = false;
    // A link guest's level is not remembered and comes back as WatchOnly; the others keep the
    // level they had when removed.
    entry.level_back = row->came_by == CameBy::Link ? Level::WatchOnly : row->level;
    entry.came_by = row->came_by;
    RecentlyRemoved::push(state.recently_removed, std::move(entry));
    People::remove(program, std::move(*row), LeftWhy::Removed, now);
    const std::vector<std::string> ids{*id};
    People::end_sessions(program, ids, EndReason::Removed, {}, now);
    Map answer;
    // Removing one person never retires the view link here; at most take_out lowers its viewer
    // count.
    answer.emplace("link_retired", Value(false));
    answer.emplace("cut", Value::text_list(ids));
    return Value(std::move(answer));
}

Answer person_invite_back(Program& program, const Caller& caller, const Value& args, const HostContext& context) {
    if (auto ok = caller.check_widening(true); !ok) return std::unexpected(ok.error());
    auto map = args_map(args);
    if (!map) return std::unexpected(map.error());
    auto id = node::read_text(*map, "id");
    if (!id) return std::unexpected(bad_args(id.error()));
    HostState& state = program.host_state();
    const std::int64_t now = context.now;
    // An expired entry is treated as unknown even if it is still in the list.
    auto entry = std::find_if(state.recently_removed.begin(), state.recently_removed.end(),
                              [&](const RecentlyRemoved& e) { return e.id == *id && e.expires_at > now; });
    if (entry == state.recently_removed.end()) return std::unexpected(unknown_person(*id));
    // Under Everyone anyone listed may be invited. Under OnlyMe it must be one of the owner's
    // devices whose waiting time is unset or over, and a waiting_until equal to now counts as
    // over. Other cases get needs_everyone.
    const bool allowed = state.hosting.scope == Scope::Everyone ||
                         (state.hosting.scope == Scope::OnlyMe && entry->came_by == CameBy::OwnDevice &&
                          (!entry->waiting_until || now >= *entry->waiting_until));
    if (!allowed) return std::unexpected(command_error::make("needs_everyone"));
    // Only marks the entry and queues InviteBack; the person gets no row from this command.
    entry->invited = true;
    state.outcomes.push_back(outcome::InviteBack{*id});
    return done();
}

Answer session_set_controls(Program& program, const Caller& caller, const Value& args, const HostContext&) {
    auto map = args_map(args);
    if (!map) return std::unexpected(map.error());
    auto off = node::read_bool(*map, "off");
    if (!off) return std::unexpected(bad_args(off.error()));
    HostState& state = program.host_state();
    PersonRow* row = state.find_person(caller.person);
    if (row == nullptr) return std::unexpected(unknown_person(caller.person));
    // Repeating the current value is a success without effect, so rights_changed runs only for a
    // real change. The level itself is not touched.
    if (row->controls_off != *off) {
        row->controls_off = *off;
        People::rights_changed(state, caller.person);
    }
    return done();
}

Answer session_set_microphone(Program& program, const Caller& caller, const Value& args,
                              const HostContext& context) {
    auto map = args_map(args);
    if (!map) return std::unexpected(map.error());
    auto on = node::read_bool(*map, "on");
    if (!on) return std::unexpected(bad_args(on.error()));
    HostState& state = program.host_state();
    // May differ from the caller's own person, so the lookups, errors and outcome below all use
    // this id.
    const std::string person = microphone_person(state, caller);
    PersonRow* row = state.find_person(person);
    if (row == nullptr) return std::unexpected(unknown_person(person));
    if (row->came_by != CameBy::OwnDevice) return std::unexpected(command_error::make("own_devices_only"));
    if (!state.settings || !state.settings->talk_through) {
        return std::unexpected(
            command_error::with_text(command_error::make("absent"), "path", "settings.sharing.talk_through"));
    }
    // These two checks apply only to switching on, so a microphone can still be switched off after
    // talk_through was turned off. With waiting_until at 5000 the device is refused at 4999 and
    // accepted at 5000.
    if (*on) {
        if (row->waiting_until && *row->waiting_until > context.now) {
            return std::unexpected(
                command_error::with_int(command_error::make("device_too_new"), "until", *row->waiting_until));
        }
        if (!state.settings->talk_through->on) return std::unexpected(command_error::make("talk_through_off"));
    }
    // An outcome is queued only when the state really changes, as in microphones_off.
    if (row->microphone != *on) {
        row->microphone = *on;
        state.outcomes.push_back(outcome::MicrophoneSwitch{person, *on});
    }
    return done();
}

// Goes the same way as person_remove but adds no recently removed entry, so person_invite_back
// cannot find someone by their having left.
Answer session_leave(Program& program, const Caller& caller, const Value&, const HostContext& context) {
    HostState& state = program.host_state();
    std::optional<PersonRow> row = take_out(state, caller.person);
    if (!row) return std::unexpected(unknown_person(caller.person));
    People::remove(program, std::move(*row), LeftWhy::Left, context.now);
    const std::vector<std::string> ids{caller.person};
    People::end_sessions(program, ids, EndReason::Left, {}, context.now);
    return done();
}

}  // namespace handlers

}  // namespace brindlet_model
