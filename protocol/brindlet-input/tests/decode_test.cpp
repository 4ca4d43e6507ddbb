/*
 * Builds binary input records byte by byte, feeds them to decode_input_record and compares the
 * emitted events and the error text with what is expected. Small helpers assemble payloads from
 * little-endian numbers, item() frames a payload with its kind and length, and Record puts the
 * header in front. decode() gathers the callback's events and the error in one value, so a table
 * row can also check which events were delivered before a failure. Two further tests check the
 * header fields returned on success and that reading ends at the declared count.
 */
#include "brindlet_input/decode.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "support/event_print.hpp"

namespace brindlet_input {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A record with `count` in its header (the number of items when not given).
struct Record {
  // Already framed by item(), and written in this order straight after the header.
  std::vector<Bytes> items;
  // Negative stands for "use items.size()"; a row sets it to make the header disagree with the
  // items that follow.
  int count = -1;

  // The header takes 14 bytes: version 1, the count, a 4-byte sequence of 7 and an 8-byte time of
  // 9, both low byte first.
  Bytes bytes() const {
    Bytes b{1, static_cast<std::uint8_t>(count < 0 ? items.size() : static_cast<std::size_t>(count)),
            7, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
    for (const Bytes& i : items) b.insert(b.end(), i.begin(), i.end());
    return b;
  }
};

// The length is a single byte, so a payload over 255 bytes would wrap; the longest one here has
// 200.
Bytes item(std::uint8_t kind, Bytes payload) {
  Bytes b{kind, static_cast<std::uint8_t>(payload.size())};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
// Low byte first. Negative values come out in two's complement: -120 is 0xFF88 and gives 0x88,
// 0xFF.
Bytes le16(int v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// An 8-byte payload for contact 4. The 16-bit values scale by 65535, so x 0, y 65535 and pressure
// 32768 are expected back as 0.0, 1.0 and 32768 / 65535.
Bytes touch(std::uint8_t action) { return item(kind::touch, cat({{4, action}, le16(0), le16(65535), le16(32768)})); }
// The signed tilts sit at offsets 8 and 9 and the buttons byte, 5, comes last, which makes 11
// bytes. The cast keeps the bit pattern, so -30 is sent as 0xE2.
Bytes pen_tilt(std::int8_t tx, std::int8_t ty) {
  return item(kind::pen, {1, 2, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(tx), static_cast<std::uint8_t>(ty), 5});
}
// Azimuth is in degrees clockwise from up: up 0, right 90, down 180. The expected tilt is the
// length of (tx, ty), cut to a whole number and capped at 90: (-45, 45) has length 63.6 and gives
// 63 at 225, while (60, 80) has length 100 and gives 90 at 143. Without tilt the pair is 0xFFFF
// and 0xFF.
event::PenSample pen_sample(std::uint16_t azimuth, std::uint8_t tilt) {
  return {0, 0, 0, azimuth, 5, tilt, stage::move};
}

struct Decoded {
  std::vector<InputEvent> events;
  std::string error;  // empty on success
};

// Events are appended while decoding runs, so those emitted before an error stay in the result
// beside its message.
Decoded decode(const Bytes& b) {
  Decoded d;
  auto r = decode_input_record(b, [&](const InputEvent& e) { d.events.push_back(e); });
  if (!r) d.error = r.error().message();
  return d;
}

// A row with an error may still list events: items decoded before the bad one have already been
// delivered.
struct Case {
  const char* name;
  Bytes record;
  std::vector<InputEvent> events;
  std::string error;
};

// What key_item decodes to. The "longer payload" row expects it as well, although its first byte
// is 2 and two extra bytes follow: a down byte of 2 still counts as pressed, and surplus payload
// is ignored.
const event::Key key_a{0, 0, true, false, 0x41};

TEST(DecodeInputRecord, BytesToEventsOrError) {
  // Six payload bytes behind a kind and a length byte. The truncation rows build on that size:
  // after these 8 bytes, {7, 3, 0} announces three payload bytes, so 8 + 2 + 3 = 13 are needed and
  // 11 are there.
  const Bytes key_item = item(kind::key, {1, 0, 0x41, 0, 0x1E, 0});
  // Some rows pin a conversion. Pad slot 19 sets active bit 19 & 15 = 3, and its button bytes 01
  // 10 20 00 read as 0x201001. Key flags 0x37 leave 0x07 in the low three bits as modifiers, and
  // the high byte of the key code 0x01A5 is dropped. Battery states 0 and 7 arrive as 2 and 3.
  const Case cases[] = {
      {"header only", Record{}.bytes(), {}, ""},
      {"empty", {}, {}, "message truncated: needed 1 bytes, had 0"},
      {"version only", {1}, {}, "message truncated: needed 2 bytes, had 1"},
      {"no whole sequence", {1, 0, 0, 0, 0}, {}, "message truncated: needed 6 bytes, had 5"},
      {"no whole time", cat({{1}, Bytes(12, 0)}), {},
       "message truncated: needed 14 bytes, had 13"},
      {"version 2", {2}, {}, "unsupported version 2"},
      {"version 2 with a header", cat({{2}, Bytes(13, 0)}), {}, "unsupported version 2"},
      // Framing counts within the item area: the key item is its 8 bytes.
      {"count beyond the items", Record{{key_item}, 2}.bytes(), {key_a},
       "message truncated: needed 9 bytes, had 8"},
      {"length byte missing", cat({Record{{key_item}, 2}.bytes(), {7}}), {key_a},
       "message truncated: needed 10 bytes, had 9"},
      {"payload past the end", cat({Record{{key_item}, 2}.bytes(), {7, 3, 0}}), {key_a},
       "message truncated: needed 13 bytes, had 11"},
      // Fields count within the item's payload.
      {"short pad_state", Record{{item(kind::pad_state, Bytes(10, 0))}}.bytes(), {},
       "message truncated: needed 11 bytes, had 10"},
      {"short key", Record{{key_item, item(kind::key, {1, 0, 0x41})}}.bytes(), {key_a},
       "message truncated: needed 4 bytes, had 3"},
      {"extended key with flag 5", Record{{item(kind::key, {1, 0x30, 0xA5, 0x01, 0x38, 0xE0})}}.bytes(),
       {event::Key{0, 1, true, true, 0xA5}}, ""},
      {"key flags and high byte", Record{{item(kind::key, {0, 0x37, 0xA5, 0x01, 0, 0})}}.bytes(),
       {event::Key{0x07, 1, false, true, 0xA5}}, ""},
      {"longer payload", Record{{item(kind::key, {2, 0, 0x41, 0, 0, 0, 0xEE, 0xEE})}}.bytes(), {key_a}, ""},
      {"surrogate dropped",
       Record{{item(kind::text, {0x00, 0xD8, 0, 0}), item(kind::text, {0x00, 0x00, 0x11, 0}),
               item(kind::text, {0x41, 0, 0, 0})}}.bytes(),
       {event::Character{0x41}}, ""},
      {"vertical scroll", Record{{item(kind::scroll, cat({le16(0), le16(240)}))}}.bytes(), {event::Scroll{240}}, ""},
      {"both scrolls, vertical first", Record{{item(kind::scroll, cat({le16(-120), le16(120)}))}}.bytes(),
       {event::Scroll{120}, event::HScroll{-120}}, ""},
      {"no scroll", Record{{item(kind::scroll, Bytes(4, 0))}}.bytes(), {}, ""},
      {"mouse button 0", Record{{key_item, item(kind::mouse_button, {1, 0})}}.bytes(), {key_a},
       "unknown mouse button 0"},
      {"mouse button 6", Record{{item(kind::mouse_button, {1, 6})}}.bytes(), {}, "unknown mouse button 6"},
      {"mouse buttons 1 and 5", Record{{item(kind::mouse_button, {1, 1}), item(kind::mouse_button, {0, 5})}}.bytes(),
       {event::MouseButton{PointerButton::Left, true}, event::MouseButton{PointerButton::X2, false}}, ""},
      {"unknown kinds skipped",
       Record{{item(7, {}), item(40, Bytes(200, 0xFF)), item(0, {1}), key_item}}.bytes(), {key_a}, ""},
      {"mouse motion",
       Record{{item(kind::mouse_move, cat({le16(-3), le16(32767)})),
               item(kind::mouse_absolute, cat({le16(0), le16(65535)}))}}.bytes(),
       {event::MouseMove{-3, 32767}, event::MouseAbsolute{0.0f, 1.0f}}, ""},
      {"pen without tilt", Record{{pen_tilt(0, 0)}}.bytes(), {pen_sample(0xFFFF, 0xFF)}, ""},
      {"pen tilted right", Record{{pen_tilt(30, 0)}}.bytes(), {pen_sample(90, 30)}, ""},
      {"pen tilted down", Record{{pen_tilt(0, 30)}}.bytes(), {pen_sample(180, 30)}, ""},
      {"pen tilted up", Record{{pen_tilt(0, -30)}}.bytes(), {pen_sample(0, 30)}, ""},
      {"pen tilted far", Record{{pen_tilt(60, 80)}}.bytes(), {pen_sample(143, 90)}, ""},
      {"pen tilted left and down", Record{{pen_tilt(-45, 45)}}.bytes(), {pen_sample(225, 63)}, ""},
      {"pen short of its buttons", Record{{item(kind::pen, {1, 2, 0, 0, 0, 0, 0, 0, 0, 0})}}.bytes(), {},
       "message truncated: needed 11 bytes, had 10"},
      {"pad_added PS5 effects only",
       Record{{item(kind::pad_added, cat({{2, 2}, le16(0x0004), {0xFF, 0xFF, 0x3F, 0}}))}}.bytes(),
       {event::PadAdded{2, 2, PadFeatures{0x01}, 0x3FFFFF}}, ""},
      {"pad_added every feature",
       Record{{item(kind::pad_added, cat({{0, 3}, le16(0x00FF), {0, 0, 0, 0}}))}}.bytes(),
       {event::PadAdded{0, 3, PadFeatures{0xFF}, 0}}, ""},
      {"pad_added rumble and gyroscope",
       Record{{item(kind::pad_added, cat({{0, 1}, le16(0x0021), {0, 0, 0, 0}}))}}.bytes(),
       {event::PadAdded{0, 1, PadFeatures{0x23}, 0}}, ""},
      {"gamepad kind 4", Record{{item(kind::pad_added, {0, 4, 0, 0, 0, 0, 0, 0})}}.bytes(), {},
       "unknown gamepad kind 4"},
      {"motion kind 3", Record{{item(kind::pad_motion, cat({{0, 3}, Bytes(12, 0)}))}}.bytes(), {},
       "unknown motion kind 3"},
      {"gyroscope",
       Record{{item(kind::pad_motion, {1, 2, 0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0, 0, 0, 0, 0x3F})}}.bytes(),
       {event::PadMotion{1, 2, 1.0f, -2.0f, 0.5f}}, ""},
      {"contact action before length", Record{{item(kind::touch, {0, 5})}}.bytes(), {}, "unknown contact action 5"},
      {"contact action 0 on a touchpad", Record{{item(kind::pad_touchpad, {0, 1, 0})}}.bytes(), {},
       "unknown contact action 0"},
      {"short touch", Record{{item(kind::touch, {0, 1, 0})}}.bytes(), {}, "message truncated: needed 4 bytes, had 3"},
      {"touch actions in the host's order", Record{{touch(1), touch(2), touch(3), touch(4)}}.bytes(),
       {event::TouchSample{4, 0.0f, 1.0f, 32768 / 65535.0f, stage::down},
        event::TouchSample{4, 0.0f, 1.0f, 32768 / 65535.0f, stage::move},
        event::TouchSample{4, 0.0f, 1.0f, 32768 / 65535.0f, stage::up},
        event::TouchSample{4, 0.0f, 1.0f, 32768 / 65535.0f, stage::cancel}},
       ""},
      {"touchpad finger", Record{{item(kind::pad_touchpad, cat({{3, 1, 3}, le16(65535), le16(0), le16(0)}))}}.bytes(),
       {event::PadTouchpad{3, stage::up, 1, 1.0f, 0.0f, 0.0f}}, ""},
      {"pad removed", Record{{item(kind::pad_removed, {3})}}.bytes(), {event::PadInput{3, 0, {}}}, ""},
      {"pad state slot 19",
       Record{{item(kind::pad_state, cat({{19, 0x01, 0x10, 0x20, 0x00, 255, 12}, le16(-32768), le16(32767),
                                          le16(-1), le16(2)}))}}
           .bytes(),
       {event::PadInput{19, 1 << 3, PadState{0x201001, -32768, 32767, -1, 2, 255, 12}}}, ""},
      {"battery", Record{{item(kind::pad_battery, {1, 80, 0}), item(kind::pad_battery, {1, 81, 7})}}.bytes(),
       {event::PadBattery{1, 80, 2}, event::PadBattery{1, 81, 3}}, ""},
  };
  for (const Case& c : cases) {
    const Decoded d = decode(c.record);
    // Both checks are EXPECT, so a failing row does not hide the ones after it; the streamed name
    // tells which row it was.
    EXPECT_EQ(d.error, c.error) << c.name;
    EXPECT_EQ(d.events, c.events) << c.name;
  }
}

TEST(DecodeInputRecord, ReadsTheHeader) {
  // Each byte of the two numbers is different, so a swapped or misplaced byte would show: 04 03 02
  // 01 must read as 0x01020304.
  const Bytes b{1, 0, 0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  // The count is 0, so no event may arrive. FAIL() expands to a plain return, which is why the
  // lambda has to return void.
  auto r = decode_input_record(b, [](const InputEvent&) { FAIL(); });
  // Has to be an ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (InputRecord{1, 0, 0x01020304, 0x1122334455667788}));
}

// Items past the count are not read, even when they are malformed.
TEST(DecodeInputRecord, StopsAtTheCount) {
  // The explicit count of 1 hides the second item. If it were read, button 9 would end decoding
  // with an unknown mouse button error.
  const Bytes b = Record{{item(kind::key, {1, 0, 0x41, 0, 0, 0}), item(kind::mouse_button, {1, 9})}, 1}.bytes();
  const Decoded d = decode(b);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.events, std::vector<InputEvent>{key_a});
}

}  // namespace
}  // namespace brindlet_input
