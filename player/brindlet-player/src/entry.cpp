/*
 * Turns the command line into the process's exit status by parsing it and running either the
 * identity command or a stream. Failures of parsing and of the identity command are reported as
 * error events.
 */
#include "brindlet_player/entry.hpp"

#include "brindlet_player/cli.hpp"
#include "brindlet_player/events.hpp"
#include "brindlet_player/identity.hpp"
#include "brindlet_player/stream_run.hpp"

namespace brindlet_player {
namespace {

int run_identity(const IdentityCommand& command) {
  auto cert = ClientIdentity::ensure(command.identity_dir);
  if (!cert) {
    events::emit(Event::Error{"identity", cert.error().message()});
    return 3;
  }
  events::emit(Event::Identity{cert->string()});
  return 0;
}


}  // namespace

int run_main(const std::vector<std::string>& args) {
  auto command = parse_cli(args);
  if (!command) {
    // Status 0 marks text that was asked for, so it is printed plainly and not as an event.
    if (command.error().status == 0) {
      events::print_text(command.error().text);
      return 0;
    }
    events::emit(Event::Error{"usage", command.error().text});
    return command.error().status;
  }
  if (const auto* identity = std::get_if<IdentityCommand>(&*command)) return run_identity(*identity);
  // std::get would throw for an IdentityCommand, so the check above must come first.
  return app::run(std::move(std::get<StreamArgs>(*command)));
}

}  // namespace brindlet_player
