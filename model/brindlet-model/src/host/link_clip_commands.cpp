// The link, clip and rewind commands, and session.join as the dispatcher answers it.
#include "brindlet_model/command_error.hpp"
#include "brindlet_model/host/clips.hpp"
#include "brindlet_model/host/join.hpp"
#include "brindlet_model/people.hpp"
#include "link_clip_handlers.hpp"
#include "unicode_text.hpp"

#include <algorithm>
#include <utility>

namespace brindlet_model::handlers {

namespace {

// The path text names the part of the state that is missing, so callers pass a state path such as
// "rewind" or "clips" and not a message.
CommandError absent(std::string_view path) {
    return command_error::with_text(command_error::make("absent"), "path", path);
}
CommandError unknown_clip(std::string_view id) {
    return command_error::with_text(command_error::make("unknown_clip"), "id", id);
}
CommandError unknown_link(std::string_view id) {
    return command_error::with_text(command_error::make("unknown_link"), "id", id);
}
CommandError out_of_range(std::string_view field) {
    return command_error::with_text(command_error::make("out_of_range"), "field", field);
}

// Unwraps a read or returns its failure as bad_args from the handler.
#define BRINDLET_READ(out, expr)                                                  \
    auto out##_read = (expr);                                                     \
    if (!out##_read) return std::unexpected(bad_args(out##_read.error()));        \
    auto out = std::move(*out##_read)

// Declares two locals in the handler's own scope, so it must stand as a full statement and never
// as the body of an if without braces. `map` is a pointer to the parsed arguments, and the result
// it came from stays alive beside it until the handler returns.
#define BRINDLET_ARGS(map, args)                                       \
    auto map##_got = args_map(args);                                   \
    if (!map##_got) return std::unexpected(std::move(map##_got.error())); \
    const Map* map = *map##_got

// Answers false when there is no clips record at all, so a true result also proves that s.clips is
// set. clip_hold and clip_share dereference s.clips on the strength of that.
bool has_clip(const HostState& s, std::string_view id) {
    return s.clips && std::ranges::any_of(s.clips->mine, [&](const ClipEntry& c) { return c.id == id; });
}

// The address key is left out, not sent empty, when there is no address. clip_make passes on
// whatever address it got, while clip_trim passes none.
Value clip_made(const MadeClip& clip, const std::optional<std::string>& address) {
    Map m;
    m.emplace("id", Value(clip.id));
    m.emplace("length_ms", Value(clip.length_ms));
    m.emplace("from_us", Value(clip.from_us));
    m.emplace("to_us", Value(clip.to_us));
    m.emplace("bytes", Value(clip.bytes));
    if (address) m.emplace("address", Value(*address));
    return Value(std::move(m));
}

// A clips folder given by a participant: an absolute path without ".." components,
// so that a command can never point the clip writer outside a folder of its choosing.
bool folder_is_safe(std::string_view folder) {
    if (!folder.starts_with('/')) return false;
    std::size_t pos = 0;
    // Compares whole components, so "/a/../b" yields "", "a" and then "..", which is refused,
    // while "/a/..b" passes. The loop runs while pos equals the size so that the last component is
    // looked at too; when no slash is left, end becomes the size and pos steps past it, which ends
    // the loop.
    while (pos <= folder.size()) {
        std::size_t end = folder.find('/', pos);
        if (end == std::string_view::npos) end = folder.size();
        if (folder.substr(pos, end - pos) == "..") return false;
        pos = end + 1;
    }
    // A view can carry a NUL in the middle, and a C path call would stop reading there, so the
    // path used would differ from the path checked above.
    return folder.find('\0') == std::string_view::npos;
}

}  // namespace

// Hands back the current view link while it can still be used and makes a new one otherwise;
// "made" in the answer tells the two apart. The widening check runs on every call, also when an
// existing address is just repeated.
Answer link_copy(Program& program, const Caller& caller, const Value&, const HostContext& context) {
    HostState& s = program.host_state();
    if (s.hosting.scope != Scope::Everyone) return std::unexpected(command_error::make("needs_everyone"));
    if (auto w = caller.check_widening(true); !w) return std::unexpected(std::move(w.error()));
    ViewLink& link = s.view_link;
    std::string address;
    bool made = false;
    // Reuse needs an expiry later than now: a link whose expires_at equals context.now is
    // replaced. Without a link maker neither branch can produce an address, and the answer is
    // no_address.
    if (link.reach && link.address && link.expires_at > context.now && context.link_maker != nullptr) {
        address = context.link_maker->address(*link.address);
    } else {
        std::optional<NewViewLink> fresh;
        if (context.link_maker != nullptr) fresh = context.link_maker->make(context.now);
        // Returns before a field of the link record is written, so a failed attempt leaves the
        // earlier record as it was.
        if (!fresh) return std::unexpected(command_error::make("no_address"));
        link.address = fresh->address;
        link.expires_at = fresh->expires_at;
        link.max_viewers = fresh->max_viewers;
        link.reach = fresh->reach;
        // A new address has no guests yet, so the count starts again; take_out in the people
        // commands lowers it as link guests go.
        link.viewers = 0;
        address = fresh->address;
        made = true;
    }
    Map answer;
    answer.emplace("address", Value(std::move(address)));
    answer.emplace("reach", to_value(*link.reach));
    answer.emplace("made", Value(made));
    return Value(std::move(answer));
}

Answer link_remove(Program& program, const Caller&, const Value& args, const HostContext& context) {
    BRINDLET_ARGS(map, args);
    BRINDLET_READ(id, node::read_text(map, "id"));
    HostState& s = program.host_state();
    // The id "view" is reserved for the current view link. Other ids are looked up among the
    // earlier links.
    if (id == "view") {
        if (!s.view_link.reach) return std::unexpected(unknown_link(id));
        // Retiring comes first because it returns the ids whose sessions have to end; the same
        // list then goes to end_sessions and into the answer.
        const std::vector<std::string> cut = People::retire_view_link(program, context.now);
        People::end_sessions(program, cut, EndReason::Removed, cut, context.now);
        return Value(Map{{"cut", Value::text_list(cut)}});
    }
    auto it = std::ranges::find_if(s.earlier_links, [&](const EarlierLink& l) { return l.id == id; });
    if (it == s.earlier_links.end()) return std::unexpected(unknown_link(id));
    s.earlier_links.erase(it);
    s.outcomes.emplace_back(outcome::OldLinkRemoved{id});
    // An earlier link cuts nobody here, but the answer keeps the same shape as for the view link,
    // with an empty list.
    return Value(Map{{"cut", Value(List{})}});
}

Answer rewind_set(Program& program, const Caller& caller, const Value& args, const HostContext& context) {
    auto read = RewindSetArgs::from_value(args);
    if (!read) return std::unexpected(std::move(read.error()));
    HostState& s = program.host_state();
    if (!s.rewind) return std::unexpected(absent("rewind"));
    // Counts as widening only if a given field goes beyond the stored one: clips from off to on
    // does, on to on or on to off does not. Fields the caller left out play no part.
    const bool widening = (read->before_joined && *read->before_joined > s.rewind->before_joined) ||
                          (read->clips && *read->clips && !s.rewind->clips);
    if (auto w = caller.check_widening(widening); !w) return std::unexpected(std::move(w.error()));
    if (!s.clip_service) return std::unexpected(absent("rewind"));
    // The change is applied to a copy, so when apply_set fails halfway the stored record has not
    // been touched.
    RewindRecord copy = *s.rewind;
    if (auto applied = Rewind::apply_set(copy, *read, *s.clip_service); !applied) {
        return std::unexpected(std::move(applied.error()));
    }
    s.rewind = std::move(copy);
    // Has to follow the store above, because the program builds this outcome from its own state
    // and would not see the copy.
    if (auto o = program.rewind_outcome()) s.outcomes.emplace_back(std::move(*o));
    program.tell_rewind_first_on(context.now);
    return done();
}

Answer rewind_clear(Program& program, const Caller&, const Value&, const HostContext&) {
    HostState& s = program.host_state();
    if (!s.clip_service) return std::unexpected(absent("rewind"));
    // Ids are collected first because taking entries out during the walk over the list would
    // invalidate the loop. Clips with a file are passed over and stay listed.
    std::vector<std::string> in_memory;
    if (s.clips) {
        for (const ClipEntry& c : s.clips->mine) {
            if (!c.file) in_memory.push_back(c.id);
        }
    }
    for (const std::string& id : in_memory) {
        s.clip_service->forget(id);
        (void)s.clips->take(id);
    }
    for (PersonRow& row : s.people) row.behind_s.reset();
    s.outcomes.emplace_back(outcome::RewindCleared{});
    return done();
}

Answer clip_record(Program& program, const Caller&, const Value& args, const HostContext&) {
    BRINDLET_ARGS(map, args);
    BRINDLET_READ(on, node::read_bool(map, "on"));
    HostState& s = program.host_state();
    if (!s.clip_service) return std::unexpected(absent("rewind"));
    // Without a clips record the switch has nowhere to be stored; the rewind outcome is still
    // queued if the program has one.
    if (s.clips) s.clips->recording = on;
    if (auto o = program.rewind_outcome()) s.outcomes.emplace_back(std::move(*o));
    return done();
}

Answer clips_set(Program& program, const Caller& caller, const Value& args, const HostContext&) {
    BRINDLET_ARGS(map, args);
    BRINDLET_READ(save, node::read_opt_bool(map, "save_to_disk"));
    BRINDLET_READ(folder, node::read_opt_text(map, "folder"));
    HostState& s = program.host_state();
    if (!s.clip_service) return std::unexpected(absent("rewind"));
    if (!s.clips) return std::unexpected(absent("clips"));
    // The folder argument has three cases: left out keeps the current folder, blank text such as "
    // " goes back to the default, and other text is a path to check. Going back to the default
    // needs no widening right.
    const bool to_default = folder && unicode_text::trim(*folder).empty();
    if (folder && !to_default) {
        // Where clip files get written is only for a device past its waiting period.
        if (auto w = caller.check_widening(true); !w) return std::unexpected(std::move(w.error()));
        if (!folder_is_safe(*folder)) return std::unexpected(out_of_range("folder"));
    }
    // Nothing is written before this point, so a refused folder also leaves save_to_disk
    // unchanged, even when both were sent in one command.
    ClipsRecord& c = *s.clips;
    if (save) c.save_to_disk = *save;
    if (to_default) {
        c.folder = c.default_folder;
    } else if (folder) {
        c.folder = *folder;
    }
    // The default folder is reported as empty text, also when the caller spelled out the default
    // path in full.
    s.outcomes.emplace_back(outcome::ClipsFolder{c.folder == c.default_folder ? std::string() : c.folder,
                                                 c.save_to_disk});
    return done();
}

Answer clip_make(Program& program, const Caller& caller, const Value& args, const HostContext& context) {
    BRINDLET_ARGS(map, args);
    BRINDLET_READ(seconds, node::read_opt_int(map, "seconds"));
    // A missing "seconds" means 30. A given number goes on as it is, and a refusal comes back from
    // clip::make.
    auto made = clip::make(program.host_state(), caller.person, seconds.value_or(30), context.now);
    if (!made) return std::unexpected(std::move(made.error()));
    return clip_made(made->clip, made->address);
}

Answer clip_trim(Program& program, const Caller&, const Value& args, const HostContext& context) {
    BRINDLET_ARGS(map, args);
    BRINDLET_READ(id, node::read_text(map, "id"));
    BRINDLET_READ(from_ms, node::read_int(map, "from_ms"));
    BRINDLET_READ(to_ms, node::read_int(map, "to_ms"));
    HostState& s = program.host_state();
    if (!has_clip(s, id)) return std::unexpected(unknown_clip(id));
    // The range must have a length: 0 to 1 passes, 1500 to 1500 does not. The clip's own length is
    // not compared here; the service's trim gets the range and may return an error.
    if (from_ms < 0 || to_ms <= from_ms) return std::unexpected(out_of_range("to_ms"));
    if (!s.clip_service) return std::unexpected(absent("rewind"));
    auto cut = s.clip_service->trim(id, from_ms, to_ms, context.now);
    if (!cut) return std::unexpected(std::move(cut.error()));
    // The cut is stored as a clip of its own and takes over who made the source and its title.
    // Both are copied out before put_clip, since adding an entry may move the one that `from`
    // points to.
    if (s.clips) {
        const ClipEntry* from = s.clips->find(id);
        std::optional<std::string> by = from != nullptr ? from->by : std::nullopt;
        std::optional<std::string> title = from != nullptr ? from->title : std::nullopt;
        s.put_clip(*cut, std::move(by), std::move(title), context.now);
    }
    return clip_made(*cut, std::nullopt);
}

Answer clip_save(Program& program, const Caller&, const Value& args, const HostContext&) {
    BRINDLET_ARGS(map, args);
    BRINDLET_READ(id, node::read_text(map, "id"));
    HostState& s = program.host_state();
    if (!has_clip(s, id)) return std::unexpected(unknown_clip(id));
    if (!s.clip_service) return std::unexpected(absent("rewind"));
    auto path = s.clip_service->save_file(id);
    if (!path) return std::unexpected(std::move(path.error()));
    ClipEntry* clip = s.clips ? s.clips->find(id) : nullptr;
    if (clip == nullptr) return std::unexpected(unknown_clip(id));
    // A set file is what makes rewind_clear pass over this clip. The path is copied here and moved
    // into the answer below, so the two steps cannot change places.
    clip->file = *path;
    clip->goes_at.reset();
    // Writing a file changes the contents of the folder, so the stored figures are fetched again.
    s.clips->folder_stats = s.clip_service->folder_stats();
    return Value(Map{{"path", Value(std::move(*path))}});
}

Answer clip_delete(Program& program, const Caller&, const Value& args, const HostContext&) {
    BRINDLET_ARGS(map, args);
    BRINDLET_READ(id, node::read_text(map, "id"));
    HostState& s = program.host_state();
    if (!s.clip_service) return std::unexpected(absent("rewind"));
    // The service and the clips record are both asked to let go of the clip, and unknown_clip is
    // the answer only if neither had it. A clip known to just one of them can therefore still be
    // deleted.
    const bool held = s.clip_service->forget(id);
    std::optional<ClipEntry> taken = s.clips ? s.clips->take(id) : std::nullopt;
    if (!taken && !held) return std::unexpected(unknown_clip(id));
    if (taken && taken->file) s.clips->folder_stats = s.clip_service->folder_stats();
    std::optional<std::string> address;
    // Extracting removes the stored address and hands it over in one step, so clip_copy_link
    // cannot give it out afterwards.
    if (auto node = s.clip_links.extract(id)) address = std::move(node.mapped());
    // Queued only for a clip that was shared. If sharing was asked for but no address was stored
    // yet, the outcome goes out without one.
    if (taken && taken->link) s.outcomes.emplace_back(outcome::ClipGone{id, std::move(address)});
    return done();
}

Answer clip_hold(Program& program, const Caller&, const Value& args, const HostContext&) {
    BRINDLET_ARGS(map, args);
    BRINDLET_READ(id, node::read_text(map, "id"));
    BRINDLET_READ(on, node::read_bool(map, "on"));
    HostState& s = program.host_state();
    if (!has_clip(s, id)) return std::unexpected(unknown_clip(id));
    if (!s.clip_service) return std::unexpected(absent("rewind"));
    // The hold is kept in two places, the service and the entry's held flag, and both have to be
    // set to the same value.
    s.clip_service->hold(id, on);
    ClipEntry* clip = s.clips->find(id);
    if (clip == nullptr) return std::unexpected(unknown_clip(id));
    clip->held = on;
    return done();
}

Answer clip_file(Program& program, const Caller&, const Value& args, const HostContext&) {
    BRINDLET_ARGS(map, args);
    BRINDLET_READ(id, node::read_text(map, "id"));
    HostState& s = program.host_state();
    if (!has_clip(s, id)) return std::unexpected(unknown_clip(id));
    if (!s.clip_service) return std::unexpected(absent("rewind"));
    // This address comes from the clip service; it is not the shared one in clip_links, and asking
    // for it changes neither the clip's stage nor its audience.
    auto link = s.clip_service->link(id);
    if (!link) return std::unexpected(std::move(link.error()));
    return Value(Map{{"address", Value(std::move(link->address))}, {"bytes", Value(link->bytes)}});
}

Answer clip_share(Program& program, const Caller&, const Value& args, const HostContext&) {
    BRINDLET_ARGS(map, args);
    BRINDLET_READ(id, node::read_text(map, "id"));
    BRINDLET_READ(audience, read_enum<Audience>(map, "audience"));
    HostState& s = program.host_state();
    if (!s.clip_service) return std::unexpected(absent("rewind"));
    if (!has_clip(s, id)) return std::unexpected(unknown_clip(id));
    ClipEntry* clip = s.clips->find(id);
    // Sharing again starts from the existing link state, so only the stage and the audience are
    // overwritten. The command just records the request and queues ShareClip; the address is
    // fetched later through clip_copy_link.
    ClipLinkState state = clip->link.value_or(ClipLinkState{});
    state.stage = ClipLinkStage::Asked;
    state.audience = audience;
    clip->link = state;
    s.outcomes.emplace_back(outcome::ShareClip{id, audience});
    return done();
}

Answer clip_copy_link(Program& program, const Caller&, const Value& args, const HostContext&) {
    BRINDLET_ARGS(map, args);
    BRINDLET_READ(id, node::read_text(map, "id"));
    HostState& s = program.host_state();
    if (!has_clip(s, id)) return std::unexpected(unknown_clip(id));
    auto it = s.clip_links.find(id);
    // The clip exists but has no stored address, which is a different answer from unknown_clip so
    // that the caller can try again.
    if (it == s.clip_links.end()) return std::unexpected(command_error::make("not_ready"));
    return Value(Map{{"address", Value(it->second)}});
}

Answer session_join(Program& program, const Caller&, const Value& args, const HostContext&) {
    JoinPlan plan = session::join(program.host_state(), args);
    // The error and server alternatives must be ruled out before the std::get below, which throws
    // on a variant holding something else. A further kind of plan would need its own branch here.
    if (auto* e = std::get_if<CommandError>(&plan.plan)) return std::unexpected(std::move(*e));
    if (std::holds_alternative<JoinServerPlan>(plan.plan)) return std::unexpected(command_error::make("no_server"));
    return std::get<JoinPrepared>(plan.plan).to_value();
}

#undef BRINDLET_READ
#undef BRINDLET_ARGS

}  // namespace brindlet_model::handlers
