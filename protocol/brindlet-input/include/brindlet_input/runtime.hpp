// The machinery around the input core: the shared state that keeps the core
// under its lock, the "input-timers" thread that fires the core's timers
// (key repeat, deferred left release, guide pulse, hand-over expiry, nudge),
// and `InjectorQueue`, the bounded queue through which a session's parsed
// input events reach its injector task.
//
// Lock order: an injector queue's lock is never held together with the core
// lock; the wake flag's mutex is held only to set, clear or wait on the flag,
// never with the core lock (`kick` is called after the core lock is
// released). The injector and the pad driver are called only under the core
// lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlet_input/core.hpp"

namespace brindlet_input {

/// The monotonic clock the runtime reads (tests give their own).
using InputClock = std::function<Instant()>;

/// State shared by the runtime handle, the timer thread, the input track
/// family and the sessions.
class InputShared {
 public:
  InputShared(InputCore core, InputClock clock);

  /// Wakes the timer thread: after every change that can move its next
  /// deadline (a timer added, a client added or removed, rights or geometry
  /// changed, a session closed). Never call it with the core lock held.
  void kick();
  /// Schedules a nudge (a pointer move there and back) 100 ms from now,
  /// unless one is pending, and wakes the timer thread.
  void arm_timer();
  /// Applies `InputCore::set_rights` under the core lock.
  void set_rights(std::uint64_t client, std::uint8_t rights);
  /// Stores `record` as the core's geometry (none when it is all zero) and in
  /// every client without a geometry of its own, under the core lock, then
  /// wakes the timer thread.
  void set_geometry(const GeometryRecord& record);
  /// Applies `InputCore::close_client` under the core lock, then wakes the
  /// timer thread. The caller stops the client's injector task first, so
  /// that no event of that session is handled afterwards.
  void close_client(std::uint64_t client);
  /// Applies `InputCore::release_all` under the core lock, then wakes the
  /// timer thread: the end of the host's run.
  void release_all();

  Instant now() const { return clock_(); }

  /// The core lock and the core.
  std::mutex core_mutex;
  InputCore core;

 private:
  friend class InputRuntime;
  void timer_loop();

  InputClock clock_;
  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool wake_ = false;
  std::atomic<bool> stop_{false};
};

/// The handle the host keeps while it runs: the shared state and the timer
/// thread. Dropping it stops the thread; timers still pending are dropped
/// without firing.
class InputRuntime {
 public:
  /// Builds the core and starts the thread "input-timers". Fails with
  /// "spawn input timer thread" when the thread cannot be started.
  static std::expected<InputRuntime, std::string> start(InputConfig config, std::unique_ptr<Injector> injector,
                                                        std::unique_ptr<PadDriver> pads,
                                                        std::unique_ptr<DesktopProbe> probe,
                                                        InputClock clock = [] { return std::chrono::steady_clock::now(); });

  InputRuntime(InputRuntime&&) noexcept = default;
  InputRuntime& operator=(InputRuntime&&) = delete;
  ~InputRuntime();

  InputShared& shared() const { return *shared_; }
  std::shared_ptr<InputShared> share() const { return shared_; }

  void kick() { shared_->kick(); }
  void arm_timer() { shared_->arm_timer(); }
  void set_rights(std::uint64_t client, std::uint8_t rights) { shared_->set_rights(client, rights); }
  void set_geometry(const GeometryRecord& record) { shared_->set_geometry(record); }

 private:
  InputRuntime(std::shared_ptr<InputShared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}

  std::shared_ptr<InputShared> shared_;
  std::thread thread_;
};

/// The queue of one input subscription: parsed events from the `input` track
/// to the session's injector task. Bounded at `capacity` events: past it the
/// oldest event that can be dropped goes, where key and mouse-button releases
/// can never be dropped (so that a flood leaves nothing held down); when only
/// releases are queued, the newest event goes. Thread-safe; its lock is never
/// held with the core lock.
class InjectorQueue {
 public:
  static constexpr std::size_t capacity = 1024;

  InjectorQueue();

  /// Appends `e`. Returns true when the consumer was idle (nothing pending),
  /// in which case the caller wakes the injector task.
  bool push(const InputEvent& e);

  /// The consumer's next event: the head, with the events behind it that it
  /// absorbs merged in (relative moves and wheel amounts are added up while
  /// the sums fit in 16 bits; positions and samples of the same contact, pen,
  /// pad, finger or sensor are replaced by the later one; events of other
  /// contacts, pads, fingers and sensors are passed over). None when the
  /// queue is empty, which also marks the consumer idle.
  std::optional<InputEvent> take();

  /// Marks the consumer idle when the queue is empty (the end of a batch).
  void settle();

  std::uint64_t dropped() const;
  std::size_t size() const;

 private:
  // Slot of the i-th queued event (i <= capacity): a wrap by subtraction, as a
  // division per access is most of the cost of merging a long backlog.
  InputEvent& at(std::size_t i) {
    const std::size_t k = head_ + i;
    return ring_[k >= ring_.size() ? k - ring_.size() : k];
  }
  void advance_head() { head_ = head_ + 1 == ring_.size() ? 0 : head_ + 1; }
  void erase(std::size_t i);

  mutable std::mutex mutex_;
  std::vector<InputEvent> ring_;  // capacity + 1 slots: one over, for the event that goes next
  std::size_t head_ = 0, len_ = 0;
  std::uint64_t dropped_ = 0;
  bool pending_ = false;
};

}  // namespace brindlet_input
