// `Gamepads`: the four gamepad slots of the run and the host's pad feedback
// applied to them. A slot holds a `PadDevice` (the open gamepad) or nothing.
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "brindlet_msp/input_record.hpp"

namespace brindlet_player {

/// One open gamepad, as pad feedback drives it.
class PadDevice {
 public:
  virtual ~PadDevice() = default;
  /// Whether the gamepad takes trigger effects (recorded when it was opened).
  virtual bool takes_trigger_effects() const = 0;
  virtual void rumble(std::uint16_t low, std::uint16_t high, std::uint32_t ms) = 0;
  virtual void rumble_triggers(std::uint16_t left, std::uint16_t right, std::uint32_t ms) = 0;
  virtual void send_effect(std::span<const std::uint8_t> report) = 0;
  virtual void set_light(std::uint8_t red, std::uint8_t green, std::uint8_t blue) = 0;
  virtual void set_player_index(std::uint8_t number) = 0;
  /// Sensor 1 the accelerometer, 2 the gyroscope.
  virtual void set_sensor(std::uint8_t sensor, bool on) = 0;
  virtual void close() = 0;
};

/// How long a rumble lasts unless the host changes it.
inline constexpr std::uint32_t rumble_ms = 60000;
/// The size of a trigger effect report.
inline constexpr std::size_t trigger_effect_size = 47;

/// The effect report for `effect`: all zero but byte 0 = 0x0C (both trigger
/// effects present), bytes 10–20 the right trigger's 11 bytes (the last of the
/// feedback's data) and bytes 21–31 the left trigger's (the first).
std::array<std::uint8_t, trigger_effect_size> trigger_effect_report(const brindlet_msp::PadFeedback::TriggerEffect& effect);

struct Gamepads {
  std::array<std::unique_ptr<PadDevice>, 4> slots;

  /// Applies `feedback` to the gamepad of its slot; a slot above 3 or an empty
  /// slot is ignored, and a trigger effect is sent only to a gamepad that
  /// takes them.
  void apply_feedback(const brindlet_msp::PadFeedback& feedback);
  /// Closes and empties every slot.
  void close_all();
};

}  // namespace brindlet_player
