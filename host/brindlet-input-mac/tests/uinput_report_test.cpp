// The uinput driver's reports and force-feedback effects, checked without a
// uinput node.
#include "uinput_report.hpp"

#include <cerrno>
#include <map>

#include <gtest/gtest.h>

namespace brindlet_input_mac::report {
namespace {

using brindlet_input::PadFeedback;
using brindlet_input::PadState;

// The report's values by (type, code); the report's end must come last.
std::map<std::pair<int, int>, int> values(const Report& r) {
  // Callers read the map with at(), which throws for a missing entry, so a control left out of the
  // report fails the test instead of reading as 0.
  std::map<std::pair<int, int>, int> v;
  for (const input_event& ev : r) v[{ev.type, ev.code}] = ev.value;
  EXPECT_EQ(r.back().type, EV_SYN);
  EXPECT_EQ(r.back().code, SYN_REPORT);
  return v;
}

TEST(StateReport, SouthAndTheLeftStickFullUp) {
  PadState s;
  s.buttons = 0x1000;
  s.left_y = 32767;
  const auto v = values(state_report(s));
  EXPECT_EQ((v.at({EV_KEY, BTN_SOUTH})), 1);
  // Released buttons and centred axes are in the report too, so a single report describes the
  // whole pad.
  EXPECT_EQ((v.at({EV_KEY, BTN_EAST})), 0);
  EXPECT_EQ((v.at({EV_ABS, ABS_Y})), -32767);
  EXPECT_EQ((v.at({EV_ABS, ABS_X})), 0);
}

// Each row sets its bits on an otherwise idle pad and checks one value. The last row holds up and
// down together, 0x0003, which must cancel to 0. The second half checks the sticks and triggers at
// their limits.
TEST(StateReport, EveryButtonAxisAndDpadDirection) {
  struct Row {
    std::uint32_t buttons;
    int type, code, value;
  };
  const Row rows[] = {
      {0x2000, EV_KEY, BTN_B, 1},      {0x4000, EV_KEY, BTN_X, 1},      {0x8000, EV_KEY, BTN_Y, 1},
      {0x0100, EV_KEY, BTN_TL, 1},     {0x0200, EV_KEY, BTN_TR, 1},     {0x0020, EV_KEY, BTN_SELECT, 1},
      {0x0010, EV_KEY, BTN_START, 1},  {0x0400, EV_KEY, BTN_MODE, 1},   {0x0040, EV_KEY, BTN_THUMBL, 1},
      {0x0080, EV_KEY, BTN_THUMBR, 1}, {0x0001, EV_ABS, ABS_HAT0Y, -1}, {0x0002, EV_ABS, ABS_HAT0Y, 1},
      {0x0004, EV_ABS, ABS_HAT0X, -1}, {0x0008, EV_ABS, ABS_HAT0X, 1},  {0x0003, EV_ABS, ABS_HAT0Y, 0},
  };
  for (const Row& row : rows) {
    PadState s;
    s.buttons = row.buttons;
    EXPECT_EQ((values(state_report(s)).at({row.type, row.code})), row.value) << std::hex << row.buttons;
  }
  PadState s;
  s.left_x = -32768;
  s.left_y = -32768;  // full down: evdev's maximum, not an overflow
  s.right_x = 1234;
  s.right_y = -100;
  s.left_trigger = 255;
  s.right_trigger = 7;
  const auto v = values(state_report(s));
  EXPECT_EQ((v.at({EV_ABS, ABS_X})), -32768);
  // The vertical axes change sign, and 32768 would not fit 16 bits, so full down is held at 32767.
  // An ordinary value simply flips: -100 becomes 100.
  EXPECT_EQ((v.at({EV_ABS, ABS_Y})), 32767);
  EXPECT_EQ((v.at({EV_ABS, ABS_RX})), 1234);
  EXPECT_EQ((v.at({EV_ABS, ABS_RY})), 100);
  EXPECT_EQ((v.at({EV_ABS, ABS_Z})), 255);
  EXPECT_EQ((v.at({EV_ABS, ABS_RZ})), 7);
}

// Zeroed first, so the fields a test does not set, such as the replay times, are 0.
ff_effect rumble(std::int16_t id, std::uint16_t strong, std::uint16_t weak) {
  ff_effect e{};
  e.type = FF_RUMBLE;
  e.id = id;
  e.u.rumble.strong_magnitude = strong;
  e.u.rumble.weak_magnitude = weak;
  return e;
}

// Playing with a count of 0 stops the effect and is reported as a rumble of zero strength. An
// erased id answers the same way, so a late play event cannot restart the old rumble.
TEST(Effects, UploadedRumblePlaysAndStopsAsFeedback) {
  Effects fx;
  EXPECT_EQ(fx.upload(rumble(0, 0x8000, 0x4000)), 0);
  EXPECT_EQ(fx.play(0, 1), (PadFeedback::Rumble{0x8000, 0x4000}));
  // The same bytes the device test expects at its sink: each magnitude low byte first.
  EXPECT_EQ(brindlet_input::feedback_payload(PadFeedback{0, *fx.play(0, 1)}),
            (std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0x80, 0x00, 0x40}));
  EXPECT_EQ(fx.play(0, 0), (PadFeedback::Rumble{0, 0}));
  fx.erase(0);
  EXPECT_EQ(fx.play(0, 1), (PadFeedback::Rumble{0, 0}));
}

// Uploads are refused with -EINVAL for a type other than rumble and for the ids 16 and -1, on
// either side of the slots.
TEST(Effects, OtherEffectsAndIdsOutOfRangeAreRefused) {
  Effects fx;
  ff_effect periodic = rumble(1, 1, 1);
  periodic.type = FF_PERIODIC;
  EXPECT_EQ(fx.upload(periodic), -EINVAL);
  EXPECT_EQ(fx.upload(rumble(16, 1, 1)), -EINVAL);
  EXPECT_EQ(fx.upload(rumble(-1, 1, 1)), -EINVAL);
  // Gain events share the code field with effect ids. No value means there is nothing to send,
  // unlike the zero rumble that stops the motors.
  EXPECT_EQ(fx.play(FF_GAIN, 0xFFFF), std::nullopt);  // not an effect slot
  // Erasing an id that was never uploaded must simply do nothing.
  fx.erase(99);
}

}  // namespace
}  // namespace brindlet_input_mac::report
