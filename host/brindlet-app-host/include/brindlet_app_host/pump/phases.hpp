// The pump pass's phases: their numbers and names, the per-phase timing that
// names slow phases, and the slow-pass warning.
//
// A pass runs sixteen phases in a fixed order. The phase indicator (an atomic
// byte) holds the number of the phase running, 0 between passes, so that a
// watchdog on another task can name a phase that hangs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::pump {

/// The phase indicator's values, in pass order; 0 is idle (no pass runs).
enum class PumpPhase : std::uint8_t {
  idle = 0,
  effects = 1,
  core = 2,
  os_shape = 3,
  os_screen_name = 4,
  os_sources = 5,
  os_pictures = 6,
  os_front_app = 7,
  os_sound_apps = 8,
  update = 9,
  social = 10,
  sign = 11,
  facts_voice = 12,
  facts_receiving = 13,
  facts_encoder = 14,
  facts_health = 15,
  facts_model = 16,
};

/// The number of the last phase of a pass.
inline constexpr std::uint8_t kLastPhase = 16;

/// The name of phase 1..16 ("effects", "core", "os.shape", ..., "facts.model");
/// "idle" for 0 and for any value above 16.
std::string_view phase_name(std::uint8_t phase) noexcept;

/// The clock phases are timed with.
using Clock = std::chrono::steady_clock;

/// One phase that took 100 ms or more.
struct SlowPhase {
  std::string_view name;  ///< a static text
  std::uint64_t ms = 0;   ///< whole milliseconds
  bool operator==(const SlowPhase&) const = default;
};

/// Phases at or above this length are named in the slow-pass warning.
inline constexpr std::uint64_t kSlowPhaseMs = 100;

/// Ends `phase` at `now`: appends (name, elapsed) to `slow` when the whole
/// milliseconds since `phase_clock` are 100 or more (a `now` before the clock
/// counts as 0), moves `phase_clock` to `now` and stores the next phase in
/// `indicator` (0 after the last). Release order, for the watchdog's acquire.
void phase_done(std::vector<SlowPhase>& slow, Clock::time_point& phase_clock, std::atomic<std::uint8_t>& indicator,
                PumpPhase phase, Clock::time_point now);

/// The same at the clock's current time.
void phase_done(std::vector<SlowPhase>& slow, Clock::time_point& phase_clock, std::atomic<std::uint8_t>& indicator,
                PumpPhase phase);

/// The slow-pass warning: "a slow pump pass (250 ms): [("os.pictures", 250)]".
std::string slow_pass_text(std::uint64_t pass_ms, const std::vector<SlowPhase>& slow);

}  // namespace brindlet_app_host::pump
