#pragma once
// The two gates of a runner: the exit gate (opened when the supervisor ends, so a
// successor pipeline of the same track can wait for its predecessor to let go of
// the capture and the encoder) and the build gate (workers build one at a time).

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "brindlet_pipeline/runner_clock.hpp"

namespace brindlet_pipeline {

/// Opened once, when a runner's supervisor ends; never closes again.
class ExitGate {
 public:
  /// Sets the open flag and wakes every waiter. Safe when nobody waits.
  void open();
  /// Waits until the gate is open or `limit` of `clock` has passed; true when open.
  bool wait(RunnerClock& clock, Duration limit);
  /// True once opened.
  bool is_open();

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool open_ = false;
};

/// Count of workers currently building, so that a runner's workers build one at a time.
class BuildGate {
 public:
  /// One more worker is building.
  void enter();
  /// One fewer; the last one out wakes every waiter.
  void leave();
  /// Waits until nobody builds or `limit` of `clock` has passed; when nobody builds,
  /// enters under the same lock (so two workers never both see the gate clear) and
  /// answers true.
  bool wait_enter(RunnerClock& clock, Duration limit);

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::uint32_t count_ = 0;
};

}  // namespace brindlet_pipeline
