/*
 * Times the phases of a pump pass and puts the slow ones into text. Each `phase_done` call closes
 * one phase: it measures from the shared phase clock, records the phase if it was slow, restarts
 * the clock and moves the indicator on. The clock therefore has to be set before the first phase,
 * and a skipped call would add its time to the next phase.
 */
#include "brindlet_app_host/pump/phases.hpp"

#include <array>

#include <fmt/format.h>

namespace brindlet_app_host::pump {

namespace {
// Indexed by phase number, so the order has to match `PumpPhase`; too few names would leave empty
// ones at the end without a compile error.
constexpr std::array<std::string_view, kLastPhase + 1> kNames{
    "idle",        "effects",      "core",   "os.shape", "os.screen_name", "os.sources",
    "os.pictures", "os.front_app", "os.sound_apps", "update", "social", "sign",
    "facts.voice", "facts.receiving", "facts.encoder", "facts.health", "facts.model",
};
}  // namespace

std::string_view phase_name(std::uint8_t phase) noexcept {
  return phase <= kLastPhase ? kNames[phase] : kNames[0];
}

void phase_done(std::vector<SlowPhase>& slow, Clock::time_point& phase_clock, std::atomic<std::uint8_t>& indicator,
                PumpPhase phase, Clock::time_point now) {
  std::uint64_t ms = 0;
  // A `now` that is not after the clock counts as 0 ms; a negative count would turn into a huge
  // unsigned one.
  if (now > phase_clock) {
    ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - phase_clock).count());
  }
  const auto number = static_cast<std::uint8_t>(phase);
  if (ms >= kSlowPhaseMs) slow.push_back({phase_name(number), ms});
  phase_clock = now;
  // The indicator shows the phase that begins now, and goes back to 0, "idle", after the last.
  indicator.store(number >= kLastPhase ? 0 : static_cast<std::uint8_t>(number + 1), std::memory_order_release);
}

void phase_done(std::vector<SlowPhase>& slow, Clock::time_point& phase_clock, std::atomic<std::uint8_t>& indicator,
                PumpPhase phase) {
  phase_done(slow, phase_clock, indicator, phase, Clock::now());
}

std::string slow_pass_text(std::uint64_t pass_ms, const std::vector<SlowPhase>& slow) {
  std::string list = "[";
  for (std::size_t i = 0; i < slow.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("(\"{}\", {})", slow[i].name, slow[i].ms);
  }
  list += "]";
  return fmt::format("a slow pump pass ({} ms): {}", pass_ms, list);
}

}  // namespace brindlet_app_host::pump
