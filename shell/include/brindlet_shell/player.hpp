// Starting Players for the pages: the arguments of a `player.launch` call and
// their checks, the user's watching choices from the host's `watching.json`,
// the Player's command line and environment, and the three threads that read
// its output, answer the page once and collect the process when it ends.
//
// The shell keeps no table of Players and never stops one: a launch that
// started is answered exactly once ("opened", "raised", "slow" or the failure
// "player_start") and leaves nothing behind once its Player has ended. The
// join ticket reaches a Player only through its environment: never on its
// command line, in an evidence file or in a log line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brindlet_shell/app/events.hpp"
#include "brindlet_shell/app/shell_app.hpp"
#include "brindlet_shell/main.hpp"

namespace brindlet_shell::player {

/// The one error code of a refused launch; the detail is never reported.
inline constexpr std::string_view kBadArgs = "bad_args";

/// The arguments of one `player.launch` call, as they passed every check.
struct Launch {
  std::string host;
  std::uint16_t msp_port = 0;
  std::optional<std::string> cert_sha256;  ///< exactly one of this and `pin` is present
  std::optional<std::string> pin;
  std::optional<std::string> ticket;
  std::optional<std::string> name;
  std::optional<std::string> computer;
  std::optional<std::string> owner;
  bool fullscreen = false;
  std::optional<std::string> relay;  ///< present exactly when `slug` is
  std::optional<std::string> slug;
  std::vector<std::string> doors;  ///< direct door addresses, at most 8

  /// Reads the call's `args`: an object (unknown keys ignored) or an array of
  /// 2 to 12 values in the order of the fields above, missing values at the
  /// end taking their defaults. Null stands for absent only where a field is
  /// optional text. Every check is then applied: host texts, a port other than
  /// 0, door addresses, exactly one of the 64-digit certificate hash and the
  /// 16-digit pin, a printable ticket without spaces, names of at most 64
  /// characters without control characters, relay and slug together, the
  /// relay's address and optional local IP address, the slug's letters.
  /// Anything else gives `kBadArgs`.
  [[nodiscard]] static std::expected<Launch, std::string> from_args(const nlohmann::json& args);

  /// The session key: the certificate hash or the pin with ASCII letters
  /// lowered. One Player window per key is the Player's own rule.
  [[nodiscard]] std::string session_key() const;

  bool operator==(const Launch&) const = default;
};

/// The user's viewing choices. Texts are kept as written and compared exactly
/// when they become options; a choice the Player does not know passes nothing.
struct Watching {
  std::optional<std::string> resolution;
  std::optional<std::uint64_t> bandwidth_kbps;
  std::optional<std::string> other_screen_shapes;
  std::optional<std::string> codec;
  bool start_full_screen = false;
  bool show_stats = false;
  bool send_microphone = false;
  std::optional<std::string> system_keys;
  std::optional<std::string> let_go_with;

  bool operator==(const Watching&) const = default;
};

/// Reads the text of `watching.json`: one JSON object (other keys skipped) or
/// an array of the nine values in order, white space around it and nothing
/// else. A repeated key, a value of the wrong type or text that does not read
/// gives the record of defaults as a whole.
[[nodiscard]] Watching parse_watching(std::string_view text);

/// Reads `watching.json` in the host folder anew; the defaults when it cannot
/// be read. Never fails and logs nothing.
[[nodiscard]] Watching read_watching(const std::filesystem::path& host_folder);

/// The Player options the choices ask for, in the Player's order: `--tier`,
/// `--bitrate` (500 to 500000 kbit/s), `--view fill`, `--codec`, `--overlay`,
/// `--mic`, `--system-keys`, `--let-go-with`. Full screen is not among them.
[[nodiscard]] std::vector<std::string> viewing_options(const Watching& watching);

/// The Player's whole argument list after its program path: `stream`, the
/// host, port, key, identity folder, session, names, doors, relay options,
/// viewing options, `--fullscreen` or `--windowed`, and in a journey run
/// `--evidence <folder> --mute`, or with the run's Players `shown`
/// `--latency-log <folder>/latency.csv`. The ticket is never among them.
[[nodiscard]] std::vector<std::string> arguments(const Launch& launch, const std::filesystem::path& identity,
                                                 const Watching& watching,
                                                 const std::optional<std::filesystem::path>& evidence,
                                                 bool shown = false);

/// The Player program: `BRINDLET_PLAYER_BIN` as given when set, else
/// `brindlet-player` in the shell's own folder.
[[nodiscard]] std::filesystem::path program_path(const main::EnvReader& env = main::process_env);

/// The Player's environment: `base` (a null-ended list as `environ`) without
/// any `BRINDLET_TICKET` or `BRINDLET_REPORTS_DIR`, then `BRINDLET_REPORTS_DIR`
/// set to `reports` and, when the launch has one, `BRINDLET_TICKET`.
[[nodiscard]] std::vector<std::string> environment(const Launch& launch, const std::filesystem::path& reports,
                                                   char* const* base);

/// A journey run's evidence folder for the next launch: `players/<ms>-<n>` in
/// the journey folder, `ms` the wall clock in Unix milliseconds and `n` this
/// process's launch counter (from 0, one step per call).
[[nodiscard]] std::filesystem::path evidence_folder(const std::filesystem::path& journey_dir);

/// What the Player's first line says: "raised" for `ended` with the reason
/// `already_open`, "failed" for other `ended` or `error` events and for text
/// that is not JSON, "opened" for any other JSON.
[[nodiscard]] app::LaunchOutcome classify_first_line(std::string_view line);

/// How long a launch waits for its Player's first line before answering "slow".
inline constexpr std::chrono::milliseconds kOutcomeLimit{10'000};

/// Where a launch's outcome goes: `post` hands a `ShellEvent` to the loop
/// (false once the loop has ended, when the outcome is dropped); `label` and
/// `call_id` name the page call it answers.
struct AnswerContext {
  std::function<bool(app::ShellEvent)> post;
  std::string label;
  std::string call_id;
};

/// Starts the Player `program` for `launch`: the argument list above, the
/// environment with the reports folder of the data root, standard input on
/// the null device, standard output a pipe, standard error on the null device
/// or, in a journey run (`evidence` given), the evidence file `player.log`
/// beside `args.txt` and an empty `events.jsonl`, made first. No new session.
/// Then the output reader, the outcome waiter (which posts one
/// `PlayerOutcome` within `limit`) and the reaper run on detached threads; in
/// a journey run the reaper writes the Player's exit status (its code, or 128 +
/// the signal) and a line end to `exit.txt` beside `events.jsonl`.
/// The process number, or the system's text when nothing was started.
[[nodiscard]] std::expected<pid_t, std::string> launch(const std::filesystem::path& program, const Launch& launch,
                                                       const std::filesystem::path& identity,
                                                       const Watching& watching,
                                                       const std::optional<std::filesystem::path>& evidence,
                                                       AnswerContext answer,
                                                       std::chrono::milliseconds limit = kOutcomeLimit,
                                                       bool shown = false);

/// The page call `player.launch` from the surface `label`: "bad_args" or
/// "player_start" at once through `Steps::reply`, or later through the
/// `PlayerOutcome` the waiter posts to `app`'s loop.
void page_call(app::ShellApp& app, app::Steps& steps, const std::string& label, const std::string& call_id,
               const nlohmann::json& args);

}  // namespace brindlet_shell::player
