// Runs a test body in a forked child, as a process of its own: its standard
// output and error are caught in files, and its end (an exit status, or the
// process ended from inside, as the teardown watchdog does) is the child's.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace brindlet_player::testing {

struct Forked {
  int status = -1;  ///< the exit status; -1 when the child was killed or did not end in time
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};

  /// Standard output split into lines, without their line ends.
  std::vector<std::string> out_lines() const;
};

/// Forks; the child runs `body` and ends with `_exit` of its result (no
/// destructors, no leak check: the child's end is a process end). A child
/// still running after `limit` is killed.
Forked run_forked(const std::function<int()>& body, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace brindlet_player::testing
