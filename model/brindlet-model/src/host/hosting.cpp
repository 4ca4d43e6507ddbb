// Hosting, share, sign, marks, computer and permissions commands.
#include "brindlet_model/people.hpp"
#include "handlers.hpp"

#include <algorithm>
#include <utility>

namespace brindlet_model {

std::vector<std::string> Program::set_scope(Hosting& hosting, Scope scope, std::optional<Because> because,
                                            const std::vector<PersonRow>& people, std::int64_t now) {
    hosting.scope = scope;
    hosting.because = scope == Scope::Everyone ? std::move(because) : std::nullopt;
    hosting.ended_by_itself = false;
    std::vector<std::string> cut;
    if (scope == Scope::Everyone) return cut;
    for (const PersonRow& row : people) {
        // An own device stays once its waiting period is over; while it waits it
        // counts as a guest and is cut.
        const bool own_device_settled =
            row.came_by == CameBy::OwnDevice && (!row.waiting_until || *row.waiting_until <= now);
        if (scope == Scope::Off || !own_device_settled) cut.push_back(row.id);
    }
    return cut;
}

void HostState::sign_surfaces_changed() {
    sign.attached = !sign.surfaces.empty();
    outcome::SignSurfaces out;
    out.attached = sign.attached;
    for (const auto& [participant, surface] : sign.surfaces) {
        out.windows.insert(out.windows.end(), surface.windows.begin(), surface.windows.end());
        if (surface.kept_out_of_picture &&
            (!out.kept_out_of_picture || *surface.kept_out_of_picture > *out.kept_out_of_picture)) {
            out.kept_out_of_picture = surface.kept_out_of_picture;
        }
    }
    outcomes.push_back(std::move(out));
}

namespace handlers {

namespace {

CommandError error(std::string_view code) { return command_error::make(code); }

// `because`: the word "squad" as a text, or a map {kind: "squad", id, name}.
std::expected<std::optional<Because>, FieldError> read_because(const Map* args) {
    constexpr std::string_view field = "because";
    const Value* v = &Value::null();
    if (args != nullptr) {
        if (auto it = args->find(field); it != args->end()) v = &it->second;
    }
    if (v->is_null()) return std::optional<Because>{};
    const std::string* word = v->if_text();
    const Map* map = v->if_map();
    if (word == nullptr) {
        if (map == nullptr) return std::unexpected(FieldError::bad_field(std::string(field)));
        word = v->get("kind").if_text();
        if (word == nullptr) return std::unexpected(FieldError::bad_field("because.kind"));
    }
    if (*word != "squad") return std::unexpected(FieldError::bad_field(std::string(field)));
    auto id = node::read_text(map, "id");
    if (!id) return std::unexpected(id.error().in_field(field));
    auto name = node::read_text(map, "name");
    if (!name) return std::unexpected(name.error().in_field(field));
    return std::optional<Because>(Because{std::move(*id), std::move(*name)});
}

// Sets the scope, cuts whom it cuts and answers `HostingChanged`.
Answer change_scope(Program& program, Scope scope, std::optional<Because> because, std::int64_t now) {
    HostState& state = program.host_state();
    std::vector<std::string> ids = Program::set_scope(state.hosting, scope, std::move(because), state.people, now);
    Cut cut = People::cut(program, Cut{std::move(ids), scope}, now);
    Map answer;
    answer.emplace("scope", Value(word(scope)));
    answer.emplace("cut", Value::text_list(cut.ids));
    return Value(std::move(answer));
}

}  // namespace

Answer hosting_set(Program& program, const Caller& caller, const Value& args, const HostContext& context) {
    auto map = args_map(args);
    if (!map) return std::unexpected(map.error());
    auto scope = read_enum<Scope>(*map, "scope");
    if (!scope) return std::unexpected(bad_args(scope.error()));
    auto because = read_because(*map);
    if (!because) return std::unexpected(bad_args(because.error()));
    HostState& state = program.host_state();
    if (auto ok = caller.check_widening(*scope > state.hosting.scope); !ok) return std::unexpected(ok.error());
    return change_scope(program, *scope, std::move(*because), context.now);
}

Answer hosting_step_down(Program& program, const Caller&, const Value&, const HostContext& context) {
    const Scope now_scope = program.host_state().hosting.scope;
    const Scope scope = now_scope == Scope::Everyone ? Scope::OnlyMe : Scope::Off;
    return change_scope(program, scope, std::nullopt, context.now);
}

Answer share_set_source(Program& program, const Caller&, const Value& args, const HostContext&) {
    auto map = args_map(args);
    if (!map) return std::unexpected(map.error());
    auto kind = read_enum<SourceKind>(*map, "kind");
    if (!kind) return std::unexpected(bad_args(kind.error()));
    auto id = node::read_text(*map, "id");
    if (!id) return std::unexpected(bad_args(id.error()));
    Share& share = program.host_state().share;
    const SourceEntry* found = nullptr;
    if (share.sources) {
        const auto& entries = *kind == SourceKind::Screen ? share.sources->screens : share.sources->windows;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const SourceEntry& e) { return e.id == *id; });
        if (it != entries.end()) found = &*it;
    }
    if (found == nullptr) return std::unexpected(command_error::with_text(error("unknown_source"), "id", *id));
    share.source = *found;
    program.host_state().outcomes.push_back(outcome::ShareSource{*kind, std::move(*id)});
    return done();
}

Answer share_set_sound(Program& program, const Caller&, const Value& args, const HostContext&) {
    auto map = args_map(args);
    if (!map) return std::unexpected(map.error());
    const Value& given = *map == nullptr ? Value::null() : args.get("mode");
    auto mode = SoundMode::from_value(given);
    if (!mode) return std::unexpected(bad_args(mode.error().in_field("mode")));
    Share& share = program.host_state().share;
    auto plays = [&](const std::string& id) {
        return std::any_of(share.sound_apps.begin(), share.sound_apps.end(),
                           [&](const SoundApp& app) { return app.id == id; });
    };
    if (mode->kind == SoundMode::Kind::App && !plays(mode->id)) {
        return std::unexpected(command_error::with_text(error("unknown_app"), "id", mode->id));
    }
    if (mode->kind == SoundMode::Kind::AllBut) {
        for (const std::string& app : mode->apps) {
            if (!plays(app)) return std::unexpected(command_error::with_text(error("unknown_app"), "id", app));
        }
    }
    share.sound = *mode;
    program.host_state().outcomes.push_back(outcome::ShareSound{std::move(*mode)});
    return done();
}

Answer share_retry(Program& program, const Caller&, const Value&, const HostContext&) {
    HostState& state = program.host_state();
    if (!state.share.state.is(ShareState::Kind::Failed)) return std::unexpected(error("not_ready"));
    state.outcomes.push_back(outcome::RetryShare{});
    return done();
}

Answer share_attach_sign(Program& program, const Caller& caller, const Value& args, const HostContext&) {
    auto map = args_map(args);
    if (!map) return std::unexpected(map.error());
    SignSurface surface;
    const Value& windows = args.get("windows");
    if (!windows.is_null()) {
        const List* list = windows.if_list();
        if (list == nullptr) return std::unexpected(bad_args(FieldError::bad_field("windows")));
        for (const Value& item : *list) {
            const std::int64_t* n = item.if_int();
            if (n == nullptr) return std::unexpected(bad_args(FieldError::bad_field("windows")));
            surface.windows.push_back(*n);
        }
    }
    auto kept = read_opt_enum<KeptOutOfPicture>(*map, "kept_out_of_picture");
    if (!kept) return std::unexpected(bad_args(kept.error()));
    surface.kept_out_of_picture = *kept;
    HostState& state = program.host_state();
    state.sign.surfaces.insert_or_assign(caller.participant, std::move(surface));
    state.sign_surfaces_changed();
    return done();
}

Answer share_detach_sign(Program& program, const Caller& caller, const Value&, const HostContext&) {
    HostState& state = program.host_state();
    if (state.sign.surfaces.erase(caller.participant) > 0) state.sign_surfaces_changed();
    return done();
}

Answer marks_set(Program& program, const Caller&, const Value& args, const HostContext&) {
    auto map = args_map(args);
    if (!map) return std::unexpected(map.error());
    auto drawing = node::read_opt_bool(*map, "drawing");
    if (!drawing) return std::unexpected(bad_args(drawing.error()));
    auto show = node::read_opt_bool(*map, "show_on_my_screen");
    if (!show) return std::unexpected(bad_args(show.error()));
    auto fade = read_opt_enum<Fade>(*map, "fade");
    if (!fade) return std::unexpected(bad_args(fade.error()));
    HostState& state = program.host_state();
    if (!state.marks) return std::unexpected(command_error::with_text(error("absent"), "path", "marks"));
    MarksSettings after = *state.marks;
    if (*drawing) after.drawing = **drawing;
    if (*show) after.show_on_my_screen = **show;
    if (*fade) after.fade = **fade;
    if (after != *state.marks) {
        state.marks = after;
        state.outcomes.push_back(outcome::MarksSettings{after});
    }
    return done();
}

Answer marks_clear(Program& program, const Caller&, const Value&, const HostContext&) {
    program.host_state().outcomes.push_back(outcome::ClearMarks{});
    return done();
}

Answer computer_restart(Program& program, const Caller&, const Value&, const HostContext&) {
    program.host_state().outcomes.push_back(outcome::Restart{});
    return done();
}

Answer computer_update_check(Program& program, const Caller&, const Value&, const HostContext&) {
    HostState& state = program.host_state();
    switch (state.update.stage) {
        case UpdateStage::Downloading:
        case UpdateStage::Applying:
            break;
        case UpdateStage::Ready:
            state.outcomes.push_back(outcome::CheckUpdates{});
            break;
        case UpdateStage::None:
        case UpdateStage::Checking:
        case UpdateStage::Available:
        case UpdateStage::Failed:
            state.update = Update{UpdateStage::Checking, std::nullopt};
            state.outcomes.push_back(outcome::CheckUpdates{});
            break;
    }
    return done();
}

Answer computer_update_apply(Program& program, const Caller&, const Value& args, const HostContext&) {
    auto map = args_map(args);
    if (!map) return std::unexpected(map.error());
    auto when = read_enum<ApplyWhen>(*map, "when");
    if (!when) return std::unexpected(bad_args(when.error()));
    HostState& state = program.host_state();
    if (state.update.stage != UpdateStage::Ready) return std::unexpected(error("not_ready"));
    state.update.when = *when;
    return done();
}

Answer permissions_allow(Program& program, const Caller&, const Value& args, const HostContext&) {
    auto map = args_map(args);
    if (!map) return std::unexpected(map.error());
    auto which = read_enum<Permission>(*map, "which");
    if (!which) return std::unexpected(bad_args(which.error()));
    HostState& state = program.host_state();
    const bool known = state.permissions &&
                       std::any_of(state.permissions->begin(), state.permissions->end(),
                                   [&](const PermissionItem& item) { return item.which == *which; });
    if (!known) {
        return std::unexpected(command_error::with_text(
            error("absent"), "path", std::string("permissions.items.") + std::string(word(*which))));
    }
    state.outcomes.push_back(outcome::AskPermission{*which});
    return done();
}

}  // namespace handlers

}  // namespace brindlet_model
