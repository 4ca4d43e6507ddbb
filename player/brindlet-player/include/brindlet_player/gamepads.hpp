// `Gamepads`: the four gamepad slots of the run, the SDL gamepad events that
// fill them and become input entries, and the host's pad feedback applied to
// them. A slot holds a `PadDevice` (the open gamepad) or nothing; an SDL pad
// also has its `GamepadSlot` facts. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <SDL.h>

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

/// What the host is told of an open gamepad.
struct GamepadSlot {
  /// Feature bits.
  static constexpr std::uint16_t rumble = 0x01;
  static constexpr std::uint16_t trigger_rumble = 0x02;
  static constexpr std::uint16_t dualsense_effects = 0x04;
  static constexpr std::uint16_t rgb_light = 0x08;
  static constexpr std::uint16_t touchpad = 0x10;
  static constexpr std::uint16_t gyroscope = 0x20;
  static constexpr std::uint16_t accelerometer = 0x40;

  std::uint32_t button_mask = 0x3FFFFF;  ///< every button of the layout, always
  std::uint16_t features = 0;
  std::uint8_t kind = 0;      ///< 0 unknown, 1 Xbox, 2 PlayStation, 3 Nintendo
  SDL_JoystickID instance = -1;
  /// Empty marks a free slot; else whether the pad takes trigger effects.
  std::optional<bool> dualsense;
};

/// The log name of a gamepad kind: "Unknown", "Xbox", "PlayStation", "Nintendo".
std::string_view gamepad_kind_name(std::uint8_t kind);
/// The kind of an SDL2 controller type.
std::uint8_t gamepad_kind(SDL_GameControllerType type);
/// The layout bit of an SDL2 controller button (0 for a button with none).
std::uint32_t gamepad_button_bit(std::uint8_t sdl_button);
/// A battery report's (percent, charging) for an SDL2 power level: empty 0,
/// low 20, medium 60, full 100, wired 100 and charging; none when unknown.
std::optional<std::pair<std::uint8_t, bool>> battery_of(SDL_JoystickPowerLevel level);

class InputQueue;

struct Gamepads {
  std::array<std::unique_ptr<PadDevice>, 4> slots;
  std::array<GamepadSlot, 4> facts;

  /// Handles one SDL gamepad event (device added or removed, button, axis,
  /// touchpad, sensor, battery); false for any other event. Entries go to
  /// `queue` when there is one. `right`: I have the gamepad right; `controls_on`:
  /// my controls are not off (buttons and sticks need both).
  bool on_event(const SDL_Event& event, InputQueue* queue, bool right, bool controls_on);
  /// Every open pad announced again (after a reconnection): its state reset
  /// to present and nothing pressed, and its arrival queued.
  void announce(InputQueue& queue);
  /// The slot of an open pad by its SDL joystick instance id, slot 0 first.
  std::optional<std::uint8_t> slot_of(SDL_JoystickID instance) const;

  /// Applies `feedback` to the gamepad of its slot; a slot above 3 or an empty
  /// slot is ignored, and a trigger effect is sent only to a gamepad that
  /// takes them.
  void apply_feedback(const brindlet_msp::PadFeedback& feedback);
  /// Closes and empties every slot.
  void close_all();

 private:
  void added(int device_index, InputQueue* queue, bool right);
};

}  // namespace brindlet_player
