// An asked report: a person's own note about a problem, sent to the service at
// once when a participant runs `computer.report`. It is made in memory and never
// queued, sent whether problem reports are on or off (off only means its install
// id is a fresh random one that is neither read from nor written to "install"),
// and the command's answer says whether the service kept it:
//
//   the service kept it (200 with {"stored": 1})       success, an empty map
//   arguments not a map with a text "note"              "bad_args"
//   no reports setup, or the report fails its check     "out_of_range" {field: "note"}
//   no service client, not reached, or another status   "no_server"
//   429, or 200 without {"stored": 1}                   "rate_limited"
//
// Nothing is retried. Log lines (target "reports") never carry the note.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "brindlet_app_host/http/client.hpp"
#include "brindlet_app_host/reports/upload.hpp"

#include <brindlet_model/record.hpp>
#include <brindlet_model/value.hpp>
#include <brindlet_reports/folder.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_app_host::reports {

/// The command's result as the model answers it.
using AskedResult = std::expected<brindlet_model::Value, brindlet_model::CommandError>;

/// One `computer.report` command as the pump hands it over.
struct AskedCommand {
  brindlet_model::Value args;
  std::uint64_t participant = 0;
  std::uint64_t command_id = 0;
  /// The host's service client; none when the host has no service.
  std::optional<http::Client> client;
  /// Takes the command's answer, once (the program queues it for the participant).
  std::function<void(AskedResult)> answer;
};

/// `text` without Unicode white space at either end.
std::string_view trim_note(std::string_view text);

/// The task for one asked report: checks the arguments, builds the report with
/// this computer's facts (and the encoder slot in the host), sends it alone and
/// answers. `setup` is the process's reports setup (null: none).
boost::asio::awaitable<void> asked_report(AskedCommand command,
                                          const brindlet_reports::ReportsSetup* setup = brindlet_reports::reports_setup(),
                                          WallSeconds now = wall_seconds);

}  // namespace brindlet_app_host::reports
