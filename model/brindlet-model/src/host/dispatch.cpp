// The host-domain command dispatcher: picks a handler by the command's exact name.
#include "brindlet_model/command_error.hpp"
#include "brindlet_model/host/program.hpp"
#include "brindlet_model/host/state.hpp"

namespace brindlet_model {

std::expected<Value, CommandError> HostState::run_command(Program& program, const Caller& caller,
                                                          std::string_view name, const Value& args,
                                                          const HostContext& context) {
    // No handler is registered yet: every name answers as unknown, byte for byte as
    // it was sent.
    (void)program;
    (void)caller;
    (void)args;
    (void)context;
    return std::unexpected(command_error::with_text(command_error::make("unknown_command"), "name", name));
}

}  // namespace brindlet_model
