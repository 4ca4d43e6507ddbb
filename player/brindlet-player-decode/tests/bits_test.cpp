// The bit reader's fixed-length and Exp-Golomb reads, emulation prevention, and
// the writer that the SPS rewrite uses.
#include "brindlet_player_decode/bits.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brindlet_player_decode {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_bytes(const Bytes& data, bool unescape) {
  BitReader r(data, unescape);
  Bytes out;
  while (auto b = r.bits(8)) out.push_back(static_cast<std::uint8_t>(*b));
  return out;
}

TEST(BitReader, EmulationPrevention) {
  EXPECT_EQ(read_bytes({0, 0, 3, 1}, true), (Bytes{0, 0, 1}));
  EXPECT_EQ(read_bytes({0, 0, 3, 1}, false), (Bytes{0, 0, 3, 1}));
  EXPECT_EQ(read_bytes({0, 0, 0, 3}, true), (Bytes{0, 0, 0}));
  // After a removed 03 the zero count starts again: 00 00 03 00 03 keeps the last 03.
  EXPECT_EQ(read_bytes({0, 0, 3, 0, 3, 7}, true), (Bytes{0, 0, 0, 3, 7}));
  // A 03 after a single zero is data.
  EXPECT_EQ(read_bytes({5, 0, 3, 0, 0, 3, 0}, true), (Bytes{5, 0, 3, 0, 0, 0}));
}

TEST(BitReader, FixedLengthReads) {
  const Bytes d{0xA5, 0x0F, 0xF0, 0x12, 0x34, 0x56, 0x78, 0x9A};
  BitReader r(d);
  EXPECT_EQ(r.bits(0), 0u);
  EXPECT_EQ(r.consumed(), 0u);
  EXPECT_EQ(r.bit(), true);
  EXPECT_EQ(r.bits(3), 0b010u);
  EXPECT_EQ(r.bits(12), 0x50Fu);
  EXPECT_EQ(r.bits(32), 0xF0123456u);
  EXPECT_EQ(r.consumed(), 48u);
  EXPECT_EQ(r.bits(16), 0x789Au);
  auto past = r.bit();
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().text(), "bitstream truncated");
  // A read longer than what is left fails too.
  const Bytes three{0xFF, 0xFF, 0xFF};
  BitReader short_read(three);
  EXPECT_EQ(short_read.bits(32).error(), BitError::truncated());
  // A field wider than the reader's word is refused, not read wrapped.
  EXPECT_EQ(short_read.bits(33).error(), BitError::out_of_range("bit field longer than 32 bits"));
}

// Bits given as a text of 0s and 1s, padded with 1s to whole bytes.
Bytes from_bits(const std::string& bits) {
  Bytes out((bits.size() + 7) / 8, 0xFF);
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '0') out[i / 8] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
  return out;
}

TEST(BitReader, ExpGolomb) {
  struct Case {
    std::string bits;
    std::uint32_t ue;
    std::uint64_t consumed;
  };
  const Case cases[] = {
      {"1", 0, 1},
      {"010", 1, 3},
      {"011", 2, 3},
      {"00100", 3, 5},
      {"0001000", 7, 7},
      {std::string(31, '0') + "1" + std::string(31, '1'), 0xFFFFFFFEu, 63},
  };
  for (const auto& c : cases) {
    const Bytes bytes = from_bits(c.bits);
    BitReader r(bytes);
    EXPECT_EQ(r.ue(), c.ue) << c.bits;
    EXPECT_EQ(r.consumed(), c.consumed) << c.bits;
  }

  const Bytes five(5, 0);
  BitReader zeros(five);
  auto ue = zeros.ue();
  ASSERT_FALSE(ue.has_value());
  EXPECT_EQ(ue.error(), BitError::out_of_range("ue(v) longer than 32 bits"));
  EXPECT_EQ(ue.error().text(), "syntax element out of range: ue(v) longer than 32 bits");
  const Bytes one{0x00};  // eight zeros and then nothing
  BitReader cut(one);
  EXPECT_EQ(cut.ue().error(), BitError::truncated());

  // se(v) from k = 1, 2, 3, 4: the bits 010 011 00100 00101.
  const Bytes codes = from_bits("010" "011" "00100" "00101");
  BitReader se(codes);
  EXPECT_EQ(se.se(), 1);
  EXPECT_EQ(se.se(), -1);
  EXPECT_EQ(se.se(), 2);
  EXPECT_EQ(se.se(), -2);
}

TEST(BitReader, Uvlc) {
  const Bytes four(4, 0);
  BitReader zeros(four);  // exactly 32 zeros: the largest value, nothing more read
  EXPECT_EQ(zeros.uvlc(), 4294967295u);
  EXPECT_EQ(zeros.consumed(), 32u);
  const Bytes four_bits = from_bits("00101");
  BitReader small(four_bits);
  EXPECT_EQ(small.uvlc(), 4u);
  const Bytes two(2, 0);
  BitReader cut(two);
  EXPECT_EQ(cut.uvlc().error(), BitError::truncated());
}

TEST(BitReader, StartsPartWay) {
  // A caller took 00 00 itself: the 03 that follows is still emulation prevention.
  const Bytes d{0, 0, 3, 0x80};
  BitReader r = BitReader::part_way(d, 2, 16, 2, true);
  EXPECT_EQ(r.bit(), true);
  EXPECT_EQ(r.consumed(), 17u);
  // With no zero run before it, the same 03 is data.
  BitReader data = BitReader::part_way(d, 2, 16, 0, true);
  EXPECT_EQ(data.bits(8), 3u);
}

TEST(BitWriter, BitsAndExpGolombReadBack) {
  BitWriter w;
  w.bit(true);
  w.bits(0b0101, 4);
  w.ue(0);
  w.ue(3);
  w.ue(0xFFFFFFFEu);
  w.bits(0xDEADBEEF, 32);
  EXPECT_EQ(w.size_bits(), 1u + 4 + 1 + 5 + 63 + 32);
  while (!w.aligned()) w.bit(false);
  BitReader r(w.bytes());
  EXPECT_EQ(r.bit(), true);
  EXPECT_EQ(r.bits(4), 0b0101u);
  EXPECT_EQ(r.ue(), 0u);
  EXPECT_EQ(r.ue(), 3u);
  EXPECT_EQ(r.ue(), 0xFFFFFFFEu);
  EXPECT_EQ(r.bits(32), 0xDEADBEEFu);

  BitWriter bytes;
  bytes.bits(0x67, 8);
  bytes.ue(1);  // 010
  bytes.bits(0b11111, 5);
  EXPECT_EQ(bytes.bytes(), (Bytes{0x67, 0x5F}));
}

TEST(EscapeRbsp, PutsPreventionBeforeLowBytesAfterTwoZeros) {
  struct Case {
    Bytes rbsp, escaped;
  };
  const Case cases[] = {
      {{0, 0, 1}, {0, 0, 3, 1}},
      {{0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0}},
      {{0, 0, 3, 0, 0, 2}, {0, 0, 3, 3, 0, 0, 3, 2}},
      {{0, 0, 4, 0, 5, 0, 0}, {0, 0, 4, 0, 5, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_rbsp(c.rbsp), c.escaped);
    EXPECT_EQ(read_bytes(c.escaped, true), c.rbsp);
  }
}

}  // namespace
}  // namespace brindlet_player_decode
