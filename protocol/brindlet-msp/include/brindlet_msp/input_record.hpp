// The Player's side of the `input` track: `InputEvent`, one thing the viewer
// did as the input layer queues it; `InputPacket`, the input record being
// filled; `wire::encode_input_record`, which appends one event to it as an item;
// and `PadFeedback`, the controller feedback the host sends back. The layout
// (kinds, lengths, offsets) is brindlet_input/records.hpp's, shared with the
// host's reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>

#include "brindlet_input/records.hpp"
#include "brindlet_msp/wire.hpp"

namespace brindlet_msp {

namespace wire {
// The error of the Player's protocol readers and writers.
using Error = WireError;
}  // namespace wire

// A position or pressure in 0..1 as the record carries it:
// min(trunc(clamp(v, 0, 1) × 65535 + 0.5), 65535); NaN gives 0.
std::uint16_t normalised_u16(float v);

// A touch, pen or touchpad contact as the event holds it.
struct Contact {
  std::uint8_t id = 0;      // finger or pen number
  std::uint8_t action = 0;  // 0 down, 1 move, 2 up, 3 cancel (the item carries it plus one)
  float x = 0, y = 0;       // 0..1 over the picture
  float pressure = 0;       // 0..1
};

// The events, one struct each, in the order of their tags 0-13 (the variant's
// index is the tag).
namespace input {
struct Key {
  bool released = false;
  std::uint8_t modifiers = 0;  // 0x1 shift, 0x2 control, 0x4 alt
  std::uint16_t key_code = 0;  // Windows virtual-key code
  std::uint16_t scan_code = 0; // PC set-1, 0xE0/0xE1 in the high byte for extended keys
};
struct Text {
  std::uint32_t scalar = 0;
};
struct MouseMove {
  std::int16_t dx = 0, dy = 0;
};
struct MouseAbsolute {
  float x = 0, y = 0;
};
struct MouseButton {
  bool released = false;
  std::uint8_t button = 0;  // from 0: left, middle, right, back, forward
};
struct Scroll {
  std::int16_t horizontal = 0, vertical = 0;  // 1/120 of a notch
};
struct PadState {
  std::uint8_t slot = 0;
  std::uint32_t buttons = 0;
  std::uint8_t left_trigger = 0, right_trigger = 0;
  std::int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
};
struct PadArrived {
  std::uint8_t slot = 0;
  std::uint8_t family = 0;
  std::uint16_t capabilities = 0;
};
struct PadRemoved {
  std::uint8_t slot = 0;
};
struct PadMotion {
  std::uint8_t slot = 0;
  std::uint8_t sensor = 0;  // 1 accelerometer, 2 gyroscope
  float x = 0, y = 0, z = 0;
};
struct PadTouch {
  std::uint8_t slot = 0;
  Contact contact;
};
struct PadBattery {
  std::uint8_t slot = 0;
  std::uint8_t percent = 0;
  bool charging = false;
};
struct Touch {
  Contact contact;
};
struct Pen {
  Contact contact;
  // Copied into the item unchanged, in this order.
  std::int8_t tilt_x = 0, tilt_y = 0;
  std::uint8_t buttons = 0;
};
}  // namespace input

using InputEvent = std::variant<input::Key, input::Text, input::MouseMove, input::MouseAbsolute, input::MouseButton,
                                input::Scroll, input::PadState, input::PadArrived, input::PadRemoved, input::PadMotion,
                                input::PadTouch, input::PadBattery, input::Touch, input::Pen>;

// The input record being filled: a fixed 1024-byte buffer, the bytes written
// so far and the items counted.
struct InputPacket {
  static constexpr std::size_t capacity = brindlet_input::max_record_size;

  std::array<std::uint8_t, capacity> bytes{};
  std::size_t length = 0;
  std::uint8_t count = 0;

  // Writes the header (version 1, count 0, `sequence`, `time_us`) and sets the
  // length to 14: the sender's packet counter plus one, and its clock.
  void start(std::uint32_t sequence, std::uint64_t time_us);
  // Writes the count into the header; the record is bytes[0 .. length).
  std::span<const std::uint8_t> finish();
};

namespace wire {

// Appends `event` to `packet` as one item and counts it. Refusals leave the
// packet exactly as it was: `TooLarge` (256, rendered "message too large: 256
// bytes") when 255 items are counted already; `BufferTooSmall` {the end offset
// of the first part of the item that does not fit, the capacity} otherwise.
std::expected<void, Error> encode_input_record(InputPacket& packet, const InputEvent& event);

}  // namespace wire

// What controller feedback from the host asks of a pad, kind by kind.
namespace pad_feedback {
struct Rumble {
  std::uint16_t low = 0, high = 0;  // motor strengths, low and high frequency
};
struct TriggerRumble {
  std::uint16_t left = 0, right = 0;
};
struct TriggerEffect {
  std::array<std::uint8_t, 22> data{};  // the left trigger's 11 bytes, then the right's
};
struct Light {
  std::uint8_t red = 0, green = 0, blue = 0;
};
struct Player {
  std::uint8_t number = 0;
};
struct Motion {
  std::uint8_t sensor = 0;  // 1 accelerometer, 2 gyroscope
  bool enable = false;
};
}  // namespace pad_feedback

// Controller feedback from the host (the body of a record of kind 2 on the
// `input` track), for the pad in `slot`.
struct PadFeedback {
  using Rumble = pad_feedback::Rumble;
  using TriggerRumble = pad_feedback::TriggerRumble;
  using TriggerEffect = pad_feedback::TriggerEffect;
  using Light = pad_feedback::Light;
  using Player = pad_feedback::Player;
  using Motion = pad_feedback::Motion;

  std::uint8_t slot = 0;
  std::variant<Rumble, TriggerRumble, TriggerEffect, Light, Player, Motion> what;

  // Errors, in the order checked: `Truncated` 1, 2; `Unknown` "pad feedback
  // kind"; then by kind: rumble and trigger rumble `Truncated` 4, 6; trigger
  // effect 13, 24; light 5; player 3; motion 3, then `Unknown` "motion kind"
  // for a sensor other than 1 or 2, then 5. Bytes past a kind's length are
  // ignored.
  static std::expected<PadFeedback, WireError> parse(std::span<const std::uint8_t> body);
};

}  // namespace brindlet_msp
