/*
 * Runs the pump's passes and notices one that hangs. pump_task waits for its wake-up, counts the
 * pass, raises the watchdog's wake-up and runs the pass; watchdog_task then sleeps one interval
 * and writes its lines if the count stands still in a phase other than idle. Because run_pass
 * blocks the runtime it runs on, the watchdog needs a runtime of its own to see a hang.
 */
#include "brindlet_app_host/run/pump.hpp"

#include "brindlet_app_host/log.hpp"

#include <fmt/format.h>

#include <array>

namespace brindlet_app_host::run {

namespace {

class IdlePass final : public PumpPass {
 public:
  void run_pass() override {}
};

}  // namespace

// The position in the table is the phase number, so both must change together: 3 gives "os.shape",
// and 17 or more gives "unknown".
std::string_view phase_name(std::uint8_t phase) {
  static constexpr std::array<std::string_view, 17> names = {
      "idle",           "effects",        "core",          "os.shape",         "os.screen_name", "os.sources",
      "os.pictures",    "os.front_app",   "os.sound_apps", "update",           "social",         "sign",
      "facts.voice",    "facts.receiving", "facts.encoder", "facts.health",     "facts.model"};
  return phase < names.size() ? names[phase] : "unknown";
}

std::shared_ptr<PumpPass> idle_pump_pass() { return std::make_shared<IdlePass>(); }

boost::asio::awaitable<void> pump_task(std::shared_ptr<TaskSet> set, std::shared_ptr<WakeUp> wake,
                                       std::shared_ptr<WakeUp> watchdog, std::shared_ptr<PumpProgress> progress,
                                       std::shared_ptr<PumpPass> pass) {
  while (!set->aborted()) {
    co_await wake->wait();
    // An abort can raise the wake-up too, and must not start another pass.
    if (set->aborted()) break;
    // Counted before the watchdog is raised: otherwise it could read the old count, see it move
    // and miss a hang in this very pass.
    progress->passes.fetch_add(1, std::memory_order_release);
    watchdog->raise();
    pass->run_pass();
  }
}

std::vector<std::string> watchdog_lines(std::uint8_t phase, std::uint64_t seconds, const WatchdogTexts& texts) {
  return {fmt::format("the pump has been in '{}' for {} s", phase_name(phase), seconds),
          fmt::format("model outlets: {}", texts.model_outlets ? texts.model_outlets() : std::string()),
          fmt::format("connections: {}", texts.connections ? texts.connections() : std::string())};
}

boost::asio::awaitable<void> watchdog_task(std::shared_ptr<TaskSet> set, std::shared_ptr<WakeUp> watchdog,
                                           std::shared_ptr<PumpProgress> progress, WatchdogTexts texts,
                                           std::chrono::steady_clock::duration interval) {
  const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(interval).count());
  while (!set->aborted()) {
    co_await watchdog->wait();
    if (set->aborted()) break;
    const auto before = progress->passes.load(std::memory_order_acquire);
    // A raise during this sleep is stored by the wake-up, so a pass begun meanwhile still gets its
    // own look.
    if (!co_await set->sleep(interval)) break;
    const auto phase = progress->phase.load(std::memory_order_acquire);
    // With 7 passes before and after the sleep and phase 4, the pass is stuck in "os.screen_name".
    // Phase 0 means idle, however long the count stands still.
    if (phase != 0 && progress->passes.load(std::memory_order_acquire) == before) {
      for (const auto& line : watchdog_lines(phase, seconds, texts)) {
        if (texts.warn) {
          texts.warn(line);
        } else {
          log::warn("host", line);
        }
      }
    }
  }
}

}  // namespace brindlet_app_host::run
