// Starts the host's status tasks in the run's main task set: the activity task,
// the rewind status task, the viewer quality task, the model revisions task and,
// when the run asks for it, the network check, in that order, each over the
// program's real parts (`program_ports.hpp`). Every one of them ends with its set:
// the periodic ones sleep through the set, the ones that wait on a bell are woken
// when the set is aborted and then look at it.
//
// Not started here: the marks flush task, which the run starts with the hub's
// waker when it has a marks hub, and the relay leg task and the social mirror, which the run starts
// itself with the doors' parts (`program/relay_parts.hpp`, `program/social_parts.hpp`).
#pragma once

#include "brindlet_app_host/program/start_parts.hpp"
#include "brindlet_app_host/run/connections.hpp"
#include "brindlet_app_host/run/task_set.hpp"
#include "brindlet_app_host/tasks/activity.hpp"
#include "brindlet_app_host/tasks/network_check.hpp"
#include "brindlet_app_host/tasks/program_ports.hpp"
#include "brindlet_app_host/tasks/timing.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_app_host::tasks {

/// What the status tasks need of the running program.
struct ProgramTaskInputs {
  /// The start's parts: the model service and the idle limit are read.
  std::shared_ptr<StartParts> parts{};
  /// The sessions the doors handed to the program.
  std::shared_ptr<run::LiveSessions> live{};
  /// Where blocking work runs (the runtime's blocking pool): the network probe.
  boost::asio::any_io_executor blocking{};
  /// The network check's configuration; none when the run was started with
  /// `--no-netcheck` (the check is then not started).
  std::optional<NetworkCheckTask::Config> net_check{};
  /// The rewind buffer; none in a build without one (nothing is then kept or held).
  std::shared_ptr<RewindSource> rewind{};
  /// The tasks' periods.
  std::chrono::milliseconds revisions_interval{2000};
  std::chrono::milliseconds quality_interval{1000};
  std::chrono::milliseconds rewind_period{1000};
};

/// What the program keeps of the started tasks for the rest of the run.
struct ProgramTasks {
  /// The names of the tasks started, in the order they were started: "activity",
  /// "rewind_status", "viewer_quality", "model_revisions", "network_check".
  std::vector<std::string> started;
  /// The activity map and idle limit: the track pipeline marks the input opened and
  /// closed in it, the sessions forget a person whose session ended.
  std::shared_ptr<ActivityBook> activity_book;
  /// The sending side of the activity channel, for the sessions (a session id per
  /// action). The channel stays open while a copy lives.
  ActivitySender activity;
  /// Rung by the executor after it changed the idle limit.
  std::shared_ptr<Bell> activity_bell;
  /// Rung by the executor after a rewind update.
  std::shared_ptr<Bell> rewind_bell;
};

/// Starts the tasks in `set`, on the set's executor `executor` (the host thread's
/// runtime). The idle limit starts as the start's `idle_limit`. Keep the result for
/// as long as the run lasts.
ProgramTasks spawn_program_tasks(run::TaskSet& set, boost::asio::any_io_executor executor, ProgramTaskInputs inputs);

}  // namespace brindlet_app_host::tasks
