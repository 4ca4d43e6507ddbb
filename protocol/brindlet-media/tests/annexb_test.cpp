// The Annex B walk and the conversion to length-prefixed NAL units.
#include "brindlet_media/annexb.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brindlet_media::annexb {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies every unit out of the iterator, so that the tests can compare plain byte vectors.
std::vector<Bytes> walk(const Bytes& unit) {
  std::vector<Bytes> out;
  Nals nals(unit);
  while (auto nal = nals.next()) out.emplace_back(nal->begin(), nal->end());
  return out;
}

TEST(Nals, Table) {
  struct Case {
    const char* what;
    Bytes unit;
    std::vector<Bytes> nals;
  };
  // In the first case the second code's 00 00 01 starts at index 7, so the zero at index 6 still
  // lies before it. The walk has to trim that zero, or the first unit would come out as 67 AA 00.
  const Case cases[] = {
      {"four-byte codes: no leading zero, the next code's zero trimmed",
       {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB},
       {{0x67, 0xAA}, {0x68, 0xBB}}},
      {"bytes before the first code ignored", {0x12, 0x34, 0, 0, 1, 0x65, 7}, {{0x65, 7}}},
      {"no start code", {0x65, 0, 0, 2, 0, 1, 9}, {}},
      {"empty", {}, {}},
      {"two codes in a row and an all-zero stretch skipped",
       {0, 0, 1, 0, 0, 1, 0x41, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0x42},
       {{0x41}, {0x42}}},
      {"trailing zeros of the last unit trimmed", {0, 0, 1, 0x41, 5, 0, 0, 0}, {{0x41, 5}}},
      {"only a start code and zeros", {0, 0, 0, 1, 0, 0}, {}},
      {"a last unit of one byte", {0, 0, 1, 0x41, 9, 0, 0, 1, 0x09}, {{0x41, 9}, {0x09}}},
      {"zeros inside a unit kept, 00 00 03 is no code", {0, 0, 1, 0x41, 0, 0, 3, 0, 7}, {{0x41, 0, 0, 3, 0, 7}}},
      {"a code cut short at the end", {0, 0, 1, 0x41, 0, 0}, {{0x41}}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.unit), c.nals) << c.what;
}

// Reference: every position of 00 00 01, byte by byte.
std::vector<std::size_t> naive_codes(const Bytes& d) {
  std::vector<std::size_t> found;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (std::size_t i = 0; i + 2 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) found.push_back(i);
  return found;
}

TEST(FindStartCode, FindsEveryCodeOfNoisyBytes) {
  // A fixed seed makes every run use the same bytes, so a failing round can be repeated.
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  for (int round = 0; round < 300; ++round) {
    // Lengths run from 0 to 399, which brings in the empty input (round 0) and many that are no
    // multiple of a block.
    Bytes d(static_cast<std::size_t>(round * 11 % 400));
    for (auto& b : d) {
      s ^= s << 13, s ^= s >> 7, s ^= s << 17;
      // The top four bits choose the kind of byte: 0-3 and 8-11 give 0, 4-7 give 1, and 12-15 give
      // eight other bits of the state. About half the bytes are therefore zero and a quarter one,
      // which makes start codes and near misses frequent.
      b = (s >> 60) < 12 ? static_cast<std::uint8_t>((s >> 62) & 1) : static_cast<std::uint8_t>(s >> 52);
    }
    std::vector<std::size_t> found;
    // Resuming three bytes on skips nothing, since a code ends in 1 and two codes cannot overlap.
    // A result equal to the size means none was found.
    for (std::size_t p = find_start_code(d, 0); p < d.size(); p = find_start_code(d, p + 3)) found.push_back(p);
    EXPECT_EQ(found, naive_codes(d)) << round;
    EXPECT_EQ(find_start_code(d, d.size() + 3), d.size());  // a search from past the end finds none
  }
}

// Long stretches without zero bytes are passed over in blocks: codes and lone
// zero pairs at every offset around a block's edges are still found exactly.
TEST(FindStartCode, LongStretchesWithCodesAtEveryOffset) {
  for (std::size_t at = 0; at < 400; ++at) {
    Bytes d(700, 0x80);
    d[at] = 0, d[at + 1] = 0, d[at + 2] = 1;              // a code
    d[(at * 7 + 300) % 690] = 0;                          // a lone zero
    // These zeros may land on the code itself: at 86 the pair starts at index 88 and overwrites
    // the code's 1. The expected list therefore comes from the byte-by-byte search and not from
    // the offset.
    d[(at * 13 + 350) % 690] = 0, d[(at * 13 + 351) % 690] = 0;  // a zero pair that is no code
    std::vector<std::size_t> found;
    for (std::size_t p = find_start_code(d, 0); p < d.size(); p = find_start_code(d, p + 3)) found.push_back(p);
    EXPECT_EQ(found, naive_codes(d)) << at;
  }
}

TEST(ToLengthPrefixed, LongUnitsAtEveryDestinationSize) {
  // Three NAL units of 300, 5 and 700 bytes (the second left out), with a code
  // of each length between them.
  Bytes unit{0, 0, 0, 1};
  auto noise = [&](std::uint8_t head, std::size_t n) {
    unit.push_back(head);
    // Payload bytes stay between 0x11 and 0xD7, so no zero among them can form a start code by
    // accident.
    for (std::size_t i = 1; i < n; ++i) unit.push_back(static_cast<std::uint8_t>(0x10 + i % 200));
  };
  noise(0x65, 300);
  unit.insert(unit.end(), {0, 0, 1});
  noise(0x67, 5);
  unit.insert(unit.end(), {0, 0, 0, 1});
  noise(0x41, 700);
  unit.insert(unit.end(), {0, 0});  // trailing zeros
  Bytes expected;
  for (const Bytes& nal : walk(unit)) {
    // For H.264 the low five bits of the first byte are the unit type, and 7 is the sequence
    // parameter set: the 5-byte unit made with 0x67.
    if ((nal[0] & 0x1F) == 7) continue;
    expected.insert(expected.end(), {0, 0, static_cast<std::uint8_t>(nal.size() >> 8),
                                     static_cast<std::uint8_t>(nal.size())});
    expected.insert(expected.end(), nal.begin(), nal.end());
  }
  // Two kept units, each behind a 4-byte length: 4 + 300 + 4 + 700 = 1008.
  ASSERT_EQ(expected.size(), 1008u);
  for (std::size_t room = 0; room <= expected.size() + 1; ++room) {
    // The 16 bytes behind the room offered are guards: whatever the result, they must still hold
    // 0xEE.
    Bytes out(room + 16, 0xEE);
    auto n = to_length_prefixed(unit, NalSyntax::h264, kH264ParameterSets, std::span(out).first(room));
    EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(room), out.end()), Bytes(16, 0xEE)) << room;
    if (room < expected.size()) {
      ASSERT_FALSE(n.has_value()) << room;
      // The size named is the full 1008 however small the room, so a caller can allocate once and
      // retry.
      EXPECT_EQ(n.error(), (TooSmall{1008, room}));
    } else {
      ASSERT_TRUE(n.has_value()) << room;
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), expected) << room;
    }
  }
}

TEST(ToLengthPrefixed, LeavesOutParameterSets) {
  const Bytes unit{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC};
  Bytes out(18, 0xEE);
  auto n = to_length_prefixed(unit, NalSyntax::h264, kH264ParameterSets, out);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), (Bytes{0, 0, 0, 2, 0x65, 0xCC}));
  // The output takes 6 of the 18 bytes, and the byte right after it stays untouched.
  EXPECT_EQ(out[6], 0xEE);

  // Nothing left out: every unit, in order.
  n = to_length_prefixed(unit, NalSyntax::h264, 0, out);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)),
            (Bytes{0, 0, 0, 2, 0x67, 0xAA, 0, 0, 0, 2, 0x68, 0xBB, 0, 0, 0, 2, 0x65, 0xCC}));
}

// HEVC keeps the type in bits 1 to 6 of the first byte: 0x40 >> 1 is 32 and 0x26 >> 1 is 19. Read
// with H.264's mask, 0x26 would be type 6. The access unit delimiter is left out together with the
// parameter sets.
TEST(ToLengthPrefixed, HevcTypesFromTheirOwnBits) {
  // VPS (32), SPS (33), PPS (34), AUD (35), IDR_W_RADL (19); each a 2-byte header.
  const Bytes unit{0, 0, 1, 0x40, 1, 0, 0, 1, 0x42, 1, 0, 0, 1, 0x44, 1, 0, 0, 1, 0x46, 1, 0, 0, 1, 0x26, 1, 0xAF};
  Bytes out(32);
  auto n = to_length_prefixed(unit, NalSyntax::hevc, kHevcParameterSets, out);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), (Bytes{0, 0, 0, 3, 0x26, 1, 0xAF}));
}

TEST(ToLengthPrefixed, ShortDestinationNamesWhatTheWholeUnitNeeds) {
  const Bytes unit{0, 0, 1, 0x41, 1, 2, 3, 0, 0, 1, 0x41, 4, 5};
  Bytes out(9, 0xEE);  // the first unit (4 + 4) fits, the second (4 + 3) does not
  auto n = to_length_prefixed(unit, NalSyntax::h264, 0, out);
  ASSERT_FALSE(n.has_value());
  // The need covers both units, (4 + 4) + (4 + 3) = 15, and not just the part up to the one that
  // did not fit.
  EXPECT_EQ(n.error(), (TooSmall{15, 9}));
  EXPECT_EQ(n.error().text(), "output buffer too small: needed 15 bytes, had 9");
  // Index 8 is the single byte left behind the first unit's eight; no part of the second unit's
  // length may be written there.
  EXPECT_EQ(out[8], 0xEE);
  // Exactly the size needed is enough.
  Bytes exact(15);
  auto whole = to_length_prefixed(unit, NalSyntax::h264, 0, exact);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, 15u);
}

}  // namespace
}  // namespace brindlet_media::annexb
