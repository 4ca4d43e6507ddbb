// What the thread "host" needs of the host program (the running program object,
// its start and its run). The program itself is a later part of the host; until
// it is built, start_program gives a stand-in that makes the data folder
// private, reads and removes the restart record, writes the launch file, holds
// the run until SIGTERM or SIGINT (a stop) or SIGHUP (a restart), and then
// removes the launch file. It opens no doors and never prints `listening`.
#pragma once

#include "brindlet_app_host/cli.hpp"
#include "brindlet_app_host/platform/host_platform.hpp"
#include "brindlet_app_host/restart.hpp"

#include <boost/asio/io_context.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace brindlet_app_host {

/// How the program's run ended.
enum class RunOutcome { stop, restart, update };

/// "Stop", "Restart", "Update".
std::string_view run_outcome_name(RunOutcome outcome);

class Program {
 public:
  virtual ~Program() = default;
  virtual const std::filesystem::path& data_folder() const = 0;
  virtual const std::string& instance() const = 0;
  virtual std::shared_ptr<restart::RestartState> restart_state() const = 0;

  /// Runs the program on `io` (the thread "host"'s runtime); calls `done` once
  /// with the outcome or an error text ("launch file: {e}", …).
  virtual void run(boost::asio::io_context& io,
                   std::function<void(std::expected<RunOutcome, std::string>)> done) = 0;
};

/// Starts the program with the options and the platform object; an error text
/// ends the run.
std::expected<std::shared_ptr<Program>, std::string> start_program(
    const HostOptions& options, std::shared_ptr<platform::HostPlatform> platform);

}  // namespace brindlet_app_host
