// The host-domain command handlers and the readers they share; the dispatcher
// (dispatch.cpp) picks one by the command's exact name.
#pragma once

#include "brindlet_model/command_error.hpp"
#include "brindlet_model/host/program.hpp"
#include "brindlet_model/host/state.hpp"
#include "brindlet_model/node.hpp"
#include "brindlet_model/value.hpp"

#include <expected>
#include <string_view>

namespace brindlet_model::handlers {

using Answer = std::expected<Value, CommandError>;
using Handler = Answer (*)(Program& program, const Caller& caller, const Value& args, const HostContext& context);

/// "bad_args" with the field error's text as `field`.
[[nodiscard]] CommandError bad_args(const FieldError& error);

/// The argument map: a `Map`, or nullptr for `Null` (read as an empty map); any other
/// value answers "bad_args" {field: "expected map"}.
[[nodiscard]] std::expected<const Map*, CommandError> args_map(const Value& args);

/// Success without an answer record.
[[nodiscard]] inline Answer done() { return Value(Map{}); }

// Hosting, share, sign, marks, computer and permissions.
Answer hosting_set(Program&, const Caller&, const Value&, const HostContext&);
Answer hosting_step_down(Program&, const Caller&, const Value&, const HostContext&);
Answer share_set_source(Program&, const Caller&, const Value&, const HostContext&);
Answer share_set_sound(Program&, const Caller&, const Value&, const HostContext&);
Answer share_retry(Program&, const Caller&, const Value&, const HostContext&);
Answer share_attach_sign(Program&, const Caller&, const Value&, const HostContext&);
Answer share_detach_sign(Program&, const Caller&, const Value&, const HostContext&);
Answer marks_set(Program&, const Caller&, const Value&, const HostContext&);
Answer marks_clear(Program&, const Caller&, const Value&, const HostContext&);
Answer computer_restart(Program&, const Caller&, const Value&, const HostContext&);
Answer computer_update_check(Program&, const Caller&, const Value&, const HostContext&);
Answer computer_update_apply(Program&, const Caller&, const Value&, const HostContext&);
Answer permissions_allow(Program&, const Caller&, const Value&, const HostContext&);

// People and own sessions.
Answer person_set_level(Program&, const Caller&, const Value&, const HostContext&);
Answer person_set_point_and_draw(Program&, const Caller&, const Value&, const HostContext&);
Answer person_set_clipboard(Program&, const Caller&, const Value&, const HostContext&);
Answer person_answer(Program&, const Caller&, const Value&, const HostContext&);
Answer person_ask(Program&, const Caller&, const Value&, const HostContext&);
Answer person_remove(Program&, const Caller&, const Value&, const HostContext&);
Answer person_invite_back(Program&, const Caller&, const Value&, const HostContext&);
Answer session_set_controls(Program&, const Caller&, const Value&, const HostContext&);
Answer session_set_microphone(Program&, const Caller&, const Value&, const HostContext&);
Answer session_leave(Program&, const Caller&, const Value&, const HostContext&);

}  // namespace brindlet_model::handlers
