// The host-domain command dispatcher: picks a handler by the command's exact name.
#include "handlers.hpp"
#include "link_clip_handlers.hpp"

#include <array>
#include <utility>

namespace brindlet_model {

namespace handlers {

CommandError bad_args(const FieldError& error) {
    return command_error::with_text(command_error::make("bad_args"), "field", error.to_text());
}

std::expected<const Map*, CommandError> args_map(const Value& args) {
    if (args.is_null()) return nullptr;
    if (const Map* map = args.if_map()) return map;
    return std::unexpected(bad_args(FieldError::expected("map")));
}

}  // namespace handlers

namespace {

using handlers::Handler;

// Matched byte for byte: no prefix, case or white-space tolerance.
constexpr std::array<std::pair<std::string_view, Handler>, 41> table{{
    {"hosting.set", &handlers::hosting_set},
    {"hosting.step_down", &handlers::hosting_step_down},
    {"share.retry", &handlers::share_retry},
    {"share.set_sound", &handlers::share_set_sound},
    {"share.set_source", &handlers::share_set_source},
    {"share.attach_sign", &handlers::share_attach_sign},
    {"share.detach_sign", &handlers::share_detach_sign},
    {"marks.set", &handlers::marks_set},
    {"marks.clear", &handlers::marks_clear},
    {"computer.restart", &handlers::computer_restart},
    {"computer.update_check", &handlers::computer_update_check},
    {"computer.update_apply", &handlers::computer_update_apply},
    {"permissions.allow", &handlers::permissions_allow},
    {"person.set_level", &handlers::person_set_level},
    {"person.set_point_and_draw", &handlers::person_set_point_and_draw},
    {"person.set_clipboard", &handlers::person_set_clipboard},
    {"person.answer", &handlers::person_answer},
    {"person.ask", &handlers::person_ask},
    {"person.remove", &handlers::person_remove},
    {"person.invite_back", &handlers::person_invite_back},
    {"session.set_controls", &handlers::session_set_controls},
    {"session.set_microphone", &handlers::session_set_microphone},
    {"session.leave", &handlers::session_leave},
    {"session.join", &handlers::session_join},
    {"link.copy", &handlers::link_copy},
    {"link.remove", &handlers::link_remove},
    {"settings.set", &handlers::settings_set},
    {"settings.import_old", &handlers::settings_import_old},
    {"rewind.set", &handlers::rewind_set},
    {"rewind.clear", &handlers::rewind_clear},
    {"clip.record", &handlers::clip_record},
    {"clips.set", &handlers::clips_set},
    {"clip.make", &handlers::clip_make},
    {"clip.trim", &handlers::clip_trim},
    {"clip.save", &handlers::clip_save},
    {"clip.delete", &handlers::clip_delete},
    {"clip.remove_my_view", &handlers::clip_delete},
    {"clip.hold", &handlers::clip_hold},
    {"clip.file", &handlers::clip_file},
    {"clip.share", &handlers::clip_share},
    {"clip.copy_link", &handlers::clip_copy_link},
}};

}  // namespace

std::expected<Value, CommandError> HostState::run_command(Program& program, const Caller& caller,
                                                          std::string_view name, const Value& args,
                                                          const HostContext& context) {
    for (const auto& [command, handler] : table) {
        if (command == name) return handler(program, caller, args, context);
    }
    return std::unexpected(command_error::with_text(command_error::make("unknown_command"), "name", name));
}

std::expected<void, CommandError> Caller::check_widening(bool widening) const {
    if (!widening || may_widen) return {};
    return std::unexpected(command_error::with_int(command_error::make("device_too_new"), "until", widen_at));
}

void RecentlyRemoved::push(std::vector<RecentlyRemoved>& list, RecentlyRemoved entry) {
    std::erase_if(list, [&](const RecentlyRemoved& e) { return e.id == entry.id; });
    list.push_back(std::move(entry));
}

}  // namespace brindlet_model
