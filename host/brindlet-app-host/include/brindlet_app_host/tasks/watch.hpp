// A watched value: the program publishes, tasks read the newest value and learn
// of changes through their bells. Safe from any thread; readers never block
// beyond a short lock and are never held across a wait.
#pragma once

#include "brindlet_app_host/tasks/timing.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace brindlet_app_host::tasks {

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}

  /// What a reader sees: the value, its version (raised by every publish) and whether
  /// the publisher closed the watch.
  struct Seen {
    T value;
    std::uint64_t version = 0;
    bool closed = false;
  };

  /// Replaces the value and rings every subscriber.
  void publish(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    ++version_;
    ring_locked();
  }

  /// Closes the watch (the publisher is gone) and rings every subscriber.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ring_locked();
  }

  Seen read() const {
    std::lock_guard lock(mutex_);
    return {value_, version_, closed_};
  }

  /// `bell` rings on every publish and on the close.
  void subscribe(std::shared_ptr<Bell> bell) {
    std::lock_guard lock(mutex_);
    bells_.push_back(std::move(bell));
  }

 private:
  void ring_locked() {
    for (const auto& bell : bells_) bell->ring();
  }

  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<Bell>> bells_;
};

}  // namespace brindlet_app_host::tasks
