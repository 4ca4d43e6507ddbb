// What the host makes of a viewer's input: `InputEvent`, one decoded item of an
// input record as it is queued for the client's injector task, and the values
// the dispatcher hands on to the injector (`KeyStroke`, `PointerButton`,
// `ContactAction`, `PenEvent`) and to the pad driver (`PadState`).
#pragma once

#include <cstdint>
#include <variant>

namespace brindlet_input {

// Contact actions as the host keeps them (touch, pen and touchpad samples).
// The record carries 1 down, 2 move, 3 up, 4 cancel; the host's order swaps
// move and up.
namespace stage {
inline constexpr std::uint8_t down = 1, up = 2, move = 3, cancel = 4;
}  // namespace stage

// Pen tilt of a pen that reports none (both tilt bytes 0).
inline constexpr std::uint16_t no_azimuth = 0xFFFF;
inline constexpr std::uint8_t no_tilt = 0xFF;

// A controller's abilities as the host keeps them, remapped from the
// `pad_added` item's features.
struct PadFeatures {
  static constexpr std::uint8_t always = 0x01;
  static constexpr std::uint8_t rumble = 0x02;
  static constexpr std::uint8_t trigger_rumble = 0x04;
  static constexpr std::uint8_t touchpad = 0x08;
  static constexpr std::uint8_t accelerometer = 0x10;
  static constexpr std::uint8_t gyroscope = 0x20;
  static constexpr std::uint8_t extra = 0x40;  // the item's bit 7, carried as it is
  static constexpr std::uint8_t light = 0x80;

  std::uint8_t bits = always;

  // The item's bits: 0 rumble, 1 trigger rumble, 2 PlayStation 5 effects (not
  // carried), 3 coloured light, 4 touchpad, 5 gyroscope, 6 accelerometer, 7.
  static constexpr PadFeatures from_item(std::uint16_t f) {
    std::uint8_t b = always;
    if (f & 0x01) b |= rumble;
    if (f & 0x02) b |= trigger_rumble;
    if (f & 0x08) b |= light;
    if (f & 0x10) b |= touchpad;
    if (f & 0x20) b |= gyroscope;
    if (f & 0x40) b |= accelerometer;
    if (f & 0x80) b |= extra;
    return {b};
  }

  bool operator==(const PadFeatures&) const = default;
};

// A controller's state as the pad driver takes it: buttons in the XInput
// layout of the `pad_state` item, sticks with y positive upwards.
struct PadState {
  std::uint32_t buttons = 0;
  std::int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
  std::uint8_t left_trigger = 0, right_trigger = 0;

  bool operator==(const PadState&) const = default;
};

// The decoded events, one per item meaning.
namespace event {
struct Key {
  std::uint8_t modifiers = 0;  // flags bits 0..2: shift, control, alt
  std::uint8_t flag5 = 0;      // flags bit 5, 0 or 1: part of the key's identity
  bool down = false;
  bool extended = false;       // flags bit 4
  std::uint16_t vk = 0;        // the virtual-key code's low byte
  bool operator==(const Key&) const = default;
};
struct Character {
  std::uint32_t scalar = 0;  // a Unicode scalar value, never a surrogate
  bool operator==(const Character&) const = default;
};
struct MouseMove {
  std::int16_t dx = 0, dy = 0;
  bool operator==(const MouseMove&) const = default;
};
struct MouseAbsolute {
  float x = 0, y = 0;  // 0..1 over the shared picture
  bool operator==(const MouseAbsolute&) const = default;
};
}  // namespace event

// The pointer buttons the injector presses.
enum class PointerButton : std::uint8_t { Left = 0, Middle = 1, Right = 2, X1 = 3, X2 = 4 };

namespace event {
struct MouseButton {
  PointerButton button = PointerButton::Left;
  bool down = false;
  bool operator==(const MouseButton&) const = default;
};
struct Scroll {  // vertical, in 1/120 of a notch, positive away from the user
  std::int16_t amount = 0;
  bool operator==(const Scroll&) const = default;
};
struct HScroll {  // horizontal, positive to the right
  std::int16_t amount = 0;
  bool operator==(const HScroll&) const = default;
};
struct TouchSample {
  std::uint32_t id = 0;
  float x = 0, y = 0, pressure = 0;  // 0..1
  std::uint8_t action = 0;           // `stage`
  bool operator==(const TouchSample&) const = default;
};
struct PenSample {
  float x = 0, y = 0, pressure = 0;  // 0..1
  std::uint16_t azimuth = 0;         // whole degrees 0..359, `no_azimuth` for none
  std::uint8_t pen_buttons = 0;      // bit 0 tip, bit 1 secondary, bit 2 tertiary
  std::uint8_t tilt = 0;             // whole degrees 0..90, `no_tilt` for none
  std::uint8_t action = 0;           // `stage`
  bool operator==(const PenSample&) const = default;
};
struct PadAdded {
  std::uint8_t slot = 0;
  std::uint8_t family = 0;  // 0 generic, 1 Xbox, 2 PlayStation, 3 Nintendo
  PadFeatures features;
  std::uint32_t button_mask = 0;
  bool operator==(const PadAdded&) const = default;
};
struct PadInput {  // a `pad_state`, or a `pad_removed` with everything else zero
  std::uint8_t slot = 0;
  std::uint16_t slot_bit = 0;  // 1 << (slot & 15); 0 for a removal
  PadState state;
  bool operator==(const PadInput&) const = default;
};
struct PadTouchpad {
  std::uint8_t slot = 0;
  std::uint8_t action = 0;  // `stage`
  std::uint32_t finger = 0;
  float x = 0, y = 0, pressure = 0;
  bool operator==(const PadTouchpad&) const = default;
};
struct PadMotion {
  std::uint8_t slot = 0;
  std::uint8_t sensor = 0;  // 1 accelerometer, 2 gyroscope
  float x = 0, y = 0, z = 0;
  bool operator==(const PadMotion&) const = default;
};
struct PadBattery {
  std::uint8_t slot = 0;
  std::uint8_t percent = 0;
  std::uint8_t battery_state = 0;  // 2 discharging, 3 charging
  bool operator==(const PadBattery&) const = default;
};
}  // namespace event

using InputEvent =
    std::variant<event::Key, event::Character, event::MouseMove, event::MouseAbsolute, event::MouseButton,
                 event::Scroll, event::HScroll, event::TouchSample, event::PenSample, event::PadAdded,
                 event::PadInput, event::PadTouchpad, event::PadMotion, event::PadBattery>;

// A key as the injector posts it.
struct KeyStroke {
  std::uint16_t vk = 0;
  std::uint8_t flags = 0;  // the key item's flag bit 5, 0 or 1
  bool down = false;
  bool extended = false;
  bool operator==(const KeyStroke&) const = default;
};

// A rectangle in global display points: the part of the desktop that stands
// for the shared picture.
struct Viewport {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Viewport&) const = default;
};

struct ContactPlacement {
  std::int32_t id = 0;
  float x = 0, y = 0;    // 0..1 of the viewport
  float pressure = 0;    // 0..1
  std::int32_t orientation = 0;  // degrees
  bool touching = false;
  Viewport viewport;
  float contact_major = 0, contact_minor = 0;  // the contact's axes in points
  bool operator==(const ContactPlacement&) const = default;
};

// A touch contact as the injector posts it: placed (down or moved), or ended.
struct ContactAction {
  struct Place {
    ContactPlacement placement;
    bool operator==(const Place&) const = default;
  };
  struct Release {
    std::int32_t id = 0;
    bool operator==(const Release&) const = default;
  };
  struct Cancel {
    std::int32_t id = 0;
    bool operator==(const Cancel&) const = default;
  };
  struct Leave {
    std::int32_t id = 0;
    bool operator==(const Leave&) const = default;
  };

  std::variant<Place, Release, Cancel, Leave> what;
  bool operator==(const ContactAction&) const = default;
};

enum class PenTool : std::uint8_t { Unchanged = 0, Pen = 1, Eraser = 2 };
enum class PenTransition : std::uint8_t { Update = 0, Release = 1, Cancel = 2, Leave = 3 };
enum class PenButton : std::uint8_t { Primary = 0, Secondary = 1, Tertiary = 2 };

struct PenToolState {
  PenTool tool = PenTool::Pen;
  float x = 0, y = 0;  // 0..1 of the viewport
  float pressure = 0, distance = 0;
  float tilt_x = 0, tilt_y = 0;  // degrees
  PenTransition transition = PenTransition::Update;
  Viewport viewport;
  bool operator==(const PenToolState&) const = default;
};

// A pen as the injector posts it: the tool's state, or one of its buttons.
struct PenEvent {
  struct Tool {
    PenToolState state;
    bool operator==(const Tool&) const = default;
  };
  struct Button {
    PenButton button = PenButton::Primary;
    bool pressed = false;
    bool operator==(const Button&) const = default;
  };

  std::variant<Tool, Button> what;
  bool operator==(const PenEvent&) const = default;
};

}  // namespace brindlet_input
