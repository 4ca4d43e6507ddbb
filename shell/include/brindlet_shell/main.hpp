// The shell's entry: its command line, its data root and folders, and its log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brindlet_shell/replace.hpp"

namespace brindlet_shell::main {

/// What the command line asks for. An option counts only when a whole argument
/// equals it, with the same case; every other argument that is not a link is
/// ignored.
struct Arguments {
  std::vector<std::string> all;       ///< every argument after the program name, in order
  bool quit = false;                  ///< `--quit` anywhere: only the quit request runs
  bool no_focus = false;              ///< `--no-focus` or `--offscreen`
  bool login = false;                 ///< `--login`: started by the login item
  std::optional<std::uint64_t> quit_after_s;  ///< from the first `--quit-after=`
  std::vector<std::string> links;     ///< accepted `brindlet:` links, normalised, in order
  /// Everything after a `--`: the arguments the host is started with (outside
  /// a journey run, whose descriptor gives them). Not read as links.
  std::vector<std::string> host_args;
};

/// Reads the arguments after the program name.
[[nodiscard]] Arguments read_arguments(std::span<const std::string> args);

/// The seconds of a `--quit-after=` value: decimal digits, optionally after one
/// "+", within the 64-bit unsigned range. Anything else gives none.
[[nodiscard]] std::optional<std::uint64_t> quit_after_value(std::string_view value);

/// Reads one environment variable; none when unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
/// The process environment.
[[nodiscard]] std::optional<std::string> process_env(const char* name);

/// The data root shared by the three programs: `BRINDLET_DATA_DIR` as given,
/// else `$XDG_DATA_HOME/brindlet` when that is absolute, else
/// `$HOME/.local/share/brindlet`, with "/tmp" standing for an unset `HOME`.
[[nodiscard]] std::filesystem::path data_root(const EnvReader& env = process_env);

/// The folders under the data root that the shell uses or hands on.
struct Folders {
  std::filesystem::path root;
  std::filesystem::path shell;    ///< `shell.lock`, `shell.sock`, windows.json
  std::filesystem::path host;     ///< the host's folder and launch file
  std::filesystem::path reports;  ///< problem reports
  std::filesystem::path player;   ///< the Players' identity
};
[[nodiscard]] Folders folders_of(const std::filesystem::path& root);

/// Whether and with which folders the replacement of earlier installs runs,
/// for the program at `executable`: it must run from inside an app bundle (a
/// folder named "*.app") that is not translocated and lies on a writable
/// volume, and `HOME` must be set. The standard case (none of
/// `BRINDLET_DATA_DIR`, `BRINDLET_UI`, `BRINDLET_HOST_BIN`, `BRINDLET_PLAYER_BIN`
/// set, and `HOME` the account's home folder `account_home`) searches
/// "/Applications" with system tools; otherwise `BRINDLET_EARLIER_APPS` names
/// the folder, without system tools; otherwise none.
[[nodiscard]] std::optional<replace::ReplaceContext> replace_context(
    const std::filesystem::path& executable, const EnvReader& env,
    const std::optional<std::filesystem::path>& account_home);

/// The account's home folder from the user database, when known.
[[nodiscard]] std::optional<std::filesystem::path> account_home();

/// Logs a replacement's outcome: a failure with the stage "replace", what was
/// done as the event "replaced", nothing when it had been done before.
void log_replace_outcome(const replace::ReplaceOutcome& outcome);

using Clock = std::chrono::steady_clock;

/// The start instant from which every `ms` of the log counts; taken once by
/// start-up before the event loop is built.
void set_start_instant(Clock::time_point at);
[[nodiscard]] Clock::time_point start_instant();
/// Milliseconds since the start instant, with fractions; JSON null when the
/// figure is not finite.
[[nodiscard]] nlohmann::json ms_since_start(Clock::time_point now = Clock::now());

/// Writes one log event: the object compactly on one line, keys in byte order,
/// to standard error (or to the sink tests set). Texts that are not UTF-8 are
/// written with replacement characters.
void log(const nlohmann::json& event);
/// {"event":"error","stage":<stage>,"message":<message>}.
void log_error(std::string_view stage, std::string_view message);
/// Routes the toolkit's (GLib's and GTK's) own messages into the log, so that
/// standard error holds only log lines: warnings, criticals and errors as
/// {"event":"error","stage":"toolkit","message":"<domain>: <text>"}; their
/// plain messages, information and debugging output are dropped.
void route_toolkit_messages();
/// Sends log lines (without their line feed) to `sink` instead of standard
/// error; an empty function restores standard error.
void set_log_sink(std::function<void(std::string_view line)> sink);

}  // namespace brindlet_shell::main
