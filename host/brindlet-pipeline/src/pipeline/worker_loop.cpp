/*
 * Builds a chain of stages on a worker thread and ticks it until the worker is superseded,
 * stopped, handed new settings or failed. The launcher starts a named thread that enters
 * Worker::run; run calls body, which builds the chain and goes on into loop, and the outcome comes
 * back to run for teardown and one Done message. The Runner is shared with other threads: it hands
 * over requests and settings, takes counters and state changes, and its generation number tells a
 * worker that a newer one has replaced it.
 */
#include "brindlet_pipeline/worker_loop.hpp"

#include <fmt/format.h>

namespace brindlet_pipeline {
namespace {

// A failed exchange reloads cur, so the loop ends once the stored value has reached v. Raising 40
// to 70 while another thread stores 90 reloads 90 and leaves it in place.
void atomic_max(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  auto cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Clamps where a plain cast would wrap: 4294967296 gives 4294967295, not 0.
std::uint32_t saturate32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); }

class Worker {
 public:
  // runner_ is bound before keep_ moves the pointer out of start. Members initialise in
  // declaration order, so runner_ must stay declared ahead of keep_, or it would be bound through
  // an emptied pointer.
  Worker(WorkerStart start, ChainKind& kind)
      : runner_(*start.runner),
        keep_(std::move(start.runner)),
        token_(std::move(start.token)),
        g_(start.generation),
        settings_(std::move(start.settings)),
        successor_(std::move(start.successor)),
        kind_(kind) {}

  void run() {
    WorkerOutcome outcome = body();
    // Dropping the chain stops its parts; a crash there is only worth reporting on a failure.
    if (chain_) {
      // Nothing may escape here: the Done message below still has to be sent, and an exception
      // leaving the thread's function would end the process.
      try {
        chain_->teardown();
      } catch (...) {
        if (auto* failed = std::get_if<WorkerOutcome::Failed>(&outcome.value)) {
          failed->failure.message += "; teardown panicked: " + crash_text(std::current_exception());
        }
      }
      // The chain is destroyed before Done goes out, so the receiver can count on its parts being
      // gone.
      chain_.reset();
    }
    // The wake slot holds a pointer to a member of this worker, so it is cleared before the worker
    // goes away.
    runner_.worker_wake().clear_if(&parker_);
    mark(PipelineStage::Idle);
    runner_.channel().send({WorkerMessage::Done{g_, std::move(outcome)}});
  }

 private:
  void mark(PipelineStage s) { token_->mark(s, runner_.clock().now_us()); }
  bool superseded() const { return runner_.generation() != g_; }

  FrameReport frame_report(const Published& published, const TickRequest& request, const TickTimings& timings) {
    FrameReport r;
    r.capture_us = published.capture_us;
    r.report_us = runner_.clock().now_us();
    r.pipeline_id = runner_.config().pipeline_id;
    r.generation = g_;
    r.frame = request.frame;
    r.bytes = saturate32(published.bytes);
    for (std::size_t i = 0; i < kStageCount; ++i) {
      r.stages[i] = {timings[i].busy_us, saturate32(timings[i].cpu), timings[i].runs};
    }
    r.key = published.key;
    return r;
  }

  WorkerOutcome body() {
    const auto& cfg = runner_.config();
    auto& clock = runner_.clock();
    cfg.thread_hook->thread_started(ThreadRole::Worker);

    // Waiting for the predecessor pipeline (or for another worker's build) is not
    // this worker's own work: it is marked Idle, so the build watchdog does not
    // count it; the waits are bounded on their own.
    if (successor_) {
      mark(PipelineStage::Idle);
      successor_->wait(clock, cfg.build_stall_after);
    }
    mark(PipelineStage::Idle);
    // wait_enter gives up after one tick so that supersession is noticed while waiting. Returning
    // from here needs no leave(), as the gate was not entered.
    while (!runner_.build_gate().wait_enter(clock, cfg.tick)) {
      if (superseded()) return {WorkerOutcome::Superseded{}};
    }

    // Taken after the waits, so settings that arrived meanwhile go into this build instead of
    // forcing another one.
    if (auto pending = runner_.take_pending_settings()) settings_ = std::move(*pending);
    mark(PipelineStage::Build);
    // The error is a placeholder: build overwrites it, or build_crash is set and it is not looked
    // at.
    std::expected<std::unique_ptr<Chain>, StageError> built = std::unexpected(StageError{});
    std::optional<std::string> build_crash;
    // Exceptions are held as text so that both paths reach leave() below; otherwise the gate would
    // stay taken and block the next build.
    try {
      BuildContext context{runner_, *token_, g_};
      built = kind_.build(settings_, context);
    } catch (...) {
      build_crash = crash_text(std::current_exception());
    }
    mark(PipelineStage::Idle);
    runner_.build_gate().leave();
    if (build_crash) {
      return {WorkerOutcome::Failed{Failure{*build_crash, true, Severity::Rebuild, PipelineStage::Build}}};
    }
    if (!built) return {WorkerOutcome::Failed{std::move(built.error()).into_failure()}};
    chain_ = std::move(*built);

    // Reports the settings the chain was really built with, which may be the pending ones rather
    // than those the worker started with.
    runner_.channel().send({WorkerMessage::Settings{g_, settings_}});
    // A build can take long, so both conditions are checked again before this worker announces
    // itself as running.
    if (superseded()) return {WorkerOutcome::Superseded{}};
    if (runner_.stop_requested()) return {WorkerOutcome::Stopped{}};
    runner_.worker_wake().set(&parker_);
    runner_.set_state(true, g_, RunnerState::Running, TransitionCause::StagesBuilt{g_});
    runner_.request_key_frame();
    return loop();
  }

  WorkerOutcome loop() {
    const auto& cfg = runner_.config();
    auto& clock = runner_.clock();
    auto& counters = runner_.counters();
    bool degraded = false;
    bool paused = false;
    bool ticked = false;
    std::uint32_t streak = 0;

    for (;;) {
      if (superseded()) return {WorkerOutcome::Superseded{}};
      if (runner_.stop_requested()) return {WorkerOutcome::Stopped{}};
      const auto active = runner_.active_subscribers();

      // Pending settings wait until this chain has ticked once, whatever the result, unless nobody
      // is watching. Without that, a steady flow of changes could cause rebuild after rebuild with
      // no picture between them.
      if (active == 0 || ticked) {
        if (auto pending = runner_.take_pending_settings()) {
          mark(PipelineStage::Build);
          mark(PipelineStage::Idle);
          return {WorkerOutcome::NeedsNewStages{std::move(*pending), kind_.settings_reason()}};
        }
      }
      if (active == 0) {
        // paused takes the result of set_state, so a change that was not accepted is tried again
        // after the next park.
        if (!paused) {
          paused = runner_.set_state(true, g_, RunnerState::Paused, TransitionCause::NoActiveSubscriber{});
          if (paused) degraded = false;
        }
        parker_.park(clock, cfg.idle_wait);
        continue;
      }
      if (paused) {
        runner_.set_state(true, g_, RunnerState::Running, TransitionCause::SubscriberActive{});
        paused = false;
        runner_.request_key_frame();
      }

      // The key frame and range requests are taken out of the runner here, so a tick that yields
      // no picture must put them back through give_back.
      TickRequest request;
      request.frame = runner_.frame_counter.load();
      request.key = runner_.take_key_frame();
      if (auto range = runner_.take_range()) {
        request.range_pending = true;
        request.first = range->first;
        request.last = range->second;
      }
      request.target_kbps = runner_.target_kbps.load();
      request.fec_share = static_cast<std::uint8_t>(runner_.fec_share.load() & 0xff);

      TickTimings timings{};
      TickResult result = NoFrame{};
      try {
        result = chain_->tick(request, timings);
      } catch (...) {
        return {WorkerOutcome::Failed{
            Failure{crash_text(std::current_exception()), true, Severity::Rebuild, token_->current()}}};
      }
      // Checked before the result is used, so a replaced worker does not advance the shared frame
      // counter or change the state.
      if (superseded()) return {WorkerOutcome::Superseded{}};
      auto* published = std::get_if<Published>(&result);
      runner_.struggling.store(published && published->struggling);

      if (published) {
        // One tick may publish several pictures: at frame 100 with 2 pictures, the next request
        // carries 102.
        runner_.frame_counter.fetch_add(published->pictures);
        if (degraded) degraded = !runner_.set_state(true, g_, RunnerState::Running, TransitionCause::FrameDelivered{});
        streak = 0;
        counters.pictures.fetch_add(published->pictures, std::memory_order_relaxed);
        if (published->key) counters.key_pictures.fetch_add(1, std::memory_order_relaxed);
        counters.bytes.fetch_add(std::min<std::uint64_t>(published->bytes, UINT32_MAX), std::memory_order_relaxed);
        for (std::size_t i = 0; i < kStageCount; ++i) {
          const auto& t = timings[i];
          if (!t.ran) continue;
          auto& total = counters.stages[i];
          total.runs.fetch_add(1, std::memory_order_relaxed);
          total.busy_us.fetch_add(t.busy_us, std::memory_order_relaxed);
          atomic_max(total.busy_max_us, t.busy_us);
          total.cpu.fetch_add(t.cpu, std::memory_order_relaxed);
        }
        if (cfg.frame_observer) cfg.frame_observer(frame_report(*published, request, timings));
      } else if (std::holds_alternative<NoFrame>(result)) {
        // A tick without a frame leaves streak alone: it neither counts as an error nor clears
        // earlier ones.
        counters.no_frame.fetch_add(1, std::memory_order_relaxed);
        give_back(request);
      } else {
        Failure failure = std::move(std::get<StageError>(result)).into_failure();
        if (failure.severity != Severity::Transient) return {WorkerOutcome::Failed{std::move(failure)}};
        counters.transient_errors.fetch_add(1, std::memory_order_relaxed);
        give_back(request);
        // Counts transient errors since the last picture. With a limit of 3, the third one turns
        // the state to Degraded; the next picture resets the count and asks for Running.
        ++streak;
        if (!degraded && streak >= cfg.transient_limit) {
          degraded = runner_.set_state(true, g_, RunnerState::Degraded,
                                       TransitionCause::TransientFailures{failure.stage, streak});
        }
      }
      ticked = true;
    }
  }

  // A request that led to no picture is handed to the next tick.
  void give_back(const TickRequest& request) {
    // Merged rather than stored, since new requests may have reached the runner during the tick.
    if (request.key) runner_.request_key_frame();
    if (request.range_pending) runner_.merge_range(request.first, request.last);
  }

  Runner& runner_;
  std::shared_ptr<Runner> keep_;
  std::shared_ptr<WorkerToken> token_;
  std::uint32_t g_;
  std::any settings_;
  std::shared_ptr<ExitGate> successor_;
  ChainKind& kind_;
  std::unique_ptr<Chain> chain_;
  Parker parker_;
};

}  // namespace

void run_worker(WorkerStart start, ChainKind& chain) { Worker(std::move(start), chain).run(); }

WorkerLauncher thread_launcher(std::shared_ptr<ChainKind> chain) {
  return [chain = std::move(chain)](WorkerStart start) -> std::string {
    const auto name = fmt::format("{}-g{}", start.runner->config().name, start.generation);
    // std::function needs a copyable callable, so start travels in a shared pointer. The captured
    // chain keeps alive the ChainKind that Worker holds by reference on the detached thread.
    auto started = start_named_thread(name, [chain, start = std::make_shared<WorkerStart>(std::move(start))] {
      run_worker(std::move(*start), *chain);
    });
    return started ? std::string() : started.error();
  };
}

}  // namespace brindlet_pipeline
