// The pump task and its watchdog. The pump runs one pass per pump wake-up; the
// pass itself (its phases) is behind `PumpPass`. The watchdog reports a pass
// that stays in one phase for the watch interval (5 s), once per pass.
#pragma once

#include "brindlet_app_host/run/task_set.hpp"
#include "brindlet_app_host/run/wake_up.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::run {

/// Where the pump is: the pass counter (raised at the start of every pass) and
/// the phase of the running pass (0 while none runs, else 1..16). Written by
/// the pump with release order, read by the watchdog with acquire order.
struct PumpProgress {
  std::atomic<std::uint64_t> passes{0};
  std::atomic<std::uint8_t> phase{0};
};

/// The phase's name ("effects", "core", "os.shape", ... "facts.model"); "idle"
/// for 0 and "unknown" past 16.
std::string_view phase_name(std::uint8_t phase);

/// One pump pass: brings the host's published state up to date. Called on the
/// thread "host" by the pump task, as an ordinary call the task does not yield
/// during; it sets `PumpProgress::phase` as it goes and back to 0 at its end.
class PumpPass {
 public:
  virtual ~PumpPass() = default;
  virtual void run_pass() = 0;
};

/// A pass with no phases, for a host whose pump phases are not built yet.
std::shared_ptr<PumpPass> idle_pump_pass();

/// The pump task: waits for `wake`, raises the pass counter and `watchdog`,
/// runs one pass, again, until `set` is aborted.
boost::asio::awaitable<void> pump_task(std::shared_ptr<TaskSet> set, std::shared_ptr<WakeUp> wake,
                                       std::shared_ptr<WakeUp> watchdog, std::shared_ptr<PumpProgress> progress,
                                       std::shared_ptr<PumpPass> pass);

/// What the watchdog logs with its first line.
struct WatchdogTexts {
  std::function<std::string()> model_outlets;
  std::function<std::string()> connections;
  /// Where the warnings go; empty: the log, warn level, target "host".
  std::function<void(const std::string&)> warn;
};

/// The three warning lines for a pass stuck in `phase` for `seconds`:
/// "the pump has been in '{phase}' for {seconds} s", "model outlets: {}",
/// "connections: {}".
std::vector<std::string> watchdog_lines(std::uint8_t phase, std::uint64_t seconds, const WatchdogTexts& texts);

/// The watchdog: on every `watchdog` wake-up reads the pass counter, sleeps
/// `interval` (5 s), and when the same pass still runs logs `watchdog_lines`
/// at warn level on the target "host".
boost::asio::awaitable<void> watchdog_task(std::shared_ptr<TaskSet> set, std::shared_ptr<WakeUp> watchdog,
                                           std::shared_ptr<PumpProgress> progress, WatchdogTexts texts,
                                           std::chrono::steady_clock::duration interval = std::chrono::seconds(5));

}  // namespace brindlet_app_host::run
