// The login item: an XDG autostart entry that starts the shell with `--login`
// when the user logs in. "On" means the entry's file exists; turning it on
// writes the file, turning it off deletes it; the desktop reads it at the next
// login. In a journey run a marker file in the journey folder stands in for
// it, so test runs never touch the user's autostart folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brindlet_shell/main.hpp"

namespace brindlet_shell::app {
struct ShellApp;
class Steps;
}  // namespace brindlet_shell::app

namespace brindlet_shell::login {

/// The entry's file name, and the temporary it is written through.
inline constexpr std::string_view kFileName = "app.brindlet.shell.desktop";
inline constexpr std::string_view kTempName = "app.brindlet.shell.desktop.tmp";
/// The journey run's marker file.
inline constexpr std::string_view kJourneyMarker = "login-on";

/// How a journey run stands in for the login item: its folder, where the
/// marker lies, and its evidence writer, which answers the folder evidence
/// goes to (none when it wrote nothing).
struct JourneyStandIn {
  std::filesystem::path dir;
  std::function<std::optional<std::filesystem::path>(std::string_view kind, std::string_view value)> evidence;
};

/// Where the login item lives for one call.
struct Place {
  std::optional<JourneyStandIn> journey;  ///< set in a journey run
  std::filesystem::path folder;           ///< the autostart folder
  /// The running shell's executable, or why it cannot be known.
  std::function<std::expected<std::filesystem::path, std::string>()> executable;
};

/// The autostart folder: `BRINDLET_LAUNCH_AGENTS` when set; else
/// `$XDG_CONFIG_HOME/autostart` when that is an absolute path (where desktops
/// look first); else `$HOME/.config/autostart`; the relative
/// `.config/autostart` when `HOME` is not set either.
[[nodiscard]] std::filesystem::path folder(const main::EnvReader& env = main::process_env);

/// The entry's path in `folder`.
[[nodiscard]] std::filesystem::path entry_path(const std::filesystem::path& folder);

/// The running program's path as the system reports it.
[[nodiscard]] std::expected<std::filesystem::path, std::string> own_executable();

/// The journey run of this process; set once by the start-up of a journey run.
void use_journey(std::optional<JourneyStandIn> journey);

/// This process's place: its journey run when it has one, the folder from the
/// environment and its own executable.
[[nodiscard]] Place place();

/// The `Exec` value for `program`: the path (invalid UTF-8 replaced) in double
/// quotes with `"`, `` ` ``, `$` and `\` escaped, "%" doubled as a field code
/// asks, then written as a key-file string, followed by " --login".
[[nodiscard]] std::string exec_value(const std::filesystem::path& program);

/// The entry's whole text for `program`.
[[nodiscard]] std::string entry_text(const std::filesystem::path& program);

/// Whether the login item is on: the journey marker exists in a journey run,
/// else anything exists at the entry's path. Never fails.
[[nodiscard]] bool is_on(const Place& where);
[[nodiscard]] bool is_on();

/// Turns the login item on or off. In a journey run: writes the evidence
/// "login" with "on" or "off", then creates the marker (its error returned) or
/// removes it (errors ignored). Otherwise: on creates the folder with its
/// parents, writes the entry to the temporary and renames it into place; off
/// deletes the entry, a missing one being no error. The first error's text.
[[nodiscard]] std::expected<void, std::string> set(bool on, const Place& where);
[[nodiscard]] std::expected<void, std::string> set(bool on);

/// The page calls `login.get` (answers `is_on`) and `login.set` with args
/// {"on": boolean}: "bad_args" unless `on` is a boolean, "login" when the
/// change fails, else the state read back, kept in the application object and
/// shown by a tray refresh. Answers through `Steps::reply`; false for any
/// other name.
bool page_call(app::ShellApp& app, app::Steps& steps, std::string_view name, const nlohmann::json& args,
               const std::string& label, const std::string& call_id);

}  // namespace brindlet_shell::login
