// Test doubles of what a pump pass reaches through its context: the model service,
// the track table, the program's operations, problem reports and the platform.
#pragma once

#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/pump/context.hpp"
#include "brindlet_app_host/pump/pass.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace brindlet_app_host::pump::test_doubles {

// Stands in for everything a pump pass reaches, so that a test can run a pass with no service,
// tracks or real platform. A test fills the public fields as input, builds a PumpContext from
// Bench, runs the pass and reads what the doubles recorded. Events, jobs and commands are handed
// out once and then gone, while plain answers such as the watchers stay until the test changes
// them. Some doubles also call a hook in the middle of a call, which lets a test change state
// while the pass is running. LogCapture stands apart and collects what is logged meanwhile.
class FakeModel final : public ModelPort {
 public:
  // No method of this double takes the lock; locking around the facts is left to the callers.
  std::mutex& mutex() override { return mutex_; }
  PumpFacts& facts() override { return facts_; }
  void refresh_model() override { ++refreshes; }
  // Moves the pending commands behind those already queued and raises the mark by their number.
  // Two commands flushed from a mark of 0 make it 2, and one more later makes it 3.
  void flush() override {
    ++flushes;
    for (auto& c : pending) queue.push_back(std::move(c));
    // Has to come before the clear, which would make the size 0.
    queued_mark += pending.size();
    pending.clear();
  }
  void queue_command(ProgramCommand command) override { pending.push_back(std::move(command)); }
  // Replaces what `into` held and empties the queue. The result is the total flushed so far, not
  // the number taken: after two commands were taken and a third flushed, it returns 3 with one
  // command in `into`. An empty queue still returns the current mark.
  std::uint64_t take_commands(std::vector<ProgramCommand>& into) override {
    into.assign(queue.begin(), queue.end());
    queue.clear();
    return queued_mark;
  }
  // The mark only rises: after 3, a late 2 leaves it at 3.
  void carried_out(std::uint64_t mark) override { carried_mark = std::max(carried_mark, mark); }
  // The exchange leaves an empty list behind, so a second call before the test adds more gives no
  // jobs.
  std::vector<CommandJob> take_jobs() override { return std::exchange(jobs, {}); }
  std::vector<std::uint64_t> sources_watchers() override { return watchers; }
  std::optional<brindlet_host::Presence> presence() override { return presence_view; }
  void report_presence(const brindlet_host::Presence& presence) override { reported.push_back(presence); }
  void send_fact(std::uint64_t participant, PictureFact fact) override {
    sent.emplace_back(participant, std::move(fact));
  }
  std::optional<brindlet_model::TalkThroughSettings> talk_through() override { return talk; }
  // Returns true only when the group exists and at least one of the four facts differs, so sending
  // the same facts twice reports a change once.
  bool set_voice_facts(const VoiceFacts& facts) override {
    if (!talk) return false;
    // Gathers the same four fields that are written below, so that one comparison covers them. A
    // fact added to VoiceFacts has to be added here and to the assignments, or its changes are
    // missed.
    const VoiceFacts held{talk->playing, talk->heard_on, talk->problem, talk->devices};
    if (held == facts) return false;
    talk->playing = facts.playing;
    talk->heard_on = facts.heard_on;
    talk->problem = facts.problem;
    talk->devices = facts.devices;
    // A change counts as a refresh as well, so `refreshes` sums these and the refresh_model calls.
    ++refreshes;
    return true;
  }

  PumpFacts facts_;
  /// The talk-through group; none: this computer has none.
  std::optional<brindlet_model::TalkThroughSettings> talk;
  int refreshes = 0;
  int flushes = 0;
  // Commands wait here until flush; take_commands does not see them before that.
  std::vector<ProgramCommand> pending;
  std::deque<ProgramCommand> queue;
  std::uint64_t queued_mark = 0;
  std::uint64_t carried_mark = 0;
  std::vector<CommandJob> jobs;
  std::vector<std::uint64_t> watchers;
  /// What `presence` gives, and what the pump reported.
  std::optional<brindlet_host::Presence> presence_view;
  std::vector<brindlet_host::Presence> reported;
  std::vector<std::pair<std::uint64_t, PictureFact>> sent;

 private:
  std::mutex mutex_;
};

class FakeTracks final : public TrackPort {
 public:
  std::vector<brindlet_pipeline::TrackEvent> poll_events() override { return std::exchange(events, {}); }
  // Keeps only the sessions of the latest call, and answers with the flag whichever sessions were
  // asked about.
  bool any_receiving(std::span<const std::uint64_t> sessions) override {
    asked_sessions.assign(sessions.begin(), sessions.end());
    return receiving;
  }
  void maintain(std::string_view family) override { maintained.emplace_back(family); }
  // Reads a set that the test fills; subscribe does not add to it.
  bool knows(std::uint64_t session) override { return known.contains(session); }
  std::expected<void, std::string> subscribe(std::uint64_t session, std::string_view track) override {
    // Recorded before the refusal is looked up, so refused attempts are listed too. Refusals go by
    // track name alone and therefore hit that track in every session.
    subscribed.push_back(std::to_string(session) + " " + std::string(track));
    if (auto it = refusals.find(std::string(track)); it != refusals.end()) return std::unexpected(it->second);
    return {};
  }

  std::vector<brindlet_pipeline::TrackEvent> events;
  bool receiving = false;
  std::vector<std::uint64_t> asked_sessions;
  std::vector<std::string> maintained;
  std::set<std::uint64_t> known;
  std::map<std::string, std::string> refusals;  ///< track → error text
  std::vector<std::string> subscribed;          ///< "session track", in call order
};

class FakeProgram final : public ProgramPort {
 public:
  void execute(const ProgramCommand& command) override {
    // Recorded before the hook runs, so inside `on_execute` the command is already the last entry.
    executed.emplace_back(command.name());
    if (on_execute) on_execute(command);
  }
  // Gives the same `cut_people` on every call, since the list is not emptied.
  std::vector<std::string> set_scope(Scope scope) override {
    scopes.push_back(scope);
    return cut_people;
  }
  void cut(const std::vector<std::string>& people, std::int64_t now_ms) override {
    cuts.push_back(people);
    cut_at = now_ms;
  }
  // Keeps the name and drops the job; nothing is run.
  void start_job(CommandJob job) override { jobs.push_back(job.name); }
  void start_share_retry(std::chrono::milliseconds delay) override { retries.push_back(delay); }
  void close_subscription(std::uint64_t session, const std::string& track, std::string_view text) override {
    // Runs before the close is recorded, so the hook does not find this close in `closed` yet.
    // restart_share_source does it the other way round and records first.
    if (on_close) on_close();
    closed.push_back(std::to_string(session) + " " + track + " " + std::string(text));
  }
  void restart_share_source(const platform::SourceInfo& source) override {
    restarts.push_back(source);
    if (on_restart) on_restart(source);
  }
  void refresh_sound_target() override { ++sound_refreshes; }
  void note_front_app_later() override { ++front_app_asks; }

  std::function<void(const ProgramCommand&)> on_execute;
  /// Runs inside every `close_subscription`.
  std::function<void()> on_close;
  /// Runs inside every `restart_share_source`.
  std::function<void(const platform::SourceInfo&)> on_restart;
  std::vector<std::string> executed;
  std::vector<Scope> scopes;
  std::vector<std::string> cut_people;
  std::vector<std::vector<std::string>> cuts;
  // Stays -1 until the first cut, then holds the time given with the latest one.
  std::int64_t cut_at = -1;
  std::vector<std::string> jobs;
  std::vector<std::chrono::milliseconds> retries;
  std::vector<std::string> closed;
  std::vector<platform::SourceInfo> restarts;
  int sound_refreshes = 0;
  int front_app_asks = 0;
};

class FakeReports final : public ReportPort {
 public:
  void new_report(std::string_view kind, std::string_view reason, std::string_view source) override {
    if (on_report) on_report();
    reports.push_back(std::string(kind) + " " + std::string(reason) + " " + std::string(source));
  }
  /// Runs inside every `new_report`, before it is recorded.
  std::function<void()> on_report;
  // Each entry is kind, reason and source joined by single spaces; with an empty source the entry
  // ends in a space.
  std::vector<std::string> reports;
};

/// Records show and hide; `fail` makes show fail with that text.
class FakeSign final : public platform::HostSign {
 public:
  std::expected<platform::SignShown, std::string> show(const platform::SignContent& content,
                                                       platform::StopHandler on_stop) override {
    // Written before `fail` is looked at, so a show that fails is listed as well. The scope
    // appears as its enum number.
    calls.push_back("show " + std::to_string(content.count) + " " + std::to_string(int(content.scope)) + " " +
                    std::to_string(content.sharing));
    // Kept even when show fails, so a test can call it later as the sign would.
    stop = std::move(on_stop);
    // The text is copied, not taken, so every later show fails too until the test clears it.
    if (fail) return std::unexpected(*fail);
    return platform::SignShown{{77}, 1};
  }
  void hide() override { calls.push_back("hide"); }

  std::vector<std::string> calls;
  platform::StopHandler stop;
  std::optional<std::string> fail;
};

/// Answers `source` from a set of existing ids; the sound apps and the block state
/// as set; everything else empty.
class FakePlatform final : public platform::HostPlatform {
 public:
  // Answers linux wherever the tests run, so code that branches on this value takes the same path
  // on every machine.
  platform::Platform platform() const override { return platform::Platform::linux; }
  std::string computer_name() override { return "test"; }
  platform::SourceListing sources() override {
    ++source_fetches;
    return listing;
  }
  // The callback is dropped and no handle is given, so changes of the sources have to come from
  // the flags in Bench.
  platform::WatchHandle watch_sources(platform::Callback) override { return nullptr; }
  std::optional<platform::SourceInfo> source(platform::SourceKind, std::string_view id) override {
    ++source_asks;
    // Runs before the lookup, so a hook that erases the id makes this very question answer none.
    if (on_source) on_source();
    if (!existing.contains(std::string(id))) return std::nullopt;
    // Only the id and name are filled in, and the kind asked for is ignored; the other members
    // keep their defaults.
    platform::SourceInfo info;
    info.entry.id = std::string(id);
    info.entry.name = name;
    return info;
  }
  std::optional<platform::Picture> picture(const platform::SourceEntry&, std::uint32_t, std::uint32_t) override {
    return std::nullopt;
  }
  std::optional<platform::Picture> app_icon(std::string_view) override { return std::nullopt; }
  platform::SourceInfo main_display() override { return {}; }
  std::optional<platform::SourceGeometry> geometry(const platform::SourceInfo&) override { return std::nullopt; }
  std::vector<platform::OsPermission> permissions() override { return {}; }
  void ask(platform::Permission, bool) override {}
  std::vector<platform::Permission> preflight() override { return {}; }
  std::optional<platform::Permission> can_capture(const std::optional<platform::SourceInfo>&) override {
    return std::nullopt;
  }
  std::optional<std::vector<platform::SoundApp>> sound_apps() override { return apps; }
  platform::WatchHandle watch_sound_apps(platform::Callback) override { return nullptr; }
  platform::SoundModeKind sound_mode_kind(const platform::SoundMode&) override {
    return platform::SoundModeKind::whole_system;
  }
  std::uint8_t exclude_windows(bool, std::span<const std::uint64_t> numbers) override {
    // Copies the numbers, because a span does not own them and they may be gone after the call.
    excluded.emplace_back(numbers.begin(), numbers.end());
    return exclude_answer;
  }
  std::shared_ptr<platform::HostSign> host_sign() override { return sign; }
  std::optional<platform::FrontApp> front_app() override { return std::nullopt; }
  platform::WatchHandle watch_front_app(platform::Callback) override { return nullptr; }
  bool tells_owner_input() const override { return false; }
  platform::BlockState source_blocked(const std::optional<platform::SourceInfo>&) override {
    ++blocked_asks;
    return blocked;
  }
  std::shared_ptr<platform::MarksOverlay> marks_overlay() override { return nullptr; }
  std::shared_ptr<platform::VoiceOutput> voice_output() override { return nullptr; }
  std::vector<platform::ProgramEntry> open_apps() override { return {}; }
  std::vector<platform::ProgramEntry> installed_apps() override { return {}; }

  std::set<std::string> existing;
  /// Runs inside every `source` question.
  std::function<void()> on_source;
  std::string name;  ///< the name `source` answers
  platform::SourceListing listing;
  int source_fetches = 0;
  std::shared_ptr<FakeSign> sign = std::make_shared<FakeSign>();
  std::vector<std::vector<std::uint64_t>> excluded;
  std::uint8_t exclude_answer = 0;
  // None and an empty list are different answers, and a fresh double gives none.
  std::optional<std::vector<platform::SoundApp>> apps;
  platform::BlockState blocked;
  int source_asks = 0;
  int blocked_asks = 0;
};

/// A pass over fresh doubles, with every flag the context can carry.
struct Bench {
  FakeModel model;
  FakeTracks tracks;
  ProgramState state;
  FakeProgram program;
  FakeReports reports;
  FakePlatform os;
  PlanCell plan;
  EncoderOutcomes outcomes;
  std::atomic<std::uint8_t> blocked{1};
  std::atomic<bool> stop{false};
  std::atomic<bool> marks{false};
  std::atomic<bool> front_app{false};
  std::atomic<bool> sound_apps{false};
  std::atomic<bool> sources_changed{false};
  // Shared rather than a plain member: the context gets its own reference, as it does for the
  // sources cell.
  std::shared_ptr<std::atomic<bool>> watcher_running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SourcesCell> sources_cell = std::make_shared<SourcesCell>();
  // Jobs given to spawn_blocking wait here until the test calls them, so the test decides when the
  // blocking work happens.
  std::vector<std::function<void()>> blocking_jobs;
  int wakes = 0;
  std::vector<std::string> geometries;
  std::vector<platform::SourceListing> worker_lists;
  std::vector<PictureResult> results;
  OnePermit watchdog;

  // The context holds pointers to the members and lambdas that capture `this`, so the Bench has to
  // outlive every context made from it. Contexts made one after another share the same doubles, so
  // state carries over from pass to pass.
  PumpContext context() {
    PumpContext c(model, tracks, state, program, reports);
    c.platform = &os;
    c.plan = &plan;
    c.encoder_outcomes = &outcomes;
    c.capture_blocked = &blocked;
    c.stop_flag = &stop;
    c.marks_toggle = &marks;
    c.front_app_changed = &front_app;
    c.sound_apps_changed = &sound_apps;
    // Hands the results out once; the next call gets an empty list.
    c.take_picture_results = [this] { return std::exchange(results, {}); };
    c.give_picture_lists = [this](const platform::SourceListing& l) { worker_lists.push_back(l); };
    c.wake_pump = [this] { ++wakes; };
    c.set_input_geometry = [this](const std::optional<platform::SourceInfo>& s) {
      // A cleared geometry is recorded as "none", so it stays visible in the order of calls.
      geometries.push_back(s ? s->entry.id : "none");
    };
    c.spawn_blocking = [this](std::function<void()> job) { blocking_jobs.push_back(std::move(job)); };
    c.sources_changed = &sources_changed;
    c.watcher_running = watcher_running;
    c.sources_cell = sources_cell;
    return c;
  }
};

/// Captures the messages logged under one target while it lives.
class LogCapture {
 public:
  // Keeps the latest 256 messages; older ones fall out, so a count over a longer run comes out too
  // low.
  explicit LogCapture(std::string target)
      : target_(std::move(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    // Formats the message text alone. With a time or level in front, matching by prefix in `count`
    // would find nothing.
    sink_->set_pattern("%v");
    auto logger = log::to(target_);
    // The logger outlives the capture, so its level is kept for the destructor to put back.
    old_level_ = logger->level();
    logger->set_level(spdlog::level::info);
    // spdlog does not lock this list, so no other thread may log to the target while a capture
    // begins or ends.
    logger->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto logger = log::to(target_);
    auto& sinks = logger->sinks();
    // Removes this capture's sink alone and leaves the others. Two captures on one target have to
    // end in reverse order, or the wrong level is restored.
    std::erase(sinks, sink_);
    logger->set_level(old_level_);
  }
  // A copy would restore the level when it ended, while the original was still capturing.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// The messages logged so far.
  std::vector<std::string> lines() const {
    // Reading does not empty the buffer, so calling again gives the earlier messages too.
    std::vector<std::string> out;
    for (auto& line : sink_->last_formatted()) {
      // The formatter ends each message with a line break, \n or \r\n by platform, which is cut
      // off so that tests can compare whole lines.
      std::string l = line;
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      out.push_back(std::move(l));
    }
    return out;
  }
  /// How many messages begin with `prefix`.
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  std::string target_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum old_level_ = spdlog::level::info;
};

}  // namespace brindlet_app_host::pump::test_doubles
