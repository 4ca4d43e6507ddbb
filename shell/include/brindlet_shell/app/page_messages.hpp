// How the loop settles the events of pages, the model link, closing windows
// and launched Players: the checks a page's message passes before the call
// dispatcher sees it, and what the model's state and answers change. Main
// thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brindlet_shell/app/events.hpp"
#include "brindlet_shell/app/shell_app.hpp"

namespace brindlet_shell::app {

/// One page call: the page's own id (from 1), the call's name and its arguments.
struct Call {
  std::uint64_t id = 0;
  std::string name;
  nlohmann::json args;

  bool operator==(const Call&) const = default;
};

/// The longest message body a page may post.
inline constexpr std::size_t kMaxMessageBytes = 1'048'576;

/// Reads a posted body as a `Call`: a JSON object with `id` an unsigned 64-bit
/// integer, `name` a text, `args` any value (null when absent), each key once.
/// None for anything else, and for bodies over `kMaxMessageBytes`.
[[nodiscard]] std::optional<Call> read_call(std::string_view body);

/// The words a link copy ends with: "copied", "network", "no_address",
/// "needs_everyone" or "other". `clipboard` writes the copied address and says
/// whether it could.
[[nodiscard]] std::string link_copy_outcome(const AnswerResult& result,
                                            const std::function<bool(const std::string&)>& clipboard);

/// The host revision at which the pending confirmation was taken, when there is one.
using ConfirmationRev = std::function<std::optional<std::uint64_t>(const ShellApp&)>;

/// The dispatcher of page calls: checks the arguments, acts, and answers
/// exactly once through `Steps::reply` (`app.quit` and `window.close` before
/// they act), with a value or an error word; "unknown_call" for a name it
/// does not know or that the calling surface may not use.
void handle_call(ShellApp& app, Steps& steps, const std::string& label, const Call& call);

/// A page's message: the origin check, the size limit, `painted`, the
/// surface's first sign of life, then the dispatcher.
void on_ui_call(ShellApp& app, Steps& steps, const UiCall& message);

/// A new view of the model: a changed one drops a confirmation taken at
/// another host revision and the link-copy outcome; then the tray and the
/// pill are refreshed.
void on_model_state(ShellApp& app, Steps& steps, const ModelState& state, const ConfirmationRev& confirmation_rev);

/// A model command's answer, told apart by its kind (model_commands.hpp): the
/// link copy's outcome, the answer to the `hosting.set` a quit sends first,
/// or a tray refresh.
void on_model_answer(ShellApp& app, Steps& steps, const ModelAnswer& answer,
                     const std::function<bool(const std::string&)>& clipboard);

/// A closing window finished: its entry is dropped.
void on_closing_done(ShellApp& app, const ClosingDone& done);

/// A launched Player's first answer goes to the `player.launch` call.
void on_player_outcome(ShellApp& app, Steps& steps, const PlayerOutcome& outcome);

/// Writes `text` to the desktop's clipboard (in a journey run to
/// `clipboard.txt` in its folder, with evidence); false when it cannot.
bool clipboard_write(const std::string& text);

}  // namespace brindlet_shell::app
