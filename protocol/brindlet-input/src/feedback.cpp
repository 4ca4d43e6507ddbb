#include "brindlet_input/feedback.hpp"

#include "brindlet_input/records.hpp"

namespace brindlet_input {

namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::uint8_t player_number(std::uint8_t lights) {
  for (std::uint8_t n = 0; n < 4; ++n) {
    if (lights & (1u << n)) return n;
  }
  return 4;
}

}  // namespace

std::vector<std::uint8_t> feedback_payload(const PadFeedback& f) {
  std::vector<std::uint8_t> out;
  out.reserve(feedback::length(feedback::trigger_effect));
  auto head = [&](std::uint8_t id) {
    out.push_back(id);
    out.push_back(f.controller);
  };
  struct Body {
    std::vector<std::uint8_t>& out;
    decltype(head)& start;
    void operator()(const PadFeedback::Rumble& r) const {
      start(feedback::rumble);
      put_u16(out, r.low_frequency);
      put_u16(out, r.high_frequency);
    }
    void operator()(const PadFeedback::TriggerRumble& r) const {
      start(feedback::trigger_rumble);
      put_u16(out, r.left);
      put_u16(out, r.right);
    }
    void operator()(const PadFeedback::Light& l) const {
      start(feedback::light);
      out.insert(out.end(), {l.red, l.green, l.blue});
    }
    void operator()(const PadFeedback::TriggerEffects& e) const {
      start(feedback::trigger_effect);
      static constexpr PadFeedback::Effect unset{};
      const auto& left = (e.flags & PadFeedback::TriggerEffects::left_set) ? e.left : unset;
      const auto& right = (e.flags & PadFeedback::TriggerEffects::right_set) ? e.right : unset;
      out.insert(out.end(), left.begin(), left.end());
      out.insert(out.end(), right.begin(), right.end());
    }
    void operator()(const PadFeedback::SensorSwitch& s) const {
      start(feedback::motion);
      out.push_back(s.sensor);
      put_u16(out, s.enabled);
    }
    void operator()(const PadFeedback::PlayerNumber& p) const {
      start(feedback::player);
      out.push_back(player_number(p.lights));
    }
  };
  std::visit(Body{out, head}, f.what);
  return out;
}

}  // namespace brindlet_input
