/*
 * Serialises one controller feedback event into a byte payload. A visitor picks the layout from
 * the event's alternative, writes a two-byte head of id and controller number, then appends the
 * fields to a fixed buffer. Only the bytes written are copied into the returned vector.
 */
#include "brindlet_input/feedback.hpp"

#include <algorithm>

#include "brindlet_input/records.hpp"

namespace brindlet_input {

namespace {

// The payload being written: at most the longest feedback body.
struct Body {
  // The appends do not test the capacity, so a longer layout needs a larger array.
  std::array<std::uint8_t, 24> bytes{};
  std::size_t len = 0;

  void u8(std::uint8_t v) { bytes[len++] = v; }
  // Low byte first whatever the machine's own order: 0x1234 is written as 0x34, 0x12.
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v & 0xFF));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  void effect(const PadFeedback::Effect& e) {
    std::copy(e.begin(), e.end(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
    len += e.size();
  }
};

// The index of the lowest set bit among the low four: 0b0110 gives 1. With none of them set the
// answer is 4, and higher bits are ignored.
std::uint8_t player_number(std::uint8_t lights) {
  for (std::uint8_t n = 0; n < 4; ++n) {
    if (lights & (1u << n)) return n;
  }
  return 4;
}

}  // namespace

std::vector<std::uint8_t> feedback_payload(const PadFeedback& f) {
  Body b;
  struct Write {
    Body& b;
    std::uint8_t controller;
    void head(std::uint8_t id) const {
      b.u8(id);
      b.u8(controller);
    }
    void operator()(const PadFeedback::Rumble& r) const {
      head(feedback::rumble);
      b.u16(r.low_frequency);
      b.u16(r.high_frequency);
    }
    void operator()(const PadFeedback::TriggerRumble& r) const {
      head(feedback::trigger_rumble);
      b.u16(r.left);
      b.u16(r.right);
    }
    void operator()(const PadFeedback::Light& l) const {
      head(feedback::light);
      b.u8(l.red);
      b.u8(l.green);
      b.u8(l.blue);
    }
    void operator()(const PadFeedback::TriggerEffects& e) const {
      static constexpr PadFeedback::Effect unset{};
      head(feedback::trigger_effect);
      // Both sides are written even when just one is flagged, with zeros for the other, so the
      // right effect stays at a fixed offset.
      b.effect((e.flags & PadFeedback::TriggerEffects::left_set) ? e.left : unset);
      b.effect((e.flags & PadFeedback::TriggerEffects::right_set) ? e.right : unset);
    }
    void operator()(const PadFeedback::SensorSwitch& s) const {
      head(feedback::motion);
      b.u8(s.sensor);
      b.u16(s.enabled);
    }
    void operator()(const PadFeedback::PlayerNumber& p) const {
      head(feedback::player);
      b.u8(player_number(p.lights));
    }
  };
  std::visit(Write{b, f.controller}, f.what);
  return {b.bytes.begin(), b.bytes.begin() + static_cast<std::ptrdiff_t>(b.len)};
}

}  // namespace brindlet_input
