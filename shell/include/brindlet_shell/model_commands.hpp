// Commands the shell sends to its host's model on its own account (from the
// tray and when quitting), and the label of the tray's copy-link item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlet_shell/app/model_link.hpp"

namespace brindlet_shell::app {

struct ShellApp;

/// The kinds a command record carries and gets back with its answer, so the
/// loop knows what the answer settles. Only two roles need telling apart from
/// the rest: the link copy (its answer becomes the copy item's outcome) and
/// the scope change sent when a quit begins (its answer lets the quit go on).
namespace command_kind {
inline constexpr std::string_view scope = "scope";          ///< `hosting.set` chosen in the menu
inline constexpr std::string_view step_down = "step_down";  ///< `hosting.step_down`
inline constexpr std::string_view link_copy = "link_copy";  ///< `link.copy`
inline constexpr std::string_view clip = "clip";            ///< `clip.make`
inline constexpr std::string_view forget = "forget";        ///< `rewind.clear`
inline constexpr std::string_view quit = "quit";            ///< the `hosting.set` a quit sends first
}  // namespace command_kind

/// Builds one command record and queues it: the args are {"scope": target}
/// for `hosting.set` and empty for every other name; `if_rev` goes with it
/// when given. The host's answer comes back as a `ModelAnswer` with `kind`.
void send_model_command(ShellApp& app, std::string_view kind, std::string_view name, std::string_view target,
                        std::optional<std::uint64_t> if_rev);

/// Hands `command` to the model link; dropped without a word when the link has
/// ended or was never made. True when it was queued.
bool queue_model_command(ShellApp& app, ModelCommand command);

/// The copy-link item's label for the last link-copy outcome word.
[[nodiscard]] std::string link_copy_label(const std::optional<std::string>& outcome);

}  // namespace brindlet_shell::app
