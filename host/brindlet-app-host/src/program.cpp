#include "brindlet_app_host/program.hpp"

#include "brindlet_app_host/account/messages.hpp"
#include "brindlet_app_host/account/service_tokens.hpp"
#include "brindlet_app_host/clips/service.hpp"
#include "brindlet_app_host/events.hpp"
#include "brindlet_app_host/link_file.hpp"
#include "brindlet_app_host/files.hpp"
#include "brindlet_app_host/instance.hpp"
#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/executor/executor.hpp"
#include "brindlet_app_host/device/commands.hpp"
#include "brindlet_app_host/program/device_run.hpp"
#include "brindlet_app_host/program/executor_parts.hpp"
#include "brindlet_app_host/program/input_geometry.hpp"
#include "brindlet_app_host/program/live_displays.hpp"
#include "brindlet_app_host/program/marks_start.hpp"
#include "brindlet_app_host/program/page_sources.hpp"
#include "brindlet_app_host/program/picture_program.hpp"
#include "brindlet_app_host/program/pump_ports.hpp"
#include "brindlet_app_host/program/relay_parts.hpp"
#include "brindlet_app_host/program/reports.hpp"
#include "brindlet_app_host/reports/asked.hpp"
#include "brindlet_app_host/reports/upload.hpp"
#include "brindlet_app_host/program/social_parts.hpp"
#include "brindlet_app_host/program/sound_target.hpp"
#include "brindlet_app_host/store/settings_convert.hpp"
#include "brindlet_msp_quic/records_stream.hpp"
#include "brindlet_app_host/program/session_hooks.hpp"
#include "brindlet_app_host/pump/share_restart.hpp"
#include "brindlet_app_host/pump/table_tracks.hpp"
#include "brindlet_app_host/program/start_parts.hpp"
#include "brindlet_app_host/program/setters.hpp"
#include "brindlet_app_host/program/update_task.hpp"
#include "brindlet_app_host/run/apps_refresh.hpp"
#include "brindlet_app_host/run/connections.hpp"
#include "brindlet_app_host/run/direct_doors.hpp"
#include "brindlet_app_host/run/doors.hpp"
#include "brindlet_app_host/run/encoder_probe.hpp"
#include "brindlet_app_host/run/end_people.hpp"
#include "brindlet_app_host/run/finished_update.hpp"
#include "brindlet_app_host/run/os_watchers.hpp"
#include "brindlet_app_host/run/source_refresh.hpp"
#include "brindlet_app_host/run/update_folder.hpp"
#include "brindlet_app_host/run/watchdog_thread.hpp"
#include "brindlet_app_host/run/feeders.hpp"
#include "brindlet_app_host/run/page_task.hpp"
#include "brindlet_app_host/run/pump.hpp"
#include "brindlet_app_host/run/start_timing.hpp"
#include "brindlet_app_host/run/task_set.hpp"
#include "brindlet_app_host/start_trail.hpp"
#include "brindlet_app_host/tasks/rewind_status.hpp"
#include "brindlet_app_host/tasks/spawn.hpp"
#include "brindlet_admission/base64url.hpp"
#include "brindlet_media_host/settings.hpp"
#include "brindlet_media_host/status.hpp"
#include <brindlet_reports/filing.hpp>
#include <brindlet_media/clock.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <set>
#include <chrono>
#include <csignal>
#include <unistd.h>

namespace brindlet_app_host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "host";

// The client problem reports are sent with: the service this host was given
// or signed in to, when it has one; never the build's default by itself.
std::optional<http::Client> reports_client(const HostOptions& options) {
  if (!options.reports_server) return std::nullopt;
  return reports::service_client(options.reports_server, options.sign_in ? options.sign_in->roots : http::ExtraRoots{});
}

std::int64_t wall_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

// Sends the marks hub's queued frames whenever its waker rings, for the run.
boost::asio::awaitable<void> run_marks_flush(std::shared_ptr<tasks::MarksFlushTask> task) { co_await task->run(); }

// The marks bell's waiter learns of the abort only from a ring: rung once the
// set is aborted.
boost::asio::awaitable<void> ring_marks_at_abort(std::shared_ptr<run::TaskSet> set, std::shared_ptr<tasks::Bell> bell) {
  // A co_await in a loop's condition is one g++ 12 miscompiles: awaited in the body.
  for (;;) {
    const bool going_on = co_await set->sleep(std::chrono::hours(24));
    if (!going_on) break;
  }
  bell->ring();
}

// The running host: its start parts, the doors it serves on, the tasks it runs
// and the ending that stops it.
class HostProgram final : public Program, public std::enable_shared_from_this<HostProgram> {
 public:
  HostProgram(const HostOptions& options, std::shared_ptr<platform::HostPlatform> platform, std::string instance,
              StartParts parts)
      : options_(options),
        platform_(std::move(platform)),
        instance_(std::move(instance)),
        state_(std::make_shared<restart::RestartState>()),
        parts_(std::make_shared<StartParts>(std::move(parts))) {
    // The scope the host serves in until a command changes it, and the view
    // link kept from before a restart; a restart record carries both to the
    // next host.
    {
      std::lock_guard lock(parts_->gate->mutex);
      state_->scope = parts_->gate->gate.scope();
      state_->link = parts_->kept_link;
      parts_->view_links = std::make_shared<ViewLinks>(parts_->gate, state_);
    }
    // `link.copy` makes its links through the gate; the model lock is taken
    // without the gate's, as everywhere (ViewLinks takes the gate's inside it).
    if (parts_->model_service) {
      std::lock_guard lock(parts_->model_service->mutex());
      parts_->model_service->set_link_maker(parts_->view_links);
    }
  }

  const fs::path& data_folder() const override { return options_.data_folder; }
  const std::string& instance() const override { return instance_; }
  std::shared_ptr<restart::RestartState> restart_state() const override { return state_; }

  void run(boost::asio::io_context& io,
           std::function<void(std::expected<RunOutcome, std::string>)> done) override {
    auto self = shared_from_this();
    boost::asio::co_spawn(io, self->serve(io),
                          [self, done = std::move(done)](std::exception_ptr e,
                                                         std::expected<RunOutcome, std::string> result) {
                            if (e) {
                              try {
                                std::rethrow_exception(e);
                              } catch (const std::exception& ex) {
                                done(std::unexpected(std::string(ex.what())));
                                return;
                              } catch (...) {
                                done(std::unexpected(std::string("the run failed")));
                                return;
                              }
                            }
                            done(std::move(result));
                          });
  }

 private:
  boost::asio::awaitable<std::expected<RunOutcome, std::string>> serve(boost::asio::io_context& io);
  void listen_for_signals(boost::asio::io_context& io);
  void set_ending(RunOutcome ending);
  boost::asio::awaitable<void> launch_file_task(instance::LaunchFile first);
  boost::asio::awaitable<void> rendezvous_task();
  boost::asio::awaitable<void> grant_watcher();
  bool recording_allowed();
  std::vector<run::DirectDoor> current_direct_doors(std::uint16_t wt_port, const std::string& wt_cert) const;
  boost::asio::awaitable<void> end_sessions(std::uint8_t code);
  /// The source the run starts sharing: the stored one while it still resolves,
  /// else the main display. Blocks on the platform.
  platform::SourceInfo first_source();
  /// Brings everything that depends on the shared source in line with `source`.
  /// Blocks (platform, settings file): never on the thread "host".
  void restart_source(platform::SourceInfo source);
  /// Publishes the plan's tiers to the video family and refreshes the picture facts.
  void refresh_picture_facts();
  void start_marks_overlay();
  /// Builds the share again on the source shared now (the first one when none
  /// is). Blocks: never on the thread "host".
  void retry_share();
  /// Moves the share to the source a command named, when it resolves. Blocks.
  void share_named_source(const brindlet_model::outcome::ShareSource& source);
  /// Closes a session's subscription of `track` in the table and at its door.
  void close_subscription(std::uint64_t session, const std::string& track, std::string_view text);
  /// The first update state and, with updater settings, the run's updater,
  /// whose every state the host model shows as `computer.update`.
  void start_updater();
  /// The executor's parts over this program, and the pump's ports and pass.
  void build_executor(std::shared_ptr<session::SessionTables> tables,
                      std::shared_ptr<session::ClipboardSwitches> clipboard_switches,
                      boost::asio::any_io_executor executor);
  std::shared_ptr<run::PumpPass> build_pump_pass(boost::asio::any_io_executor executor);
  /// Works out what the sound capture takes from the settings; the audio family
  /// follows a change.
  void refresh_sound_target();
  /// The settings mutex (the executor's, which guards `parts_->settings`).
  std::mutex& settings_mutex() { return executor_parts_->settings_mutex(); }

  HostOptions options_;
  std::shared_ptr<platform::HostPlatform> platform_;
  std::string instance_;
  std::shared_ptr<restart::RestartState> state_;
  std::shared_ptr<StartParts> parts_;
  /// The track table behind its mutex, once serving.
  std::shared_ptr<brindlet_media_host::TrackTable> table_;

  bool taken_ = false;
  std::optional<run::ServingDoors> doors_;
  std::shared_ptr<run::LiveSessions> live_ = std::make_shared<run::LiveSessions>();
  std::shared_ptr<run::WakeUp> pump_wake_;
  std::shared_ptr<run::WakeUp> watchdog_wake_;
  std::shared_ptr<run::WakeUp> ending_wake_;
  std::optional<RunOutcome> ending_;
  std::unique_ptr<boost::asio::signal_set> signals_;
  std::shared_ptr<run::PumpProgress> progress_ = std::make_shared<run::PumpProgress>();
  /// Raised by the platform's sound-apps and front-app watchers, taken by the pump.
  std::shared_ptr<run::OsChangeFlags> os_flags_ = std::make_shared<run::OsChangeFlags>();
  /// Where the encoder probe's new choice is told: the run points it at its own
  /// thread while it lasts (the probe may outlive the run).
  std::shared_ptr<FamilyWake> probe_done_ = std::make_shared<FamilyWake>();
  // Rings the rewind status task's bell once the task runs.
  std::shared_ptr<FamilyWake> rewind_status_wake_ = std::make_shared<FamilyWake>();
  /// The pump's watchdog, on its own thread: a hanging pass holds the thread "host".
  std::unique_ptr<run::WatchdogThread> watchdog_;
  std::shared_ptr<run::TaskSet> main_set_;
  /// True while the hosting scope is off, for the relay leg task; closed when
  /// the main set is aborted.
  std::shared_ptr<tasks::Watch<bool>> relay_hosting_off_;
  /// Where platform queries that may block run, off the thread "host": see the
  /// last member.
  std::mutex direct_mutex_;
  std::vector<run::DirectDoor> direct_doors_;
  /// The share record and the window watches the pump and the share restart use.
  pump::ProgramState share_;
  pump::WindowWatchTable& watches_ = pump::WindowWatchTable::process();
  /// Keeps the input core's geometry with the shared source; null without an
  /// input runtime.
  std::shared_ptr<InputGeometryFollower> input_geometry_;
  /// The marks overlay, its thread for the run, and the Draw hot key's flag, which
  /// the pump takes; the key's presses reach this run's pump through the wake.
  std::optional<MarksOverlayStart> marks_overlay_;
  overlay::OverlayThread overlay_thread_;
  std::shared_ptr<std::atomic<bool>> marks_toggle_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<FamilyWake> marks_toggle_wake_ = std::make_shared<FamilyWake>();
  /// The pump's view of the track table, once serving.
  std::unique_ptr<pump::TableTracks> tracks_port_;
  /// The executor's parts, and the pump's ports, once serving.
  std::unique_ptr<ExecutorParts> executor_parts_;
  /// The update task's updater for the whole run; null without updater settings.
  std::shared_ptr<brindlet_update::Updater> updater_;
  /// The updater's newest state, taken by the pump's update phase.
  std::shared_ptr<pump::UpdateCell> update_cell_ = std::make_shared<pump::UpdateCell>();
  std::unique_ptr<ServiceModelPort> model_port_;
  std::unique_ptr<FiledReports> reports_port_;
  std::unique_ptr<CallProgramPort> program_port_;
  /// Declared last, so that it is stopped and joined first: its jobs reach the
  /// parts above.
  boost::asio::thread_pool blocking_{1};
};

// Runs `work` on `pool` and resumes the calling coroutine on its own executor
// once the work is done. The work's completion is handed back by a plain post,
// so the caller's coroutine is only ever resumed on its own thread.
template <class Work>
boost::asio::awaitable<void> blocking_call(boost::asio::thread_pool& pool, Work work) {
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&pool, home, work = std::move(work)](auto handler) mutable {
        boost::asio::post(pool, [home, work = std::move(work), handler = std::move(handler)]() mutable {
          work();
          boost::asio::post(home, std::move(handler));
        });
      },
      boost::asio::use_awaitable);
}

// A source whose size the platform cannot tell (no display to ask) is taken at
// the size the start planned the picture for when it could not tell either.
platform::SourceInfo with_known_size(platform::SourceInfo source) {
  if (source.entry.width <= 0 || source.entry.height <= 0) {
    source.entry.width = 1920;
    source.entry.height = 1080;
  }
  return source;
}

platform::SourceInfo HostProgram::first_source() {
  std::optional<store::StoredSource> stored;
  {
    std::lock_guard lock(settings_mutex());
    stored = parts_->settings.stored.source;
  }
  if (stored && (stored->kind == "screen" || stored->kind == "window")) {
    const auto kind = stored->kind == "window" ? platform::SourceKind::Window : platform::SourceKind::Screen;
    if (auto found = platform_->source(kind, stored->id)) return with_known_size(*found);
    log::info(log_target, fmt::format("the stored {} is gone: sharing the main display", stored->kind));
  }
  return with_known_size(platform_->main_display());
}

void HostProgram::refresh_picture_facts() {
  {
    // The video family fits its pipelines from its own copy of the tiers.
    std::shared_lock lock(parts_->plan->mutex);
    parts_->shared_tiers->replace(parts_->plan->plan.tiers);
  }
  refresh_picture(PictureRefresher{parts_->plan->mutex,
                                   parts_->plan->plan,
                                   *parts_->model_service,
                                   [this] {
                                     std::lock_guard lock(settings_mutex());
                                     const auto& stored = parts_->settings.stored;
                                     return PictureSettings{stored.hdr.value_or(false),
                                                            stored.full_colour.value_or(false),
                                                            stored.send_sound.value_or(true)};
                                   },
                                   parts_->memory_budget,
                                   std::nullopt,
                                   {},
                                   {},
                                   parts_->rewind_buffer.get()});
  if (marks_overlay_) {
    // The overlay maps marks onto the picture the viewers receive.
    std::pair<std::uint32_t, std::uint32_t> size;
    {
      std::shared_lock lock(parts_->plan->mutex);
      size = parts_->plan->plan.picture_size();
    }
    marks_overlay_->source->resize(size.first, size.second);
  }
}

void HostProgram::start_marks_overlay() {
  if (!parts_->marks_hub) return;
  std::pair<std::uint32_t, std::uint32_t> size;
  {
    std::shared_lock lock(parts_->plan->mutex);
    size = parts_->plan->plan.picture_size();
  }
  // Nothing is shared yet: the first source reaches the overlay with the share.
  marks_overlay_ = start_marks(platform_->marks_overlay(), parts_->marks_hub->hub(), std::nullopt, size.first,
                               size.second, [flag = marks_toggle_, wake = marks_toggle_wake_] {
                                 flag->store(true, std::memory_order_release);
                                 wake->notify();
                               });
  if (!marks_overlay_) return;
  marks_toggle_wake_->set_target([wake = pump_wake_] { wake->raise(); });
  if (marks_overlay_->keys_taken) {
    std::lock_guard lock(parts_->model_service->mutex());
    if (auto& marks = parts_->model_service->host().marks) {
      marks->keys_taken = true;
      parts_->model_service->refresh_model();
      parts_->model_service->flush();
    }
  }
  overlay_thread_ = overlay::spawn_thread(marks_overlay_->overlay);
}

void HostProgram::refresh_sound_target() {
  SoundTarget target;
  {
    std::lock_guard lock(settings_mutex());
    const auto& stored = parts_->settings.stored;
    target = sound_target(stored.send_sound.value_or(true), stored.talk_through.value_or(false),
                          store::stored_sound(stored), ::getpid(), platform_sound_target);
  }
  if (!apply_sound_target(*parts_->sound_target, *parts_->sound, std::move(target))) return;
  tracks_port_->maintain("audio");
  // Whether voices played here would go back to the watchers may have changed.
  if (parts_->voice) parts_->voice->set_pass();
}

void HostProgram::retry_share() {
  std::optional<platform::SourceInfo> shared;
  {
    std::lock_guard lock(share_.mutex);
    shared = share_.record.shared;
  }
  restart_source(shared ? *shared : first_source());
}

void HostProgram::share_named_source(const brindlet_model::outcome::ShareSource& source) {
  auto found = platform_->source(source.kind, source.id);
  if (!found) {
    log::warn(log_target, fmt::format("share: {} cannot be shared now", source.id));
    return;
  }
  restart_source(with_known_size(*found));
}

void HostProgram::close_subscription(std::uint64_t session, const std::string& track, std::string_view text) {
  if (auto name = brindlet_pipeline::TrackName::parse(track)) {
    table_->with([&](brindlet_pipeline::Tracks& tracks) {
      // A subscription the table has already let go of is no error here.
      (void)tracks.unsubscribe(brindlet_pipeline::SessionId{session}, *name, "unsubscribed", true);
    });
  }
  for (const auto& handle : live_->handles()) {
    if (handle.session_number != session || !handle.control.shared()) continue;
    auto& shared = *handle.control.shared();
    std::optional<std::uint16_t> number;
    {
      std::lock_guard lock(shared.tracks_mutex);
      if (const auto* live = shared.live.find(track)) number = live->number;
    }
    if (number) (void)brindlet_msp_quic::session::close_session_track(shared, *number, text);
  }
}

void HostProgram::start_updater() {
  const auto first = brindlet_update::state_at_start(options_.updater, brindlet_update::state::Idle{});
  if (!options_.updater) return;
  // Every state goes through the pump, which shows it and reports a failure.
  updater_ = make_updater(*options_.updater, [cell = update_cell_, wake = pump_wake_](brindlet_model::Update update) {
    {
      std::lock_guard lock(cell->mutex);
      cell->state = std::move(update);
    }
    wake->raise();
  });
  updater_->set_state(first);
}

void HostProgram::build_executor(std::shared_ptr<session::SessionTables> tables,
                                 std::shared_ptr<session::ClipboardSwitches> clipboard_switches,
                                 boost::asio::any_io_executor executor) {
  auto spawn = [this](std::function<void()> job) { boost::asio::post(blocking_, std::move(job)); };
  ExecutorInputs in;
  in.parts = parts_;
  in.table = table_;
  in.sessions = std::move(tables);
  in.clipboard_switches = std::move(clipboard_switches);
  in.live = live_;
  in.post = executor;
  in.share.set_source = [this, spawn](const brindlet_model::outcome::ShareSource& source) {
    spawn([this, source] { share_named_source(source); });
  };
  in.share.retry = [this, spawn] { spawn([this] { retry_share(); }); };
  in.end_run = [this](executor::Ending ending) {
    set_ending(ending == executor::Ending::Stop      ? RunOutcome::stop
               : ending == executor::Ending::Restart ? RunOutcome::restart
                                                     : RunOutcome::update);
  };
  in.refresh_picture = [this] { refresh_picture_facts(); };
  in.wake_pump = [wake = pump_wake_] { wake->raise(); };
  in.wake_rewind_status = [wake = rewind_status_wake_] { wake->notify(); };
  in.refresh_model = [service = parts_->model_service] { service->refresh_model(); };
  in.share.refresh_sound_target = [this] { refresh_sound_target(); };
  // A microphone switched by command talks through every session of its person.
  if (parts_->voice) in.share.set_voice_into = voice_switch(parts_->voice, in.sessions);
  in.data_folder = options_.data_folder;
  // The restart record hands the scope in force (and the view link, under
  // everyone) to the next host: it follows every change of the scope, read
  // from the gate, which a link made in between may have opened again.
  in.scope_changed = [links = parts_->view_links](brindlet_model::Scope) { links->follow_scope(); };
  in.clips_default_folder = parts_->clips_folder.value_or(fs::path());
  in.clip_links = clips::make_clip_links(options_, parts_->model_service);
  if (updater_) {
    // A failed hand-over files its own report: its failure goes straight to the
    // model, not through the pump's update phase, which would report it again.
    in.updater = std::make_shared<TaskUpdater>(updater_, update::applier_built(),
                                               [service = parts_->model_service](brindlet_model::Update update) {
                                                 if (!service) return;
                                                 std::lock_guard lock(service->mutex());
                                                 if (set_update_state(service->host(), std::move(update))) {
                                                   service->flush();
                                                 }
                                               });
  }
  executor_parts_ = std::make_unique<ExecutorParts>(std::move(in));
}

std::shared_ptr<run::PumpPass> HostProgram::build_pump_pass(boost::asio::any_io_executor executor) {
  auto spawn = [this](std::function<void()> job) { boost::asio::post(blocking_, std::move(job)); };
  model_port_ = std::make_unique<ServiceModelPort>(parts_->model_service, [wake = pump_wake_] { wake->raise(); },
                                                   [live = live_] {
                                                     std::vector<std::uint64_t> ids;
                                                     for (const auto& h : live->handles()) ids.push_back(h.session_number);
                                                     return ids;
                                                   });
  model_port_->set_presence_doors([this] {
    std::vector<brindlet_model::Door> doors;
    std::lock_guard lock(direct_mutex_);
    for (const run::DirectDoor& door : direct_doors_) {
      const auto kind = door.kind == run::DoorKind::tailscale  ? brindlet_model::DoorKind::Tailscale
                        : door.kind == run::DoorKind::internet ? brindlet_model::DoorKind::Internet
                                                               : brindlet_model::DoorKind::Lan;
      doors.push_back(brindlet_model::Door{kind,
                                           door.protocol == "webtransport" ? brindlet_model::DoorProtocol::Webtransport
                                                                           : brindlet_model::DoorProtocol::Quic,
                                           door.host, door.port, door.cert_sha256});
    }
    return doors;
  });
  reports_port_ = std::make_unique<FiledReports>();
  ProgramCalls calls;
  calls.execute = [this](const pump::ProgramCommand& command) { executor::execute(executor_parts_->context(), command); };
  // The executor's scope change ends the sessions it no longer admits itself.
  calls.set_scope = [this](pump::Scope scope) {
    executor::set_scope(executor_parts_->context(), scope);
    return std::vector<std::string>{};
  };
  // Called under the model's mutex, which ending people takes: after the pass.
  calls.cut = [this, executor](const std::vector<std::string>& people, std::int64_t) {
    if (people.empty()) return;
    boost::asio::post(executor, [this, people] {
      executor::end_people(executor_parts_->context(), people, brindlet_model::EndReason::HostingChanged);
    });
  };
  calls.start_job = [this, service = parts_->model_service, executor, client = reports_client(options_)](pump::CommandJob job) {
    if (device::is_device_command(job.name) && job.participant && service && parts_->device) {
      // The run's task set is made and ended on the runtime: it is looked at there.
      boost::asio::post(executor, [this, service, job = std::move(job)]() mutable {
        if (main_set_) {
          start_device_command(main_set_, parts_->device, service->core(), std::move(job));
        } else {
          answer_program_job(*service->core(), job);
        }
      });
      return;
    }
    if (job.name == "computer.report" && job.participant && service) {
      const auto participant = *job.participant;
      const auto id = job.answer_to;
      reports::AskedCommand asked{std::move(job.arguments), participant, id, client,
                                  [service, participant, id](reports::AskedResult result) {
                                    brindlet_host::answer_later(*service->core(), participant, id, "host",
                                                                std::move(result));
                                  }};
      boost::asio::co_spawn(executor, reports::asked_report(std::move(asked)), boost::asio::detached);
      return;
    }
    if (answer_program_job(*service->core(), job)) return;
    log::debug(log_target, fmt::format("a job with nothing to run it: {}", job.name));
  };
  calls.retry_share = [this, spawn] { spawn([this] { retry_share(); }); };
  calls.close_subscription = [this](std::uint64_t session, const std::string& track, std::string_view text) {
    close_subscription(session, track, text);
  };
  calls.restart_share_source = [this](const platform::SourceInfo& source) { restart_source(source); };
  calls.refresh_sound_target = [this] { refresh_sound_target(); };
  calls.spawn_blocking = spawn;
  program_port_ = std::make_unique<CallProgramPort>(std::move(calls), executor, share_, [wake = pump_wake_] { wake->raise(); });
  pump::PumpContext context(*model_port_, *tracks_port_, share_, *program_port_, *reports_port_);
  context.platform = platform_.get();
  context.plan = parts_->plan.get();
  context.wake_pump = [wake = pump_wake_] { wake->raise(); };
  context.spawn_blocking = spawn;
  if (marks_overlay_) context.marks_toggle = marks_toggle_.get();
  if (input_geometry_) {
    context.set_input_geometry = [follower = input_geometry_](const std::optional<platform::SourceInfo>& source) {
      follower->follow(source);
    };
  }
  context.gate = parts_->gate.get();
  context.social_cell = parts_->social_cell;
  if (updater_ && parts_->model_service) {
    context.update_cell = update_cell_;
    context.set_update_state = [service = parts_->model_service](brindlet_model::Update update) {
      set_update_state(service->host(), std::move(update));
    };
  }
  // A social snapshot that no longer admits someone ends their session as a
  // removal does; ending takes the locks the pump's pass holds, so after it.
  context.end_visit = [this, executor](std::string_view visit) {
    boost::asio::post(executor, [this, visit = std::string(visit)] {
      executor_parts_->context().sessions->end_by_key(visit, executor::SessionEnd::Kicked);
    });
  };
  context.front_app_changed = &os_flags_->front_app_changed;
  context.sound_apps_changed = &os_flags_->sound_apps_changed;
  if (parts_->voice) context.voice = std::make_shared<pump::DevicesVoice>(parts_->voice);
  context.sound = parts_->sound_target.get();
  context.self = ::getpid();
  return std::make_shared<run::ProgramPumpPass>(std::move(context), progress_);
}

void HostProgram::restart_source(platform::SourceInfo source) {
  pump::RestartContext context{.fixture = options_.fixture,
                               .store_source = {},
                               .plan = *parts_->plan,
                               .probe_set_size = {},
                               .refresh_picture = [this] { refresh_picture_facts(); },
                               .marks_set_source = {},
                               .state = share_,
                               .watches = watches_,
                               .wake_pump = [wake = pump_wake_] { wake->raise(); },
                               .tracks = *tracks_port_,
                               .refresh_sound_target = [this] { refresh_sound_target(); },
                               .set_input_geometry = {}};
  if (input_geometry_) {
    context.set_input_geometry = [follower = input_geometry_](const platform::SourceInfo& shared) {
      follower->follow(shared);
    };
  }
  if (marks_overlay_) {
    context.marks_set_source = [follower = marks_overlay_->source](const platform::SourceInfo& shared,
                                                                   std::uint32_t width, std::uint32_t height) {
      follower->follow(shared, width, height);
    };
  }
  context.store_source = [this](std::string_view kind, std::string_view id) {
    std::lock_guard lock(settings_mutex());
    store::StoredSource next{std::string(kind), std::string(id)};
    auto& stored = parts_->settings.stored;
    if (stored.source == next) return;
    stored.source = std::move(next);
    // A settings file that cannot be written keeps the choice for this run only.
    (void)store::Stored::write(parts_->settings);
  };
  pump::restart_share_source(context, std::move(source));
}

void HostProgram::set_ending(RunOutcome ending) {
  if (ending_) return;
  ending_ = ending;
  ending_wake_->raise();
}

void HostProgram::listen_for_signals(boost::asio::io_context& io) {
  if (!signals_) signals_ = std::make_unique<boost::asio::signal_set>(io, SIGTERM, SIGINT, SIGHUP);
  // Once an ending is known the signals stay caught: a second SIGTERM during
  // the end changes nothing.
  signals_->async_wait([self = shared_from_this(), &io](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    self->set_ending(signal == SIGHUP ? RunOutcome::restart : RunOutcome::stop);
    self->listen_for_signals(io);
  });
}

std::vector<run::DirectDoor> HostProgram::current_direct_doors(std::uint16_t wt_port, const std::string& wt_cert) const {
  run::AddressSources sources;
  sources.advertise = options_.advertise;
  sources.listen = boost::asio::ip::address(options_.bind_address);
  if (!options_.advertise && sources.listen.is_unspecified()) {
    sources.primary = run::primary_ipv4();
    sources.interfaces = run::interface_addresses();
  }
  return run::direct_doors(run::door_addresses(sources), doors_->native_port(), doors_->native.fingerprint, wt_port,
                           wt_cert);
}

boost::asio::awaitable<void> HostProgram::launch_file_task(instance::LaunchFile first) {
  auto set = main_set_;
  brindlet_msp_quic::WtOffer seen = doors_->webtransport->offer.current();
  // The WebTransport door renews its certificate about once a day; looking
  // every second is prompt enough and lets the task end with its set.
  while (co_await set->sleep(std::chrono::seconds(1))) {
    const auto offer = doors_->webtransport->offer.current();
    if (offer == seen) continue;
    seen = offer;
    if (options_.relay) {
      auto list = current_direct_doors(offer.port, offer.fingerprint);
      {
        std::lock_guard lock(direct_mutex_);
        direct_doors_ = std::move(list);
      }
      pump_wake_->raise();
    }
    {
      // The gate checks shell proofs against the certificate the new file names.
      std::lock_guard lock(parts_->gate->mutex);
      parts_->gate->gate.set_cert_sha256(offer.fingerprint);
    }
    instance::LaunchFile file = first;
    file.url = fmt::format("https://127.0.0.1:{}/msp", offer.port);
    file.cert_sha256 = offer.fingerprint;
    // A failed write is tried again at the next change.
    (void)instance::write_launch_file(file, options_.data_folder);
  }
}

boost::asio::awaitable<void> HostProgram::rendezvous_task() {
  auto set = main_set_;
  do {
    const auto offer = doors_->webtransport->offer.current();
    auto list = current_direct_doors(offer.port, offer.fingerprint);
    std::optional<std::string> changed;
    {
      std::lock_guard lock(direct_mutex_);
      changed = run::rendezvous_change(direct_doors_, std::move(list));
    }
    if (changed) {
      log::info(log_target, *changed);
      pump_wake_->raise();
    }
  } while (co_await set->sleep(std::chrono::seconds(20)));
}

bool HostProgram::recording_allowed() {
  auto display = platform_->main_display();
  return !platform_->can_capture(display).has_value();
}

boost::asio::awaitable<void> HostProgram::grant_watcher() {
  auto set = main_set_;
  auto self = shared_from_this();
  auto ask = [self]() -> boost::asio::awaitable<bool> { co_return self->recording_allowed(); };
  run::GrantWatch watch(co_await boost::asio::co_spawn(blocking_, ask, boost::asio::use_awaitable));
  do {
    const bool allowed = co_await boost::asio::co_spawn(blocking_, ask, boost::asio::use_awaitable);
    if (set->aborted()) break;
    // No share can have failed before the share itself runs in this host.
    if (watch.tick(allowed, false) != run::GrantWatch::Act::none) {
      log::info("permissions", "screen_recording: granted: the list and the picture again");
      pump_wake_->raise();
    }
  } while (co_await set->sleep(std::chrono::seconds(2)));
}

boost::asio::awaitable<void> HostProgram::end_sessions(std::uint8_t code) {
  auto handles = live_->handles();
  for (const auto& handle : handles) {
    // The table knows a session by its number, and is shared with the media
    // drivers: only under its mutex.
    if (table_) {
      table_->with([&](brindlet_pipeline::Tracks& tracks) {
        (void)tracks.end_session(brindlet_pipeline::SessionId{handle.session_number},
                                 brindlet_pipeline::EndReason::HostStopped);
      });
    }
    handle.control.close(code);
  }
  // The close frames go out while the sessions end; at most about 2 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer tick(executor);
  while (live_->size() != 0 && std::chrono::steady_clock::now() < deadline) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<std::expected<RunOutcome, std::string>> HostProgram::serve(boost::asio::io_context& io) {
  if (taken_) co_return std::unexpected(std::string("already running"));
  taken_ = true;
  auto executor = io.get_executor();
  pump_wake_ = std::make_shared<run::WakeUp>(executor);
  start_marks_overlay();
  if (parts_->input) {
    input_geometry_ = std::make_shared<InputGeometryFollower>(
        InputGeometryFollower::Parts{parts_->input->share(), platform_.get(), parts_->plan.get(), &share_, &watches_,
                                     [wake = pump_wake_] { wake->raise(); }});
  }
  {
    run::WatchdogTexts texts;
    texts.model_outlets = [service = parts_->model_service] { return service->outlets_text(); };
    texts.connections = [live = live_] { return live->text(); };
    watchdog_ = std::make_unique<run::WatchdogThread>(progress_, std::move(texts));
    watchdog_wake_ = watchdog_->wake();
  }
  ending_wake_ = std::make_shared<run::WakeUp>(executor);
  listen_for_signals(io);

  // The doors, with the hooks that take their joins to the sessions.
  auto tables = std::make_shared<session::SessionTables>();
  SessionContext context{parts_, executor, [wake = pump_wake_] { wake->raise(); }};
  context.tables = tables;
  // The owner's clipboard choices for people, kept in the settings, come back
  // to each person at their arrival.
  auto clipboard_switches = std::make_shared<session::ClipboardSwitches>();
  clipboard_switches->by_person.insert(parts_->settings.stored.person_clipboard.begin(),
                                       parts_->settings.stored.person_clipboard.end());
  context.clipboard_switches = clipboard_switches;
  table_ = shared_track_table(context);
  // The picture rate follows the fastest display among the people watching.
  // At each join and leave the share record's live sessions follow too: the
  // pump's "receiving" fact and the closing of a failed picture read them.
  context.follow_fastest_display =
      [follow = display_follower(
           DisplayFollowing{tables, parts_->plan, parts_->shared_tiers, table_, [this] { refresh_picture_facts(); }}),
       tables, wake = pump_wake_, this] {
        std::set<std::uint64_t> live;
        {
          std::lock_guard lock(tables->mutex);
          for (const auto& [id, session] : tables->live) live.insert(id.value);
        }
        {
          std::lock_guard lock(share_.mutex);
          share_.record.sessions = std::move(live);
        }
        if (follow) follow();
        wake->raise();
      };
  auto hooks = make_session_hooks(std::move(context));
  tracks_port_ = std::make_unique<pump::TableTracks>(table_->mutex, table_->tracks);
  // The pump is the one drainer of the table's events (the session drivers
  // leave `track_events` off): what it takes reaches the status publishing too,
  // with the stream budget and status subscribers the session drivers are given
  // (none yet, so it tells nobody).
  tracks_port_->add_consumer([settings = std::make_shared<const brindlet_media_host::MediaSettings>()](
                                 std::span<const brindlet_pipeline::TrackEvent> events) {
    brindlet_media_host::deliver_track_events(events, *settings, {}, brindlet_media::now_us);
  });
  start_updater();
  build_executor(tables, std::move(clipboard_switches), executor);
  {
    // The relay leg follows the hosting switch, which the executor's scope
    // changes set.
    relay_hosting_off_ = std::make_shared<tasks::Watch<bool>>(!parts_->track_gate || !parts_->track_gate->hosting());
    auto& c = executor_parts_->context();
    c.set_hosting_off = hosting_off_follower(std::move(c.set_hosting_off), relay_hosting_off_);
  }

  // The first shared source, before any door admits a viewer. The platform and
  // the settings file may block: off the thread "host".
  {
    // `this` outlives the call, which this coroutine awaits. (A second local
    // named like the later `self` would be one g++ 12 frees twice.)
    auto first = [this] { restart_source(first_source()); };
    co_await blocking_call(blocking_, first);
  }
  run::DoorsSetup setup;
  setup.host_name = platform_->computer_name();
  setup.acceptor = hooks.acceptor;
  setup.voice = parts_->voice != nullptr;
  setup.marks = parts_->marks_hub != nullptr;
  setup.input = parts_->input != nullptr;
  auto opened = run::open_serving_doors(io, options_, setup);
  if (!opened) co_return std::unexpected(opened.error());
  doors_ = std::move(*opened);
  reports::note_recent("model_and_doors");

  // The launch file names the loopback address whatever the doors are bound to.
  const auto offer = doors_->webtransport->offer.current();
  instance::LaunchFile launch;
  launch.instance = instance_;
  launch.pid = static_cast<std::uint32_t>(::getpid());
  launch.url = fmt::format("https://127.0.0.1:{}/msp", offer.port);
  launch.native = fmt::format("127.0.0.1:{}", doors_->native_port());
  launch.native_cert_sha256 = doors_->native.fingerprint;
  launch.cert_sha256 = offer.fingerprint;
  launch.started_at = static_cast<std::uint64_t>(wall_ms_now());
  {
    // The gate's key: the shell proves with it that it could read this file.
    // Its proof also covers the WebTransport certificate the file names.
    std::lock_guard lock(parts_->gate->mutex);
    parts_->gate->gate.set_cert_sha256(offer.fingerprint);
    parts_->gate->gate.set_link_pin_from(doors_->native.fingerprint);
    launch.secret = brindlet_admission::base64url_encode(parts_->gate->gate.gate_key());
  }
  if (auto r = instance::write_launch_file(launch, options_.data_folder); !r) {
    doors_->native.endpoint->close();
    doors_->webtransport->endpoint->close();
    co_return std::unexpected("launch file: " + r.error().message());
  }

  // An update that has just come through is told to the owner once.
  if (options_.updater) {
    run::UpdateFolder files;
    (void)run::finish_update(files, run::update_folder(options_.data_folder), update::version_text(),
                             [this](const update::Last& last) {
                               run::tell_updated(*parts_->model_service, last, wall_ms_now());
                             });
  }

  const auto bound = fmt::format("{}:{}", options_.bind_address.to_string(), doors_->native_port());
  log::info(log_target, fmt::format("listening: instance {}, native {}, webtransport {}", instance_, bound,
                                    offer.port));
  print_stdout_line(compact_json(nlohmann::json{{"cert_sha256", launch.cert_sha256},
                                                {"event", "listening"},
                                                {"instance", launch.instance},
                                                {"native", launch.native},
                                                {"native_cert_sha256", launch.native_cert_sha256},
                                                {"webtransport", launch.url}}));

  // The long-lived tasks: the doors in a set of their own, everything else in
  // the main set.
  main_set_ = std::make_shared<run::TaskSet>(executor);
  main_set_->raise_on_abort(pump_wake_);
  auto self = shared_from_this();
  {
    // "ready" is the time since the trail's last mark; then the steps add up
    // to the whole start.
    reports::note_recent("ready");
    auto noted = start_trail::take();
    if (noted) {
      const auto timing = run::start_timing(*noted, 0);
      if (auto report = run::slow_start_report(timing)) {
        if (auto filed = brindlet_reports::new_report(std::move(*report)); !filed) {
          log::debug("reports", filed.error().message());
        }
      }
      log::info(log_target, run::serving_line(timing));
    }
  }
  main_set_->spawn([self, launch] { return self->launch_file_task(launch); });
  // What the three programs filed goes to the service from here, for the whole run.
  if (auto client = reports_client(options_)) {
    main_set_->spawn([set = main_set_, folder = reports::reports_dir(options_.data_folder), client = *client] {
      return reports::upload_loop(folder, client, [set](std::chrono::seconds delay) { return set->sleep(delay); });
    });
  } else {
    log::info("reports", "problem reports stay queued: this host was given no server and is signed in to none");
  }
  if (updater_) main_set_->spawn([updater = updater_] { return brindlet_update::run(updater); });
  // The relay leg, when a relay is configured; its admitted sessions come in
  // through a door of their own.
  std::shared_ptr<brindlet_msp_quic::server::SessionChannel> relay_sessions;
  if (parts_->model_service) {
    RelayLegInputs relay;
    {
      std::lock_guard lock(parts_->model_service->mutex());
      relay.config = parts_->model_service->links().relay_config;
      relay.status = parts_->model_service->links().relay_status;
    }
    relay.hosting_off = relay_hosting_off_;
    relay.acceptor = hooks.acceptor;
    relay.door = doors_->native.config;
    relay.gate = doors_->native.gate;
    relay.check = relay_visit_check(std::make_shared<brindlet_admission::VisitStatusCheck>(parts_->gate));
    // An account leg signs in with this computer's account; without an account
    // record it waits "not signed in".
    if (options_.sign_in && options_.sign_in->context && options_.account) {
      relay.tokens = std::make_shared<signin::AccountTokens>(options_.sign_in->context, true);
    }
    relay_sessions = spawn_relay_leg(main_set_, executor, std::move(relay));
  }

  auto door_set = std::make_shared<run::TaskSet>(executor);
  auto door_stop = std::make_shared<run::DoorStop>();
  door_set->spawn([self, door_stop, hooks] {
    return run::door_task("native", self->doors_->native_sessions, self->doors_->native.endpoint, door_stop, hooks,
                          self->live_);
  });
  door_set->spawn([self, door_stop, hooks] {
    return run::door_task("webtransport", self->doors_->webtransport->sessions, self->doors_->webtransport->endpoint,
                          door_stop, hooks, self->live_);
  });
  if (relay_sessions) {
    door_set->spawn([self, door_stop, hooks, relay_sessions] {
      return run::door_task("relay", relay_sessions, nullptr, door_stop, hooks, self->live_);
    });
  }

  auto pass = build_pump_pass(executor);
  main_set_->spawn(
      [self, pass] { return run::pump_task(self->main_set_, self->pump_wake_, self->watchdog_wake_, self->progress_, pass); });
  main_set_->spawn([self] {
    // The platform may block: the query runs in the blocking pool.
    run::SourceQuery query = [self](const platform::SourceInfo& shared)
        -> boost::asio::awaitable<std::optional<platform::SourceInfo>> {
      std::optional<platform::SourceInfo> answer;
      const auto kind = shared.entry.kind == 1 ? platform::SourceKind::Window : platform::SourceKind::Screen;
      co_await blocking_call(self->blocking_, [&] { answer = self->platform_->source(kind, shared.entry.id); });
      co_return answer;
    };
    return run::source_refresh_task(self->main_set_, self->share_, std::move(query), self->pump_wake_);
  });
  if (parts_->model_service) {
    main_set_->spawn([self] {
      // The lists of programs are read in the blocking pool, only while someone looks.
      run::AppsQuery query = [self](bool with_installed) -> boost::asio::awaitable<run::AppsReading> {
        run::AppsReading reading;
        co_await blocking_call(self->blocking_, [&] {
          reading.open = self->platform_->open_apps();
          if (with_installed) reading.installed = self->platform_->installed_apps();
        });
        co_return reading;
      };
      return run::apps_refresh_task(self->main_set_, self->parts_->model_service, std::move(query));
    });
  }
  // A pipeline's event (a failed picture, a state change) wakes the pump at once.
  parts_->family_wake->set_target([wake = pump_wake_] { wake->raise(); });
  main_set_->spawn([self] { return self->grant_watcher(); });
  start_device_run(main_set_, executor, parts_->device, *parts_->restart_request, [weak = weak_from_this()] {
    if (const auto program = weak.lock()) program->set_ending(RunOutcome::restart);
  });
  // The status tasks; what they hand back lives as long as this run.
  const auto status_tasks = tasks::spawn_program_tasks(
      *main_set_, executor,
      {.parts = parts_,
       .live = live_,
       .blocking = blocking_.get_executor(),
       .net_check = options_.net_check ? std::optional(tasks::NetworkCheckTask::Config{}) : std::nullopt,
       .rewind = parts_->rewind_buffer});
  rewind_status_wake_->set_target([bell = status_tasks.rewind_bell] { bell->ring(); });
  if (parts_->marks_hub) {
    // A marks outlet that was full rings the bell; the task sends the hub's
    // queues once more frames had a moment to gather.
    auto bell = tasks::Bell::make(executor);
    parts_->marks_hub->set_waker([bell] { bell->ring(); });
    std::weak_ptr<run::TaskSet> weak_set = main_set_;
    auto flush = std::make_shared<tasks::MarksFlushTask>(parts_->marks_hub, bell, std::chrono::milliseconds(4),
                                                         [weak_set] {
                                                           const auto set = weak_set.lock();
                                                           return !set || set->aborted();
                                                         });
    main_set_->spawn([flush] { return run_marks_flush(flush); });
    main_set_->spawn([set = main_set_, bell] { return ring_marks_at_abort(set, bell); });
  }
  // A viewer's input is an action of the viewer.
  parts_->viewer_actions->set_target(tasks::actions_to_activity(executor, live_, status_tasks.activity));
  if (doors_->page_listener && options_.page_folder) {
    // The page answers from the program's own parts; nothing signs in to a
    // service in this build, so the account cell stays empty.
    run::PageTaskInputs page;
    page.listener_fd = doors_->page_listener->release();
    page.page_folder = *options_.page_folder;
    page.answers = tasks::page_answers(
        std::make_shared<ProgramPageSources>(parts_->model_service, parts_->gate, parts_->account_name),
        parts_->clips_shared ? std::make_shared<clips::PageClips>(parts_->clips_shared) : nullptr, options_.reports_server,
        reports::reports_dir(options_.data_folder));
    page.door_certificate = [self] {
      const auto current = self->doors_->webtransport->offer.current();
      return page::DoorCertificate{current.fingerprint, static_cast<std::uint64_t>(std::max<std::int64_t>(current.not_after, 0))};
    };
    page.webtransport_port = offer.port;
    main_set_->spawn([self, &io, page] { return run::page_task(self->main_set_, io, self->blocking_, page); });
  }
  if (options_.relay) {
    {
      std::lock_guard lock(direct_mutex_);
      direct_doors_ = current_direct_doors(offer.port, offer.fingerprint);
    }
    // With an account record the mirror signs in with this computer's device
    // key; without one its task ends at once.
    std::shared_ptr<tasks::SocialPorts> social;
    // The name this computer goes by at the service is the one the owner keeps
    // in the model, read once here; the platform's only stands in without one.
    std::string computer_name = platform_->computer_name();
    if (parts_->model_service) {
      std::lock_guard lock(parts_->model_service->mutex());
      if (const auto& link = parts_->model_service->server_link(); link && !link->computer_name.empty()) {
        computer_name = link->computer_name;
      }
    }
    if (options_.sign_in && options_.sign_in->context && options_.account) {
      AccountSocialPorts::Parts parts;
      parts.context = options_.sign_in->context;
      parts.computer_name = computer_name;
      parts.model_service = parts_->model_service;
      parts.device = parts_->device;
      social = std::make_shared<AccountSocialPorts>(std::move(parts));
      // Social commands go through the service; step-up ones are signed with this
      // device's key.
      if (parts_->model_service) {
        install_social_relay(*parts_->model_service,
                             [signer = signin::ProofSigner(options_.sign_in->context)](std::string_view purpose,
                                                                                        std::string_view nonce) {
                               return signer(purpose, nonce);
                             });
      }
    }
    // A record that names no computer yet enrols this computer first; the
    // enrolment lives on the runtime until it ends and asks for the restart.
    const bool enrolled = !options_.account || !options_.account->computer.empty();
    std::function<void()> start_enrolment;
    if (social && !enrolled) {
      AccountEnrolmentPorts::Parts parts;
      parts.context = options_.sign_in->context;
      parts.computer_name = computer_name;
      parts.account = *options_.account;
      parts.data_folder = options_.data_folder;
      parts.joins_at = [device = parts_->device, service = parts_->model_service](std::optional<std::int64_t> at) {
        if (at) log::info("account", fmt::format("this computer may join the account from {} ms", *at));
        if (device) device->set_joins_at(at);
        if (service) {
          std::lock_guard lock(service->mutex());
          service->set_server_link_joins_at(at);
          service->flush();
        }
      };
      parts.restart = [weak = weak_from_this()] {
        if (const auto program = weak.lock()) program->set_ending(RunOutcome::restart);
      };
      auto ports = std::make_shared<AccountEnrolmentPorts>(std::move(parts));
      // The device part's watch: the service changing this device tries again at once.
      auto device = parts_->device ? parts_->device->changes() : std::make_shared<tasks::Watch<std::uint64_t>>(0);
      start_enrolment = [executor, ports, device] { spawn_enrolment(executor, ports, device); };
    }
    spawn_social_mirror(*main_set_, options_.sign_in ? options_.sign_in->server : std::nullopt,
                        options_.account.has_value(), std::move(social), enrolled, std::move(start_enrolment));
    main_set_->spawn([self] { return self->rendezvous_task(); });
  }
  {
    // The platform's watchers; registering may wait for the main thread.
    auto watch = [this] {
      run::set_os_watchers(*platform_, os_flags_, [wake = pump_wake_] { wake->raise(); }, share_);
    };
    co_await blocking_call(blocking_, watch);
  }
  // The encoder probe, when the start found no stored results. Under --fixture
  // nothing real is captured and the fallback choice stands, as for a synthetic
  // source: no probe keeps a test host encoding in the background.
  if (!options_.fixture) {
    probe_done_->set_target([executor, weak = weak_from_this()] {
      boost::asio::post(executor, [weak] {
        auto program = weak.lock();
        if (!program) return;
        program->refresh_picture_facts();
        program->table_->with([](brindlet_pipeline::Tracks& tracks) { tracks.maintain("video"); });
        // The encoder fact no longer says the encoders are being checked.
        program->pump_wake_->raise();
      });
    });
    (void)run::start_encoder_probe(
        run::EncoderProbeInputs{parts_->plan, options_.data_folder, brindlet_enc_vt::encoders::probe,
                                [done = probe_done_] { done->notify(); }});
  }
  // The tracks the rewind keeper keeps run from the start, watched or not.
  table_->with([](brindlet_pipeline::Tracks& tracks) {
    tracks.maintain("video");
    tracks.maintain("audio");
  });
  pump_wake_->raise();

  // Until a signal or the ending watch says otherwise.
  while (!ending_) co_await ending_wake_->wait();
  const RunOutcome ending = *ending_;

  log::info(log_target, fmt::format("ending: {}", run_outcome_name(ending)));
  log::info(log_target, fmt::format("model outlets at the end: {}", parts_->model_service->outlets_text()));
  log::info(log_target, fmt::format("connections at the end: {}", live_->text()));
  const std::uint8_t code = ending == RunOutcome::stop ? 2 : 6;
  door_stop->ending = code;
  if (ending == RunOutcome::stop) {
    // No stale record may outlive a run that did not restart.
    std::error_code ignored;
    fs::remove(options_.data_folder / "restart.json", ignored);
    // Nor the view link: a host stopped by its owner does not let the link's
    // holders back in at its next start.
    fs::remove(options_.data_folder / link_file::file_name, ignored);
    // Everyone leaves with host_ended; a restart keeps the rows for the next host.
    (void)run::end_people_at_stop(*parts_->model_service, wall_ms_now());
  } else {
    restart::write_record(restart::RestartSource{options_.data_folder, instance_, state_, options_.vault});
  }
  co_await end_sessions(code);
  // Nothing a viewer held down stays down after the host: every key and button
  // goes up, and the controllers kept for a device's return go too.
  if (parts_->input) parts_->input->share()->release_all();
  log::debug(log_target, "sessions ended");

  // The update task waits on its own clock and network, not on the set's
  // sleeps: it is told to stop, or the set would never empty.
  if (updater_) updater_->stop();
  main_set_->abort();
  co_await main_set_->until_empty();
  watchdog_->stop();
  // The hub outlives this run's runtime: a full outlet rings nothing now.
  if (parts_->marks_hub) parts_->marks_hub->set_waker({});
  // The overlay's thread stops with the run; the Draw key wakes no pump now.
  overlay_thread_ = overlay::OverlayThread{};
  marks_toggle_wake_->set_target({});
  // The pipelines outlive this run's runtime: their notices go nowhere now.
  parts_->family_wake->set_target({});
  probe_done_->set_target({});
  rewind_status_wake_->set_target({});
  parts_->viewer_actions->set_target({});
  parts_->restart_request->set_target({});
  door_stop->stopped = true;
  doors_->native_sessions->close();
  doors_->webtransport->sessions->close();
  if (relay_sessions) relay_sessions->close();
  co_await door_set->until_empty();

  std::error_code ignored;
  fs::remove(options_.data_folder / "shell.launch", ignored);
  co_return ending;
}

}  // namespace

std::string_view run_outcome_name(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::stop: return "Stop";
    case RunOutcome::restart: return "Restart";
    case RunOutcome::update: return "Update";
  }
  return "Stop";
}

std::expected<std::shared_ptr<Program>, std::string> start_program(
    const HostOptions& options, std::shared_ptr<platform::HostPlatform> platform) {
  const auto started = std::chrono::steady_clock::now();
  if (auto r = files::ensure_private_dir(options.data_folder); !r) {
    return std::unexpected(r.error());
  }
  auto outcome = restart::take_record(options.data_folder, restart::clocks_now(), options.vault.get());
  if (const auto* rejection = std::get_if<restart::Rejection>(&outcome)) {
    log::info("host", fmt::format("a restart record was not honoured: {}", rejection->text()));
  } else if (const auto* honoured = std::get_if<restart::Honoured>(&outcome)) {
    const auto scope_name = honoured->scope == restart::Scope::Off       ? "Off"
                            : honoured->scope == restart::Scope::OnlyMe ? "OnlyMe"
                                                                        : "Everyone";
    log::info("host", fmt::format("returning from a restart of {}: scope {}, view link {}", honoured->instance,
                                  scope_name, honoured->link ? "kept" : "none"));
  }
  std::string instance = instance::new_instance_id(16);
  auto parts = build_start_parts(options, *platform, instance, started, outcome);
  if (!parts) return std::unexpected(parts.error());
  return std::make_shared<HostProgram>(options, std::move(platform), std::move(instance), std::move(*parts));
}

}  // namespace brindlet_app_host
