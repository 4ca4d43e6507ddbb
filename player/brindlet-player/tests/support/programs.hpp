// What the tests that run the built programs share: reading a file whole, the
// view link the owner's shell would get, a loopback port nobody answers on, an
// X server whose variables go to a spawned program only, and the spawn itself.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace brindlet_player::testing {

/// The file's bytes; empty when it cannot be read.
std::string read_all(const std::filesystem::path& file);

/// `text` as one word of a shell command line (in single quotes, a quote in it escaped).
std::string quoted(const std::string& text);

/// What the view-link tool prints for `launch` (the host's launch file): the
/// native port, the certificate's pin and the ticket; nothing when the tool
/// failed or printed no ticket.
std::optional<std::array<std::string, 3>> view_link(const std::string& tool, const std::filesystem::path& launch);

/// A UDP port on loopback that nothing listens on (a Player dialling it stays
/// on its waiting screen, drawing).
std::uint16_t closed_udp_port();

/// An X server for a program the test spawns, and the environment to spawn it
/// with (this process's, with the server's DISPLAY and SDL's drivers); the
/// test process's own environment is left as it was.
struct XServerForChild {
  Child server;
  std::vector<std::string> env;
  std::string display;
};
std::optional<XServerForChild> xvfb_for_child();

/// Writes, into `folder`, the suppressions of what the X, GL and bus
/// libraries keep until exit, and gives the LSAN_OPTIONS entry that names them.
std::string window_leak_suppressions(const std::filesystem::path& folder);

/// Spawns `args` (an absolute path first) with `env`, standard input on the
/// null device and standard output and error into `out` and `err`; -1 when it
/// could not be started.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::filesystem::path& out, const std::filesystem::path& err);

}  // namespace brindlet_player::testing
