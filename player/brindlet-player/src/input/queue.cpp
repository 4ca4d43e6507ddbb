/*
 * Gathers input for the host and sends it as packets in two lanes. Keys, buttons and scrolling
 * join the reliable lane in the order they happen, while motion, pointer position and gamepad
 * state wait outside the lanes until send_pending puts their latest values in the unreliable one.
 * A mouse button first moves any waiting motion into the reliable lane, so the click lands where
 * the pointer was. The queue also remembers which keys and buttons are down, so that flush can
 * release them.
 */
#include "brindlet_player/input/queue.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

namespace brindlet_player {
namespace {

namespace in = brindlet_msp::input;

// Towards zero, then into the i16 range (a value that is not a number counts
// as none).
std::int16_t whole_i16(float v) {
  // Clamping leaves NaN as it is, and converting that to an integer is undefined.
  if (std::isnan(v)) return 0;
  const float t = std::trunc(v);
  return static_cast<std::int16_t>(std::clamp(t, -32768.0F, 32767.0F));
}

std::int16_t wheel_i16(float notches) {
  // One notch is 120 units, so 0.5 gives 60. Unlike motion, what rounding drops is not carried
  // over.
  const double v = std::round(static_cast<double>(notches) * 120.0);
  if (std::isnan(v)) return 0;
  return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

// The whole part of the pending motion, taken out of it; none when both
// whole parts are zero.
std::optional<in::MouseMove> take_motion(float& x, float& y) {
  const std::int16_t dx = whole_i16(x);
  const std::int16_t dy = whole_i16(y);
  if (dx == 0 && dy == 0) return std::nullopt;
  // Subtracting what was taken keeps the rest for next time: 2.7 sends 2 and leaves 0.7, and 40000
  // sends 32767 and leaves 7233, so slow movement adds up and a large jump is spread out.
  x -= static_cast<float>(dx);
  y -= static_cast<float>(dy);
  return in::MouseMove{dx, dy};
}

constexpr std::uint32_t right_control = 228;
constexpr std::uint32_t right_shift = 229;
constexpr std::uint32_t right_alt = 230;

// Sends one lane as one record and empties it.
void send_lane(InputLane& lane, std::uint32_t& sequence, bool reliable, brindlet_msp::InputPacket& packet,
               const std::shared_ptr<InputBuffers>& buffers, const Tx<InputPacketOut>& channel,
               std::uint64_t now_us) {
  if (lane.empty()) return;
  // Both lanes draw on the same counter, and an empty lane uses no number.
  ++sequence;
  packet.start(sequence, now_us);
  for (const auto& entry : lane.entries()) (void)brindlet_msp::wire::encode_input_record(packet, entry);
  lane.clear();
  const auto bytes = packet.finish();
  // The buffer comes back once the net thread has sent the packet: a turn
  // allocates nothing once the first few packets have gone.
  (void)channel.try_send(InputPacketOut{InputBytes(buffers->take(bytes), buffers), reliable});
}

}  // namespace

brindlet_msp::input::PadState PadState::item(std::uint8_t slot) const {
  return in::PadState{slot, buttons, left_trigger, right_trigger, left_x, left_y, right_x, right_y};
}

bool InputLane::push(const PendingInput& entry) {
  // A full lane refuses the entry, and the callers here ignore that, so the input is dropped.
  if (size_ == capacity) return false;
  items_[size_++] = entry;
  return true;
}

void InputQueue::append_key(std::uint32_t, const PcKey& key, std::uint8_t mods, bool up) {
  (void)reliable_.push(in::Key{up, mods, key.vk, key.scan});
}

void InputQueue::key(std::uint32_t scancode, bool down, KeyMods mods) {
  const auto pc = pc_key_for(scancode);
  if (!pc) return;
  if (down) {
    if (scancode < 256) held_keys_.set(scancode);
    append_key(scancode, *pc, mods.bits, false);
    return;
  }
  if (scancode < 256) {
    if (!held_keys_.test(scancode)) return;  // the host was never told it went down
    held_keys_.reset(scancode);
  }
  append_key(scancode, *pc, mods.bits, true);
}

// A repeat is another press with no release between. Marking the key held lets its later release
// through even if a flush had cleared it.
void InputQueue::key_repeat(std::uint32_t scancode, KeyMods mods) {
  const auto pc = pc_key_for(scancode);
  if (!pc) return;
  if (scancode < 256) held_keys_.set(scancode);
  append_key(scancode, *pc, mods.bits, false);
}

void InputQueue::flush_motion() {
  // Relative motion goes before the absolute position, and both go before whatever the caller
  // pushes next.
  if (auto motion = take_motion(motion_x_, motion_y_)) (void)reliable_.push(*motion);
  if (position_) {
    (void)reliable_.push(in::MouseAbsolute{position_->first, position_->second});
    position_.reset();
  }
}

void InputQueue::button(std::uint8_t button, bool down) {
  if (button > 4) return;
  const auto bit = static_cast<std::uint8_t>(1U << button);
  held_buttons_ = down ? static_cast<std::uint8_t>(held_buttons_ | bit) : static_cast<std::uint8_t>(held_buttons_ & ~bit);
  flush_motion();
  (void)reliable_.push(in::MouseButton{!down, button});
}

void InputQueue::scroll(float x, float y) { (void)reliable_.push(in::Scroll{wheel_i16(x), wheel_i16(y)}); }

void InputQueue::add_motion(float dx, float dy) {
  motion_x_ += dx;
  motion_y_ += dy;
}

// Replaces a position not yet sent, whereas motion adds up.
void InputQueue::set_position(float x, float y) { position_ = std::pair{x, y}; }

void InputQueue::push(const PendingInput& entry) {
  if (std::holds_alternative<in::PadMotion>(entry) || std::holds_alternative<in::PadTouch>(entry)) {
    (void)latest_.push(entry);
  } else {
    (void)reliable_.push(entry);
  }
}

// Held marks are cleared as the releases are queued, so a real release that comes later is ignored
// by key. Codes go in rising order, which lets letters go before the modifiers at 224 and up.
void InputQueue::flush() {
  flush_motion();
  for (std::uint32_t code = 0; code < 256; ++code) {
    if (!held_keys_.test(code)) continue;
    held_keys_.reset(code);
    if (const auto pc = pc_key_for(code)) append_key(code, *pc, 0, true);
  }
  for (std::uint8_t b = 0; b < 5; ++b) {
    const auto bit = static_cast<std::uint8_t>(1U << b);
    if ((held_buttons_ & bit) == 0) continue;
    held_buttons_ = static_cast<std::uint8_t>(held_buttons_ & ~bit);
    flush_motion();
    (void)reliable_.push(in::MouseButton{true, b});
  }
}

// Sends a whole Control-V by itself, pressing just the modifiers that are not already down. With
// nothing held and no modifiers given, the host gets Control down, V down, V up, Control up.
void InputQueue::paste_chord(KeyMods mods) {
  using mackeys::key_v;
  using mackeys::left_alt;
  using mackeys::left_control;
  using mackeys::left_shift;
  std::uint8_t c = mods.bits | KeyMods::control;
  const auto press = [&](std::uint32_t code) {
    held_keys_.set(code);
    append_key(code, *pc_key_for(code), c, false);
  };
  const auto release = [&](std::uint32_t code, std::uint8_t bit) {
    // The bit is cleared first, so the release record carries the modifiers that remain.
    c = static_cast<std::uint8_t>(c & ~bit);
    held_keys_.reset(code);
    append_key(code, *pc_key_for(code), c, true);
  };
  const bool control = !held_keys_.test(left_control) && !held_keys_.test(right_control);
  const bool shift =
      (mods.bits & KeyMods::shift) != 0 && !held_keys_.test(left_shift) && !held_keys_.test(right_shift);
  const bool alt = (mods.bits & KeyMods::alt) != 0 && !held_keys_.test(left_alt) && !held_keys_.test(right_alt);
  if (control) press(left_control);
  if (shift) press(left_shift);
  if (alt) press(left_alt);
  const PcKey v = *pc_key_for(key_v);
  append_key(key_v, v, c, false);
  // If V is marked held, its release is left to key or flush.
  if (!held_keys_.test(key_v)) append_key(key_v, v, c, true);
  if (alt) release(left_alt, KeyMods::alt);
  if (shift) release(left_shift, KeyMods::shift);
  if (control) release(left_control, KeyMods::control);
}

void InputSender::send_pending(InputQueue& q, const Tx<InputPacketOut>& channel, std::uint64_t now_us) {
  // A full latest lane still consumes the motion: it is stale by the next turn.
  if (auto motion = take_motion(q.motion_x_, q.motion_y_)) (void)q.latest_.push(*motion);
  if (q.position_) {
    (void)q.latest_.push(in::MouseAbsolute{q.position_->first, q.position_->second});
    q.position_.reset();
  }
  for (std::uint8_t slot = 0; slot < q.pads_.size(); ++slot) {
    PadState& pad = q.pads_[slot];
    if (!pad.dirty) continue;
    pad.dirty = false;
    // A button change goes in both lanes, so it does not hang on the unreliable packet arriving;
    // stick movement alone goes only in the latest lane.
    const bool buttons = std::exchange(pad.button_changed, false);
    const auto item = pad.item(slot);
    (void)q.latest_.push(item);
    if (buttons) (void)q.reliable_.push(item);
  }
  // The reliable packet goes first and so has the lower sequence number.
  send_lane(q.reliable_, q.sequence_, true, q.scratch_, q.buffers_, channel, now_us);
  send_lane(q.latest_, q.sequence_, false, q.scratch_, q.buffers_, channel, now_us);
}

void InputState::on_stdin_input(InputQueue& queue, const InputCommand& command) const {
  if (!gate_open || !session) return;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, InputCommand::Key>) {
          if (!keyboard) return;
          queue.key(c.code, true, KeyMods{});
          // A key with no PC counterpart is never marked held, so no release is tried for it.
          if (queue.key_held(c.code)) queue.key(c.code, false, KeyMods{});
        } else if constexpr (std::is_same_v<T, InputCommand::Mouse>) {
          if (pointer) queue.add_motion(c.dx, c.dy);
        } else if constexpr (std::is_same_v<T, InputCommand::Click>) {
          // The command's words give 1 left, 2 middle, 3 right; the queue counts from 0.
          if (!pointer || c.button == 0) return;
          const auto button = static_cast<std::uint8_t>(c.button - 1);
          queue.button(button, true);
          queue.button(button, false);
        } else {
          if (pointer) queue.scroll(0.0F, c.amount);
        }
      },
      command.what);
}

}  // namespace brindlet_player
