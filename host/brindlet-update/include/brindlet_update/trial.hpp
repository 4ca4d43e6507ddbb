// Starting programs apart from the caller, and the trial launch of a host.
//
// A trial starts the host program detached and waits, for a bounded time,
// until that very process announces itself the way every running host does:
// by writing the launch file `shell.launch` with its own `pid` in the host's
// data folder. The applier and the next host learn of each other only through
// that file and the update folder's files, never through pipes or sockets.
#pragma once

#include "brindlet_update/files.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace brindlet_update {

/// The limit every caller of `trial` in the host uses.
inline constexpr std::chrono::milliseconds trial_limit{45'000};

/// Starts `program` and returns its process id at once. Its arguments follow
/// the program name in order; `env` is added to the caller's environment (a
/// later entry of the same name wins over an earlier one and over the
/// caller's). The child runs in a session of its own, with standard input,
/// output and error on /dev/null, no other descriptor of the caller, no
/// blocked signals and every signal at its default. The program is executed by
/// its path, never through a shell or PATH. A failure to start is the system's
/// error. The caller may drop the child or reap it.
std::expected<pid_t, IoError> spawn_detached(const Program& program);

/// Runs `program` like `spawn_detached` but in the caller's session, and waits
/// until it ends. Answers the child's wait status.
std::expected<int, IoError> run_and_wait(const Program& program);

/// The `pid` of a launch file's bytes: one JSON value (white space allowed
/// around it) that is an object whose member `pid` is a whole number from 0
/// to 2^32 - 1. Nothing for anything else (a pid written as text, negative, a
/// fraction, a partly written file).
std::optional<std::uint32_t> launch_file_pid(std::string_view bytes);

/// What a trial starts: the program, and the data folder in which it writes
/// `shell.launch`.
struct TrialTarget {
  Program program;
  std::filesystem::path data_folder;
};

/// How a trial ended when it could run.
enum class TrialResult : std::uint8_t {
  confirmed = 0,  ///< the launch file names the started process; it is left running
  exited = 1,     ///< the process ended before confirming
  timed_out = 2,  ///< the limit passed without confirmation; the process was killed
};

/// Starts the target and waits until the launch file names the started
/// process, the process ends, or `limit` passes (then the process is killed
/// with SIGKILL). Makes the data folder first (with its parents). Sleeps on a
/// watch of the data folder rather than polling. An error when the folder, the
/// watch or the start fails. Blocks the calling thread; leaves behind one
/// parked thread that reaps the child when it ends.
std::expected<TrialResult, IoError> trial(const TrialTarget& target, std::chrono::milliseconds limit);

/// Up to `attempts` (1 or 2) trials with `limit` each, stopping at the first
/// confirmed one; an error or any other result counts as a failed attempt.
bool try_trial(const TrialTarget& target, int attempts, std::chrono::milliseconds limit = trial_limit);

}  // namespace brindlet_update
