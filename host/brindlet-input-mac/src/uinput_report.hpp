// The uinput driver's pure parts: a pad state as one evdev report, and the
// force-feedback effects a game uploads, played as rumble. Kept apart from
// the device calls so that they can be checked where no uinput node exists.
#pragma once

#include <linux/input.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "brindlet_input/events.hpp"
#include "brindlet_input/feedback.hpp"

namespace brindlet_input_mac::report {

/// The state's buttons (XInput layout) as evdev keys. The face buttons
/// follow the Linux Xbox driver (X is BTN_X, Y is BTN_Y), which is what games
/// and SDL on Linux expect of a pad of this layout; the d-pad is the hat axes.
struct ButtonKey {
  std::uint32_t bit;
  std::uint16_t code;
};
inline constexpr ButtonKey button_keys[] = {
    {0x1000, BTN_A},    {0x2000, BTN_B},      {0x4000, BTN_X},      {0x8000, BTN_Y},
    {0x0100, BTN_TL},   {0x0200, BTN_TR},     {0x0020, BTN_SELECT}, {0x0010, BTN_START},
    {0x0400, BTN_MODE}, {0x0040, BTN_THUMBL}, {0x0080, BTN_THUMBR},
};

/// The axes a virtual pad declares, with their ranges.
struct Axis {
  std::uint16_t code;
  std::int32_t min, max, flat;
};
inline constexpr Axis axes[] = {
    {ABS_X, -32768, 32767, 128}, {ABS_Y, -32768, 32767, 128}, {ABS_RX, -32768, 32767, 128},
    {ABS_RY, -32768, 32767, 128}, {ABS_Z, 0, 255, 0},          {ABS_RZ, 0, 255, 0},
    {ABS_HAT0X, -1, 1, 0},        {ABS_HAT0Y, -1, 1, 0},
};

/// Every button, every axis, then the report's end.
inline constexpr std::size_t report_size = std::size(button_keys) + std::size(axes) + 1;
using Report = std::array<input_event, report_size>;

/// The state as one report. Sticks arrive with y upwards; evdev's y grows
/// downwards, so y is negated (full up is the axis minimum).
Report state_report(const brindlet_input::PadState& state);

/// The rumble effects uploaded to one pad, by effect id.
class Effects {
 public:
  static constexpr int capacity = 16;

  /// An upload: returns the answer for the kernel (0, or -EINVAL for an
  /// effect that is not a rumble or has an id out of range).
  int upload(const ff_effect& effect);
  void erase(std::uint32_t id);
  /// A play (`value` > 0, the repeat count) or a stop (0) of effect `code`:
  /// the rumble to pass on, none for a code that names no effect slot.
  std::optional<brindlet_input::PadFeedback::Rumble> play(std::uint16_t code, std::int32_t value) const;

 private:
  std::array<brindlet_input::PadFeedback::Rumble, capacity> rumble_{};
};

}  // namespace brindlet_input_mac::report
