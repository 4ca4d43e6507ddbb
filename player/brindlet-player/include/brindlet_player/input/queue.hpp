// `InputQueue`: what the viewer's keys, pointer and gamepads have done since
// the last turn of the main loop, in two lanes; `InputSender::send_pending`
// turns the lanes into at most one reliable and one latest input record per
// turn and hands them to the net thread; `InputState::on_stdin_input` applies
// the stdin `input` command. Main thread only.
//
// The reliable lane carries what must not be lost (keys, buttons, gamepad
// arrivals, removals and batteries, and gamepad states whose buttons
// changed); the latest lane what only matters while fresh (pointer motion and
// position, gamepad states, touchpad contacts, motion sensors). Pointer
// motion is gathered between turns; before a button entry the pending motion
// moves into the reliable lane, so that a click lands where the pointer was.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "brindlet_msp/input_record.hpp"
#include "brindlet_player/input/mackeys.hpp"
#include "brindlet_player/loop_message.hpp"
#include "brindlet_player/net_channels.hpp"

namespace brindlet_player {

/// One queued entry: the record item it becomes (key, pointer motion and
/// position, button, scroll, gamepad state, arrival, removal, motion sensor,
/// touchpad contact, battery). `wire::encode_input_record` writes it.
using PendingInput = brindlet_msp::InputEvent;

/// One gamepad slot's state as the host was last told it, and what changed
/// since: buttons in the XInput layout, sticks with y positive upwards,
/// triggers 0..255.
struct PadState {
  std::uint32_t buttons = 0;
  std::int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
  std::uint8_t left_trigger = 0, right_trigger = 0;
  bool present = false;
  bool dirty = false;           ///< changed since the last send
  bool button_changed = false;  ///< a button changed since the last send

  /// The record item of slot `slot` in this state.
  brindlet_msp::input::PadState item(std::uint8_t slot) const;
};

/// At most 48 entries in order; a further entry is dropped without a word.
class InputLane {
 public:
  static constexpr std::size_t capacity = 48;

  /// False (and nothing kept) when the lane is full.
  bool push(const PendingInput& entry);
  std::span<const PendingInput> entries() const { return {items_.data(), size_}; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void clear() { size_ = 0; }

 private:
  std::array<PendingInput, capacity> items_{};
  std::size_t size_ = 0;
};

class InputQueue {
 public:
  /// A key press or release of an SDL scancode. A key without a PC key does
  /// nothing. A release of a key the host was not told is down (below 256 and
  /// not held) sends nothing. Reliable lane.
  void key(std::uint32_t scancode, bool down, KeyMods mods);
  /// An auto-repeated press: another key-down. Reliable lane.
  void key_repeat(std::uint32_t scancode, KeyMods mods);
  /// Moves the whole part of the pending motion (per axis towards zero,
  /// clamped to the i16 range) and then a pending position into the reliable
  /// lane; the fractions stay pending.
  void flush_motion();
  /// Button 0 left, 1 middle, 2 right, 3 and 4 the extra buttons; pending
  /// motion goes first. Reliable lane.
  void button(std::uint8_t button, bool down);
  /// Wheel amounts in notches; sent as 120 per notch, clamped. Reliable lane.
  void scroll(float x, float y);
  /// Relative pointer motion, gathered until the next send.
  void add_motion(float dx, float dy);
  /// The pointer's point in the picture (0..1 from the top left); the latest
  /// one replaces one not yet sent.
  void set_position(float x, float y);
  /// Motion sensors and touchpad contacts to the latest lane; anything else
  /// to the reliable lane.
  void push(const PendingInput& entry);
  /// Lets go of everything held: pending motion, then a release with mods 0
  /// of every held key by ascending scancode, then of every held button.
  void flush();
  /// The paste chord: Control (and the Shift and Alt of `mods` that are not
  /// held already) down, V down and up, then the chord's own modifiers up in
  /// reverse order. Reliable lane.
  void paste_chord(KeyMods mods);

  /// Appends to the reliable lane (the gamepad code's arrivals, removals and
  /// batteries come this way).
  void push_reliable(const PendingInput& entry) { (void)reliable_.push(entry); }
  void push_latest(const PendingInput& entry) { (void)latest_.push(entry); }

  PadState& pad(std::uint8_t slot) { return pads_[slot]; }
  const PadState& pad(std::uint8_t slot) const { return pads_[slot]; }
  bool key_held(std::uint32_t scancode) const { return scancode < 256 && held_keys_.test(scancode); }
  /// Whether the host was last told `button` (0..4) is down.
  bool button_held(std::uint8_t button) const { return button < 8 && (held_buttons_ & (1U << button)) != 0; }
  std::pair<float, float> pending_motion() const { return {motion_x_, motion_y_}; }
  const InputLane& reliable() const { return reliable_; }
  const InputLane& latest() const { return latest_; }
  std::uint32_t sequence() const { return sequence_; }

 private:
  friend struct InputSender;
  void append_key(std::uint32_t scancode, const PcKey& key, std::uint8_t mods, bool up);

  std::bitset<256> held_keys_;
  std::array<PadState, 4> pads_{};
  float motion_x_ = 0, motion_y_ = 0;
  InputLane reliable_;
  InputLane latest_;
  std::uint32_t sequence_ = 0;
  std::optional<std::pair<float, float>> position_;
  std::uint8_t held_buttons_ = 0;
  brindlet_msp::InputPacket scratch_;  ///< the record being written, reused turn after turn
  std::shared_ptr<InputBuffers> buffers_ = std::make_shared<InputBuffers>();  ///< the packets' bytes, handed back
};

struct InputSender {
  /// Once per main-loop turn (the caller skips it while the host's input gate
  /// is closed or my controls are off: the lanes then keep what they hold).
  /// Moves pending motion, position and dirty gamepad states into the lanes,
  /// then sends the reliable lane as one record and the latest lane as
  /// another, each with the next sequence number and the time `now_us`. An
  /// entry the encoder refuses is skipped; a full or closed channel drops the
  /// record.
  static void send_pending(InputQueue& queue, const Tx<InputPacketOut>& channel, std::uint64_t now_us);
};

/// What the stdin `input` command may do, as the App sees it at the time.
struct InputState {
  bool gate_open = false;  ///< the host's input gate
  bool session = false;    ///< a session exists
  bool keyboard = false;   ///< I have the key right
  bool pointer = false;    ///< I have the pointer right

  /// key: a tap of the scancode with mods 0 (the release only when the press
  /// left it held); mouse: relative motion; click (1 left, 2 middle, 3
  /// right): press and release; scroll: a vertical wheel amount. Nothing
  /// unless the gate is open and a session exists, and each kind only with
  /// its right.
  void on_stdin_input(InputQueue& queue, const InputCommand& command) const;
};

}  // namespace brindlet_player
