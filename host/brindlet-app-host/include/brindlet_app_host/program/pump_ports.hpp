// The pump's ports over the running program: the host model service with its
// command queue, the problem reports, the program's own operations, and the
// pump pass the pump task runs. The program builds them once it serves; tests
// build them over a real model service and track table.
#pragma once

#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_app_host/pump/context.hpp"
#include "brindlet_app_host/pump/pass.hpp"
#include "brindlet_app_host/run/pump.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host {

/// The host model service as the pump sees it. The model service keeps the host
/// state, the outcomes it handed to the program with their count (`handed`), the
/// count the pump carried out (`done`) and the commands the program carries out
/// itself; this port keeps beside them the job list and the pump's own facts. The
/// host tree's pending commands are the host state's outcome queue: the command
/// handlers and the pump append there, and every flush hands them over.
///
/// Every method but `mutex` is called with the service's mutex held; the port is
/// made and dropped without it.
class ServiceModelPort final : public pump::ModelPort {
 public:
  /// `wake` is the service's wake-up (the pump's own in the program): it becomes the
  /// model service's program waker, raised when outcomes are handed over, a program
  /// command waits or an outlet is lost; from then on answers wait for the outcomes
  /// handed over before them. `known_sessions` lists the sessions whose participants
  /// may hold the source list open (any order); empty: none.
  ServiceModelPort(std::shared_ptr<HostModelService> service, std::function<void()> wake,
                   std::function<std::vector<std::uint64_t>()> known_sessions);
  /// Takes the waker away again.
  ~ServiceModelPort() override;
  ServiceModelPort(const ServiceModelPort&) = delete;
  ServiceModelPort& operator=(const ServiceModelPort&) = delete;

  std::mutex& mutex() override { return service_->mutex(); }
  /// Where this computer's direct doors are read for its presence; none: no doors.
  void set_presence_doors(std::function<std::vector<brindlet_model::Door>()> doors) { doors_ = std::move(doors); }
  /// The computer's name, the hosting scope and link reach of the host state,
  /// whether a source is shared, and the direct doors.
  std::optional<brindlet_host::Presence> presence() override;
  /// Into the social mirror (sent at once, after the report in flight, or at the
  /// next link).
  void report_presence(const brindlet_host::Presence& presence) override;
  /// The pump's facts; the hosting scope and the marks settings are taken from
  /// the host state first when something else changed them there since the last
  /// `refresh_model`.
  pump::PumpFacts& facts() override;
  /// Writes the pump's facts into the host state (the hosting scope, the marks
  /// settings, the shared source, the share's state, receiving, the encoder, the
  /// apps that play sound, the sign's attachment and how well it stays out of the
  /// picture, and the source list while some participant holds it open; a list
  /// nobody holds is dropped from both), then renders the host's domains afresh
  /// (`HostModelService::refresh_model`).
  void refresh_model() override;
  /// The model service's flush: hands the pending commands over (raising `handed`
  /// by their number and the wake-up when there were any), then sends every
  /// participant's queued records.
  void flush() override;
  void queue_command(pump::ProgramCommand command) override;
  /// Takes every handed-over outcome; answers `handed` as it is now.
  std::uint64_t take_commands(std::vector<pump::ProgramCommand>& into) override;
  /// Raises `done` to `mark` (never lowers it) and releases the answers now due.
  void carried_out(std::uint64_t mark) override;
  /// The jobs added, then one job per command the program carries out itself
  /// (in the order they came), naming the participant to answer, the command's id
  /// and the domain that declares it.
  std::vector<pump::CommandJob> take_jobs() override;
  /// Of the known sessions, in ascending order, those whose participant has
  /// `share.sources` of the `host` domain open.
  std::vector<std::uint64_t> sources_watchers() override;
  /// Queues the fact for the participant: data {id|icon, n (pictures only),
  /// part, parts, bytes}; dropped when the session has no facts participant.
  void send_fact(std::uint64_t participant, pump::PictureFact fact) override;
  /// The settings' talk-through group as the host state holds it.
  std::optional<brindlet_model::TalkThroughSettings> talk_through() override;
  /// Who plays, where apps hear them and the problem, then the devices
  /// (`set_talk_through_devices`); the model is refreshed once when any changed.
  bool set_voice_facts(const pump::VoiceFacts& facts) override;

  /// Adds a job for the pump's next pass (a command handler's asynchronous work).
  void add_job(pump::CommandJob job);
  /// The handed-over and carried-out counts (`handed`, `done`).
  std::uint64_t queued_mark() const;
  std::uint64_t carried_out_mark() const;

 private:
  std::shared_ptr<HostModelService> service_;
  std::function<std::vector<std::uint64_t>()> known_sessions_;
  pump::PumpFacts facts_;
  /// What the last refresh wrote of the values others may change too.
  pump::Scope written_scope_ = pump::Scope::Off;
  std::optional<brindlet_model::MarksSettings> written_marks_;
  std::vector<pump::CommandJob> jobs_;
  std::function<std::vector<brindlet_model::Door>()> doors_;
};

/// Carries out a command the program takes itself (a job with a participant) as far
/// as this build can, answering it through `brindlet_host::answer_later` (which takes
/// the service's mutex): "computer.report" gets the error "no_server", as no problem
/// report reaches a server yet; every other (the account commands, and the device
/// commands of a program without a device state) gets "absent".
/// Answers false, doing nothing, for a job without a participant.
bool answer_program_job(brindlet_host::ModelService& service, const pump::CommandJob& job);

/// Problem reports as the pump starts them: each is filed into the process's
/// reports folder with the source word as its step (nothing while reports are
/// not set up or are off); one that is not filed is told at debug level.
class FiledReports final : public pump::ReportPort {
 public:
  void new_report(std::string_view kind, std::string_view reason, std::string_view source) override;
};

/// What the program does for the pump's program port. An empty callable makes
/// its operation do nothing (`execute` then logs the command's kind at debug).
struct ProgramCalls {
  /// Carries out one command (the command executor over the program).
  std::function<void(const pump::ProgramCommand&)> execute;
  /// The scope change of a command; answers the people no longer admitted.
  std::function<std::vector<std::string>(pump::Scope)> set_scope;
  /// Removes those people at the wall-clock time given.
  std::function<void(const std::vector<std::string>&, std::int64_t)> cut;
  /// Starts the task of one job.
  std::function<void(pump::CommandJob)> start_job;
  /// Builds the shared picture again after a failure (the share retry).
  std::function<void()> retry_share;
  /// Closes a session's subscription of a track with a text.
  std::function<void(std::uint64_t, const std::string&, std::string_view)> close_subscription;
  /// Moves the share to a source; may block (runs on the blocking pool).
  std::function<void(const platform::SourceInfo&)> restart_share_source;
  std::function<void()> refresh_sound_target;
  /// Asks the platform for the front app (blocking) and applies the answer.
  std::function<void()> note_front_app;
  /// Runs a job on the runtime's blocking pool; empty: the job runs at once.
  std::function<void(std::function<void()>)> spawn_blocking;
};

/// The pump's program port over the program's calls. The share retry timer runs
/// on `executor` (the thread "host"); blocking work goes to the blocking pool.
class CallProgramPort final : public pump::ProgramPort {
 public:
  /// `state` is the program's share record (its retry flag and failure);
  /// `wake` raises the pump's wake-up.
  CallProgramPort(ProgramCalls calls, boost::asio::any_io_executor executor, pump::ProgramState& state,
                  std::function<void()> wake);
  ~CallProgramPort() override;

  void execute(const pump::ProgramCommand& command) override;
  std::vector<std::string> set_scope(pump::Scope scope) override;
  void cut(const std::vector<std::string>& people, std::int64_t now_ms) override;
  void start_job(pump::CommandJob job) override;
  /// After `delay` on the executor: clears the retry's pending flag and, when a
  /// failure is still stored, retries the share and wakes the pump. Timers still
  /// waiting when the port goes are cancelled and do nothing.
  void start_share_retry(std::chrono::milliseconds delay) override;
  void close_subscription(std::uint64_t session, const std::string& track, std::string_view text) override;
  /// Hands the restart to the blocking pool: the restart writes the settings
  /// file and asks the platform, which never happens on the thread "host".
  void restart_share_source(const platform::SourceInfo& source) override;
  void refresh_sound_target() override;
  void note_front_app_later() override;

 private:
  struct Shared;
  ProgramCalls calls_;
  boost::asio::any_io_executor executor_;
  pump::ProgramState* state_;
  std::function<void()> wake_;
  std::shared_ptr<Shared> shared_;
};

namespace run {

/// The pump task's pass over a `pump::Pass`: runs it, moving the task's phase
/// indicator along with the pass's phases (1 at the start, the next phase after
/// each one ends, 0 after the last).
class ProgramPumpPass final : public PumpPass {
 public:
  ProgramPumpPass(pump::PumpContext context, std::shared_ptr<PumpProgress> progress);
  void run_pass() override;
  /// The pass itself (its counters).
  const pump::Pass& pass() const { return pass_; }

 private:
  std::shared_ptr<PumpProgress> progress_;
  pump::Pass pass_;
};

}  // namespace run

}  // namespace brindlet_app_host
