#include "brindlet_msp/input_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace brindlet_msp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace input;

Bytes written(const InputPacket& p, std::size_t from) {
  return Bytes(p.bytes.begin() + static_cast<std::ptrdiff_t>(from), p.bytes.begin() + static_cast<std::ptrdiff_t>(p.length));
}

TEST(InputPacket, HeaderSequenceTimeAndCount) {
  InputPacket p;
  p.start(0x01020304, 0x1122334455667788);
  ASSERT_TRUE(wire::encode_input_record(p, PadRemoved{3}));
  ASSERT_TRUE(wire::encode_input_record(p, PadRemoved{1}));
  auto bytes = p.finish();
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()),
            (Bytes{1, 2, 4, 3, 2, 1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 18, 1, 3, 18, 1, 1}));
}

// Each of the fourteen events and the item it becomes: kind, length, payload.
TEST(InputRecord, GoldenBytesOfEveryKind) {
  const Contact c{7, 1, 0.5f, 1.0f, 0.25f};  // move; 32768, 65535, 16384
  const std::pair<InputEvent, Bytes> cases[] = {
      {Key{false, 0x5, 0x0041, 0xE01E}, {1, 6, 1, 0x5, 0x41, 0x00, 0x1E, 0xE0}},
      {Key{true, 0, 0x1A5, 0x38}, {1, 6, 0, 0, 0xA5, 0x01, 0x38, 0x00}},
      {Text{0x1F600}, {2, 4, 0x00, 0xF6, 0x01, 0x00}},
      {MouseMove{-2, 300}, {3, 4, 0xFE, 0xFF, 0x2C, 0x01}},
      {MouseAbsolute{0.0f, 1.0f}, {4, 4, 0x00, 0x00, 0xFF, 0xFF}},
      {MouseButton{false, 0}, {5, 2, 1, 1}},
      {MouseButton{true, 4}, {5, 2, 0, 5}},
      {Scroll{-120, 240}, {6, 4, 0x88, 0xFF, 0xF0, 0x00}},
      {PadState{1, 0x201001, 255, 12, -32768, 32767, -1, 2},
       {16, 15, 1, 0x01, 0x10, 0x20, 0x00, 255, 12, 0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF, 0x02, 0x00}},
      {PadArrived{2, 2, 0x7F}, {17, 8, 2, 2, 0x7F, 0x00, 0xFF, 0xFF, 0x3F, 0x00}},
      {PadRemoved{3}, {18, 1, 3}},
      {PadMotion{0, 2, 1.0f, -2.0f, 0.5f},
       {19, 14, 0, 2, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F}},
      {PadTouch{1, c}, {20, 9, 1, 7, 2, 0x00, 0x80, 0xFF, 0xFF, 0x00, 0x40}},
      {PadBattery{0, 85, true}, {21, 3, 0, 85, 1}},
      {Touch{Contact{0, 0, 0.0f, 0.0f, 1.0f}}, {32, 8, 0, 1, 0, 0, 0, 0, 0xFF, 0xFF}},
      {Touch{Contact{9, 3, 1.0f, 1.0f, 0.0f}}, {32, 8, 9, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}},
      {Pen{c, -30, 45, 0x3}, {33, 11, 7, 2, 0x00, 0x80, 0xFF, 0xFF, 0x00, 0x40, 0xE2, 45, 3}},
  };
  for (const auto& [event, bytes] : cases) {
    InputPacket p;
    p.start(1, 1);
    ASSERT_TRUE(wire::encode_input_record(p, event)) << "tag " << event.index();
    EXPECT_EQ(written(p, 14), bytes) << "tag " << event.index();
    EXPECT_EQ(p.count, 1);
  }
}

TEST(InputRecord, NormalisedValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::pair<float, std::uint16_t> cases[] = {
      {1.5f, 65535}, {-0.2f, 0}, {0.5f, 32768}, {nan, 0}, {0.0f, 0}, {1.0f, 65535},
      {-std::numeric_limits<float>::infinity(), 0}, {std::numeric_limits<float>::infinity(), 65535},
      {1.0f / 65535.0f, 1}, {0.4999f / 65535.0f, 0},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(normalised_u16(v), want) << v;
}

TEST(InputRecord, The256thItemIsRefused) {
  InputPacket p;
  p.start(1, 1);
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(wire::encode_input_record(p, PadRemoved{0})) << i;
  const InputPacket before = p;
  auto r = wire::encode_input_record(p, PadRemoved{0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "message too large: 256 bytes");
  EXPECT_EQ(p.count, 255);
  EXPECT_EQ(p.length, before.length);
  EXPECT_EQ(p.bytes, before.bytes);
  EXPECT_EQ(p.finish()[1], 255);
}

// Fill the packet to leave `room` bytes, then write an event that needs more:
// the refusal names the end of the first part that does not fit, and the
// packet is exactly as it was.
TEST(InputRecord, AnItemThatDoesNotFitLeavesThePacketAsItWas) {
  struct Case {
    std::size_t room;
    InputEvent event;
    std::size_t needed_past_room;  // needed - (capacity - room)
  };
  const Case cases[] = {
      {0, PadRemoved{1}, 1},         // the kind byte
      {1, PadRemoved{1}, 2},         // the length byte
      {2, PadRemoved{1}, 3},         // the slot
      {5, PadState{}, 7},            // slot fits, buttons end at 2 + 5
      {16, PadState{}, 17},          // all but the last byte of right_y
      {9, Pen{}, 10},                // the contact's pressure ends at 2 + 8
      {10, Pen{}, 11},               // the contact fits, tilt_x does not
      {6, Key{}, 8},                 // down, flags and vk fit; scan ends at 2 + 6
  };
  for (const auto& c : cases) {
    InputPacket p;
    p.start(1, 1);
    // 17-byte items, three-byte ones, then one of 3, 4 or 5 bytes to leave
    // exactly `room`.
    while (InputPacket::capacity - p.length >= c.room + 17 + 6) ASSERT_TRUE(wire::encode_input_record(p, PadState{}));
    while (InputPacket::capacity - p.length >= c.room + 3 + 3) ASSERT_TRUE(wire::encode_input_record(p, PadRemoved{}));
    const std::size_t left = InputPacket::capacity - p.length - c.room;
    const InputEvent filler[] = {PadRemoved{}, Text{}, PadBattery{}, MouseButton{}};
    for (const auto& f : filler) {
      InputPacket trial = p;
      if (wire::encode_input_record(trial, f) && trial.length - p.length == left) {
        p = trial;
        break;
      }
    }
    ASSERT_EQ(InputPacket::capacity - p.length, c.room);
    p.bytes.back() = 0x77;  // a byte past the length, which must stay as it is
    const InputPacket before = p;
    auto r = wire::encode_input_record(p, c.event);
    ASSERT_FALSE(r) << "room " << c.room;
    EXPECT_EQ(r.error().message(), "output buffer too small: needed " +
                                       std::to_string(InputPacket::capacity - c.room + c.needed_past_room) +
                                       " bytes, had 1024")
        << "room " << c.room;
    EXPECT_EQ(p.length, before.length);
    EXPECT_EQ(p.count, before.count);
    EXPECT_EQ(p.bytes, before.bytes);
  }
}

}  // namespace
}  // namespace brindlet_msp
