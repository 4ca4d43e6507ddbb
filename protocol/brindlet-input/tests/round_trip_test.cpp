// What the Player's writer puts into an input record, this reader takes back
// out: one row per event the Player queues.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "brindlet_input/decode.hpp"
#include "brindlet_msp/input_record.hpp"
#include "support/event_print.hpp"

namespace brindlet_input {
namespace {

namespace player = brindlet_msp::input;
using namespace event;
using brindlet_msp::Contact;

// Every row is written into one packet and the decoded events are compared as one flat list, so a
// lost, extra or reordered event fails the test, as does a wrong field.
TEST(InputRecordRoundTrip, EveryPlayerEventDecodesToItsHostEvent) {
  const Contact touch{4, 1, 0.0f, 1.0f, 0.0f};  // move
  const Contact finger{2, 3, 1.0f, 0.0f, 1.0f};  // cancel
  struct Row {
    brindlet_msp::InputEvent written;
    std::vector<InputEvent> read;
  };
  // The leading bool of the Player's Key and MouseButton is inverted on the way in: false reads
  // back as true. Key 0x1A5 keeps only its low byte, 0xA5. A pad number also becomes a mask bit,
  // so pad 2 reads as 1 << 2, while a removal is a PadInput with an empty mask.
  const Row rows[] = {
      {player::Key{false, 0x5, 0x1A5, 0xE038}, {Key{0x5, 0, true, false, 0xA5}}},
      {player::Key{true, 0, 0x41, 0x1E}, {Key{0, 0, false, false, 0x41}}},
      {player::Text{0x1F600}, {Character{0x1F600}}},
      {player::MouseMove{-5, 300}, {MouseMove{-5, 300}}},
      {player::MouseAbsolute{0.0f, 1.0f}, {MouseAbsolute{0.0f, 1.0f}}},
      {player::MouseButton{false, 2}, {MouseButton{PointerButton::Right, true}}},
      {player::MouseButton{true, 4}, {MouseButton{PointerButton::X2, false}}},
      {player::Scroll{-120, 240}, {Scroll{240}, HScroll{-120}}},
      {player::PadState{2, 0x3FFFFF, 10, 255, -32768, 32767, 0, -1},
       {PadInput{2, 1 << 2, PadState{0x3FFFFF, -32768, 32767, 0, -1, 10, 255}}}},
      {player::PadArrived{1, 2, 0x7B}, {PadAdded{1, 2, PadFeatures::from_item(0x7B), all_pad_buttons}}},
      {player::PadRemoved{1}, {PadInput{1, 0, {}}}},
      {player::PadMotion{0, 2, 1.5f, -0.25f, 90.0f}, {PadMotion{0, 2, 1.5f, -0.25f, 90.0f}}},
      {player::PadTouch{3, finger}, {PadTouchpad{3, stage::cancel, 2, 1.0f, 0.0f, 1.0f}}},
      {player::PadBattery{0, 55, true}, {PadBattery{0, 55, 3}}},
      {player::PadBattery{0, 100, false}, {PadBattery{0, 100, 2}}},
      {player::Touch{touch}, {TouchSample{4, 0.0f, 1.0f, 0.0f, stage::move}}},
      {player::Pen{Contact{0, 0, 1.0f, 1.0f, 1.0f}, 30, 0, 0x1}, {PenSample{1.0f, 1.0f, 1.0f, 90, 0x1, 30, stage::down}}},
  };

  brindlet_msp::InputPacket packet;
  packet.start(41, 1234);
  std::vector<InputEvent> expected;
  // Holds each written alternative once, however many rows use it; Key, MouseButton and PadBattery
  // have two rows each.
  std::set<std::size_t> tags;
  for (const Row& r : rows) {
    ASSERT_TRUE(brindlet_msp::wire::encode_input_record(packet, r.written)) << "tag " << r.written.index();
    expected.insert(expected.end(), r.read.begin(), r.read.end());
    tags.insert(r.written.index());
  }
  // Comparing with the variant's size makes a new Player event fail here until a row is added for
  // it.
  EXPECT_EQ(tags.size(), std::variant_size_v<brindlet_msp::InputEvent>) << "a Player event has no row";

  std::vector<InputEvent> read;
  auto header = decode_input_record(packet.finish(), [&](const InputEvent& e) { read.push_back(e); });
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(header->sequence, 41u);
  EXPECT_EQ(header->client_time_us, 1234u);
  // The header counts written records, not decoded events: 17 rows give 18 events, because the one
  // Scroll splits into Scroll and HScroll.
  EXPECT_EQ(header->count, std::size(rows));
  EXPECT_EQ(read, expected);
}

}  // namespace
}  // namespace brindlet_input
