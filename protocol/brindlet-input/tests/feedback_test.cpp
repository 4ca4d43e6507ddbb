/*
 * Runs a table of pad feedback messages through feedback_payload and compares the bytes with
 * record bodies written out by hand, then checks that feedback::length gives the same size from
 * the first byte alone.
 */
#include "brindlet_input/feedback.hpp"

#include <gtest/gtest.h>

#include "brindlet_input/records.hpp"

namespace brindlet_input {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FeedbackPayload, EachMessageAsItsRecordBody) {
  PadFeedback::Effect left{};
  for (std::uint8_t i = 0; i < left.size(); ++i) left[i] = static_cast<std::uint8_t>(0xA0 + i);
  PadFeedback::Effect right;
  right.fill(0xEE);
  struct Case {
    const char* name;
    PadFeedback feedback;
    Bytes payload;
  };
  Bytes effects{3, 1, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA};
  // Two leading bytes and eleven per trigger make 24. The right half stays zero though the message
  // carries 0xEE there, because flag 0x08 selects the left effect.
  effects.resize(24, 0);
  Bytes right_only{3, 1};
  right_only.resize(13, 0);
  right_only.resize(24, 0xEE);
  // Wide values go low byte first, 0x1234 as 0x34, 0x12; player mask 0x06 becomes its lowest set
  // bit's index, 1.
  const Case cases[] = {
      {"rumble", {2, PadFeedback::Rumble{0x1234, 0xFFFF}}, {1, 2, 0x34, 0x12, 0xFF, 0xFF}},
      {"trigger rumble", {0, PadFeedback::TriggerRumble{1, 0x0200}}, {2, 0, 1, 0, 0, 2}},
      {"light", {15, PadFeedback::Light{1, 2, 3}}, {4, 15, 1, 2, 3}},
      {"left effect only", {1, PadFeedback::TriggerEffects{0x08, left, right}}, effects},
      {"right effect only", {1, PadFeedback::TriggerEffects{0x04, left, right}}, right_only},
      {"sensor switch", {3, PadFeedback::SensorSwitch{2, 0x0101}}, {6, 3, 2, 1, 1}},
      {"no player light", {0, PadFeedback::PlayerNumber{0}}, {5, 0, 4}},
      {"only a fifth light", {0, PadFeedback::PlayerNumber{0x10}}, {5, 0, 4}},
      {"lowest lit light", {0, PadFeedback::PlayerNumber{0x06}}, {5, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes got = feedback_payload(c.feedback);
    EXPECT_EQ(got, c.payload);
    EXPECT_EQ(got.size(), feedback::length(got[0]));
  }
}

}  // namespace
}  // namespace brindlet_input
