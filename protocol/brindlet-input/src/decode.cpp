#include "brindlet_input/decode.hpp"

#include <bit>
#include <cmath>
#include <initializer_list>

namespace brindlet_input {

namespace {

using brindlet_msp::load_u16;
using brindlet_msp::load_u32;
using brindlet_msp::load_u64;
using Bytes = std::span<const std::uint8_t>;

// A refusal as the item readers pass it on: a few plain numbers that fit in
// a register, so that the path of a well-formed item builds no error; the
// `WireError` is made once, when decoding stops. Numbers within an item are
// at most 257.
struct Failure {
  enum class Kind : std::uint8_t { None, Truncated, Unknown };
  // What an `Unknown` names.
  enum class Value : std::uint8_t { MouseButton, GamepadKind, MotionKind, ContactAction };

  Kind kind = Kind::None;
  Value what = Value::MouseButton;
  std::uint16_t first = 0;   // Truncated: needed; Unknown: the value
  std::uint16_t second = 0;  // Truncated: had

  static Failure truncated(std::size_t needed, std::size_t had) {
    return {Kind::Truncated, {}, static_cast<std::uint16_t>(needed), static_cast<std::uint16_t>(had)};
  }

  explicit operator bool() const { return kind != Kind::None; }
  WireError error() const {
    static constexpr const char* names[] = {"mouse button", "gamepad kind", "motion kind", "contact action"};
    return kind == Kind::Truncated ? WireError::truncated(first, second)
                                   : WireError::unknown(names[static_cast<std::size_t>(what)], first);
  }
};

Failure unknown(Failure::Value what, std::uint8_t value) { return {Failure::Kind::Unknown, what, value, 0}; }

// Out of the loop's way: what decoding answers when it stops.
[[gnu::cold, gnu::noinline]] std::expected<InputRecord, WireError> refused(Failure f) {
  return std::unexpected(f.error());
}
[[gnu::cold, gnu::noinline]] std::expected<InputRecord, WireError> truncated(std::size_t needed, std::size_t had) {
  return std::unexpected(WireError::truncated(needed, had));
}

// The truncation of `len` bytes whose fields end at `ends`, in order: the
// first end beyond `len`, or nothing when every field is there.
Failure short_of(std::size_t len, std::initializer_list<std::size_t> ends) {
  if (len >= *(ends.end() - 1)) return {};
  for (std::size_t end : ends) {
    if (len < end) return Failure::truncated(end, len);
  }
  return {};
}

float fraction(const std::uint8_t* p) { return static_cast<float>(load_u16(p)) / 65535.0f; }
float f32(const std::uint8_t* p) { return std::bit_cast<float>(load_u32(p)); }

// A contact's action byte in the host's order; 0 for a value outside 1..4.
std::uint8_t stage_of(std::uint8_t item_action) {
  static constexpr std::uint8_t order[] = {0, stage::down, stage::move, stage::up, stage::cancel};
  return item_action < std::size(order) ? order[item_action] : 0;
}

// The contact that touch, pen and touchpad items share, at `at` in the
// payload: its id and action first, the action checked before the rest of the
// contact need be there.
struct ContactFields {
  std::uint8_t id = 0;
  std::uint8_t action = 0;  // `stage`
  float x = 0, y = 0, pressure = 0;
};

Failure contact_at(Bytes b, std::size_t at, ContactFields& c) {
  namespace f = contact;
  if (auto e = short_of(b.size(), {at + f::id + 1, at + f::action + 1})) return e;
  c.action = stage_of(b[at + f::action]);
  if (c.action == 0) return unknown(Failure::Value::ContactAction, b[at + f::action]);
  if (auto e = short_of(b.size(), {at + f::x + 2, at + f::y + 2, at + f::pressure + 2})) return e;
  c.id = b[at + f::id];
  c.x = fraction(&b[at + f::x]);
  c.y = fraction(&b[at + f::y]);
  c.pressure = fraction(&b[at + f::pressure]);
  return {};
}

// The pen's tilt bytes as one direction and angle from the vertical, in whole
// degrees: azimuth clockwise from the top of the picture (tilting towards the
// right is 90), tilt at most 90.
void pen_angles(std::int8_t tilt_x, std::int8_t tilt_y, event::PenSample& s) {
  if (tilt_x == 0 && tilt_y == 0) {
    s.azimuth = no_azimuth;
    s.tilt = no_tilt;
    return;
  }
  const float tx = tilt_x, ty = tilt_y;
  s.tilt = static_cast<std::uint8_t>(std::fmin(std::hypot(tx, ty), 90.0f));
  const float degrees = std::fmod(std::atan2(tx, -ty) * 57.29578f + 360.0f, 360.0f);
  s.azimuth = static_cast<std::uint16_t>(degrees);
}

Failure decode_item(std::uint8_t item_kind, Bytes b, const EventSink& sink) {
  const std::size_t n = b.size();
  const std::uint8_t* p = b.data();
  switch (item_kind) {
    case kind::key: {
      namespace f = key;
      if (auto e = short_of(n, {f::down + 1, f::flags + 1, f::vk + 2, f::scan + 2})) return e;
      const std::uint8_t flags = p[f::flags];
      sink(event::Key{static_cast<std::uint8_t>(flags & 0x07), static_cast<std::uint8_t>((flags >> 5) & 1),
                      p[f::down] != 0, (flags & 0x10) != 0, static_cast<std::uint16_t>(p[f::vk])});
      return {};
    }
    case kind::text: {
      if (auto e = short_of(n, {text::scalar + 4})) return e;
      const std::uint32_t scalar = load_u32(p + text::scalar);
      // Surrogates and values past the last plane are no characters: dropped, not refused.
      if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF) return {};
      sink(event::Character{scalar});
      return {};
    }
    case kind::mouse_move: {
      namespace f = mouse_move;
      if (auto e = short_of(n, {f::dx + 2, f::dy + 2})) return e;
      sink(event::MouseMove{static_cast<std::int16_t>(load_u16(p + f::dx)),
                            static_cast<std::int16_t>(load_u16(p + f::dy))});
      return {};
    }
    case kind::mouse_absolute: {
      namespace f = mouse_absolute;
      if (auto e = short_of(n, {f::x + 2, f::y + 2})) return e;
      sink(event::MouseAbsolute{fraction(p + f::x), fraction(p + f::y)});
      return {};
    }
    case kind::mouse_button: {
      namespace f = mouse_button;
      if (auto e = short_of(n, {f::down + 1, f::button + 1})) return e;
      const std::uint8_t button = p[f::button];
      if (button < first_button || button > last_button) return unknown(Failure::Value::MouseButton, button);
      sink(event::MouseButton{static_cast<PointerButton>(button - first_button), p[f::down] != 0});
      return {};
    }
    case kind::scroll: {
      namespace f = scroll;
      if (auto e = short_of(n, {f::horizontal + 2, f::vertical + 2})) return e;
      const auto horizontal = static_cast<std::int16_t>(load_u16(p + f::horizontal));
      const auto vertical = static_cast<std::int16_t>(load_u16(p + f::vertical));
      if (vertical != 0) sink(event::Scroll{vertical});
      if (horizontal != 0) sink(event::HScroll{horizontal});
      return {};
    }
    case kind::pad_state: {
      namespace f = pad_state;
      if (auto e = short_of(n, {f::slot + 1, f::buttons + 4, f::left_trigger + 1, f::right_trigger + 1,
                                f::left_x + 2, f::left_y + 2, f::right_x + 2, f::right_y + 2})) {
        return e;
      }
      const std::uint8_t slot = p[f::slot];
      PadState s;
      s.buttons = load_u32(p + f::buttons);
      s.left_trigger = p[f::left_trigger];
      s.right_trigger = p[f::right_trigger];
      s.left_x = static_cast<std::int16_t>(load_u16(p + f::left_x));
      s.left_y = static_cast<std::int16_t>(load_u16(p + f::left_y));
      s.right_x = static_cast<std::int16_t>(load_u16(p + f::right_x));
      s.right_y = static_cast<std::int16_t>(load_u16(p + f::right_y));
      sink(event::PadInput{slot, static_cast<std::uint16_t>(1u << (slot & 15)), s});
      return {};
    }
    case kind::pad_added: {
      namespace f = pad_added;
      if (auto e = short_of(n, {f::slot + 1, f::family + 1})) return e;
      const std::uint8_t family = p[f::family];
      if (family > max_pad_family) return unknown(Failure::Value::GamepadKind, family);
      if (auto e = short_of(n, {f::features + 2, f::button_mask + 4})) return e;
      sink(event::PadAdded{p[f::slot], family, PadFeatures::from_item(load_u16(p + f::features)),
                           load_u32(p + f::button_mask)});
      return {};
    }
    case kind::pad_removed: {
      if (auto e = short_of(n, {pad_removed::slot + 1})) return e;
      sink(event::PadInput{p[pad_removed::slot], 0, {}});
      return {};
    }
    case kind::pad_motion: {
      namespace f = pad_motion;
      if (auto e = short_of(n, {f::slot + 1, f::sensor + 1})) return e;
      const std::uint8_t sensor = p[f::sensor];
      if (sensor != accelerometer && sensor != gyroscope) return unknown(Failure::Value::MotionKind, sensor);
      if (auto e = short_of(n, {f::x + 4, f::y + 4, f::z + 4})) return e;
      sink(event::PadMotion{p[f::slot], sensor, f32(p + f::x), f32(p + f::y), f32(p + f::z)});
      return {};
    }
    case kind::pad_touchpad: {
      namespace f = pad_touchpad;
      if (auto e = short_of(n, {f::slot + 1})) return e;
      ContactFields c;
      if (auto e = contact_at(b, f::contact, c)) return e;
      sink(event::PadTouchpad{p[f::slot], c.action, c.id, c.x, c.y, c.pressure});
      return {};
    }
    case kind::pad_battery: {
      namespace f = pad_battery;
      if (auto e = short_of(n, {f::slot + 1, f::percent + 1, f::charging + 1})) return e;
      sink(event::PadBattery{p[f::slot], p[f::percent], static_cast<std::uint8_t>(p[f::charging] != 0 ? 3 : 2)});
      return {};
    }
    case kind::touch: {
      ContactFields c;
      if (auto e = contact_at(b, touch::contact, c)) return e;
      sink(event::TouchSample{c.id, c.x, c.y, c.pressure, c.action});
      return {};
    }
    case kind::pen: {
      namespace f = pen;
      ContactFields c;
      if (auto e = contact_at(b, f::contact, c)) return e;
      if (auto e = short_of(n, {f::tilt_x + 1, f::tilt_y + 1, f::buttons + 1})) return e;
      // The pen's id is written by the client but means nothing to the host.
      event::PenSample s{c.x, c.y, c.pressure, 0, p[f::buttons], 0, c.action};
      pen_angles(static_cast<std::int8_t>(p[f::tilt_x]), static_cast<std::int8_t>(p[f::tilt_y]), s);
      sink(s);
      return {};
    }
    default:  // a kind this reader does not know: its length byte was honoured
      return {};
  }
}

}  // namespace

std::expected<InputRecord, WireError> decode_input_record(Bytes body, EventSink sink) {
  const std::size_t n = body.size();
  if (n == 0) return truncated(1, 0);
  if (body[header::version] != version) return std::unexpected(WireError::unsupported_version(body[header::version]));
  if (auto e = short_of(n, {header::count + 1, header::sequence + 4, header::time + 8})) return refused(e);
  const InputRecord record{body[header::version], body[header::count], load_u32(&body[header::sequence]),
                           load_u64(&body[header::time])};

  // Item framing is checked against the item area; the numbers of a failure
  // count from its start.
  const std::uint8_t* items = body.data() + header_size;
  const std::size_t length = n - header_size;
  std::size_t at = 0;
  for (unsigned left = record.count; left > 0; --left) {
    if (at + item_head > length) [[unlikely]] {
      return truncated(at + 1 > length ? at + 1 : at + item_head, length);
    }
    const std::size_t size = items[at + 1];
    const std::size_t end = at + item_head + size;
    if (end > length) [[unlikely]] return truncated(end, length);
    const std::uint8_t item_kind = items[at];
    const Bytes payload(items + at + item_head, size);
    at = end;
    if (auto e = decode_item(item_kind, payload, sink)) [[unlikely]] return refused(e);
  }
  return record;
}

}  // namespace brindlet_input
