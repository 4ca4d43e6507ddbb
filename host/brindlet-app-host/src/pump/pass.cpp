// The pass frame and its first two phases: `effects` (the sign's Stop, the marks
// toggle, queued commands and jobs) and `core` (the track table's events and the
// failures of the shared picture).
#include "brindlet_app_host/pump/pass.hpp"

#include "brindlet_app_host/log.hpp"

#include <brindlet_pipeline/runner_events.hpp>

#include <brindlet_reports/folder.hpp>

#include <chrono>
#include <set>
#include <utility>

namespace brindlet_app_host::pump {

Pass::Pass(PumpContext context, OnePermit* watchdog) : c_(std::move(context)), watchdog_(watchdog) {}

std::string_view track_family(std::string_view track) noexcept {
  return track.substr(0, track.find('.'));
}

void Pass::end_phase(PumpPhase phase) {
  phase_done(slow_, phase_clock_, phase_, phase);
  if (phase_hook_) phase_hook_(phase);
}

void Pass::run_pass() {
  const Clock::time_point start = Clock::now();
  phase_clock_ = start;
  slow_.clear();
  passes_.fetch_add(1, std::memory_order_release);
  phase_.store(static_cast<std::uint8_t>(PumpPhase::effects), std::memory_order_release);
  if (watchdog_ != nullptr) watchdog_->notify();

  effects();
  end_phase(PumpPhase::effects);
  core();
  end_phase(PumpPhase::core);
  os_shape();
  end_phase(PumpPhase::os_shape);
  os_screen_name();
  end_phase(PumpPhase::os_screen_name);
  os_sources();
  end_phase(PumpPhase::os_sources);
  os_pictures();
  end_phase(PumpPhase::os_pictures);
  os_front_app();
  end_phase(PumpPhase::os_front_app);
  os_sound_apps();
  end_phase(PumpPhase::os_sound_apps);
  update();
  end_phase(PumpPhase::update);
  social();
  end_phase(PumpPhase::social);
  sign();
  end_phase(PumpPhase::sign);
  facts_voice();
  end_phase(PumpPhase::facts_voice);
  facts_receiving();
  end_phase(PumpPhase::facts_receiving);
  facts_encoder();
  end_phase(PumpPhase::facts_encoder);
  facts_health();
  end_phase(PumpPhase::facts_health);
  facts_model();
  end_phase(PumpPhase::facts_model);

  if (!slow_.empty()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    log::to("host")->warn("{}", slow_pass_text(static_cast<std::uint64_t>(std::max<decltype(ms)>(ms, 0)), slow_));
  }
}

// ---- update ----------------------------------------------------------------------

void Pass::update() {
  if (!c_.update_cell) return;
  std::optional<brindlet_model::Update> state;
  {
    std::lock_guard lock(c_.update_cell->mutex);
    state = std::exchange(c_.update_cell->state, std::nullopt);
  }
  if (!state) return;
  // Each state is taken once, so a failure is reported once however many passes
  // follow it.
  if (state->stage == brindlet_model::UpdateStage::Failed) {
    c_.reports.new_report("update_failed", brindlet_reports::clean_word(state->code), "update");
  }
  std::lock_guard lock(c_.model.mutex());
  if (c_.set_update_state) c_.set_update_state(std::move(*state));
  c_.model.flush();
}

// ---- effects ---------------------------------------------------------------------

void Pass::effects() {
  sign_stop();
  marks_toggle();
  commands();
  jobs();
}

namespace {
std::int64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}
}  // namespace

void Pass::sign_stop() {
  if (c_.stop_flag == nullptr || !c_.stop_flag->exchange(false, std::memory_order_acq_rel)) return;
  std::lock_guard lock(c_.model.mutex());
  const std::int64_t now = wall_ms();
  // Stop steps down one level: everyone to only me, anything else to off.
  const Scope scope = c_.model.facts().scope == Scope::Everyone ? Scope::OnlyMe : Scope::Off;
  const std::vector<std::string> cut = c_.program.set_scope(scope);
  c_.program.cut(cut, now);
  c_.model.refresh_model();
  c_.model.flush();
}

void Pass::marks_toggle() {
  if (c_.marks_toggle == nullptr || !c_.marks_toggle->exchange(false, std::memory_order_acq_rel)) return;
  std::lock_guard lock(c_.model.mutex());
  auto& marks = c_.model.facts().marks;
  if (marks) {
    marks->drawing = !marks->drawing;
    c_.model.queue_command(brindlet_model::outcome::MarksSettings{*marks});
    c_.model.refresh_model();
  }
  // The flush moves the command into the queue, so this pass carries it out.
  c_.model.flush();
}

void Pass::commands() {
  for (;;) {
    std::uint64_t mark = 0;
    {
      std::lock_guard lock(c_.model.mutex());
      mark = c_.model.take_commands(commands_);
    }
    if (commands_.empty()) return;
    for (const ProgramCommand& command : commands_) c_.program.execute(command);
    commands_.clear();
    std::lock_guard lock(c_.model.mutex());
    c_.model.carried_out(mark);
  }
}

void Pass::jobs() {
  std::vector<CommandJob> jobs;
  {
    std::lock_guard lock(c_.model.mutex());
    jobs = c_.model.take_jobs();
  }
  // Account jobs first, then the asked problem reports, each group in order.
  for (CommandJob& job : jobs) {
    if (job.name != "computer.report") c_.program.start_job(std::move(job));
  }
  for (CommandJob& job : jobs) {
    if (job.name == "computer.report") c_.program.start_job(std::move(job));
  }
}

// ---- core ------------------------------------------------------------------------

namespace {
std::string event_text(const brindlet_pipeline::TrackEvent& event) {
  namespace te = brindlet_pipeline::track_event;
  namespace fe = brindlet_pipeline::family_event;
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, te::Subscribed>) {
          return fmt::format("Subscribed {{ session: {}, track: {} }}", e.session.value, e.track.text());
        } else if constexpr (std::is_same_v<E, te::Session>) {
          return fmt::format("Session {{ session: {}, transition: {} }}", e.session.value, e.transition.debug_text());
        } else if constexpr (std::is_same_v<E, te::Unsubscribed>) {
          return fmt::format("Unsubscribed {{ session: {}, track: {}, cause: {:?} }}", e.session.value,
                             e.track.text(), e.cause);
        } else if constexpr (std::is_same_v<E, te::RightsChanged>) {
          return fmt::format("RightsChanged {{ session: {} }}", e.session.value);
        } else if constexpr (std::is_same_v<E, te::Refused>) {
          return fmt::format("Refused {{ session: {} }}", e.session.value);
        } else {
          return std::visit(
              [](const auto& f) -> std::string {
                using F = std::decay_t<decltype(f)>;
                if constexpr (std::is_same_v<F, fe::Pipeline>) {
                  return fmt::format("Track(Pipeline {{ track: {}, event: {} }})", f.track.text(),
                                     f.event ? brindlet_pipeline::event_text(*f.event) : std::string("None"));
                } else if constexpr (std::is_same_v<F, fe::SubscriberLost>) {
                  return fmt::format("Track(SubscriberLost {{ session: {}, track: {}, cause: {:?} }})",
                                     f.session.value, f.track.text(), f.cause);
                } else if constexpr (std::is_same_v<F, fe::Failed>) {
                  return fmt::format("Track(Failed {{ track: {}, sessions: {}, reason: {:?} }})", f.track.text(),
                                     f.sessions.size(), f.reason);
                } else {
                  return fmt::format("Track(HoldsBack {{ session: {}, track: {} }})", f.session.value,
                                     f.track.text());
                }
              },
              e.event);
        }
      },
      event);
}
}  // namespace

void Pass::core() {
  namespace te = brindlet_pipeline::track_event;
  namespace fe = brindlet_pipeline::family_event;
  const std::vector<brindlet_pipeline::TrackEvent> events = c_.tracks.poll_events();
  for (const auto& event : events) {
    log::to("host")->debug("{}", event_text(event));
    const auto* track = std::get_if<te::Track>(&event);
    if (track == nullptr) continue;
    if (const auto* failed = std::get_if<fe::Failed>(&track->event)) {
      const std::string name(failed->track.text());
      if (track_family(name) != "video") continue;
      std::vector<std::uint64_t> sessions;
      sessions.reserve(failed->sessions.size());
      for (const auto& s : failed->sessions) sessions.push_back(s.value);
      share_failed(name, sessions, failed->reason);
    } else if (const auto* pipeline = std::get_if<fe::Pipeline>(&track->event)) {
      if (track_family(pipeline->track.text()) != "video" || !pipeline->event) continue;
      const auto* moved = std::get_if<brindlet_pipeline::PipelineEventKind::Transition>(&pipeline->event->kind.value);
      if (moved == nullptr || moved->to != brindlet_pipeline::RunnerState::Running) continue;
      std::lock_guard lock(c_.state.mutex);
      c_.state.record.failure.reset();
    }
    // A hold-back reaches the stream budget through the status publishing,
    // which gets the same drained events (see TableTracks); nothing else needs
    // the pump.
  }
}

void Pass::share_failed(const std::string& track, const std::vector<std::uint64_t>& sessions,
                        const std::string& reason) {
  log::to("host")->warn("{} failed: {}", track, reason);

  std::optional<std::string> window_id;
  {
    std::lock_guard lock(c_.state.mutex);
    const auto& shared = c_.state.record.shared;
    if (shared && shared->entry.kind == 1) window_id = shared->entry.id;
  }
  std::uint8_t window_check = kNotAWindow;
  if (window_id && c_.platform != nullptr) {
    window_check = c_.platform->source(platform::SourceKind::Window, *window_id) ? kWindowThere : kWindowGone;
  } else if (window_id) {
    window_check = kWindowThere;
  }
  const std::string_view reason_word = failure_reason(reason);

  // The table dropped the failed subscriptions without a word to the doors,
  // which still hold the track live: unless it is closed there, the retry's
  // subscription is refused ("track already live") and the viewer keeps a
  // frozen picture. A session the table still knows is a live one, whether or
  // not the program's own list has it yet (the table's lock is never taken
  // inside the program state's).
  std::set<std::uint64_t> in_table;
  for (const std::uint64_t session : sessions) {
    if (c_.tracks.knows(session)) in_table.insert(session);
  }

  std::optional<std::chrono::milliseconds> retry;
  bool first = false;
  std::vector<std::uint64_t> to_close;
  {
    std::lock_guard lock(c_.state.mutex);
    ShareRecord& r = c_.state.record;
    first = !r.failure;
    retry = decide_retry(r.retry, std::chrono::steady_clock::now(), c_.retry_base, window_check);
    r.failure = ShareFailure{reason, reason_word, window_check};
    for (const std::uint64_t session : sessions) {
      if (r.sessions.contains(session) || in_table.contains(session)) to_close.push_back(session);
      r.waiting[session].push_back(track);
    }
  }
  // Closing a subscription reaches the session and the track table, whose locks
  // are never taken inside the program state's.
  for (const std::uint64_t session : to_close) c_.program.close_subscription(session, track, "the shared source failed");
  // The report writes files: it starts only once the program state is free, so
  // that sessions and doors waiting for that lock never wait on the disk.
  if (first) c_.reports.new_report("share_failed", reason_word, window_id ? "window" : "video");
  if (retry) {
    log::to("host")->info("share.retry in {} ms: {} failed", retry->count(), track);
    c_.program.start_share_retry(*retry);
  }
}

}  // namespace brindlet_app_host::pump
