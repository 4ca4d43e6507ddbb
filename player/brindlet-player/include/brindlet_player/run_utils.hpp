// Small operations the stream run leans on: where to dial, the window's title,
// the start-up error lines, two of its threads and the main loop's wait.
// Nothing here touches the window system (that is window_setup.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brindlet_player/run_thread.hpp"
#include "brindlet_player/stream_args.hpp"

namespace brindlet_player {

/// The name shown and used in the title area when neither `--computer` nor
/// the arrival gives one.
inline constexpr std::string_view default_computer_name = "the computer";

/// `text` without every leading and trailing "[" and "]" (so an IPv6 literal
/// is kept bare).
std::string_view strip_brackets(std::string_view text);

/// A host text and a port text (the run splits "host:port" at its last ":")
/// → the host without surrounding brackets and the port; nothing when the port
/// is empty, a lone "+" or "-", not all decimal digits after one optional
/// leading "+", or above 65535.
std::optional<Door> parse_host_port(std::string_view host, std::string_view port);

/// A direct door the net thread races, with the pin its certificate must match.
struct DialDoor {
  std::string host;  ///< never bracketed
  std::uint16_t port = 0;
  std::string pin;
  bool operator==(const DialDoor&) const = default;
};

/// `--host` with `--msp-port`, then every `--door` in order; brackets stripped
/// from each host; a door whose (host text, port) is already listed is left
/// out (an exact text comparison); each carries a copy of `pin`.
std::vector<DialDoor> door_list(const StreamArgs& args, std::string_view pin);

/// The title as a C string's text: a title holding a NUL byte becomes empty.
std::string title_c_text(std::string_view title);

/// The window's title: the test window's fixed text, else "brindlet — {computer}"
/// when a computer name is known, else "brindlet".
std::string window_title(bool test_window, const std::optional<std::string>& computer);

/// Writes "brindlet-player: {line}" and a line feed to standard error, in one write.
void write_stderr_line(std::string_view line);

/// Writes the `error` event with `code` and `message`.
void emit_error(std::string_view code, std::string_view message);
/// Writes the `error` event with code "unsupported_{word}" (the capability
/// word: "av1", "hdr", "decoder", ...).
void emit_unsupported(std::string_view word, std::string_view message);

/// The monotonic clock now plus `ms` milliseconds; a sum beyond the clock's
/// range gives the clock's last instant.
std::chrono::steady_clock::time_point deadline_after_ms(std::uint64_t ms);

/// How long the main loop may wait for the next window event: 50 ms, or the
/// time left until the soonest pending deadline when that is shorter, or zero
/// when one has passed. Absent deadlines count for nothing.
std::chrono::nanoseconds loop_wait(std::chrono::steady_clock::time_point now,
                                   std::span<const std::optional<std::chrono::steady_clock::time_point>> deadlines);

/// Starts the thread `video` running `body` on a `RunThread` (2 MiB stack). A
/// thread that cannot be started ends the process with "spawn video thread".
RunThread spawn_video_thread(std::function<void()> body);

namespace teardown_watchdog {

/// How long the teardown may take before the watchdog ends the process.
inline constexpr std::chrono::seconds limit{5};

/// Starts the detached thread `teardown`: after `wait` it writes "brindlet-player:
/// the teardown did not finish within {} s; exiting" (whole seconds of `wait`)
/// to standard error, flushes standard output and ends the process with
/// `status`. A teardown that finishes first ends the process before it wakes.
void spawn(std::uint8_t status, std::chrono::milliseconds wait = limit);

}  // namespace teardown_watchdog

}  // namespace brindlet_player
