/*
 * Turns input events into the binary items of one packet, and reads pad feedback out of received
 * bytes. A packet is opened with start, filled by encode_input_record one event at a time, and
 * closed with finish. Each event is first built into an Item outside the packet and copied in only
 * when it fits, so a refused event leaves the packet as it was. The feedback parser goes the other
 * way and checks the length before each group of fields it reads.
 */
#include "brindlet_msp/input_record.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "reading.hpp"

namespace brindlet_msp {

namespace layout = brindlet_input;

// Maps 0..1 onto 0..65535, rounding to nearest by adding a half before truncating: 0.5 gives
// 32767.5 + 0.5 = 32768. Values outside the range, infinities included, clamp to its ends.
std::uint16_t normalised_u16(float v) {
  // NaN makes both range comparisons below false, and converting it to an integer is undefined, so
  // it becomes 0 here.
  if (std::isnan(v)) return 0;
  const double clamped = v < 0 ? 0.0 : (v > 1 ? 1.0 : static_cast<double>(v));
  const double scaled = std::trunc(clamped * 65535.0 + 0.5);
  return static_cast<std::uint16_t>(scaled > 65535.0 ? 65535.0 : scaled);
}

// Must run before the first item, since it sets the length at which append_to writes. Calling it
// again reuses the buffer for a new packet.
void InputPacket::start(std::uint32_t sequence, std::uint64_t time_us) {
  bytes[layout::header::version] = layout::version;
  bytes[layout::header::count] = 0;
  store_u32(bytes.data() + layout::header::sequence, sequence);
  store_u64(bytes.data() + layout::header::time, time_us);
  length = layout::header_size;
  count = 0;
}

// The header's count byte stays 0 until this runs, because append_to raises only the count member.
// The returned span points into the packet itself, so it must not outlive it.
std::span<const std::uint8_t> InputPacket::finish() {
  bytes[layout::header::count] = count;
  return {bytes.data(), length};
}

namespace {

// One item built aside, field by field at the shared layout's offsets, with
// where each field ends, so that the packet is only touched once the whole
// item is known to fit.
class Item {
 public:
  explicit Item(std::uint8_t kind) : kind_(kind) {}

  void u8(std::size_t at, std::uint8_t v) { put(at, 1)[0] = v; }
  void i8(std::size_t at, std::int8_t v) { u8(at, static_cast<std::uint8_t>(v)); }
  void u16(std::size_t at, std::uint16_t v) { store_u16(put(at, 2), v); }
  void i16(std::size_t at, std::int16_t v) { u16(at, static_cast<std::uint16_t>(v)); }
  void u32(std::size_t at, std::uint32_t v) { store_u32(put(at, 4), v); }
  void f32(std::size_t at, float v) { u32(at, std::bit_cast<std::uint32_t>(v)); }
  // The action is stored one higher than in the event, so an event value of 0 is sent as 1.
  // Position and pressure go out as 16-bit fractions.
  void contact(std::size_t at, const Contact& c) {
    namespace f = layout::contact;
    u8(at + f::id, c.id);
    u8(at + f::action, static_cast<std::uint8_t>(c.action + 1));
    u16(at + f::x, normalised_u16(c.x));
    u16(at + f::y, normalised_u16(c.y));
    u16(at + f::pressure, normalised_u16(c.pressure));
  }

  // Writes head and payload at the packet's current end. All checks come before the first write,
  // so an error changes nothing.
  std::expected<void, WireError> append_to(InputPacket& p) const {
    const std::size_t at = p.length;
    const std::size_t cap = InputPacket::capacity;
    // Covers the two head bytes, kind and payload size. The min keeps the unsigned subtraction
    // from wrapping should length be past the capacity.
    if (auto e = reading::short_of(cap - std::min(at, cap), {1, 2})) {
      return std::unexpected(WireError::buffer_too_small(at + e->needed, cap));
    }
    // Going field by field makes the error name the end of the first field that does not fit, not
    // the end of the whole item.
    for (std::size_t i = 0; i < fields_; ++i) {
      const std::size_t end = at + layout::item_head + ends_[i];
      if (end > cap) return std::unexpected(WireError::buffer_too_small(end, cap));
    }
    p.bytes[at] = kind_;
    // The size travels in one byte, so a payload must stay within 255 bytes.
    p.bytes[at + 1] = static_cast<std::uint8_t>(size_);
    std::memcpy(p.bytes.data() + at + layout::item_head, payload_.data(), size_);
    p.length = at + layout::item_head + size_;
    ++p.count;
    return {};
  }

 private:
  // Fields come in layout order, each right after the one before.
  std::uint8_t* put(std::size_t at, std::size_t width) {
    // The last put decides the payload size, so writing fields out of order would cut off the
    // later ones.
    size_ = at + width;
    ends_[fields_++] = size_;
    return payload_.data() + at;
  }

  std::uint8_t kind_;
  std::array<std::uint8_t, layout::max_payload> payload_{};
  // A field is at least one byte wide, so max_payload entries are enough for an item whose payload
  // fits.
  std::array<std::size_t, layout::max_payload> ends_{};
  std::size_t fields_ = 0;
  std::size_t size_ = 0;
};

Item item_of(const input::Key& e) {
  namespace f = layout::key;
  Item it(layout::kind::key);
  // The event says released while the item says down, hence the inversion.
  it.u8(f::down, e.released ? 0 : 1);
  it.u8(f::flags, e.modifiers);
  it.u16(f::vk, e.key_code);
  it.u16(f::scan, e.scan_code);
  return it;
}

Item item_of(const input::Text& e) {
  Item it(layout::kind::text);
  it.u32(layout::text::scalar, e.scalar);
  return it;
}

Item item_of(const input::MouseMove& e) {
  Item it(layout::kind::mouse_move);
  it.i16(layout::mouse_move::dx, e.dx);
  it.i16(layout::mouse_move::dy, e.dy);
  return it;
}

Item item_of(const input::MouseAbsolute& e) {
  Item it(layout::kind::mouse_absolute);
  it.u16(layout::mouse_absolute::x, normalised_u16(e.x));
  it.u16(layout::mouse_absolute::y, normalised_u16(e.y));
  return it;
}

Item item_of(const input::MouseButton& e) {
  Item it(layout::kind::mouse_button);
  it.u8(layout::mouse_button::down, e.released ? 0 : 1);
  it.u8(layout::mouse_button::button, static_cast<std::uint8_t>(e.button + 1));
  return it;
}

Item item_of(const input::Scroll& e) {
  Item it(layout::kind::scroll);
  it.i16(layout::scroll::horizontal, e.horizontal);
  it.i16(layout::scroll::vertical, e.vertical);
  return it;
}

Item item_of(const input::PadState& e) {
  namespace f = layout::pad_state;
  Item it(layout::kind::pad_state);
  it.u8(f::slot, e.slot);
  it.u32(f::buttons, e.buttons);
  it.u8(f::left_trigger, e.left_trigger);
  it.u8(f::right_trigger, e.right_trigger);
  it.i16(f::left_x, e.left_x);
  it.i16(f::left_y, e.left_y);
  it.i16(f::right_x, e.right_x);
  it.i16(f::right_y, e.right_y);
  return it;
}

Item item_of(const input::PadArrived& e) {
  namespace f = layout::pad_added;
  Item it(layout::kind::pad_added);
  it.u8(f::slot, e.slot);
  it.u8(f::family, e.family);
  it.u16(f::features, e.capabilities);
  // The mask is a constant and not taken from the event, so every pad is announced with the same
  // buttons.
  it.u32(f::button_mask, layout::all_pad_buttons);
  return it;
}

Item item_of(const input::PadRemoved& e) {
  Item it(layout::kind::pad_removed);
  it.u8(layout::pad_removed::slot, e.slot);
  return it;
}

Item item_of(const input::PadMotion& e) {
  namespace f = layout::pad_motion;
  Item it(layout::kind::pad_motion);
  it.u8(f::slot, e.slot);
  it.u8(f::sensor, e.sensor);
  // f32 sends the float's bit pattern, so sensor values are neither clamped nor rounded as contact
  // positions are.
  it.f32(f::x, e.x);
  it.f32(f::y, e.y);
  it.f32(f::z, e.z);
  return it;
}

Item item_of(const input::PadTouch& e) {
  Item it(layout::kind::pad_touchpad);
  it.u8(layout::pad_touchpad::slot, e.slot);
  it.contact(layout::pad_touchpad::contact, e.contact);
  return it;
}

Item item_of(const input::PadBattery& e) {
  namespace f = layout::pad_battery;
  Item it(layout::kind::pad_battery);
  it.u8(f::slot, e.slot);
  it.u8(f::percent, e.percent);
  it.u8(f::charging, e.charging ? 1 : 0);
  return it;
}

Item item_of(const input::Touch& e) {
  Item it(layout::kind::touch);
  it.contact(layout::touch::contact, e.contact);
  return it;
}

Item item_of(const input::Pen& e) {
  namespace f = layout::pen;
  Item it(layout::kind::pen);
  it.contact(f::contact, e.contact);
  it.i8(f::tilt_x, e.tilt_x);
  it.i8(f::tilt_y, e.tilt_y);
  it.u8(f::buttons, e.buttons);
  return it;
}

}  // namespace

namespace wire {

// The visit picks the item_of overload for the event's type, so a new event type needs its own
// overload. A full packet is refused before anything is built, and the error carries max_items +
// 1, the count it would have reached.
std::expected<void, Error> encode_input_record(InputPacket& packet, const InputEvent& event) {
  if (packet.count >= layout::max_items) return std::unexpected(Error::too_large(layout::max_items + 1));
  return std::visit([&](const auto& e) { return item_of(e).append_to(packet); }, event);
}

}  // namespace wire

std::expected<PadFeedback, WireError> PadFeedback::parse(std::span<const std::uint8_t> b) {
  namespace f = layout::feedback;
  const std::size_t len = b.size();
  if (auto e = reading::short_of(len, {1, 2})) return std::unexpected(*e);
  const std::uint8_t kind = b[f::kind];
  // A length of 0 marks a kind the layout does not know.
  const std::size_t full = f::length(kind);
  if (full == 0) return std::unexpected(WireError::unknown("pad feedback kind", kind));
  PadFeedback fb;
  fb.slot = b[f::slot];
  auto short_at = [&](std::initializer_list<std::size_t> ends) { return reading::short_of(len, ends); };
  switch (kind) {
    case f::rumble:
      // The ends 4 and 6 are where the two 16-bit fields at offsets 2 and 4 stop.
      if (auto e = short_at({4, 6})) return std::unexpected(*e);
      fb.what = Rumble{load_u16(b.data() + 2), load_u16(b.data() + 4)};
      break;
    case f::trigger_rumble:
      if (auto e = short_at({4, 6})) return std::unexpected(*e);
      fb.what = TriggerRumble{load_u16(b.data() + 2), load_u16(b.data() + 4)};
      break;
    case f::trigger_effect: {
      if (auto e = short_at({f::right_effect, full})) return std::unexpected(*e);
      TriggerEffect t;
      // Left and right effects are copied as one block, which is why the check above must reach
      // the full length.
      std::memcpy(t.data.data(), b.data() + f::left_effect, t.data.size());
      fb.what = t;
      break;
    }
    case f::light:
      if (auto e = short_at({full})) return std::unexpected(*e);
      fb.what = Light{b[2], b[3], b[4]};
      break;
    case f::player:
      if (auto e = short_at({full})) return std::unexpected(*e);
      fb.what = Player{b[2]};
      break;
    // Takes each kind that has a length but no case above, so a new kind needs its own case or it
    // is read as motion.
    default: {  // f::motion
      if (auto e = short_at({3})) return std::unexpected(*e);
      // Judged before the flag's length is checked, so an unknown motion kind is reported as such
      // even when the flag is cut off.
      if (b[2] != 1 && b[2] != 2) return std::unexpected(WireError::unknown("motion kind", b[2]));
      if (auto e = short_at({full})) return std::unexpected(*e);
      fb.what = Motion{b[2], load_u16(b.data() + 3) != 0};
      break;
    }
  }
  return fb;
}

}  // namespace brindlet_msp
