// The injector task: one operating-system thread per input client, named
// "input-" and the client's number, that drains the client's
// `InjectorQueue` (merging motion that piled up) and hands each event to the
// input policy (`dispatch`) under the core lock.
//
// Lock order: the queue's lock is held only while taking (and merging), the
// core lock only while one event is handled, never both at once; the timer
// thread is woken after the core lock is released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "brindlet_input/runtime.hpp"

namespace brindlet_input {

/// The wake object of one injector task: a flag with its own mutex. The
/// input family sets it when `InjectorQueue::push` reports an idle consumer;
/// the task sets it itself to go round again after a full pass.
class TaskWake {
 public:
  void set();
  /// Waits (without a time-out) until the flag is set, then clears it.
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool flag_ = false;
};

class InjectorTask {
 public:
  /// Events handled per pass before the stop flag is looked at again.
  static constexpr int pass_limit = 32;

  /// The thread body: until `stop` is found set, waits on `wake`, then runs
  /// `pass`. Returns when the stop flag is set (at the top of its loop, so at
  /// most one pass later).
  static void run(std::uint64_t client, std::shared_ptr<const std::atomic<bool>> stop,
                  std::shared_ptr<InjectorQueue> queue, std::shared_ptr<TaskWake> wake,
                  std::shared_ptr<InputShared> shared);

  /// One pass: takes (merged) events from `queue` and dispatches each under
  /// the core lock, reading the clock once per event, until the queue is
  /// empty (which marks the consumer idle) or `pass_limit` events were
  /// handled (then `wake` is set, so that the next pass follows without
  /// sleeping). Returns the number of events handled.
  static int pass(std::uint64_t client, InjectorQueue& queue, TaskWake& wake, InputShared& shared);

  /// Starts the thread "input-{client}" for a client's queue. Fails with
  /// "spawn injector task" when the thread cannot be started.
  static std::expected<InjectorTask, std::string> start(std::uint64_t client, std::shared_ptr<InjectorQueue> queue,
                                                        std::shared_ptr<InputShared> shared);

  InjectorTask(InjectorTask&&) noexcept = default;
  InjectorTask& operator=(InjectorTask&&) = delete;
  /// Stops and joins the thread.
  ~InjectorTask();

  /// Wakes the task after a push found the consumer idle.
  void wake() const { wake_->set(); }
  /// Sets the stop flag, wakes the task and waits for it to leave. Events
  /// still queued are not handled. Idempotent.
  void stop();

 private:
  InjectorTask(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<TaskWake> wake, std::thread thread)
      : stop_(std::move(stop)), wake_(std::move(wake)), thread_(std::move(thread)) {}

  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<TaskWake> wake_;
  std::thread thread_;
};

}  // namespace brindlet_input
