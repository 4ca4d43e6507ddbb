/*
 * Translates in both directions between pad data and evdev: `state_report` fills a fixed array in
 * the order of the key and axis tables, and `Effects` keeps uploaded rumble strengths by id for
 * later plays.
 */
#include "uinput_report.hpp"

#include <algorithm>
#include <cerrno>

namespace brindlet_input_mac::report {

namespace {

constexpr std::uint32_t dpad_up = 0x1, dpad_down = 0x2, dpad_left = 0x4, dpad_right = 0x8;

// Widened before negating: -32768 becomes 32768, which the clamp brings to 32767.
std::int32_t down_axis(std::int16_t up) { return std::clamp(-std::int32_t{up}, -32768, 32767); }

}  // namespace

Report state_report(const brindlet_input::PadState& s) {
  // The puts must add up to `report_size`: 11 keys, 8 axes and the sync make 20.
  Report r{};
  std::size_t n = 0;
  auto put = [&](std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event& ev = r[n++];
    ev.type = type;
    ev.code = code;
    ev.value = value;
  };
  for (const ButtonKey& b : button_keys) put(EV_KEY, b.code, (s.buttons & b.bit) ? 1 : 0);
  put(EV_ABS, ABS_X, s.left_x);
  put(EV_ABS, ABS_Y, down_axis(s.left_y));
  put(EV_ABS, ABS_RX, s.right_x);
  put(EV_ABS, ABS_RY, down_axis(s.right_y));
  put(EV_ABS, ABS_Z, s.left_trigger);
  put(EV_ABS, ABS_RZ, s.right_trigger);
  // Right alone gives 1, left alone -1, and both together cancel to 0.
  put(EV_ABS, ABS_HAT0X, ((s.buttons & dpad_right) ? 1 : 0) - ((s.buttons & dpad_left) ? 1 : 0));
  put(EV_ABS, ABS_HAT0Y, ((s.buttons & dpad_down) ? 1 : 0) - ((s.buttons & dpad_up) ? 1 : 0));
  put(EV_SYN, SYN_REPORT, 0);
  return r;
}

int Effects::upload(const ff_effect& e) {
  if (e.type != FF_RUMBLE || e.id < 0 || e.id >= capacity) return -EINVAL;
  rumble_[static_cast<std::size_t>(e.id)] = {e.u.rumble.strong_magnitude, e.u.rumble.weak_magnitude};
  return 0;
}

void Effects::erase(std::uint32_t id) {
  if (id < static_cast<std::uint32_t>(capacity)) rumble_[id] = {};
}

std::optional<brindlet_input::PadFeedback::Rumble> Effects::play(std::uint16_t code, std::int32_t value) const {
  // Turns away codes that are not effect ids, such as `FF_GAIN` (0x60).
  if (code >= capacity) return std::nullopt;
  if (value <= 0) return brindlet_input::PadFeedback::Rumble{0, 0};
  return rumble_[code];
}

}  // namespace brindlet_input_mac::report
