/*
 * Pins the byte layout of the mark and pointer messages. Messages are encoded and compared with
 * bytes written by hand, then decoded and compared with the message, so a mistake made alike in
 * both directions still shows. Further tests feed the decoder short, oversized and non-UTF-8
 * bodies and expect a particular error kind, or show what it tolerates, such as trailing bytes and
 * unknown flags. The kind is not part of a body: it is passed to decode beside it. Numbers are
 * little-endian, and texts have one length byte in front.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlet_marks/wire.hpp"

using namespace brindlet_marks;
using Bytes = std::vector<std::uint8_t>;
using Kind = MarkWireError::Kind;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) {
  // The length is written as given, even above a field's bound, so bodies that are too long can be
  // built. One byte holds lengths up to 255.
  Bytes out{static_cast<std::uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
/// A stroke head with the given count and no points.
Bytes stroke_head(std::uint16_t count) {
  // These 18 bytes are the id (4), flags (1), slot (1), keep_ms (2), start (8) and the count (2),
  // low byte first.
  return {1, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(count),
          static_cast<std::uint8_t>(count >> 8)};
}

TEST(MarkWire, EachKindHasItsGoldenBody) {
  struct Case {
    const char* name;
    MarkMessage message;
    Bytes body;
  };
  // Keep 2000 is 0x07D0 and so is written D0 07. A point takes six bytes: x, y, pressure and time
  // step. In a clear the all flag comes before the slot, while a chip starts with slot, mine and
  // colour.
  const std::vector<Case> cases = {
      {"stroke",
       Stroke{.points = {{0x0102, 0x0304, 5, 0}, {0xFFFF, 0, 255, 17}},
              .start = 0x1122334455667788,
              .id = 0x04030201,
              .keep_ms = 2000,
              .first = true,
              .last = true,
              .slot = 7},
       {0x01, 0x02, 0x03, 0x04, 0x03, 7, 0xD0, 0x07, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 2, 0,
        0x02, 0x01, 0x04, 0x03, 5, 0, 0xFF, 0xFF, 0, 0, 255, 17}},
      {"clear", Clear{.time = 0x0102030405060708, .slot = 9, .all = true},
       {1, 9, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {"chip",
       Chip{.person = "owner", .label = "Ana", .keep_ms = 4000, .mine = true, .slot = 3, .colour = 4},
       {3, 1, 4, 5, 'o', 'w', 'n', 'e', 'r', 0xA0, 0x0F, 3, 'A', 'n', 'a'}},
      {"refused", Refused{.code = "over_budget", .id = 0xA1B2C3D4},
       cat({{0xD4, 0xC3, 0xB2, 0xA1}, text("over_budget")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message.encode(), c.body);
    // Decoding starts from the written-out body and not from the encoder's result, so the two
    // directions are checked apart.
    const auto back = MarkMessage::decode(c.message.kind(), c.body);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.message);
  }
}

TEST(MarkWire, MalformedBodiesGiveTheirError) {
  Bytes count513 = stroke_head(513);
  // All 513 points of six bytes are supplied, so the count itself must be refused and not a lack
  // of bytes.
  count513.resize(count513.size() + 6 * 513);
  Bytes count2_one_point = stroke_head(2);
  count2_one_point.resize(count2_one_point.size() + 6);
  // 0xC3 opens a two-byte character, but 0x28 cannot continue one.
  const Bytes bad_utf8{0xC3, 0x28};
  struct Case {
    const char* name;
    std::uint8_t kind;
    Bytes body;
    Kind want;
  };
  // The bounds are 512 points, 96 bytes for a person, and 64 for a label or a code; the oversized
  // cases exceed them by one. Those texts are complete, so the bound is what fails.
  const std::vector<Case> cases = {
      {"stroke of 17 bytes", 1, Bytes(17), Kind::TooShort},
      {"count 513 with every point there", 1, count513, Kind::OverBound},
      {"count 2 with one point", 1, count2_one_point, Kind::TooShort},
      {"clear of 9 bytes", 2, Bytes(9), Kind::TooShort},
      {"chip of 2 bytes", 3, Bytes{1, 0}, Kind::TooShort},
      {"chip without a person length", 3, Bytes{1, 0, 0}, Kind::TooShort},
      {"chip person of 97 bytes", 3, cat({{1, 0, 0}, text(std::string(97, 'p'))}), Kind::OverBound},
      {"chip person cut short", 3, Bytes{1, 0, 0, 5, 'a', 'b'}, Kind::TooShort},
      {"chip person not UTF-8", 3, cat({{1, 0, 0, 2}, bad_utf8, {0, 0}}), Kind::NotUtf8},
      {"chip with one byte of keep_ms", 3, cat({{1, 0, 0}, text("p"), {0}}), Kind::TooShort},
      {"chip label of 65 bytes", 3, cat({{1, 0, 0}, text("p"), {0, 0}, text(std::string(65, 'l'))}),
       Kind::OverBound},
      {"chip label not UTF-8", 3, cat({{1, 0, 0}, text("p"), {0, 0, 2}, bad_utf8}), Kind::NotUtf8},
      {"refused of 4 bytes", 4, Bytes{1, 0, 0, 0}, Kind::TooShort},
      {"refused code length 65", 4, cat({{1, 0, 0, 0}, text(std::string(65, 'c'))}), Kind::OverBound},
      {"refused code cut short", 4, Bytes{1, 0, 0, 0, 3, 'a', 'b'}, Kind::TooShort},
      {"refused code not UTF-8", 4, cat({{1, 0, 0, 0, 2}, bad_utf8}), Kind::NotUtf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = MarkMessage::decode(c.kind, c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.want);
  }
}

TEST(MarkWire, OtherKindsAreUnknownWithTheirByte) {
  // Long enough for the fixed part of every known kind, so the kind byte is the sole reason to
  // refuse it.
  const Bytes body(64, 0);
  // The counter is wider than a byte on purpose: a std::uint8_t wraps from 255 to 0 and the loop
  // would not end.
  for (unsigned kind = 0; kind <= 255; ++kind) {
    if (kind >= 1 && kind <= 4) continue;
    const auto got = MarkMessage::decode(static_cast<std::uint8_t>(kind), body);
    ASSERT_FALSE(got.has_value()) << kind;
    EXPECT_EQ(got.error(), (MarkWireError{Kind::UnknownKind, static_cast<std::uint8_t>(kind)}));
  }
  // The byte appears in the text for an unknown kind alone; the other messages are fixed.
  EXPECT_EQ((MarkWireError{Kind::UnknownKind, 9}).message(), "unknown record kind 9");
  EXPECT_EQ((MarkWireError{Kind::TooShort, 0}).message(), "record too short");
  EXPECT_EQ((MarkWireError{Kind::OverBound, 0}).message(), "count above its bound");
  EXPECT_EQ((MarkWireError{Kind::NotUtf8, 0}).message(), "text is not UTF-8");
}

TEST(MarkWire, EmptyStrokeIsEighteenBytesWithNoPoints) {
  const MarkMessage empty = Stroke{.start = 5, .id = 9, .last = true};
  const Bytes body = empty.encode();
  ASSERT_EQ(body.size(), 18u);
  // Bytes 16 and 17 hold the point count, the last part of the head.
  EXPECT_EQ(body[16], 0);
  EXPECT_EQ(body[17], 0);
  const auto back = MarkMessage::decode(1, body);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::get<Stroke>(back->value).points.empty());
  EXPECT_TRUE(std::get<Stroke>(back->value).last);
}

TEST(MarkWire, TrailingBytesAreIgnored) {
  const MarkMessage stroke = Stroke{.points = {{1, 2, 3, 4}}, .start = 7, .id = 1, .first = true};
  const MarkMessage clear = Clear{.time = 3, .slot = 2, .all = false};
  const MarkMessage chip = Chip{.person = "p", .label = "L", .slot = 1};
  for (const MarkMessage& m : {stroke, clear, chip}) {
    Bytes body = m.encode();
    // The decoder stops after the counts and lengths the body declares, so a longer body still
    // gives an equal message.
    body.insert(body.end(), {0xEE, 0xFF, 0x00});
    const auto back = MarkMessage::decode(m.kind(), body);
    ASSERT_TRUE(back.has_value()) << int(m.kind());
    EXPECT_EQ(*back, m);
  }
}

TEST(MarkWire, UnknownFlagBitsAreIgnored) {
  Bytes body = MarkMessage(Stroke{.id = 1}).encode();
  // Byte 4 follows the id and holds the flags: bit 0 is first, bit 1 is last. 0xFE sets every bit
  // but the lowest.
  body[4] = 0xFE;  // last set, first clear, the other bits set
  const auto back = MarkMessage::decode(1, body);
  ASSERT_TRUE(back.has_value());
  const auto& s = std::get<Stroke>(back->value);
  EXPECT_FALSE(s.first);
  EXPECT_TRUE(s.last);
}

TEST(MarkWire, LongStrokeWritesItsFirst512Points) {
  Stroke s{.id = 3, .first = true};
  // x equals the index, so the last x read back tells which points were kept: 511 means the first
  // 512.
  for (std::uint16_t i = 0; i < 600; ++i) s.points.push_back({i, i, 0, 1});
  const Bytes body = MarkMessage(s).encode();
  // 18 bytes of head and 512 × 6 bytes of points make 3090.
  EXPECT_EQ(body.size(), 3090u);
  EXPECT_EQ(body[16] | (body[17] << 8), 512);
  const auto back = MarkMessage::decode(1, body);
  ASSERT_TRUE(back.has_value());
  const auto& points = std::get<Stroke>(back->value).points;
  ASSERT_EQ(points.size(), 512u);
  EXPECT_EQ(points.back().x, 511);
}

TEST(MarkWire, TextsAreCutOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string label;
    std::string written;
  };
  const std::string e_acute = "\xC3\xA9";    // 2 bytes
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  // The label's limit is 64 bytes. 63 letters and a two-byte character make 65, so the whole
  // character is dropped and 63 bytes remain; 62 letters and the same character fit exactly.
  const std::vector<Case> cases = {
      {"70 one-byte characters", std::string(70, 'a'), std::string(64, 'a')},
      {"64th byte inside a character", std::string(63, 'a') + e_acute, std::string(63, 'a')},
      {"a character ending at 64", std::string(62, 'a') + e_acute + "z", std::string(62, 'a') + e_acute},
      {"64th byte inside a 3-byte character", std::string(62, 'a') + euro, std::string(62, 'a')},
      {"exactly 64", std::string(64, 'b'), std::string(64, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = MarkMessage(Chip{.person = "p", .label = c.label}).encode();
    const auto back = MarkMessage::decode(3, body);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::get<Chip>(back->value).label, c.written);
    // The 7 bytes are slot, mine, colour, the person's length, its one letter and two for keep_ms.
    // One more holds the label's length.
    EXPECT_EQ(body.size(), 7u + 1 + c.written.size());
  }
  const auto person = MarkMessage(Chip{.person = std::string(100, 'q')}).encode();
  // Byte 3 is the person's length, after slot, mine and colour; it must give the cut length and
  // not the original 100.
  EXPECT_EQ(person[3], 96);
  const auto code = MarkMessage(Refused{.code = std::string(80, 'c')}).encode();
  // The code's length follows the four bytes of the id.
  EXPECT_EQ(code[4], 64);
  EXPECT_EQ(code.size(), 5u + 64);
}

TEST(MarkWire, ChipEndingAfterKeepOrWithEmptyLabelHasNoLabel) {
  // The body stops right after keep_ms, without even a length byte for the label. That is accepted
  // and reads the same as a label of length 0.
  const Bytes after_keep = cat({{2, 1, 3}, text("id"), {0xD0, 0x07}});
  const Bytes zero_length = cat({after_keep, {0}});
  for (const Bytes& body : {after_keep, zero_length}) {
    const auto back = MarkMessage::decode(3, body);
    ASSERT_TRUE(back.has_value());
    const Chip want{.person = "id", .label = "", .keep_ms = 2000, .mine = true, .slot = 2, .colour = 3};
    EXPECT_EQ(std::get<Chip>(back->value), want);
  }
}

TEST(MarkWire, ReadTextOfNothingIsTooShort) {
  mark_wire::Reader empty(std::span<const std::uint8_t>{});
  EXPECT_EQ(mark_wire::read_text(empty, 10).error().kind, Kind::TooShort);
  const Bytes ok = text("hé");
  mark_wire::Reader r(ok);
  // The text takes three bytes, as é needs two, so the bound counts bytes and is inclusive.
  // Nothing left afterwards shows that the length byte and the text were both consumed.
  EXPECT_EQ(mark_wire::read_text(r, 3).value(), "hé");
  EXPECT_EQ(r.left(), 0u);
}

TEST(PointerWire, FourteenBytesBothWays) {
  const PointerMessage m{.slot = 4, .flags = 3, .x = 0x0102, .y = 0xFFFE, .time = 0x0A0B0C0D0E0F1011};
  const auto body = m.encode();
  // The order is slot, flags, x, y and time: 1 + 1 + 2 + 2 + 8 = 14 bytes.
  const Bytes want{4, 3, 0x02, 0x01, 0xFE, 0xFF, 0x11, 0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A};
  EXPECT_EQ(Bytes(body.begin(), body.end()), want);
  Bytes longer = want;
  // Six extra bytes must not disturb the result, while one byte fewer than 14 is refused.
  longer.resize(20, 0x55);
  EXPECT_EQ(PointerMessage::decode(longer).value(), m);
  EXPECT_EQ(PointerMessage::decode(std::span(want).first(13)).error().kind, Kind::TooShort);
}

}  // namespace
