/*
 * Keeps one worker running and replaces it when it fails, stalls or needs new stages. Each step
 * waits up to one tick for a message, acts on it, then checks the subscribers and the worker for
 * stalls. Workers are told apart by generation, so a late message from a replaced one cannot
 * affect its successor. Failures go through handle_failure(), which either ends the pipeline or
 * waits and launches the next worker. A false result anywhere in this chain means supervision is
 * over, and the exit gate is then opened.
 */
#include <algorithm>

#include "brindlet_pipeline/runner.hpp"
#include "overload.hpp"
#include "pipeline/us_of.hpp"

namespace brindlet_pipeline {
Supervisor::Supervisor(std::shared_ptr<Runner> runner, std::any settings, WorkerLauncher launcher)
    : runner_(std::move(runner)), settings_(std::move(settings)), launcher_(std::move(launcher)) {}

void Supervisor::supervise() {
  if (!start()) return;
  while (step()) {
  }
}

bool Supervisor::start() {
  runner_->config().thread_hook->thread_started(ThreadRole::Supervisor);
  if (!spawn_worker()) {
    end();
    return false;
  }
  return true;
}

bool Supervisor::step() {
  auto& cfg = runner_->config();
  // Returns early when a message arrives, including the nudge sent by request_stop().
  auto message = runner_->channel().receive(runner_->clock(), cfg.tick);
  if (runner_->stop_requested()) {
    // The current worker may have ended just now (it saw the stop flag first): its
    // `Done` is this message, so the stop sequence must not wait for it again.
    if (auto* done = message ? std::get_if<WorkerMessage::Done>(&message->value) : nullptr) {
      forget_retired(done->generation);
      if (current_ && current_->generation == done->generation) current_.reset();
    }
    stop_sequence();
    end();
    return false;
  }
  if (message && !act(std::move(*message))) {
    end();
    return false;
  }
  runner_->check_subscribers(current_ ? current_->generation : 0);
  if (!watch_worker()) {
    end();
    return false;
  }
  return true;
}

// Returns false when supervision must end.
bool Supervisor::act(WorkerMessage message) {
  return std::visit(
      Overload{
          [&](WorkerMessage::Done& done) {
            forget_retired(done.generation);
            // A retired worker reporting at last: it has been struck off the list above, and its
            // outcome no longer matters.
            if (!current_ || current_->generation != done.generation) return true;
            current_.reset();
            return std::visit(
                Overload{
                    [](WorkerOutcome::Stopped&) { return true; },
                    [](WorkerOutcome::Superseded&) { return true; },
                    [&](WorkerOutcome::NeedsNewStages& n) {
                      // Kept for later restarts too, not just for the launch below.
                      settings_ = std::move(n.settings);
                      if (runner_->set_state(false, 0, RunnerState::Reconfiguring,
                                             TransitionCause::NeedsNewStages{n.reason})) {
                        return spawn_worker();
                      }
                      return true;
                    },
                    [&](WorkerOutcome::Failed& f) { return handle_failure(std::move(f.failure), std::nullopt); },
                },
                done.outcome.value);
          },
          [&](WorkerMessage::Settings& s) {
            // Remembers what the current worker runs with, so a restart does not fall back to
            // older settings.
            if (current_ && current_->generation == s.generation) settings_ = std::move(s.settings);
            return true;
          },
          [](WorkerMessage::Nudge&) { return true; },
      },
      message.value);
}

// The worker half of the watchdog. Build counts from the worker's last sign of life
// in the build (a chain's build marks `Build` again between its own bounded steps),
// and time spent waiting on others is marked `Idle`, so a slow but healthy start is
// not taken for a stall.
bool Supervisor::watch_worker() {
  if (!current_) return true;
  const auto stage = current_->token->current();
  if (stage == PipelineStage::Idle) return true;
  const auto& cfg = runner_->config();
  const Duration limit = stage == PipelineStage::Build ? cfg.build_stall_after : cfg.stall_after;
  const auto now = runner_->clock().now_us();
  const auto progress = current_->token->progress.load();
  const std::uint64_t elapsed_us = now > progress ? now - progress : 0;
  const Duration elapsed = std::chrono::microseconds(elapsed_us);
  if (elapsed <= limit) return true;
  // The stuck thread cannot be killed, only disowned. The generation moves on, so its later
  // set_state() calls made with `only_current` are refused.
  retire();
  return handle_failure(Failure{"", false, Severity::Rebuild, stage}, elapsed);
}

// Called with no current worker. Decides in order: a fatal error or a second crash within the
// crash window stops for good; otherwise the restart budget is charged, the state becomes
// Restarting, and a new worker starts after a delay.
bool Supervisor::handle_failure(Failure failure, std::optional<Duration> stalled_for) {
  auto& cfg = runner_->config();
  auto& clock = runner_->clock();
  const auto now = clock.now_us();

  if (failure.severity == Severity::Fatal) {
    return stop_for_good(PipelineStop::Fatal{failure.stage, failure.message});
  }
  if (failure.crashed) {
    if (last_crash_us_ && now - *last_crash_us_ < us_of(cfg.crash_window)) {
      return stop_for_good(PipelineStop::RepeatedPanic{failure.stage});
    }
    last_crash_us_ = now;
  }
  bool waiting = false;
  if (!failure.crashed && failure.severity == Severity::Rebuild && failure.stage == PipelineStage::Build) {
    // A rebuild that fails while a recently retired worker has not yet reported its end may fail
    // because of that worker, so it is retried without being charged to the budget.
    waiting = std::any_of(retired_.begin(), retired_.end(),
                          [&](const Retired& r) { return now - r.at_us < us_of(cfg.stale_grace); });
  }
  // The budget covers a sliding window: restarts at least `restart_window` old are forgotten.
  while (!restart_times_.empty() && now - restart_times_.front() >= us_of(cfg.restart_window)) {
    restart_times_.pop_front();
  }
  const auto n = restart_times_.size();
  std::uint64_t count = n;
  if (!waiting) {
    // With a budget of 3, the fourth charged failure inside the window stops the pipeline.
    if (n >= cfg.restart_budget) {
      return stop_for_good(PipelineStop::RestartBudgetExhausted{n, cfg.restart_window});
    }
    restart_times_.push_back(now);
    count = n + 1;
  }

  auto cause = [&]() -> TransitionCause {
    // Tested first, since a stall comes with an empty message and its duration is the useful part.
    if (stalled_for) return TransitionCause::Stalled{failure.stage, *stalled_for};
    if (failure.crashed) return TransitionCause::Panicked{failure.stage, failure.message};
    if (waiting) return TransitionCause::WaitingForStale{retired_.empty() ? 0 : retired_.back().generation};
    return TransitionCause::StageFailed{failure.stage, failure.severity, failure.message};
  }();
  runner_->set_state(false, 0, RunnerState::Restarting, std::move(cause));

  std::uint64_t delay_us = 0;
  if (waiting) {
    delay_us = us_of(cfg.restart_backoff);
  } else if (count > 1) {
    // The first restart has no delay, the second waits one backoff, and each further one twice as
    // long: with 100 ms, the fourth waits 100 << 2 = 400 ms. The shift stops at 16, and a result
    // too large for 64 bits becomes the maximum.
    const auto shift = std::min<std::uint64_t>(count - 2, 16);
    const auto base = us_of(cfg.restart_backoff);
    delay_us = base > (UINT64_MAX >> shift) ? UINT64_MAX : base << shift;
  }
  const auto until = now + delay_us < now ? UINT64_MAX : now + delay_us;
  for (auto t = clock.now_us(); t < until && !runner_->stop_requested(); t = clock.now_us()) {
    // Waiting in slices of at most a tick keeps the subscriber watchdog running during a long
    // backoff. Only `Done` messages matter here, as there is no current worker.
    const auto wait = std::min<std::uint64_t>(until - t, us_of(cfg.tick));
    auto message = runner_->channel().receive(clock, std::chrono::microseconds(wait));
    if (message) {
      if (auto* done = std::get_if<WorkerMessage::Done>(&message->value)) forget_retired(done->generation);
    }
    runner_->check_subscribers(current_ ? current_->generation : 0);
  }
  if (runner_->stop_requested()) return stop_for_good(PipelineStop::Requested{});
  return spawn_worker();
}

bool Supervisor::spawn_worker() {
  const auto g = runner_->advance_generation();
  runner_->record_generation(g);
  auto token = std::make_shared<WorkerToken>();
  // Only the first generation is given the configured successor; restarted workers get null.
  WorkerStart start{runner_, token, g, settings_, g == 1 ? runner_->config().successor : nullptr};
  std::string error = launcher_(std::move(start));
  // The launcher reports failure by a non-empty text, and a thread that cannot be started ends the
  // pipeline without a retry.
  if (!error.empty()) {
    return stop_for_good(PipelineStop::Fatal{PipelineStage::Build, "spawn worker thread: " + error});
  }
  current_ = Current{std::move(token), g};
  return true;
}

void Supervisor::retire() {
  if (current_) {
    // Stays listed until the worker's `Done` arrives, which lets handle_failure() see that it may
    // still be running.
    retired_.push_back({runner_->clock().now_us(), current_->generation});
    current_.reset();
  }
  // Advanced even without a current worker, so no earlier generation counts as current any more.
  runner_->advance_generation();
  runner_->worker_wake().set(nullptr);
}

// Returns false so that callers can pass it straight on as the end of supervision.
bool Supervisor::stop_for_good(PipelineStop stop) {
  retire();
  runner_->close_slots();
  runner_->set_state(false, 0, RunnerState::Stopped, TransitionCause::Stopped{std::move(stop)});
  return false;
}

void Supervisor::stop_sequence() {
  auto& cfg = runner_->config();
  auto& clock = runner_->clock();
  runner_->close_slots();
  if (current_) {
    // The worker gets the longer of the two stall limits to finish by itself; after that it is
    // retired, whether or not it has ended.
    const auto deadline = clock.now_us() + us_of(std::max(cfg.stall_after, cfg.build_stall_after));
    for (auto now = clock.now_us(); now < deadline; now = clock.now_us()) {
      auto message = runner_->channel().receive(clock, std::chrono::microseconds(deadline - now));
      if (!message) break;
      if (auto* done = std::get_if<WorkerMessage::Done>(&message->value)) {
        forget_retired(done->generation);
        if (current_ && done->generation == current_->generation) break;
      }
    }
  }
  retire();
  // Repeated for subscribers that attached while the worker was being waited for.
  runner_->close_slots();
  runner_->set_state(false, 0, RunnerState::Stopped, TransitionCause::Stopped{PipelineStop::Requested{}});
}

void Supervisor::end() { runner_->exit_gate().open(); }

void Supervisor::forget_retired(std::uint32_t generation) {
  std::erase_if(retired_, [&](const Retired& r) { return r.generation == generation; });
}

std::optional<std::uint32_t> Supervisor::current_generation() const {
  if (!current_) return std::nullopt;
  return current_->generation;
}

std::vector<std::uint32_t> Supervisor::retired_generations() const {
  std::vector<std::uint32_t> out;
  for (const auto& r : retired_) out.push_back(r.generation);
  return out;
}

}  // namespace brindlet_pipeline
