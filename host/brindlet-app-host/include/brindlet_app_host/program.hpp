// What the thread "host" needs of the host program (the running program object,
// its start and its run). The start makes the data folder private, honours or
// drops the restart record and builds the start parts. The run opens the doors,
// writes the launch file, prints `listening`, runs the host's tasks until
// SIGTERM or SIGINT (a stop) or SIGHUP (a restart), then ends the sessions and
// the tasks, stops the doors last and removes the launch file.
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
  /// with the outcome or an error text ("already running", a door's error,
  /// "launch file: {e}"). After an error nothing was left running.
  virtual void run(boost::asio::io_context& io,
                   std::function<void(std::expected<RunOutcome, std::string>)> done) = 0;
};

/// Starts the program with the options and the platform object; an error text
/// ends the run.
std::expected<std::shared_ptr<Program>, std::string> start_program(
    const HostOptions& options, std::shared_ptr<platform::HostPlatform> platform);

}  // namespace brindlet_app_host
