/*
 * Connects the pump to the rest of the program: a model port swaps facts, commands and jobs with
 * the model service, a call port forwards operations to callables, each of which may be absent,
 * and a wrapper publishes the phase a pass is in. The pump works on the facts from facts(), and
 * refresh_model() writes them into the host state. Commands go into the host's outcomes, come back
 * through take_commands() with a mark, and are acknowledged with carried_out(). The model port
 * locks the service's mutex only in its constructor and destructor; its other methods take no lock
 * themselves.
 */
#include "brindlet_app_host/program/pump_ports.hpp"

#include "brindlet_app_host/events.hpp"
#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/program/setters.hpp"
#include <brindlet_reports/filing.hpp>

#include <brindlet_model/patch.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <utility>
#include <array>
#include <mutex>
#include <set>

namespace brindlet_app_host {

namespace bm = brindlet_model;

// ---- the model service ---------------------------------------------------------

ServiceModelPort::ServiceModelPort(std::shared_ptr<HostModelService> service, std::function<void()> wake,
                                   std::function<std::vector<std::uint64_t>()> known_sessions)
    : service_(std::move(service)), known_sessions_(std::move(known_sessions)) {
  std::lock_guard lock(service_->mutex());
  const auto& host = service_->host();
  // The written_ copies hold what this port last read from or wrote to the host, so that facts()
  // can later tell a change made elsewhere from one the pump made.
  facts_.scope = written_scope_ = host.hosting.scope;
  facts_.marks = written_marks_ = host.marks;
  // From now on the pump carries out what the model hands over: answers wait for it.
  if (wake) service_->core()->set_program_waker(std::move(wake));
}

// The waker is cleared under the service's mutex, so the core no longer holds a callable that
// belongs to a port being destroyed.
ServiceModelPort::~ServiceModelPort() {
  std::lock_guard lock(service_->mutex());
  service_->core()->set_program_waker(nullptr);
}

// The host is compared with the last value read or written here, not with facts_. If both were A
// and the pump has set facts_.scope to B, the host still equals the written A and B is kept until
// refresh_model(). If the host has moved to C meanwhile, C replaces the pump's B.
pump::PumpFacts& ServiceModelPort::facts() {
  const auto& host = service_->host();
  if (host.hosting.scope != written_scope_) facts_.scope = written_scope_ = host.hosting.scope;
  if (host.marks != written_marks_) facts_.marks = written_marks_ = host.marks;
  return facts_;
}

namespace {

bm::SourceEntry model_source(const platform::SourceEntry& entry) {
  bm::SourceEntry source;
  // Kind 1 is a window; every other number becomes a screen.
  source.kind = entry.kind == 1 ? bm::SourceKind::Window : bm::SourceKind::Screen;
  source.id = entry.id;
  source.name = entry.name;
  if (entry.app) source.app = bm::SourceApp{entry.app->name, entry.app->icon};
  source.size = bm::Size{entry.width, entry.height};
  source.main = entry.main;
  source.protected_ = entry.protected_;
  return source;
}

std::vector<bm::SourceEntry> model_sources(const std::vector<platform::SourceEntry>& entries) {
  std::vector<bm::SourceEntry> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.push_back(model_source(entry));
  return out;
}

bm::ShareState model_share_state(const pump::ShareState& state) {
  using Kind = pump::ShareState::Kind;
  switch (state.kind) {
    case Kind::live: return bm::ShareState::live();
    case Kind::paused: return bm::ShareState::paused(static_cast<bm::PauseWhy>(state.why));
    case Kind::protected_: return bm::ShareState{bm::ShareState::Kind::Protected};
    case Kind::black: return bm::ShareState{bm::ShareState::Kind::Black};
    case Kind::none: return bm::ShareState{bm::ShareState::Kind::None};
    case Kind::failed: return bm::ShareState::failed(state.code, state.detail);
  }
  // Reached only when the kind holds a value outside the cases above; the result is then a default
  // state.
  return bm::ShareState{};
}

// Whether some participant holds the `host` domain's `share.sources` open now.
bool sources_watched(const bm::Model& model) {
  static const bm::Path sources{"share", "sources"};
  const bm::Domain* host = model.domain("host");
  if (host == nullptr) return false;
  for (const auto& watched : host->watched) {
    // The path must be equal: an entry for `share` alone does not count. An entry that is still
    // listed but has zero watchers means the list is closed.
    if (watched.path == sources) return watched.watchers > 0;
  }
  return false;
}

}  // namespace

// Copies the facts into the host state first and asks the service to refresh last, so that one
// refresh covers all of these changes. Optional parts are reset when their fact is absent,
// otherwise an ended share would keep its old source or encoder.
void ServiceModelPort::refresh_model() {
  auto& host = service_->host();
  // The written_ copies move along with the host. Left behind, they would make the next facts()
  // take the pump's own write for an outside change and put it over a newer value in facts_.
  host.hosting.scope = written_scope_ = facts_.scope;
  host.marks = written_marks_ = facts_.marks;
  if (facts_.shared_source) {
    host.share.source = model_source(facts_.shared_source->entry);
  } else {
    host.share.source.reset();
  }
  host.share.state = model_share_state(facts_.share_state);
  host.share.receiving = facts_.receiving;
  host.share.encoder.reset();
  if (facts_.encoder) {
    const pump::Encoder& e = *facts_.encoder;
    host.share.encoder = bm::ShareEncoder{e.backend, e.codec, e.gpu, e.hardware, e.fallback, e.checking};
  }
  host.share.sound_apps.clear();
  // The platform lists the apps that play sound now.
  for (const auto& app : facts_.sound_apps) host.share.sound_apps.push_back(bm::SoundApp{app.id, app.name, true});
  // A number above 2 is not cast to the enum; the sign then keeps the value it had.
  if (facts_.kept_out <= 2) host.sign.kept_out_of_picture = static_cast<bm::KeptOutOfPicture>(facts_.kept_out);
  host.sign.attached = facts_.sign_attached;
  // A list nobody holds open any more is dropped here too, so that a later
  // refresh does not bring it back.
  if (facts_.sources && sources_watched(host.model)) {
    bm::SourceList list{model_sources(facts_.sources->displays), model_sources(facts_.sources->windows), std::nullopt};
    // Only the value 1 sets a reason; with any other number the list goes out without one.
    if (facts_.windows_unavailable == 1) list.windows_unavailable = bm::WindowsUnavailable::NeedsPermission;
    host.share.sources = std::move(list);
  } else {
    facts_.sources.reset();
    host.share.sources.reset();
  }
  service_->refresh_model();
}

void ServiceModelPort::flush() { service_->flush(); }

void ServiceModelPort::queue_command(pump::ProgramCommand command) {
  service_->host().outcomes.push_back(std::move(command));
}

// Replaces the contents of `into` rather than appending. The returned mark is the same one
// queued_mark() reads, and carried_out() takes a mark of this kind once the work is done.
std::uint64_t ServiceModelPort::take_commands(std::vector<pump::ProgramCommand>& into) {
  auto& handed = service_->core()->handed_outcomes();
  into.assign(std::make_move_iterator(handed.begin()), std::make_move_iterator(handed.end()));
  // The elements were moved from, so they must be dropped here, or the next call would hand out
  // emptied commands.
  handed.clear();
  return service_->core()->handed();
}

void ServiceModelPort::carried_out(std::uint64_t mark) { service_->core()->carried_out(mark); }

// Appends the core's waiting program commands to the jobs that add_job() left in jobs_, so those
// earlier jobs come first, and returns them all together.
std::vector<pump::CommandJob> ServiceModelPort::take_jobs() {
  auto& core = *service_->core();
  for (brindlet_host::ProgramCommandEntry& entry : core.program_commands()) {
    // The domain has to be looked up before the name is moved into the job below. A command
    // without a domain gives a job with an empty domain name.
    const bm::Domain* domain = core.model().command_domain(entry.command.name);
    pump::CommandJob job;
    job.name = std::move(entry.command.name);
    job.answer_to = entry.command.id;
    job.arguments = std::move(entry.command.args);
    job.participant = entry.participant;
    job.domain = domain != nullptr ? domain->name : std::string();
    jobs_.push_back(std::move(job));
  }
  core.program_commands().clear();
  // Leaves jobs_ empty, so that no job is returned twice.
  return std::exchange(jobs_, {});
}

std::uint64_t ServiceModelPort::queued_mark() const { return service_->core()->handed(); }

std::uint64_t ServiceModelPort::carried_out_mark() const { return service_->core()->done(); }

void ServiceModelPort::add_job(pump::CommandJob job) { jobs_.push_back(std::move(job)); }

// Lists the known sessions whose open patterns on the `host` domain cover `share.sources`. The set
// removes duplicates and sorts: known sessions 7, 3, 7 are checked as 3, 7. Without a callable for
// the known sessions the result is empty.
std::vector<std::uint64_t> ServiceModelPort::sources_watchers() {
  std::vector<std::uint64_t> out;
  if (!known_sessions_) return out;
  std::set<std::uint64_t> sessions;
  for (const auto id : known_sessions_()) sessions.insert(id);
  static const std::array<std::string, 2> path{"share", "sources"};
  const auto& model = service_->host().model;
  for (const auto id : sessions) {
    const auto* participant = model.participant(id);
    // A known session need not be a participant of the model, and a participant need not have the
    // `host` domain open; both are passed over.
    if (participant == nullptr) continue;
    const auto open = participant->open.find("host");
    if (open == participant->open.end()) continue;
    if (bm::Pattern::match_path(open->second, path) == bm::PathMatch::Covered) out.push_back(id);
  }
  return out;
}

// Sends one part of a picture to one participant as a fact record. The key goes under "icon" for a
// "source.icon" fact and under "id" for other kinds, and only those other kinds carry "n". The
// result of queueing is dropped on purpose.
void ServiceModelPort::send_fact(std::uint64_t participant, pump::PictureFact fact) {
  bm::Map data;
  const bool icon = fact.kind == "source.icon";
  data.emplace(icon ? "icon" : "id", bm::Value(std::move(fact.key)));
  if (!icon) data.emplace("n", bm::Value(fact.n));
  data.emplace("part", bm::Value(fact.part));
  data.emplace("parts", bm::Value(fact.parts));
  data.emplace("bytes", bm::Value(bm::Bytes(std::move(fact.bytes))));
  (void)service_->queue_fact(brindlet_pipeline::SessionId{participant},
                             bm::ModelRecord(bm::ModelRecord::Fact{std::string(fact.kind), bm::Value(std::move(data))}));
}

std::optional<bm::TalkThroughSettings> ServiceModelPort::talk_through() {
  const auto& settings = service_->host().settings;
  if (!settings || !settings->talk_through) return std::nullopt;
  return settings->talk_through;
}

// Returns whether something changed, and false when there are no talk-through settings to write
// into. Fields are compared before they are assigned, so that repeated equal facts cause no
// refresh here.
bool ServiceModelPort::set_voice_facts(const pump::VoiceFacts& facts) {
  auto& host = service_->host();
  if (!host.settings || !host.settings->talk_through) return false;
  bm::TalkThroughSettings& talk = *host.settings->talk_through;
  bool changed = false;
  auto take = [&changed](auto& held, const auto& next) {
    if (held == next) return;
    held = next;
    changed = true;
  };
  take(talk.playing, facts.playing);
  take(talk.heard_on, facts.heard_on);
  take(talk.problem, facts.problem);
  // The devices' setter refreshes when they changed, with the values above already in.
  if (set_talk_through_devices(host, facts.devices)) return true;
  // Reached when the devices stayed the same, so changes to the other three values still need
  // their own refresh.
  if (changed) service_->refresh_model();
  return changed;
}

// Answers a job with an error code: "no_server" for `computer.report`, "absent" for every other
// name. A job without a participant has nobody to answer, and false tells the caller that nothing
// was sent.
bool answer_program_job(brindlet_host::ModelService& service, const pump::CommandJob& job) {
  if (!job.participant) return false;
  const std::string_view code = job.name == "computer.report" ? "no_server" : "absent";
  brindlet_host::answer_later(service, *job.participant, job.answer_to, job.domain,
                              std::unexpected(bm::CommandError{std::string(code), {}}));
  return true;
}

// ---- problem reports -----------------------------------------------------------

std::optional<brindlet_host::Presence> ServiceModelPort::presence() {
  // Name, scope and reach come from the host state, but `sharing` comes from the pump's own facts,
  // which can be ahead of the host until refresh_model() runs. Doors stay at their default when no
  // callable for them is set.
  const brindlet_model::HostState& state = service_->core()->program().host_state();
  brindlet_host::Presence presence;
  presence.computer = state.name;
  presence.scope = state.hosting.scope;
  presence.sharing = facts_.shared_source.has_value();
  presence.link_reach = state.reach_mode;
  if (doors_) presence.doors = doors_();
  return presence;
}

void ServiceModelPort::report_presence(const brindlet_host::Presence& presence) {
  service_->core()->social_mirror().report_presence(presence);
}

void FiledReports::new_report(std::string_view kind, std::string_view reason, std::string_view source) {
  brindlet_reports::ReportDraft draft;
  draft.kind = std::string(kind);
  // The pump hands clean words; cleaning again keeps one slip from losing the report.
  draft.reason = brindlet_reports::clean_word(reason);
  draft.step = brindlet_reports::clean_word(source);
  // A report that cannot be filed is only logged, so the caller never learns of the failure.
  if (auto filed = brindlet_reports::new_report(std::move(draft)); !filed) {
    log::debug("reports", filed.error().message());
  }
}

// ---- the program's operations --------------------------------------------------

// What the retry timers share with the port: they outlive neither the port's
// state nor its calls once the port is gone.
struct CallProgramPort::Shared {
  // Guards both fields below. The timers are held weakly, so the list does not keep a finished one
  // alive.
  std::mutex mutex;
  bool gone = false;
  std::vector<std::weak_ptr<boost::asio::steady_timer>> timers;
};

// The state is kept by address and the retry handler uses it too, so it must outlive the port.
CallProgramPort::CallProgramPort(ProgramCalls calls, boost::asio::any_io_executor executor, pump::ProgramState& state,
                                 std::function<void()> wake)
    : calls_(std::move(calls)),
      executor_(std::move(executor)),
      state_(&state),
      wake_(std::move(wake)),
      shared_(std::make_shared<Shared>()) {}

CallProgramPort::~CallProgramPort() {
  std::vector<std::weak_ptr<boost::asio::steady_timer>> timers;
  {
    std::lock_guard lock(shared_->mutex);
    // Cancelling does not stop a handler that is already queued with success; that handler finds
    // this flag and returns.
    shared_->gone = true;
    timers = std::move(shared_->timers);
  }
  // The timers live on the thread "host", where the port is dropped too.
  for (auto& weak : timers) {
    if (auto timer = weak.lock()) timer->cancel();
  }
}

void CallProgramPort::execute(const pump::ProgramCommand& command) {
  if (calls_.execute) {
    calls_.execute(command);
    return;
  }
  log::debug("host", fmt::format("a command with nothing to carry it out: {}", command.name()));
}

std::vector<std::string> CallProgramPort::set_scope(pump::Scope scope) {
  if (!calls_.set_scope) return {};
  return calls_.set_scope(scope);
}

void CallProgramPort::cut(const std::vector<std::string>& people, std::int64_t now_ms) {
  if (calls_.cut) calls_.cut(people, now_ms);
}

void CallProgramPort::start_job(pump::CommandJob job) {
  if (calls_.start_job) calls_.start_job(std::move(job));
}

void CallProgramPort::start_share_retry(std::chrono::milliseconds delay) {
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, delay);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->gone) return;
    // Drops entries of timers that have finished, so the list does not grow with each retry.
    std::erase_if(shared_->timers, [](const auto& weak) { return weak.expired(); });
    shared_->timers.push_back(timer);
  }
  // The handler owns the timer, which keeps it alive until the wait ends. It captures copies of
  // the callables and never `this`, so it can still run after the port is destroyed.
  timer->async_wait([timer, shared = shared_, state = state_, retry = calls_.retry_share,
                     wake = wake_](const boost::system::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->gone) return;
    }
    bool failed = false;
    {
      // The pending mark is cleared and the failure read under one lock, which is released before
      // the retry so that the callable may take the same mutex.
      std::lock_guard lock(state->mutex);
      state->record.retry.pending = false;
      failed = state->record.failure.has_value();
    }
    // If the failure was cleared during the delay, nothing is retried. The pump is woken either
    // way, since the pending mark has changed.
    if (failed && retry) retry();
    if (wake) wake();
  });
}

void CallProgramPort::close_subscription(std::uint64_t session, const std::string& track, std::string_view text) {
  if (calls_.close_subscription) calls_.close_subscription(session, track, text);
}

void CallProgramPort::restart_share_source(const platform::SourceInfo& source) {
  if (!calls_.restart_share_source) return;
  // The source is copied into the work, because the caller's reference may be gone by the time
  // another thread runs it.
  auto work = [restart = calls_.restart_share_source, source] { restart(source); };
  if (calls_.spawn_blocking) {
    calls_.spawn_blocking(std::move(work));
  } else {
    // With nothing to spawn on, the restart runs on the calling thread and blocks it until done.
    work();
  }
}

void CallProgramPort::refresh_sound_target() {
  if (calls_.refresh_sound_target) calls_.refresh_sound_target();
}

void CallProgramPort::note_front_app_later() {
  if (!calls_.note_front_app) return;
  if (calls_.spawn_blocking) {
    calls_.spawn_blocking(calls_.note_front_app);
  } else {
    calls_.note_front_app();
  }
}

// ---- the pass ------------------------------------------------------------------

namespace run {

ProgramPumpPass::ProgramPumpPass(pump::PumpContext context, std::shared_ptr<PumpProgress> progress)
    : progress_(std::move(progress)), pass_(std::move(context)) {
  pass_.on_phase_end([progress = progress_](pump::PumpPhase phase) {
    const auto ended = static_cast<std::uint8_t>(phase);
    // When a phase ends, the number of the next one is stored: after phase 3 the reader sees 4.
    // From phase 16 on, 0 is stored, meaning that no phase is running.
    progress->phase.store(ended >= 16 ? 0 : static_cast<std::uint8_t>(ended + 1), std::memory_order_release);
  });
}

void ProgramPumpPass::run_pass() {
  // The callback fires only at the end of a phase, so the first phase has to be announced here.
  progress_->phase.store(static_cast<std::uint8_t>(pump::PumpPhase::effects), std::memory_order_release);
  pass_.run_pass();
  progress_->phase.store(0, std::memory_order_release);
}

}  // namespace run

}  // namespace brindlet_app_host
