// Gamepads through SDL2's game controller API: opening pads into the four
// slots, their events as input entries, and feedback played on them.
#include <algorithm>
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "brindlet_player/gamepads.hpp"
#include "brindlet_player/input/queue.hpp"
#include "brindlet_player/run_utils.hpp"

namespace brindlet_player {
namespace {

namespace in = brindlet_msp::input;

/// An open SDL2 game controller; feedback calls map one to one, results ignored.
class SdlPad final : public PadDevice {
 public:
  // Takes over the open controller: from here on, close is what releases it.
  SdlPad(SDL_GameController* pad, bool dualsense) : pad_(pad), dualsense_(dualsense) {}
  ~SdlPad() override { close(); }
  bool takes_trigger_effects() const override { return dualsense_; }
  void rumble(std::uint16_t low, std::uint16_t high, std::uint32_t ms) override {
    // After close the pointer is null, which turns this and the other feedback calls into no-ops
    // instead of uses of a closed controller.
    if (pad_ != nullptr) (void)SDL_GameControllerRumble(pad_, low, high, ms);
  }
  void rumble_triggers(std::uint16_t left, std::uint16_t right, std::uint32_t ms) override {
    if (pad_ != nullptr) (void)SDL_GameControllerRumbleTriggers(pad_, left, right, ms);
  }
  void send_effect(std::span<const std::uint8_t> report) override {
    if (pad_ != nullptr) (void)SDL_GameControllerSendEffect(pad_, report.data(), static_cast<int>(report.size()));
  }
  void set_light(std::uint8_t red, std::uint8_t green, std::uint8_t blue) override {
    if (pad_ != nullptr) (void)SDL_GameControllerSetLED(pad_, red, green, blue);
  }
  void set_player_index(std::uint8_t number) override {
    if (pad_ != nullptr) SDL_GameControllerSetPlayerIndex(pad_, number);
  }
  // Sensor 1 is the accelerometer and any other number selects the gyroscope, in line with the
  // numbers 1 and 2 that on_event puts into PadMotion.
  void set_sensor(std::uint8_t sensor, bool on) override {
    if (pad_ == nullptr) return;
    (void)SDL_GameControllerSetSensorEnabled(pad_, sensor == 1 ? SDL_SENSOR_ACCEL : SDL_SENSOR_GYRO,
                                             on ? SDL_TRUE : SDL_FALSE);
  }
  // Can be called repeatedly: clearing the pointer means that the explicit close on removal and
  // the one from the destructor release the controller just once.
  void close() override {
    if (pad_ != nullptr) SDL_GameControllerClose(pad_);
    pad_ = nullptr;
  }

 private:
  SDL_GameController* pad_;
  bool dualsense_;
};

// 180 divided by pi. SDL reports gyroscope rates in radians per second, and on_event multiplies
// them by this: 2 rad/s becomes about 114.6 degrees per second.
constexpr float radians_to_degrees = 57.295776F;

// Maps SDL's 0..32767 onto 0..255, with negative values taken as 0. Rounding down means 16384
// gives 127 (127.5 before rounding) and only 32767 reaches 255.
std::uint8_t trigger_of(std::int16_t v) {
  return static_cast<std::uint8_t>(std::floor(static_cast<double>(std::max<std::int16_t>(v, 0)) * 255.0 / 32767.0));
}

// Up is positive on the wire and negative in SDL: the bitwise not maps
// −32768..32767 onto 32767..−32768 without overflow.
std::int16_t up_positive(std::int16_t v) { return static_cast<std::int16_t>(~v); }

}  // namespace

// The numbers are those gamepad_kind returns; any other value reads as Unknown. The name goes into
// the log, while the number itself goes into PadArrived.
std::string_view gamepad_kind_name(std::uint8_t kind) {
  switch (kind) {
    case 1: return "Xbox";
    case 2: return "PlayStation";
    case 3: return "Nintendo";
    default: return "Unknown";
  }
}

std::uint8_t gamepad_kind(SDL_GameControllerType type) {
  switch (type) {
    case SDL_CONTROLLER_TYPE_XBOX360:
    case SDL_CONTROLLER_TYPE_XBOXONE: return 1;
    case SDL_CONTROLLER_TYPE_PS3:
    case SDL_CONTROLLER_TYPE_PS4:
    case SDL_CONTROLLER_TYPE_PS5: return 2;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR: return 3;
    // Types not listed above, including those a newer SDL may add, count as 0.
    default: return 0;
  }
}

// Each button has a bit of its own, so held buttons combine by OR. An unmapped button gives 0,
// which leaves the mask unchanged, and on_event then marks nothing as changed.
std::uint32_t gamepad_button_bit(std::uint8_t b) {
  switch (b) {
    case SDL_CONTROLLER_BUTTON_A: return 0x1000;
    case SDL_CONTROLLER_BUTTON_B: return 0x2000;
    case SDL_CONTROLLER_BUTTON_X: return 0x4000;
    case SDL_CONTROLLER_BUTTON_Y: return 0x8000;
    case SDL_CONTROLLER_BUTTON_BACK: return 0x0020;
    case SDL_CONTROLLER_BUTTON_GUIDE: return 0x0400;
    case SDL_CONTROLLER_BUTTON_START: return 0x0010;
    case SDL_CONTROLLER_BUTTON_LEFTSTICK: return 0x0040;
    case SDL_CONTROLLER_BUTTON_RIGHTSTICK: return 0x0080;
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: return 0x0100;
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: return 0x0200;
    case SDL_CONTROLLER_BUTTON_DPAD_UP: return 0x0001;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return 0x0002;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return 0x0004;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return 0x0008;
    case SDL_CONTROLLER_BUTTON_MISC1: return 0x20000;
    // SDL2 numbers the paddles upper right, upper left, lower right, lower left.
    case SDL_CONTROLLER_BUTTON_PADDLE1: return 0x40000;
    // The bits run in a different order from SDL's numbers: sorted by value they belong to paddles
    // 1, 3, 2 and 4, so both right-hand paddles come before the left-hand ones.
    case SDL_CONTROLLER_BUTTON_PADDLE2: return 0x100000;
    case SDL_CONTROLLER_BUTTON_PADDLE3: return 0x80000;
    case SDL_CONTROLLER_BUTTON_PADDLE4: return 0x200000;
    case SDL_CONTROLLER_BUTTON_TOUCHPAD: return 0x10000;
    default: return 0;
  }
}

// Turns SDL's coarse levels into a percentage and a flag that is true only for a wired pad. Levels
// without a case, such as unknown, give nullopt, and on_event then sends no battery entry.
std::optional<std::pair<std::uint8_t, bool>> battery_of(SDL_JoystickPowerLevel level) {
  switch (level) {
    case SDL_JOYSTICK_POWER_EMPTY: return std::pair<std::uint8_t, bool>{0, false};
    case SDL_JOYSTICK_POWER_LOW: return std::pair<std::uint8_t, bool>{20, false};
    case SDL_JOYSTICK_POWER_MEDIUM: return std::pair<std::uint8_t, bool>{60, false};
    case SDL_JOYSTICK_POWER_FULL: return std::pair<std::uint8_t, bool>{100, false};
    case SDL_JOYSTICK_POWER_WIRED: return std::pair<std::uint8_t, bool>{100, true};
    default: return std::nullopt;
  }
}

std::optional<std::uint8_t> Gamepads::slot_of(SDL_JoystickID instance) const {
  for (std::uint8_t i = 0; i < facts.size(); ++i) {
    if (facts[i].dualsense && facts[i].instance == instance) return i;
  }
  return std::nullopt;
}

void Gamepads::added(int device_index, InputQueue* queue, bool right) {
  // A device index shifts as devices come and go, while the instance id stays with one connected
  // device; the id is therefore what the slot keeps for matching later events.
  const SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(device_index);
  if (instance < 0 || slot_of(instance)) return;
  std::optional<std::uint8_t> free;
  // Takes the lowest free slot. The search runs before the controller is opened, so a pad that
  // finds no place needs no closing.
  for (std::uint8_t i = 0; i < facts.size(); ++i) {
    if (!facts[i].dualsense && !slots[i]) {
      free = i;
      break;
    }
  }
  if (!free) return;
  SDL_GameController* pad = SDL_GameControllerOpen(device_index);
  if (pad == nullptr) return;
  GamepadSlot slot;
  const auto type = SDL_GameControllerGetType(pad);
  const bool dualsense = type == SDL_CONTROLLER_TYPE_PS5;
  // Each capability that SDL confirms adds one bit to features, and the sum travels in PadArrived.
  if (SDL_GameControllerHasRumble(pad) == SDL_TRUE) slot.features |= GamepadSlot::rumble;
  if (SDL_GameControllerHasRumbleTriggers(pad) == SDL_TRUE) slot.features |= GamepadSlot::trigger_rumble;
  // This bit follows from the controller's type, PS5, whereas the neighbouring ones come from
  // queries to the opened pad.
  if (dualsense) slot.features |= GamepadSlot::dualsense_effects;
  if (SDL_GameControllerHasLED(pad) == SDL_TRUE) slot.features |= GamepadSlot::rgb_light;
  if (SDL_GameControllerGetNumTouchpads(pad) > 0) slot.features |= GamepadSlot::touchpad;
  if (SDL_GameControllerHasSensor(pad, SDL_SENSOR_GYRO) == SDL_TRUE) slot.features |= GamepadSlot::gyroscope;
  if (SDL_GameControllerHasSensor(pad, SDL_SENSOR_ACCEL) == SDL_TRUE) slot.features |= GamepadSlot::accelerometer;
  slot.kind = gamepad_kind(type);
  slot.instance = instance;
  slot.dualsense = dualsense;
  facts[*free] = slot;
  // Ownership of the open controller passes to the slot here. facts and slots share one index, so
  // they have to be filled and cleared together.
  slots[*free] = std::make_unique<SdlPad>(pad, dualsense);
  write_stderr_line(fmt::format("controller {} arrived ({}, features {:#04x})", *free, gamepad_kind_name(slot.kind),
                                slot.features));
  // Without the right or a queue, the pad stays open in its slot but nothing is announced, and its
  // state in a queue is not marked present.
  if (right && queue != nullptr) {
    PadState& state = queue->pad(*free);
    // Starting from a blank state keeps buttons and sticks of a pad that used this slot earlier
    // from leaking into the new one. Setting present is what lets on_event accept its input.
    state = PadState{};
    state.present = true;
    queue->push_reliable(in::PadArrived{*free, slot.kind, slot.features});
  }
}

void Gamepads::announce(InputQueue& queue) {
  for (std::uint8_t i = 0; i < facts.size(); ++i) {
    if (!facts[i].dualsense) continue;
    PadState& state = queue.pad(i);
    // Begins from a blank state, so input recorded in this queue before the announcement does not
    // carry over.
    state = PadState{};
    state.present = true;
    queue.push_reliable(in::PadArrived{i, facts[i].kind, facts[i].features});
  }
}

// The result tells whether the event was of a kind handled here, not whether it had an effect: a
// pad event that is dropped for lack of a right, slot or queue still returns true.
bool Gamepads::on_event(const SDL_Event& e, InputQueue* queue, bool right, bool controls_on) {
  // Buttons and axes need both conditions; touch, motion and battery entries below ask for right
  // alone.
  const bool allowed = right && controls_on;
  // The slot of an event's pad, and its state when it is present.
  const auto present = [&](SDL_JoystickID instance) -> std::pair<std::optional<std::uint8_t>, PadState*> {
    const auto slot = slot_of(instance);
    // A non-null state implies a slot and a queue, which is why the cases below use both without
    // testing them again once state has been checked.
    if (!slot || queue == nullptr || !queue->pad(*slot).present) return {slot, nullptr};
    return {slot, &queue->pad(*slot)};
  };
  switch (e.type) {
    case SDL_CONTROLLERDEVICEADDED:
      // For an added device, which is a device index; for the removed device and the input events
      // below it is an instance id.
      added(e.cdevice.which, queue, right);
      return true;
    case SDL_CONTROLLERDEVICEREMOVED: {
      const auto slot = slot_of(e.cdevice.which);
      if (!slot) return true;
      // Closes the controller before its slot is emptied, then clears the facts under the same
      // index, so the slot can be given out again.
      if (slots[*slot]) slots[*slot]->close();
      slots[*slot].reset();
      facts[*slot] = GamepadSlot{};
      if (queue != nullptr) {
        // The blank state has present unset, so late events of this pad no longer find a state to
        // change.
        queue->pad(*slot) = PadState{};
        queue->push_reliable(in::PadRemoved{*slot});
      }
      return true;
    }
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
      auto [slot, state] = present(e.cbutton.which);
      if (!allowed || state == nullptr) return true;
      const std::uint32_t bit = gamepad_button_bit(e.cbutton.button);
      // A press sets the bit and a release clears it: with A held (0x1000), pressing B gives
      // 0x3000, and releasing A then leaves 0x2000. A repeated press changes nothing and sets no
      // flag.
      const std::uint32_t buttons = e.type == SDL_CONTROLLERBUTTONDOWN ? (state->buttons | bit) : (state->buttons & ~bit);
      if (buttons != state->buttons) {
        state->buttons = buttons;
        state->dirty = true;
        // Set for buttons only; an axis move marks the state dirty without it, so the two kinds of
        // change can be told apart.
        state->button_changed = true;
      }
      return true;
    }
    case SDL_CONTROLLERAXISMOTION: {
      auto [slot, state] = present(e.caxis.which);
      if (!allowed || state == nullptr) return true;
      // Only the axis that moved changes; the others keep their last values.
      const std::int16_t v = e.caxis.value;
      // The copy allows a comparison after conversion: trigger readings 16384 and 16385 both
      // become 127, so the second one does not mark the state dirty.
      PadState before = *state;
      switch (e.caxis.axis) {
        case SDL_CONTROLLER_AXIS_LEFTX: state->left_x = v; break;
        // Only the vertical axes are turned over. Full up, -32768, becomes 32767, and a centred 0
        // becomes -1.
        case SDL_CONTROLLER_AXIS_LEFTY: state->left_y = up_positive(v); break;
        case SDL_CONTROLLER_AXIS_RIGHTX: state->right_x = v; break;
        case SDL_CONTROLLER_AXIS_RIGHTY: state->right_y = up_positive(v); break;
        case SDL_CONTROLLER_AXIS_TRIGGERLEFT: state->left_trigger = trigger_of(v); break;
        case SDL_CONTROLLER_AXIS_TRIGGERRIGHT: state->right_trigger = trigger_of(v); break;
        default: return true;
      }
      if (before.left_x != state->left_x || before.left_y != state->left_y || before.right_x != state->right_x ||
          before.right_y != state->right_y || before.left_trigger != state->left_trigger ||
          before.right_trigger != state->right_trigger) {
        state->dirty = true;
      }
      return true;
    }
    case SDL_CONTROLLERTOUCHPADDOWN:
    case SDL_CONTROLLERTOUCHPADMOTION:
    case SDL_CONTROLLERTOUCHPADUP: {
      auto [slot, state] = present(e.ctouchpad.which);
      if (!right || state == nullptr) return true;
      // The phase is 0 for down, 1 for motion and 2 for up.
      const std::uint8_t phase = e.type == SDL_CONTROLLERTOUCHPADDOWN ? 0 : (e.type == SDL_CONTROLLERTOUCHPADMOTION ? 1 : 2);
      // Each touch event becomes an entry of its own and leaves the PadState alone, unlike buttons
      // and axes, which update the shared state. It goes through push, while arrivals, removals
      // and battery levels use push_reliable.
      queue->push(in::PadTouch{*slot, brindlet_msp::Contact{static_cast<std::uint8_t>(e.ctouchpad.finger), phase,
                                                            e.ctouchpad.x, e.ctouchpad.y, e.ctouchpad.pressure}});
      return true;
    }
    case SDL_CONTROLLERSENSORUPDATE: {
      auto [slot, state] = present(e.csensor.which);
      // Zero stands for neither sensor, so readings from any other SDL sensor type are dropped
      // below.
      std::uint8_t sensor = 0;
      float scale = 1.0F;
      if (e.csensor.sensor == SDL_SENSOR_ACCEL) {
        sensor = 1;
      } else if (e.csensor.sensor == SDL_SENSOR_GYRO) {
        sensor = 2;
        scale = radians_to_degrees;
      }
      if (sensor == 0 || !right || state == nullptr) return true;
      // Accelerometer values pass through unchanged at scale 1, in SDL's metres per second
      // squared; only gyroscope rates are converted.
      queue->push(in::PadMotion{*slot, sensor, e.csensor.data[0] * scale, e.csensor.data[1] * scale,
                                e.csensor.data[2] * scale});
      return true;
    }
    case SDL_JOYBATTERYUPDATED: {
      const auto slot = slot_of(e.jbattery.which);
      if (!slot || !right || queue == nullptr) return true;
      if (const auto battery = battery_of(e.jbattery.level)) {
        queue->push_reliable(in::PadBattery{*slot, battery->first, battery->second});
      }
      return true;
    }
    // Tells the caller that the event is not one of the pad events above and is still unhandled.
    default: return false;
  }
}

}  // namespace brindlet_player
