// The Player's `main`: parse the command line, run one subcommand, return the
// process's exit status. Everything it tells its parent goes out as event
// lines on standard output; help and version are the only other texts there.
#pragma once

#include <string>
#include <vector>

namespace brindlet_player {

/// Runs the program for `args` (the arguments after the program's name).
/// Statuses: 0 help, version or a printed identity; 2 a command-line error;
/// 3 the client identity could not be made or read; 7 the stream run, which
/// this build cannot start yet.
int run_main(const std::vector<std::string>& args);

}  // namespace brindlet_player
