// The updater's way of ending its work at once when the host ends: a signal
// raised once, and actions registered by whatever is waiting (a timer, a
// connection, a name lookup) so that each of them gives up rather than holds
// the host's runtime open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace brindlet_update {

struct StopShared;

/// Raised once, from any thread; never lowered again.
class StopSignal {
 public:
  StopSignal();

  /// Keeps an action registered while it lives; dropping it unregisters the
  /// action (an action already running finishes).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class StopSignal;
    std::weak_ptr<StopShared> shared_;
    std::uint64_t id_ = 0;
  };

  /// Raises the signal: every registered action runs once, on this thread,
  /// outside any lock. Later calls do nothing.
  void stop();
  /// Whether `stop` was called.
  bool stopped() const;
  /// Registers `action` to run at `stop`; when the signal was already raised,
  /// runs it at once. Actions post to their own runtime rather than touch it
  /// from the stopping thread.
  [[nodiscard]] Registration on_stop(std::function<void()> action);

 private:
  std::shared_ptr<StopShared> shared_;
};

}  // namespace brindlet_update
