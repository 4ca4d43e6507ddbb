/*
 * Checks the parsers for the binary messages a host sends, from sound and video headers to status,
 * timing, pad feedback and clock replies. The tests build a valid message byte by byte, with
 * numbers low byte first, and compare the parsed fields. The refusal tests shorten or alter such a
 * message and compare the exact error text, which text_of takes from the result. As a parser stops
 * at the first field it cannot read, the byte count in a truncation error shows how far it had
 * got.
 */
#include "brindlet_msp/host_messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brindlet_msp/clock.hpp"
#include "brindlet_msp/input_record.hpp"

namespace brindlet_msp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives "ok" for a parsed message, so one that is wrongly accepted fails the text comparison
// instead of reaching for an error that is not there.
template <typename T>
std::string text_of(const std::expected<T, WireError>& r) {
  return r ? "ok" : r.error().message();
}

// needed is the end of the field being read, counted from the start of the message, not the number
// of bytes still lacking or the full message size.
std::string truncated(std::size_t needed, std::size_t had) {
  return "message truncated: needed " + std::to_string(needed) + " bytes, had " + std::to_string(had);
}

// A sound datagram of track 7, sequence 0x1234, time 0x0102030405060708, with
// the given flags, primary payload and redundant payloads.
Bytes sound(std::uint8_t flags, const Bytes& primary, const std::vector<Bytes>& older = {}) {
  Bytes b = {7, 0, 3, flags, 0x34, 0x12, 8, 7, 6, 5, 4, 3, 2, 1};
  auto put = [&](const Bytes& p) {
    b.push_back(static_cast<std::uint8_t>(p.size()));
    b.push_back(static_cast<std::uint8_t>(p.size() >> 8));
    b.insert(b.end(), p.begin(), p.end());
  };
  // The payloads have no tags, so their order gives their meaning: the primary, then the previous
  // one, then the one before that.
  put(primary);
  for (const auto& p : older) put(p);
  return b;
}

TEST(SoundDatagram, ReadsThePrimaryAndTheRedundantPayloads) {
  // The low two bits of the flags count the redundant payloads and the next bit is flag_bit2: 0x06
  // is binary 110, so the count is 2 and the bit is set.
  const Bytes bytes = sound(0x06, {1, 2, 3}, {{4, 5}, {6}});
  auto r = SoundDatagram::parse(bytes);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->track, 7);
  EXPECT_EQ(r->sequence, 0x1234);
  EXPECT_EQ(r->time_us, 0x0102030405060708u);
  EXPECT_TRUE(r->flag_bit2);
  EXPECT_EQ(Bytes(r->primary.begin(), r->primary.end()), (Bytes{1, 2, 3}));
  ASSERT_TRUE(r->previous && r->before_previous);
  EXPECT_EQ(Bytes(r->previous->begin(), r->previous->end()), (Bytes{4, 5}));
  EXPECT_EQ(Bytes(r->before_previous->begin(), r->before_previous->end()), (Bytes{6}));

  Bytes trailing = sound(0x00, {9});
  trailing.push_back(0xff);
  auto plain = SoundDatagram::parse(trailing);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->flag_bit2);
  EXPECT_FALSE(plain->previous);
  EXPECT_FALSE(plain->before_previous);
}

TEST(SoundDatagram, RefusesInTheOrderOfItsFields) {
  const Bytes full = sound(0x02, {1, 2, 3}, {{4, 5}, {6}});  // 16 + 3, 2 + 2, 2 + 1: 26 bytes
  auto cut = [&](std::size_t n) { return Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)); };
  Bytes wrong_kind = full;
  wrong_kind[2] = 4;
  Bytes three = full;
  three[3] = 0x03;
  Bytes long_primary = sound(0x00, {1, 2, 3});
  // Byte 14 is the low byte of the primary's length. It now claims 10 bytes where 3 follow, so the
  // parser needs 16 + 10 = 26 and has 19.
  long_primary[14] = 10;
  // The cuts follow the layout: the header ends at 14, the primary's length at 16 and its data at
  // 19. The previous payload then has its length up to 21 and data up to 23, the oldest its length
  // up to 25 and data up to 26.
  const std::pair<Bytes, std::string> cases[] = {
      {{}, truncated(2, 0)},
      {cut(2), truncated(3, 2)},
      {cut(3), truncated(4, 3)},
      {wrong_kind, "unknown audio datagram kind 4"},
      {three, "invalid redundancy: more than 2"},
      {cut(5), truncated(6, 5)},
      {cut(13), truncated(14, 13)},
      {cut(15), truncated(16, 15)},
      {long_primary, truncated(26, 19)},
      {cut(20), truncated(21, 20)},
      {cut(22), truncated(23, 22)},
      {cut(23), truncated(25, 23)},
      {cut(25), truncated(26, 25)},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(text_of(SoundDatagram::parse(bytes)), text) << bytes.size();
}

// A unit that is its header alone (the fixed part is written even when h is
// shorter, and cut to h afterwards).
Bytes unit_header(std::uint8_t h, std::uint8_t codec) {
  Bytes u(std::max<std::size_t>(h, 24), 0);
  u[0] = h;
  u[1] = codec;
  u[2] = 0x31;
  u[3] = 2;
  store_u32(u.data() + 4, 0x04380780);
  store_u64(u.data() + 8, 123456789);
  store_u64(u.data() + 16, 0xAABBCCDD00112233);
  u.resize(h);
  return u;
}

TEST(VideoUnitHeader, ReadsTheFixedHeaderAndSkipsTheExtension) {
  // 34 is the fixed 24 bytes plus an extension of 10. The parser reports the whole length, so the
  // unit's data starts at header_len.
  Bytes u = unit_header(34, 2);
  u.push_back(0x00);  // the unit's first data byte
  auto r = VideoUnitHeader::parse(u);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->header_len, 34);
  EXPECT_EQ(r->codec, 2);
  EXPECT_EQ(r->flags, 0x31);
  EXPECT_EQ(r->layer, 2);
  EXPECT_EQ(r->picture_size, 0x04380780u);
  EXPECT_EQ(r->host_time_us, 123456789u);
  EXPECT_EQ(r->timing, 0xAABBCCDD00112233u);
}

TEST(VideoUnitHeader, Refusals) {
  Bytes short_unit = unit_header(30, 1);
  short_unit.resize(29);
  // The first byte states the header's length. A value below 24 is refused for itself, even when
  // that many bytes are present; a larger one is then compared with the size of the unit, as 30 is
  // with 29 here.
  const std::pair<Bytes, std::string> cases[] = {
      {{}, truncated(1, 0)},
      {unit_header(23, 1), "invalid hdr_len: shorter than the fixed header"},
      {{24}, truncated(24, 1)},
      {short_unit, truncated(30, 29)},
      {unit_header(24, 4), "unknown codec 4"},
      {unit_header(24, 0), "unknown codec 0"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(text_of(VideoUnitHeader::parse(bytes)), text) << text;
}

Bytes status(const std::string& text) {
  Bytes b(22, 0);
  store_u16(b.data(), 5);
  b[2] = 1;
  b[3] = 0x05;
  b[4] = 0xfe;  // -2
  b[5] = 20;
  store_u32(b.data() + 6, 4500);
  store_u32(b.data() + 10, 8000);
  store_u16(b.data() + 14, 125);
  store_u16(b.data() + 16, 331);
  b[18] = 3;
  b[19] = 7;
  b[20] = 0xee;  // not read
  // The text's length is a single byte, so a text passed to this helper may have at most 255
  // bytes; the cast would cut a larger size.
  b[21] = static_cast<std::uint8_t>(text.size());
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

TEST(SendingStatus, ReadsEveryField) {
  auto r = SendingStatus::parse(status("smooth, cwnd"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->track, 5);
  EXPECT_TRUE(r->smooth());
  EXPECT_EQ(r->flags, 0x05);
  EXPECT_EQ(r->pacing, -2);
  EXPECT_EQ(r->fec_percent, 20);
  EXPECT_EQ(r->send_kbps, 4500u);
  EXPECT_EQ(r->allowed_kbps, 8000u);
  EXPECT_EQ(r->loss_hundredths, 125);
  EXPECT_EQ(r->round_trip, 331);
  EXPECT_EQ(r->adaptation_kind, 3);
  EXPECT_EQ(r->adaptation_reason, 7);
  EXPECT_EQ(r->text, "smooth, cwnd");
  auto empty = SendingStatus::parse(status(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
}

TEST(SendingStatus, RefusesFieldByField) {
  const Bytes full = status("ok");
  // Pairs of the length kept and the end of the field that no longer fits. A field cut in the
  // middle needs the same end as one missing entirely: 6 and 9 both ask for 10. The last pair cuts
  // the text, which ends at 22 + 2 = 24.
  const std::pair<std::size_t, std::size_t> cut_needed[] = {{0, 2},   {2, 3},   {3, 4},   {4, 5},   {5, 6},
                                                            {6, 10},  {9, 10},  {10, 14}, {14, 16}, {16, 18},
                                                            {18, 19}, {19, 20}, {20, 21}, {21, 22}, {23, 24}};
  for (const auto& [len, needed] : cut_needed) {
    EXPECT_EQ(text_of(SendingStatus::parse(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len)))),
              truncated(needed, len));
  }
  Bytes version = full;
  version[2] = 2;
  EXPECT_EQ(text_of(SendingStatus::parse(version)), "unsupported version 2");
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  EXPECT_EQ(text_of(SendingStatus::parse(status("\xc3\x28"))), "invalid status text: not UTF-8");
}

TEST(HostTiming, ReadsTheNineDurations) {
  Bytes b(42, 0);
  store_u16(b.data(), 3);
  b[2] = 1;
  b[3] = 1;
  store_u16(b.data() + 4, 59);
  // The nine durations of 4 bytes follow a 6-byte header, which makes 42. They get the values 1000
  // to 1008, so a result shows which index it came from: send_us adds numbers 5 and 7 and gives
  // 2012.
  for (unsigned i = 0; i < 9; ++i) store_u32(b.data() + 6 + 4 * i, 1000 + i);
  auto r = HostTiming::parse(b);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->track, 3);
  EXPECT_EQ(r->flags, 1);
  EXPECT_EQ(r->frames, 59);
  EXPECT_EQ(r->durations[8], 1008u);
  EXPECT_EQ(r->capture_us(), 1001u);
  EXPECT_EQ(r->encode_us(), 1003u);
  EXPECT_EQ(r->send_us(), 1005u + 1007u);

  const std::pair<std::size_t, std::size_t> cut_needed[] = {{0, 2}, {2, 3}, {3, 4}, {5, 6}, {9, 10}, {41, 42}};
  for (const auto& [len, needed] : cut_needed) {
    EXPECT_EQ(text_of(HostTiming::parse(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(len)))),
              truncated(needed, len));
  }
  b[2] = 0;
  EXPECT_EQ(text_of(HostTiming::parse(b)), "unsupported version 0");
}

TEST(PadFeedback, ReadsEachKind) {
  auto rumble = PadFeedback::parse(Bytes{1, 2, 0x34, 0x12, 0xff, 0xff});
  ASSERT_TRUE(rumble);
  EXPECT_EQ(rumble->slot, 2);
  EXPECT_EQ(std::get<PadFeedback::Rumble>(rumble->what).low, 0x1234);
  EXPECT_EQ(std::get<PadFeedback::Rumble>(rumble->what).high, 0xffff);

  auto triggers = PadFeedback::parse(Bytes{2, 0, 1, 0, 2, 0});
  ASSERT_TRUE(triggers);
  EXPECT_EQ(std::get<PadFeedback::TriggerRumble>(triggers->what).left, 1);
  EXPECT_EQ(std::get<PadFeedback::TriggerRumble>(triggers->what).right, 2);

  Bytes effect = {3, 1};
  for (std::uint8_t i = 0; i < 22; ++i) effect.push_back(static_cast<std::uint8_t>(i + 100));
  auto fx = PadFeedback::parse(effect);
  ASSERT_TRUE(fx);
  EXPECT_EQ(std::get<PadFeedback::TriggerEffect>(fx->what).data[0], 100);
  EXPECT_EQ(std::get<PadFeedback::TriggerEffect>(fx->what).data[21], 121);

  auto light = PadFeedback::parse(Bytes{4, 3, 10, 20, 30, 99});  // a byte past the kind's length is ignored
  ASSERT_TRUE(light);
  const auto& l = std::get<PadFeedback::Light>(light->what);
  EXPECT_EQ((Bytes{l.red, l.green, l.blue}), (Bytes{10, 20, 30}));

  auto player = PadFeedback::parse(Bytes{5, 0, 4});
  ASSERT_TRUE(player);
  EXPECT_EQ(std::get<PadFeedback::Player>(player->what).number, 4);

  auto gyro = PadFeedback::parse(Bytes{6, 1, 2, 0, 1});
  ASSERT_TRUE(gyro);
  EXPECT_EQ(std::get<PadFeedback::Motion>(gyro->what).sensor, 2);
  EXPECT_TRUE(std::get<PadFeedback::Motion>(gyro->what).enable);
  auto off = PadFeedback::parse(Bytes{6, 1, 1, 0, 0});
  ASSERT_TRUE(off);
  EXPECT_FALSE(std::get<PadFeedback::Motion>(off->what).enable);
}

TEST(PadFeedback, Refusals) {
  // The slot is read before the kind is judged, so {7} is truncated while {7, 0} is an unknown
  // kind. The 22 effect bytes are read in two halves of 11: with 12 bytes the first half lacks its
  // end at 13, with 20 the second lacks its end at 24. Bytes(20, 3) means twenty bytes of value 3.
  // A motion's sensor is judged as soon as it is read, so {6, 0, 3} is not reported as truncated.
  const std::pair<Bytes, std::string> cases[] = {
      {{}, truncated(1, 0)},
      {{7}, truncated(2, 1)},
      {{7, 0}, "unknown pad feedback kind 7"},
      {{0, 0}, "unknown pad feedback kind 0"},
      {{1, 0, 1}, truncated(4, 3)},
      {{1, 0, 1, 2, 3}, truncated(6, 5)},
      {{2, 0, 1, 2, 3}, truncated(6, 5)},
      {Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, truncated(13, 12)},
      {Bytes(20, 3), truncated(24, 20)},
      {{4, 0, 1, 2}, truncated(5, 4)},
      {{5, 0}, truncated(3, 2)},
      {{6, 0}, truncated(3, 2)},
      {{6, 0, 3, 1, 0}, "unknown motion kind 3"},
      {{6, 0, 3}, "unknown motion kind 3"},
      {{6, 0, 1, 1}, truncated(5, 4)},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(text_of(PadFeedback::parse(bytes)), text) << text;
}

TEST(ClockPong, ReadsAPongAndRefusesInOrder) {
  // Bytes 0 and 1 stay zero, which is the session track; a pong with another track is refused
  // below. The three times start at 8, 16 and 24.
  Bytes pong(32, 0);
  pong[2] = 0x31;
  pong[3] = 1;
  store_u16(pong.data() + 4, 9);
  store_u64(pong.data() + 8, 100);
  store_u64(pong.data() + 16, 5000);
  store_u64(pong.data() + 24, 5010);
  auto r = ClockPong::parse(pong);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->sequence, 9);
  EXPECT_EQ(r->t0, 100u);
  EXPECT_EQ(r->t1, 5000u);
  EXPECT_EQ(r->t2, 5010u);

  auto changed = [&](std::size_t at, std::uint8_t v) {
    Bytes b = pong;
    b[at] = v;
    return b;
  };
  auto cut = [&](std::size_t n) { return Bytes(pong.begin(), pong.begin() + static_cast<std::ptrdiff_t>(n)); };
  // The kind is printed in decimal, so 0x30 appears as 48. Bytes 6 and 7 are not compared with
  // anything here, yet they must be present: a cut at 7 asks for 8.
  const std::pair<Bytes, std::string> cases[] = {
      {changed(2, 0x30), "unknown clock pong kind 48"},
      {changed(0, 1), "invalid clock track: not the session track"},
      {changed(3, 2), "unsupported version 2"},
      {cut(1), truncated(2, 1)},
      {cut(3), truncated(4, 3)},
      {cut(5), truncated(6, 5)},
      {cut(7), truncated(8, 7)},
      {cut(12), truncated(16, 12)},
      {cut(20), truncated(24, 20)},
      {cut(28), truncated(32, 28)},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(text_of(ClockPong::parse(bytes)), text) << text;
}

}  // namespace
}  // namespace brindlet_msp
