/*
 * Builds commands for the model and hands them to the app's sender if it has one, and words the
 * result of copying a link.
 */
#include "brindlet_shell/model_commands.hpp"

#include "brindlet_shell/app/shell_app.hpp"

namespace brindlet_shell::app {

void send_model_command(ShellApp& app, std::string_view kind, std::string_view name, std::string_view target,
                        std::optional<std::uint64_t> if_rev) {
  ModelCommand command;
  command.kind = std::string(kind);
  command.name = std::string(name);
  // Only hosting.set carries `target`, as its scope; for other names the argument is ignored.
  if (name == "hosting.set") command.args = nlohmann::json{{"scope", target}};
  command.if_rev = if_rev;
  queue_model_command(app, std::move(command));
}

// Returns false when there is no sender, otherwise the sender's own answer. send_model_command
// drops this result, so a caller that needs it must call this directly.
bool queue_model_command(ShellApp& app, ModelCommand command) {
  if (!app.model_commands) return false;
  return app.model_commands->send_command(std::move(command));
}

// No outcome gives the resting label; an unlisted word gets the general failure text.
std::string link_copy_label(const std::optional<std::string>& outcome) {
  if (!outcome) return "Copy link";
  if (*outcome == "copied") return "Copied";
  if (*outcome == "network") return "Copied. This link only works on your network.";
  if (*outcome == "no_address") return "The link was made but has no address. Try again.";
  if (*outcome == "needs_everyone") return "Links work only in Everyone";
  return "The link could not be copied. Try again.";
}

}  // namespace brindlet_shell::app
