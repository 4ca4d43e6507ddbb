#pragma once
// The pipeline runner: the shared state of one media pipeline (one video tier, the
// system sound, one shared capture) and its supervisor. The supervisor starts
// workers, watches them for stalls, decides after every failure whether to restart,
// wait or stop for good (restart budget, repeated-crash rule, fatal errors), keeps
// the pipeline's state with a checked transition table and reports every change to
// the family as a `PipelineEvent`. Families only read the shared state, post
// messages and receive events; they never talk to a worker.

#include <any>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "brindlet_pipeline/gates.hpp"
#include "brindlet_pipeline/ring.hpp"
#include "brindlet_pipeline/runner_clock.hpp"
#include "brindlet_pipeline/runner_events.hpp"
#include "brindlet_pipeline/stage.hpp"
#include "brindlet_pipeline/stage_error.hpp"
#include "brindlet_pipeline/thread_name.hpp"

namespace brindlet_pipeline {

/// Number of subscriber slots of every runner.
inline constexpr std::size_t kSubscriberSlots = 16;

/// A bounded channel of `PipelineEvent`s from runners to their family. Sending
/// never waits: a full or closed channel refuses.
class EventChannel {
 public:
  explicit EventChannel(std::size_t capacity = 256) : capacity_(capacity) {}
  /// Offers an event; false when full or closed.
  bool try_send(PipelineEvent event);
  /// The oldest event, if any.
  std::optional<PipelineEvent> try_receive();
  /// Every event received so far is gone; the rest are returned in order.
  std::vector<PipelineEvent> drain();
  /// Refuses every later send.
  void close();
  /// Called on the sending thread after every event the channel takes, outside its
  /// lock, so that whoever drains the channel can be woken instead of polling it.
  /// Must not block. Set it before any runner sends.
  void set_notify(std::function<void()> notify);

 private:
  std::mutex lock_;
  std::deque<PipelineEvent> queue_;
  std::shared_ptr<const std::function<void()>> notify_;
  std::size_t capacity_;
  bool closed_ = false;
};

/// Roles a runner thread announces to the thread hook.
enum class ThreadRole : std::uint8_t { Supervisor = 0, Worker = 1, Subscriber = 2 };

/// Called by every runner thread first thing, with its role.
class ThreadHook {
 public:
  virtual ~ThreadHook() = default;
  /// Runs on the new thread. The default hook leaves the thread's scheduling as
  /// it is (Linux has no quality-of-service classes to pick from).
  virtual void thread_started(ThreadRole role);
};

/// One stage's figures for one published picture.
struct StageReport {
  std::uint32_t busy_us = 0;  ///< saturating at 2^32 - 1
  std::uint32_t cpu = 0;      ///< growth of the runner's cost clock over the stage, saturating; 0 without one
  std::uint16_t runs = 0;     ///< saturating at 65535
  bool operator==(const StageReport&) const = default;
};

/// What the frame observer gets after every published picture, on the worker thread.
struct FrameReport {
  std::uint64_t capture_us = 0;  ///< the picture's capture time (a repeated picture: the time of the repeat)
  std::uint64_t report_us = 0;   ///< media clock when the worker took the tick's result
  std::uint32_t pipeline_id = 0;
  std::uint32_t generation = 0;  ///< the worker's
  std::uint32_t frame = 0;       ///< the tick request's frame number
  std::uint32_t bytes = 0;       ///< bytes published in the tick, saturating at 2^32 - 1
  std::array<StageReport, kStageCount> stages{};  ///< in `PipelineStage` order
  bool key = false;              ///< a key unit was published
};

/// Receives a `FrameReport` per published picture. Must not wait.
using FrameObserver = std::function<void(const FrameReport&)>;

/// The settings a runner starts from. `video()` gives the template every family
/// clones; families replace events, name and pipeline_id per pipeline.
struct RunnerConfig {
  std::shared_ptr<EventChannel> events;  ///< where events go; none drops them
  std::string name = "video";            ///< the chain name ("video-main7")
  Duration stall_after = std::chrono::seconds(1);
  Duration build_stall_after = std::chrono::seconds(5);
  Duration tick = std::chrono::milliseconds(50);
  Duration restart_window = std::chrono::seconds(30);
  Duration restart_backoff = std::chrono::milliseconds(100);
  Duration crash_window = std::chrono::seconds(60);
  Duration stale_grace = std::chrono::seconds(10);
  Duration idle_wait = std::chrono::milliseconds(20);
  Duration key_interval = std::chrono::milliseconds(500);
  std::uint64_t ring_capacity = 16;
  std::shared_ptr<ExitGate> successor;  ///< an older pipeline of the same track still ending
  std::shared_ptr<ThreadHook> thread_hook = std::make_shared<ThreadHook>();
  std::function<std::uint64_t()> cost_clock;  ///< optional CPU cost counter read around deliveries and stages
  std::shared_ptr<DeliveryObserver> delivery_observer;
  FrameObserver frame_observer;  ///< optional
  std::uint32_t pipeline_id = 0;
  std::uint32_t transient_limit = 3;
  std::uint32_t restart_budget = 3;
  std::uint32_t ring_pictures = 2;
  std::shared_ptr<RunnerClock> clock = media_clock();  ///< every time stamp, timeout and sleep

  /// The video template (the defaults above).
  static RunnerConfig video() { return {}; }
};

/// One worker's heartbeat, shared by the worker and the supervisor's watchdog.
struct WorkerToken {
  std::atomic<std::uint64_t> progress{0};  ///< clock time of the last mark, 0 before the first
  std::atomic<std::uint8_t> stage{0};      ///< `PipelineStage` of the last mark

  /// Stores `now_us`, then the stage.
  void mark(PipelineStage s, std::uint64_t now_us) {
    progress.store(now_us);
    stage.store(static_cast<std::uint8_t>(s));
  }
  /// The stage of the last mark.
  PipelineStage current() const { return static_cast<PipelineStage>(stage.load()); }
};

/// How a worker ended.
struct WorkerOutcome {
  struct Stopped {};     ///< saw the stop flag
  struct Superseded {};  ///< its generation is no longer current
  /// Wants to be rebuilt from `settings`; the reason names the chain's settings.
  struct NeedsNewStages {
    std::any settings;
    std::string_view reason;
  };
  struct Failed {
    Failure failure;
  };
  using Value = std::variant<Stopped, Superseded, NeedsNewStages, Failed>;
  Value value;
};

/// What a worker (or a family) posts to the supervisor.
struct WorkerMessage {
  struct Done {
    std::uint32_t generation = 0;
    WorkerOutcome outcome;
  };
  struct Settings {
    std::uint32_t generation = 0;
    std::any settings;
  };
  struct Nudge {};
  using Value = std::variant<Done, Settings, Nudge>;
  Value value;
};

/// The supervisor's inbox: many senders, one receiver; sending never blocks and
/// nothing sent is lost.
class WorkerChannel {
 public:
  /// Posts a message. Any thread.
  void send(WorkerMessage message);
  /// Waits up to `timeout` of `clock` for one message.
  std::optional<WorkerMessage> receive(RunnerClock& clock, Duration timeout);

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<WorkerMessage> queue_;
};

/// The runner's state record, as the families read it.
struct StateRecord {
  RunnerState state = RunnerState::Starting;
  std::uint64_t changed_us = 0;       ///< clock time of the last transition
  std::uint32_t transitions = 0;
  std::uint32_t restarts = 0;         ///< entries into `Restarting`
  std::uint32_t generation = 0;       ///< newest worker started; stamped on transition events
  std::optional<TransitionCause> last_cause;
  std::optional<PipelineStop> last_stop;
};

/// Per-stage figures the worker loop adds up.
struct StageTotals {
  std::atomic<std::uint64_t> runs{0};
  std::atomic<std::uint64_t> busy_us{0};
  std::atomic<std::uint64_t> busy_max_us{0};
  std::atomic<std::uint64_t> cpu{0};
};

/// Counters of a runner (relaxed atomics, read by the families' statistics).
struct RunnerCounters {
  std::atomic<std::uint64_t> events_unsent{0};
  std::atomic<std::uint64_t> subscribers_ended{0};
  std::atomic<std::uint64_t> pictures{0};
  std::atomic<std::uint64_t> key_pictures{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> no_frame{0};
  std::atomic<std::uint64_t> transient_errors{0};
  std::array<StageTotals, kStageCount> stages;
};

/// Result of `Runner::spawn_subscriber`.
enum class AttachResult : std::uint8_t {
  NoFreeSlot = 0,      ///< "all 16 subscriber slots are in use"
  AlreadyAttached = 1, ///< "this subscriber is already attached"
  Stopped = 2,         ///< "the pipeline has stopped"
  ThreadRefused = 3,   ///< "the OS refused a subscriber thread"
  Attached = 255,
};

/// The shared state of one pipeline: settings, flags, generation counter, state
/// record, wake cells, subscriber slots, gates, counters and the family-facing
/// fields. Shared by the family, the supervisor, the workers and the subscribers.
class Runner : public std::enable_shared_from_this<Runner> {
 public:
  /// A runner in state `Starting`; `kind` picks the subscriber rule.
  static std::shared_ptr<Runner> create(RunnerConfig config, RingKind kind = RingKind::Video);
  ~Runner();

  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  const RunnerConfig& config() const { return config_; }
  RunnerClock& clock() const { return *config_.clock; }
  RingKind kind() const { return kind_; }
  WorkerChannel& channel() { return channel_; }

  /// The one place the state changes. With `only_current` the call is refused
  /// unless `generation` is the generation counter (a retired worker changes
  /// nothing); a transition outside the table is refused. An accepted change is
  /// recorded (time, count, restart count, last cause, last stop) and emitted as
  /// a `Transition` event; a refused one leaves no trace. Any thread.
  bool set_state(bool only_current, std::uint32_t generation, RunnerState to, TransitionCause cause);

  /// Sends an event stamped with the pipeline id and the clock without waiting;
  /// a missing, full or closed channel drops it (counted when there is a channel).
  void emit(std::uint32_t generation, PipelineEventKind kind);

  /// A copy of the state record.
  StateRecord record() const;
  /// The current state.
  RunnerState state() const { return record().state; }

  /// Family: end the pipeline. Sets the stop flag, wakes the worker and the
  /// subscribers and nudges the supervisor; does not wait.
  void request_stop();
  /// True once the stop flag is set.
  bool stop_requested() const { return stop_.load(); }

  /// Family: asks for a key frame on the next tick.
  void request_key_frame();
  /// Worker: takes the key-frame wish (clears it).
  bool take_key_frame() { return key_frame_.exchange(false); }
  /// True while a key frame is wished for.
  bool key_frame_pending() const { return key_frame_.load(); }

  /// The generation counter (the newest worker's number).
  std::uint32_t generation() const { return generation_.load(); }
  /// Advances the generation counter; the new value.
  std::uint32_t advance_generation() { return generation_.fetch_add(1) + 1; }
  /// Records `g` as the generation stamped on transition events.
  void record_generation(std::uint32_t g);

  /// The worker's wake cell (the current worker registers itself).
  WakeCell& worker_wake() { return worker_wake_; }
  /// Wakes the current worker, if one is registered.
  void wake_worker() { worker_wake_.wake(); }

  ExitGate& exit_gate() { return *exit_gate_; }
  /// The exit gate, for a successor pipeline to wait on.
  std::shared_ptr<ExitGate> exit_gate_handle() { return exit_gate_; }
  BuildGate& build_gate() { return build_gate_; }
  RunnerCounters& counters() { return counters_; }

  // --- family-facing fields --------------------------------------------------
  /// Family: settings for the next worker; a running worker rebuilds from them.
  void set_pending_settings(std::any settings);
  /// Worker: takes the pending settings (the slot becomes empty).
  std::optional<std::any> take_pending_settings();
  /// Family: widens the pending frame range to the smaller first and larger last,
  /// or makes (first, last) the pending range when none is pending.
  void merge_range(std::uint32_t first, std::uint32_t last);
  /// Worker: takes the pending range, if any.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> take_range();
  std::atomic<std::uint32_t> frame_counter{0};
  std::atomic<std::uint32_t> target_kbps{0};
  std::atomic<std::uint32_t> fec_share{0};
  std::atomic<bool> struggling{false};

  // --- subscribers --------------------------------------------------------------
  /// Attaches a session: claims a free slot and starts its thread
  /// "{name}-s{slot}". Waits up to 20 ms for a stopping slot when none is free.
  /// The sink is dropped on every answer but `Attached`.
  AttachResult spawn_subscriber(std::uint64_t session, std::unique_ptr<SubscriberSink> sink);
  /// Detaches that session's subscriber; nothing when it has none.
  void stop_worker(std::uint64_t session);
  /// The subscriber half of the watchdog: ends every subscriber stuck in its
  /// sink's send for longer than stall_after ("stalled: {} ms inside send") and
  /// frees its slot at once, even if that send never returns. `current_generation`
  /// stamps the event (0 when there is no current worker). Supervisor thread.
  void check_subscribers(std::uint32_t current_generation);
  /// Every starting or running slot becomes stopping; every slot thread is woken.
  void close_slots();
  /// Slots in state starting or running whose paused flag is clear.
  std::size_t active_subscribers() const;
  /// Slot `i` (0..15).
  SubscriberSlot& slot(std::size_t i) { return *slots_[i]; }
  /// Family: pauses or resumes one session's subscription.
  void set_paused(std::uint64_t session, bool paused);

  /// The subscriber thread's body for slot `index`; `tenancy` is the slot's
  /// tenancy number when it was claimed.
  void serve_subscriber(std::size_t index, std::unique_ptr<SubscriberSink> sink, std::uint64_t tenancy);

 private:
  Runner(RunnerConfig config, RingKind kind);
  void free_slot(SubscriberSlot& slot);

  RunnerConfig config_;
  RingKind kind_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> key_frame_{false};
  std::atomic<std::uint32_t> generation_{0};
  mutable std::mutex state_lock_;
  StateRecord record_;
  WakeCell worker_wake_;
  std::array<std::unique_ptr<SubscriberSlot>, kSubscriberSlots> slots_;
  std::shared_ptr<ExitGate> exit_gate_ = std::make_shared<ExitGate>();
  BuildGate build_gate_;
  RunnerCounters counters_;
  WorkerChannel channel_;
  std::mutex settings_lock_;
  std::optional<std::any> pending_settings_;
  std::mutex control_lock_;
  bool range_pending_ = false;
  std::uint32_t range_first_ = 0;
  std::uint32_t range_last_ = 0;
};

/// What a new worker is given.
struct WorkerStart {
  std::shared_ptr<Runner> runner;
  std::shared_ptr<WorkerToken> token;
  std::uint32_t generation = 0;
  std::any settings;                    ///< a copy of the remembered settings
  std::shared_ptr<ExitGate> successor;  ///< only for generation 1
};

/// Starts a worker. Answers an empty text when the worker runs, else the system's
/// error text. The production launcher starts a detached thread "{name}-g{g}"
/// running the worker loop; tests script workers without threads.
using WorkerLauncher = std::function<std::string(WorkerStart)>;

/// The supervisor of one runner and its supervisor-local state: the remembered
/// settings, the current worker, the retired workers, the restart times and the
/// last crash. Lives on the supervisor thread.
class Supervisor {
 public:
  Supervisor(std::shared_ptr<Runner> runner, std::any settings, WorkerLauncher launcher);

  /// The supervisor thread's body: runs until the pipeline has ended, then opens
  /// the exit gate.
  void supervise();

  /// Announces the thread and starts the first worker; false when the pipeline
  /// ended (the exit gate is then open).
  bool start();
  /// One pass: receive with timeout tick, act, watch the subscribers and the
  /// worker; false when the pipeline ended (the exit gate is then open).
  bool step();

  /// The failure policy; true when a new worker runs.
  bool handle_failure(Failure failure, std::optional<Duration> stalled_for);
  /// Starts the next worker; false after recording `Stopped`.
  bool spawn_worker();
  /// Takes the current worker out of service (it may still run).
  void retire();

  /// The current worker's generation, if any.
  std::optional<std::uint32_t> current_generation() const;
  /// The current worker's token, if any.
  std::shared_ptr<WorkerToken> current_token() const { return current_ ? current_->token : nullptr; }
  /// Generations of the retired workers, in retirement order.
  std::vector<std::uint32_t> retired_generations() const;
  /// The settings the next worker will be built from.
  const std::any& remembered_settings() const { return settings_; }

 private:
  struct Current {
    std::shared_ptr<WorkerToken> token;
    std::uint32_t generation = 0;
  };
  struct Retired {
    std::uint64_t at_us = 0;
    std::uint32_t generation = 0;
  };

  void stop_sequence();
  void end();
  bool stop_for_good(PipelineStop stop);
  void forget_retired(std::uint32_t generation);
  bool act(WorkerMessage message);
  bool watch_worker();

  std::shared_ptr<Runner> runner_;
  std::any settings_;
  WorkerLauncher launcher_;
  std::optional<Current> current_;
  std::vector<Retired> retired_;
  std::deque<std::uint64_t> restart_times_;
  std::optional<std::uint64_t> last_crash_us_;
};

/// Starts the supervisor thread "{name}-sup" for `runner`, building workers with
/// `launcher` from `settings`. The thread is detached; the runner's exit gate
/// opens when it ends. False (with the system's error text) when the thread could
/// not be started.
std::expected<void, std::string> start_supervisor(std::shared_ptr<Runner> runner, std::any settings,
                                                  WorkerLauncher launcher);

}  // namespace brindlet_pipeline
