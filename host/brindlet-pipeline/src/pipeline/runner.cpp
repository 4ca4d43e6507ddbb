/*
 * Carries the runner's shared state between the threads that control it, supervise it and do its
 * work. State changes go through one locked check that updates the record and emits an event,
 * while requests are left as flags or pending values and followed by a wake. Events leave through
 * a bounded queue that refuses when full, and worker messages reach the supervisor through an
 * unbounded one. The supervisor thread started here holds a shared reference, so the runner lives
 * at least as long as that thread.
 */
#include "brindlet_pipeline/runner.hpp"

namespace brindlet_pipeline {

void ThreadHook::thread_started(ThreadRole) {}

bool EventChannel::try_send(PipelineEvent event) {
  // The callback is copied out under the lock and called after it is released, so it may itself
  // call try_receive() or drain(), and a concurrent set_notify() cannot destroy it during the
  // call.
  std::shared_ptr<const std::function<void()>> notify;
  {
    std::lock_guard guard(lock_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(event));
    notify = notify_;
  }
  if (notify) (*notify)();
  return true;
}

void EventChannel::set_notify(std::function<void()> notify) {
  std::lock_guard guard(lock_);
  notify_ = notify ? std::make_shared<const std::function<void()>>(std::move(notify)) : nullptr;
}

std::optional<PipelineEvent> EventChannel::try_receive() {
  std::lock_guard guard(lock_);
  if (queue_.empty()) return std::nullopt;
  auto event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

std::vector<PipelineEvent> EventChannel::drain() {
  std::lock_guard guard(lock_);
  std::vector<PipelineEvent> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

// Closing only refuses new events; those already queued can still be received or drained.
void EventChannel::close() {
  std::lock_guard guard(lock_);
  closed_ = true;
}

void WorkerChannel::send(WorkerMessage message) {
  {
    std::lock_guard guard(lock_);
    queue_.push_back(std::move(message));
  }
  cv_.notify_one();
}

std::optional<WorkerMessage> WorkerChannel::receive(RunnerClock& clock, Duration timeout) {
  std::unique_lock guard(lock_);
  if (queue_.empty() && timeout > Duration::zero()) {
    // Rounds down to whole microseconds, so a timeout of 900 ns becomes 0 and the loop ends on its
    // first check.
    const auto timeout_us = static_cast<std::uint64_t>(timeout.count() / 1000);
    const auto start = clock.now_us();
    const bool unlimited = start + timeout_us < start;  // the deadline does not fit the clock
    const auto deadline = start + timeout_us;
    // The queue is checked again after each wait, because a wait can end early without a message.
    while (queue_.empty()) {
      const auto now = clock.now_us();
      if (!unlimited && now >= deadline) break;
      clock.wait(guard, cv_, unlimited ? Duration::max() : Duration(std::chrono::microseconds(deadline - now)));
    }
  }
  if (queue_.empty()) return std::nullopt;
  auto message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

std::shared_ptr<Runner> Runner::create(RunnerConfig config, RingKind kind) {
  return std::shared_ptr<Runner>(new Runner(std::move(config), kind));
}

Runner::Runner(RunnerConfig config, RingKind kind) : config_(std::move(config)), kind_(kind) {
  if (!config_.clock) config_.clock = media_clock();
  if (!config_.thread_hook) config_.thread_hook = std::make_shared<ThreadHook>();
  for (auto& s : slots_) s = std::make_unique<SubscriberSlot>(config_.ring_capacity);
}

// The slots' rings release every item still in them when they are destroyed.
Runner::~Runner() = default;

// Returns false, changing nothing, when the transition is not allowed or when `only_current` is
// set and the caller's generation has been superseded. The event is sent with state_lock_ held,
// which keeps events in transition order but means the notify callback must not call record() or
// set_state().
bool Runner::set_state(bool only_current, std::uint32_t generation, RunnerState to, TransitionCause cause) {
  std::lock_guard guard(state_lock_);
  if (only_current && generation != generation_.load()) return false;
  const RunnerState from = record_.state;
  if (!transition_allowed(from, to)) return false;
  record_.state = to;
  record_.changed_us = clock().now_us();
  ++record_.transitions;
  if (to == RunnerState::Restarting) ++record_.restarts;
  if (auto* stopped = std::get_if<TransitionCause::Stopped>(&cause.value)) record_.last_stop = stopped->stop;
  // Copied before the event below moves the cause away.
  record_.last_cause = cause;
  emit(record_.generation, PipelineEventKind::Transition{from, to, std::move(cause)});
  return true;
}

// Never blocks: an event the channel refuses is dropped and counted.
void Runner::emit(std::uint32_t generation, PipelineEventKind kind) {
  if (!config_.events) return;
  PipelineEvent event{config_.pipeline_id, generation, clock().now_us(), std::move(kind)};
  if (!config_.events->try_send(std::move(event))) counters_.events_unsent.fetch_add(1, std::memory_order_relaxed);
}

StateRecord Runner::record() const {
  std::lock_guard guard(state_lock_);
  return record_;
}

// set_state() labels events with this recorded number. Supervisor::retire() advances the
// generation without recording it, so the Restarting event still carries the number of the worker
// that failed.
void Runner::record_generation(std::uint32_t g) {
  std::lock_guard guard(state_lock_);
  record_.generation = g;
}

void Runner::request_stop() {
  // Set before the wakes, so that a woken thread finds it. The nudge ends the supervisor's wait on
  // its channel.
  stop_.store(true);
  wake_worker();
  for (auto& s : slots_) s->wake.wake();
  channel_.send({WorkerMessage::Nudge{}});
}

void Runner::request_key_frame() {
  key_frame_.store(true, std::memory_order_release);
  wake_worker();
}

void Runner::set_pending_settings(std::any settings) {
  {
    std::lock_guard guard(settings_lock_);
    // Settings not yet taken are replaced; only the newest count.
    pending_settings_ = std::move(settings);
  }
  wake_worker();
}

std::optional<std::any> Runner::take_pending_settings() {
  std::lock_guard guard(settings_lock_);
  auto out = std::move(pending_settings_);
  // Moving out of an optional leaves it engaged, so without the reset the next call would return
  // an emptied value.
  pending_settings_.reset();
  return out;
}

// Keeps one span covering all pending requests: 10 to 12 followed by 20 to 21 becomes 10 to 21,
// including the numbers between.
void Runner::merge_range(std::uint32_t first, std::uint32_t last) {
  std::lock_guard guard(control_lock_);
  if (range_pending_) {
    range_first_ = std::min(range_first_, first);
    range_last_ = std::max(range_last_, last);
  } else {
    range_pending_ = true;
    range_first_ = first;
    range_last_ = last;
  }
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Runner::take_range() {
  std::lock_guard guard(control_lock_);
  if (!range_pending_) return std::nullopt;
  range_pending_ = false;
  return std::pair{range_first_, range_last_};
}

std::expected<void, std::string> start_supervisor(std::shared_ptr<Runner> runner, std::any settings,
                                                  WorkerLauncher launcher) {
  // Read before the capture below moves `runner` away.
  std::string name = runner->config().name + "-sup";
  return start_named_thread(std::move(name), [runner = std::move(runner), settings = std::move(settings),
                                               launcher = std::move(launcher)]() mutable {
    Supervisor supervisor(std::move(runner), std::move(settings), std::move(launcher));
    supervisor.supervise();
  });
}

}  // namespace brindlet_pipeline
