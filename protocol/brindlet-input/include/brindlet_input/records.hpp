// The input record: what a viewer's keys, pointer, wheel, touch, pen and game
// controllers become on the `input` track, and the controller feedback the host
// sends back on it. This header is the one statement of that layout: record
// kinds, item kinds, payload lengths and field offsets. The Player's writer
// and the host's reader both take their numbers from here, so the two cannot
// drift apart.
//
// An input record (the body of a record of kind `record_kind::input`):
//
//   0  u8  version, always 1
//   1  u8  count of the items that follow
//   2  u32 sequence: 1 for the sender's first record, one more for each later one
//   6  u64 the sender's clock in µs, plus 1 (never 0)
//   14 the items, back to back: u8 kind, u8 payload length, the payload
//
// A writer puts at most 255 items in one record and keeps it within 1024
// bytes. A reader honours every item's length byte: it skips kinds it does not
// know and ignores payload bytes past the ones it reads.
//
// All multi-byte fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brindlet_input {

// Record kinds on the `input` track.
namespace record_kind {
inline constexpr std::uint8_t input = 1;       // viewer to host: an input record
inline constexpr std::uint8_t feedback = 2;    // host to viewer: controller feedback
inline constexpr std::uint8_t pad_notice = 3;  // host to viewer: the single byte 1
}  // namespace record_kind

// The record's header.
inline constexpr std::uint8_t version = 1;
inline constexpr std::size_t header_size = 14;
inline constexpr std::size_t max_record_size = 1024;
inline constexpr std::size_t max_items = 255;
namespace header {
inline constexpr std::size_t version = 0;
inline constexpr std::size_t count = 1;
inline constexpr std::size_t sequence = 2;
inline constexpr std::size_t time = 6;
}  // namespace header

// Each item: its kind byte, its length byte, then the payload.
inline constexpr std::size_t item_head = 2;
// The longest payload a writer of this layout produces (`pad_state`).
inline constexpr std::size_t max_payload = 15;

// Item kinds. Kinds 0, 7-15, 22-31 and 34-255 are skipped by readers.
namespace kind {
inline constexpr std::uint8_t key = 1;
inline constexpr std::uint8_t text = 2;
inline constexpr std::uint8_t mouse_move = 3;
inline constexpr std::uint8_t mouse_absolute = 4;
inline constexpr std::uint8_t mouse_button = 5;
inline constexpr std::uint8_t scroll = 6;
inline constexpr std::uint8_t pad_state = 16;
inline constexpr std::uint8_t pad_added = 17;
inline constexpr std::uint8_t pad_removed = 18;
inline constexpr std::uint8_t pad_motion = 19;
inline constexpr std::uint8_t pad_touchpad = 20;
inline constexpr std::uint8_t pad_battery = 21;
inline constexpr std::uint8_t touch = 32;
inline constexpr std::uint8_t pen = 33;
}  // namespace kind

// The payload of each kind: field offsets and the payload's length, which is
// also the least a reader accepts. Normalised positions and pressures are u16
// fractions of 65535; actions are 1 down, 2 move, 3 up, 4 cancel.
namespace key {  // down u8, flags u8 (bit 0 shift, 1 control, 2 alt), vk u16, scan u16
inline constexpr std::size_t down = 0, flags = 1, vk = 2, scan = 4, length = 6;
}
namespace text {  // one Unicode scalar value
inline constexpr std::size_t scalar = 0, length = 4;
}
namespace mouse_move {  // relative motion, i16 each
inline constexpr std::size_t dx = 0, dy = 2, length = 4;
}
namespace mouse_absolute {  // position over the picture, u16 fractions
inline constexpr std::size_t x = 0, y = 2, length = 4;
}
namespace mouse_button {  // down u8, button 1 left, 2 middle, 3 right, 4 back, 5 forward
inline constexpr std::size_t down = 0, button = 1, length = 2;
}
namespace scroll {  // i16 each, in 1/120 of a wheel notch
inline constexpr std::size_t horizontal = 0, vertical = 2, length = 4;
}
namespace pad_state {
inline constexpr std::size_t slot = 0, buttons = 1, left_trigger = 5, right_trigger = 6, left_x = 7, left_y = 9,
                             right_x = 11, right_y = 13, length = 15;
}
namespace pad_added {  // family 0 other, 1 Xbox, 2 PlayStation, 3 Nintendo
inline constexpr std::size_t slot = 0, family = 1, features = 2, button_mask = 4, length = 8;
}
namespace pad_removed {
inline constexpr std::size_t slot = 0, length = 1;
}
namespace pad_motion {  // sensor 1 accelerometer (m/s²), 2 gyroscope (°/s); f32 axes
inline constexpr std::size_t slot = 0, sensor = 1, x = 2, y = 6, z = 10, length = 14;
}
namespace contact {  // the contact of touch, pen and touchpad items
inline constexpr std::size_t id = 0, action = 1, x = 2, y = 4, pressure = 6, length = 8;
}
namespace pad_touchpad {  // the pad's slot, then a contact whose id is the finger
inline constexpr std::size_t slot = 0, contact = 1, length = 9;
}
namespace pad_battery {  // percent 0-100, charging non-zero while charging
inline constexpr std::size_t slot = 0, percent = 1, charging = 2, length = 3;
}
namespace touch {
inline constexpr std::size_t contact = 0, length = 8;
}
namespace pen {  // a contact, then the tilt in whole degrees (i8 each) and the pen's buttons
inline constexpr std::size_t contact = 0, tilt_x = 8, tilt_y = 9, buttons = 10, length = 11;
}

// The least payload a reader accepts for each kind (longer payloads are
// accepted, their extra bytes ignored), or 0 for a kind readers skip.
constexpr std::size_t min_length(std::uint8_t item_kind) {
  switch (item_kind) {
    case kind::key: return key::length;
    case kind::text: return text::length;
    case kind::mouse_move: return mouse_move::length;
    case kind::mouse_absolute: return mouse_absolute::length;
    case kind::mouse_button: return mouse_button::length;
    case kind::scroll: return scroll::length;
    case kind::pad_state: return pad_state::length;
    case kind::pad_added: return pad_added::length;
    case kind::pad_removed: return pad_removed::length;
    case kind::pad_motion: return pad_motion::length;
    case kind::pad_touchpad: return pad_touchpad::length;
    case kind::pad_battery: return pad_battery::length;
    case kind::touch: return touch::length;
    case kind::pen: return pen::length;
    default: return 0;
  }
}

// Whether readers decode `item_kind` (every other kind is skipped).
constexpr bool decoded(std::uint8_t item_kind) { return min_length(item_kind) != 0; }

// Values of the fields that readers refuse outside their range.
inline constexpr std::uint8_t first_button = 1, last_button = 5;    // `mouse_button` button
inline constexpr std::uint8_t first_action = 1, last_action = 4;    // contact action
inline constexpr std::uint8_t accelerometer = 1, gyroscope = 2;     // `pad_motion` sensor

// The buttons a controller has, in the `pad_state` buttons layout: the Player
// announces every one of them.
inline constexpr std::uint32_t all_pad_buttons = 0x3F'FFFF;
// The largest family value.
inline constexpr std::uint8_t max_pad_family = 3;

// Controller feedback (record kind `record_kind::feedback`): byte 0 the
// feedback kind, byte 1 the controller's slot, then by kind:
namespace feedback {
inline constexpr std::size_t kind = 0, slot = 1;
inline constexpr std::uint8_t rumble = 1;          // 2 low-frequency u16, 4 high-frequency u16
inline constexpr std::uint8_t trigger_rumble = 2;  // 2 left u16, 4 right u16
inline constexpr std::uint8_t trigger_effect = 3;  // 2 left effect (11 bytes), 13 right effect (11 bytes)
inline constexpr std::uint8_t light = 4;           // 2 red, 3 green, 4 blue
inline constexpr std::uint8_t player = 5;          // 2 player number (0-3, 4 none)
inline constexpr std::uint8_t motion = 6;          // 2 sensor (1 accelerometer, 2 gyroscope), 3 enabled u16
inline constexpr std::size_t effect_size = 11;
inline constexpr std::size_t left_effect = 2, right_effect = 13;

// The body length of each kind (0 for an unknown kind).
constexpr std::size_t length(std::uint8_t feedback_kind) {
  switch (feedback_kind) {
    case rumble:
    case trigger_rumble: return 6;
    case trigger_effect: return 24;
    case light: return 5;
    case player: return 3;
    case motion: return 5;
    default: return 0;
  }
}
}  // namespace feedback

}  // namespace brindlet_input
