// Journey runs: an outside harness starts the shell with `BRINDLET_JOURNEY`
// naming a descriptor file, drives it over a loopback TCP door (the journey
// door) and reads the evidence the shell leaves in the journey folder. In a
// journey run the shell's windows stay off the displays but alive, and its
// pages are quiet.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brindlet_shell/app/events.hpp"

typedef struct _GtkWidget GtkWidget;

namespace brindlet_shell::journey {

/// The journey descriptor.
struct Journey {
  std::filesystem::path dir;           ///< the evidence folder
  std::uint16_t port = 0;              ///< the journey door's port on 127.0.0.1, never 0
  std::string token;                   ///< what the harness presents on the door, 32 bytes or more
  std::vector<std::string> host_args;  ///< extra arguments for the host program
  /// Players show their window and play their sound as for a person watching,
  /// instead of drawing evidence pictures silently; each keeps a latency log.
  bool players_shown = false;

  bool operator==(const Journey&) const = default;
};

/// Reads a descriptor's text: one JSON object and nothing but white space
/// after it, `dir` a text, `port` an unsigned 16-bit number other than 0,
/// `token` a text of at least 32 bytes, `host_args` (optional) a list of
/// texts, `players_shown` (optional) true or false. Unknown keys are ignored. None for anything else.
[[nodiscard]] std::optional<Journey> read_descriptor(std::string_view text);

/// Reads the descriptor file at `path`, used only when it is a regular file
/// owned by this user and writable by nobody else (anyone who could write it
/// could steer the run and read its token). None otherwise.
[[nodiscard]] std::optional<Journey> read_descriptor_file(const std::filesystem::path& path);

/// The descriptor of this process: read once, on first use, from the file
/// `BRINDLET_JOURNEY` names, then kept. None when there is no journey run.
[[nodiscard]] const std::optional<Journey>& current();

/// Appends the evidence line {"kind","ms","value"} (`ms` since the Unix epoch)
/// to `<dir>/os.jsonl`, making the folder (0700) and the file (0600) when
/// absent; failures are ignored. The evidence folder, or none when there is
/// no journey run.
std::optional<std::filesystem::path> evidence(std::string_view kind, std::string_view value);
/// The same into the folder of `journey`.
std::optional<std::filesystem::path> evidence_in(const Journey& journey, std::string_view kind,
                                                 std::string_view value);

/// Whether the harness's `presented` token equals `token`, in time that does
/// not depend on where they differ.
[[nodiscard]] bool token_matches(std::string_view presented, std::string_view token);

/// The answer to one request line after the hello: {"error":"bad_json","ok":false}
/// for a line that is not JSON (none then: `request` stays unset), else the
/// request with its `id` (null when absent) and `op` (empty when absent or not
/// a text).
struct Request {
  nlohmann::json id;
  std::string op;
  nlohmann::json body;
};
[[nodiscard]] std::optional<Request> read_request(std::string_view line);

/// Whether the hello line presents `token`.
[[nodiscard]] bool hello_matches(std::string_view line, std::string_view token);

/// How long a connection waits for the main thread's answer.
inline constexpr std::chrono::seconds kAnswerLimit{60};

/// Waits until every answer handed to a connection has been written (or its
/// write failed), at most `limit`: a quit lets its own answer leave first.
void wait_for_answers(std::chrono::milliseconds limit);

/// Binds the door on 127.0.0.1 at `port`; the listening socket or the
/// system's text.
[[nodiscard]] std::expected<int, std::string> bind_door(std::uint16_t port);

/// The accept loop on the thread "journey-door": a thread "journey-conn" per
/// connection. Never returns.
void serve_door(int listener, std::string token, app::EventProxy proxy);

/// One connection: the hello, then one request at a time, each posted to the
/// main thread as a `JourneyOp` and answered within `limit` (or "timeout"),
/// with the request's `id` set on the answer. Closes `fd` at the end.
void serve_connection(int fd, const std::string& token, const app::EventProxy& proxy,
                      std::chrono::milliseconds limit = kAnswerLimit);

/// Opens the journey door of a journey run on a thread of its own, logging
/// {"event":"journey_door","port":...} or the error with the stage "journey_door".
void open_door(const Journey& journey, const app::EventProxy& proxy);

/// Keeps a window off the displays but alive: at (-30000, -30000), opacity 0,
/// no input, skipped by taskbars and pagers, below other windows.
void place_offscreen(GtkWidget* window);

/// The path of the host's standard error in a journey run started at `unix_ms`:
/// `<dir>/host-<unix_ms>.log`.
[[nodiscard]] std::filesystem::path host_log_path(const Journey& journey, std::uint64_t unix_ms);

/// Milliseconds since the Unix epoch; 0 before it.
[[nodiscard]] std::uint64_t unix_ms_now();

}  // namespace brindlet_shell::journey
