// `Cli`: the Player's command line, `brindlet-player identity|stream ...`.
//
// Parsing never writes anything: it yields the chosen subcommand with its
// arguments, or what the entry must print and the status it must return.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brindlet_player/stream_args.hpp"

namespace brindlet_player {

/// The program's version, printed by `--version` after its name.
inline constexpr std::string_view player_version = "0.4.3";

/// `identity --identity-dir D`.
struct IdentityCommand {
  std::filesystem::path identity_dir;
};

/// The chosen subcommand.
using Command = std::variant<IdentityCommand, StreamArgs>;

/// A command line that ends the program at once.
struct CliExit {
  /// 0: `text` is a help or version text, printed on standard output as it is.
  /// 2: `text` is the usage error's plain message, white space trimmed at both
  /// ends, which the entry sends as an `error` event with code "usage".
  int status = 2;
  std::string text;
};

/// Parses the arguments after the program's name. `BRINDLET_TICKET` and
/// `BRINDLET_REPORTS_DIR` are read from the environment here and checked like
/// the options they stand in for; a value given on the command line wins.
std::expected<Command, CliExit> parse_cli(const std::vector<std::string>& args);

}  // namespace brindlet_player
