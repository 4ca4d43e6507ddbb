// The HDR step: mastering display and light levels from H.264 and HEVC SEI
// messages and from AV1 metadata OBUs, the merge within one unit, and how the
// decoder's record follows the units.
#include "brindlet_player_decode/hdr.hpp"

#include "brindlet_player_decode/bits.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brindlet_player_decode {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::uint32_t v) { b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)}); }
void put32(Bytes& b, std::uint32_t v) { put16(b, v >> 16), put16(b, v & 0xFFFF); }

// A payloadType or payloadSize: 0xFF bytes, then the rest.
void sei_number(Bytes& b, std::uint32_t v) {
  for (; v >= 255; v -= 255) b.push_back(0xFF);
  b.push_back(static_cast<std::uint8_t>(v));
}

struct Message {
  Message(std::uint32_t t, Bytes p, std::optional<std::uint32_t> s = std::nullopt)
      : type(t), payload(std::move(p)), size(s) {}
  std::uint32_t type;
  Bytes payload;
  std::optional<std::uint32_t> size;  // written instead of payload.size()
};

// The SEI payload of a mastering display message: three primaries in the order
// given, white point, maximum and minimum luminance.
Bytes mastering_payload(std::array<Chromaticity, 3> primaries, Chromaticity white, std::uint32_t max,
                        std::uint32_t min) {
  Bytes b;
  for (auto p : primaries) put16(b, p.x), put16(b, p.y);
  put16(b, white.x), put16(b, white.y);
  put32(b, max), put32(b, min);
  return b;
}
Bytes light_payload(std::uint16_t cll, std::uint16_t fall) {
  Bytes b;
  put16(b, cll), put16(b, fall);
  return b;
}

// One SEI NAL unit (header given) holding `messages`, escaped, with its
// trailing bits; `cut` bytes are taken off the end.
Bytes sei_nal(Bytes header, const std::vector<Message>& messages, std::size_t cut = 0) {
  Bytes rbsp;
  for (const auto& m : messages) {
    sei_number(rbsp, m.type);
    sei_number(rbsp, m.size.value_or(static_cast<std::uint32_t>(m.payload.size())));
    rbsp.insert(rbsp.end(), m.payload.begin(), m.payload.end());
  }
  rbsp.push_back(0x80);
  const Bytes escaped = escape_rbsp(rbsp);
  header.insert(header.end(), escaped.begin(), escaped.end() - static_cast<std::ptrdiff_t>(cut));
  return header;
}
const Bytes kHevcPrefixSei = {0x4E, 0x01};
const Bytes kHevcSuffixSei = {0x50, 0x01};
const Bytes kH264Sei = {0x06};

Bytes unit_of(const std::vector<Bytes>& nals) {
  Bytes unit;
  for (const auto& nal : nals) {
    unit.insert(unit.end(), {0, 0, 0, 1});
    unit.insert(unit.end(), nal.begin(), nal.end());
  }
  return unit;
}
const Bytes kHevcSlice = {0x26, 0x01, 0xAF, 0x11, 0x22};  // an IDR slice: no SEI

// One AV1 metadata OBU with a size field: metadata_type as leb128, then `rest`.
Bytes metadata_obu(Bytes type_leb128, const Bytes& rest) {
  Bytes payload = std::move(type_leb128);
  payload.insert(payload.end(), rest.begin(), rest.end());
  Bytes obu = {static_cast<std::uint8_t>(5 << 3 | 0x02), static_cast<std::uint8_t>(payload.size())};
  obu.insert(obu.end(), payload.begin(), payload.end());
  return obu;
}
// AV1's mastering metadata: red, green, blue, white (0.16), max (24.8), min (18.14).
Bytes av1_mastering(std::array<std::uint16_t, 8> xy, std::uint32_t max, std::uint32_t min) {
  Bytes b;
  for (auto v : xy) put16(b, v);
  put32(b, max), put32(b, min);
  return b;
}

const MasteringDisplay kBt2020{{34000, 16000}, {13250, 34500}, {7500, 3000}, {15635, 16450}, 10000000, 1};

TEST(Hdr, HevcMasteringSeiLandsEachPrimaryInItsField) {
  // Green, blue, red in the message; the minimum luminance 1 is 00 00 00 01 and
  // goes through emulation prevention.
  const Bytes unit = unit_of({sei_nal(kHevcPrefixSei, {{137, mastering_payload({kBt2020.green, kBt2020.blue,
                                                                                 kBt2020.red},
                                                                                kBt2020.white, 10000000, 1)}}),
                              kHevcSlice});
  auto got = hdr::read_unit(Codec::hevc, unit);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->mastering, kBt2020);
  EXPECT_EQ(got->content_light, LightLevel{});
}

TEST(Hdr, H264SeiWithBothMessagesAndUserDataFirst) {
  const Bytes user_data(300, 0x00);  // a size above 255, zeros that get escaped
  const Bytes unit = unit_of({{0x67, 0x64, 0x00, 0x1F},
                              sei_nal(kH264Sei, {{5, user_data},
                                                 {137, mastering_payload({kBt2020.green, kBt2020.blue, kBt2020.red},
                                                                         kBt2020.white, 10000000, 1)},
                                                 {144, light_payload(1000, 400)}}),
                              {0x65, 0x88, 0x84}});
  auto got = hdr::read_unit(Codec::h264, unit);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (HdrMetadata{kBt2020, {1000, 400}}));
  // An HEVC reading of the same bytes finds no prefix SEI in them.
  EXPECT_FALSE(hdr::read_unit(Codec::hevc, unit).has_value());
}

TEST(Hdr, WhatOneUnitGathers) {
  const Bytes mastering = mastering_payload({kBt2020.green, kBt2020.blue, kBt2020.red}, kBt2020.white, 10000000, 1);
  const Bytes no_max = mastering_payload({kBt2020.green, kBt2020.blue, kBt2020.red}, kBt2020.white, 0, 1);
  const Bytes no_primaries = mastering_payload({}, {}, 10000000, 1);
  struct Case {
    const char* what;
    std::vector<Bytes> nals;
    std::optional<HdrMetadata> expected;
  };
  const Case cases[] = {
      {"no SEI at all", {kHevcSlice}, std::nullopt},
      {"light levels only", {sei_nal(kHevcPrefixSei, {{144, light_payload(1000, 400)}})},
       HdrMetadata{{}, {1000, 400}}},
      {"mastering without a maximum luminance: seen, nothing taken",
       {sei_nal(kHevcPrefixSei, {{137, no_max}})}, HdrMetadata{}},
      {"mastering without chromaticities: seen, nothing taken", {sei_nal(kHevcPrefixSei, {{137, no_primaries}})},
       HdrMetadata{}},
      {"light levels of zero: seen, nothing taken", {sei_nal(kHevcPrefixSei, {{144, light_payload(0, 0)}})},
       HdrMetadata{}},
      {"a later valid message overrides, a later invalid one does not",
       {sei_nal(kHevcPrefixSei, {{144, light_payload(1, 2)}, {144, light_payload(1000, 400)}}),
        sei_nal(kHevcPrefixSei, {{144, light_payload(0, 0)}, {137, mastering}, {137, no_max}})},
       HdrMetadata{kBt2020, {1000, 400}}},
      {"a payload type past 255 is skipped by its size",
       {sei_nal(kHevcPrefixSei, {{255 + 137, Bytes(30, 7)}, {144, light_payload(5, 6)}})},
       HdrMetadata{{}, {5, 6}}},
      {"suffix SEI is not read", {sei_nal(kHevcSuffixSei, {{144, light_payload(1000, 400)}})}, std::nullopt},
      {"a header alone is skipped", {kHevcPrefixSei}, std::nullopt},
      {"a message cut short is dropped, the unit's other SEI still read",
       {sei_nal(kHevcPrefixSei, {{137, mastering}}, 10), sei_nal(kHevcPrefixSei, {{144, light_payload(7, 8)}})},
       HdrMetadata{{}, {7, 8}}},
      {"a size past the end ends that SEI unit after the message it framed",
       {sei_nal(kHevcPrefixSei, {{144, light_payload(9, 10), 200}, {137, mastering}})}, HdrMetadata{{}, {9, 10}}},
  };
  for (const auto& c : cases) EXPECT_EQ(hdr::read_unit(Codec::hevc, unit_of(c.nals)), c.expected) << c.what;
}

TEST(Hdr, Av1MetadataConversions) {
  struct Case {
    const char* what;
    std::array<std::uint16_t, 8> xy;  // red, green, blue, white in 0.16
    std::uint32_t max, min;           // 24.8 and 18.14
    MasteringDisplay expected;
  };
  const Case cases[] = {
      {"1000 and 0.005 cd/m²",
       {44564, 20972, 17367, 45220, 9830, 3932, 20493, 21561},
       1000 * 256,
       82,
       {{34000, 16000}, {13250, 34500}, {7500, 3000}, {15635, 16450}, 10000000, 50}},
      {"halves round up",
       {2048, 1, 65535, 0, 1, 1, 1, 1},
       8,
       512,
       {{1563, 1}, {49999, 0}, {1, 1}, {1, 1}, 313, 313}},
      // A maximum above 429496.7295 cd/m² does not fit the record: it stays at its
      // largest value rather than wrapping to a small one.
      {"the largest values", {65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535}, 0xFFFFFFFF, 0xFFFFFFFF,
       {{49999, 49999}, {49999, 49999}, {49999, 49999}, {49999, 49999}, 0xFFFFFFFF, 2621439999}},
  };
  for (const auto& c : cases) {
    auto got = hdr::read_unit(Codec::av1, metadata_obu({2}, av1_mastering(c.xy, c.max, c.min)));
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->mastering, c.expected) << c.what;
  }
}

TEST(Hdr, Av1MetadataObus) {
  const Bytes mdcv = av1_mastering({44564, 20972, 17367, 45220, 9830, 3932, 20493, 21561}, 256000, 82);
  const MasteringDisplay expected{{34000, 16000}, {13250, 34500}, {7500, 3000}, {15635, 16450}, 10000000, 50};
  const Bytes temporal_delimiter = {0x12, 0x00};
  struct Case {
    const char* what;
    Bytes unit;
    std::optional<HdrMetadata> hdr;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  const Case cases[] = {
      {"light levels", cat({temporal_delimiter, metadata_obu({1}, light_payload(1000, 400))}),
       HdrMetadata{{}, {1000, 400}}},
      {"both, the type written in two leb128 bytes",
       cat({metadata_obu({0x82, 0x00}, mdcv), metadata_obu({1}, light_payload(1000, 400))}),
       HdrMetadata{expected, {1000, 400}}},
      {"a short mastering payload is skipped", metadata_obu({2}, Bytes(mdcv.begin(), mdcv.end() - 1)), std::nullopt},
      {"a short light payload is skipped", metadata_obu({1}, {0x03, 0xE8, 0x01}), std::nullopt},
      {"an unfinished type is skipped", metadata_obu({0x82, 0x80}, mdcv), std::nullopt},
      {"a type of nine bytes is skipped",
       metadata_obu({0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, mdcv), std::nullopt},
      {"other types are not read", metadata_obu({4}, mdcv), std::nullopt},
      {"an empty metadata OBU is not read", Bytes{0x2A, 0x00}, std::nullopt},
      {"a malformed OBU ends the walk, what came before stays",
       cat({metadata_obu({1}, light_payload(5, 6)), Bytes{0x80, 0x00}, metadata_obu({2}, mdcv)}),
       HdrMetadata{{}, {5, 6}}},
  };
  for (const auto& c : cases) EXPECT_EQ(hdr::read_unit(Codec::av1, c.unit), c.hdr) << c.what;
}

TEST(Hdr, TheDecodersRecordFollowsTheUnits) {
  const Bytes mastering = unit_of({sei_nal(
      kHevcPrefixSei, {{137, mastering_payload({kBt2020.green, kBt2020.blue, kBt2020.red}, kBt2020.white, 10000000, 1)}})});
  const Bytes light = unit_of({sei_nal(kHevcPrefixSei, {{144, light_payload(1000, 400)}})});
  const Bytes invalid = unit_of({sei_nal(kHevcPrefixSei, {{137, mastering_payload({}, {}, 0, 0)}})});
  const Bytes plain = unit_of({kHevcSlice});

  std::optional<HdrMetadata> kept;
  hdr::step(Codec::hevc, plain, kept);
  EXPECT_FALSE(kept.has_value());
  // A mastering message with nothing in it still makes the record present.
  hdr::step(Codec::hevc, invalid, kept);
  EXPECT_EQ(kept, HdrMetadata{});
  // Light levels in one unit, mastering in a later one: both kept.
  hdr::step(Codec::hevc, light, kept);
  EXPECT_EQ(kept, (HdrMetadata{{}, {1000, 400}}));
  hdr::step(Codec::hevc, mastering, kept);
  EXPECT_EQ(kept, (HdrMetadata{kBt2020, {1000, 400}}));
  // Units without messages, or with nothing valid, change nothing.
  hdr::step(Codec::hevc, plain, kept);
  hdr::step(Codec::hevc, invalid, kept);
  EXPECT_EQ(kept, (HdrMetadata{kBt2020, {1000, 400}}));
  // Newer light levels replace the older ones, the mastering stays.
  hdr::step(Codec::hevc, unit_of({sei_nal(kHevcPrefixSei, {{144, light_payload(600, 200)}})}), kept);
  EXPECT_EQ(kept, (HdrMetadata{kBt2020, {600, 200}}));
}

}  // namespace
}  // namespace brindlet_player_decode
