/*
 * Exercises the record format and the code that cuts records out of a byte stream, mostly through
 * tables of input and exact error text. Small builders write headers, length-prefixed records and
 * stream openings byte by byte, so decoding is not judged by the encoder alone. Record::parse
 * takes one record from a buffer and moves a position; RecordStreamReader must first see the
 * four-byte opening of its track and then returns the records each push completes. The last tests
 * cover error texts, the table of live tracks and the media packet header.
 */
#include "brindlet_msp/record.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace brindlet_msp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lays out the 16 header bytes: track at 0, unit kind at 2, flags, record kind, schema, sequence
// at 6 and time at 8. Passing a unit other than 4 makes a record that the decoder refuses.
Bytes header_bytes(std::uint16_t track, std::uint8_t unit, std::uint8_t kind = 1) {
  Bytes b(16, 0);
  store_u16(b.data(), track);
  b[2] = unit;
  b[3] = 1;     // flags
  b[4] = kind;  // record kind
  b[5] = 1;     // schema
  store_u16(b.data() + 6, 0xbeef);
  store_u64(b.data() + 8, 0x0102030405060708ull);
  return b;
}

// A length word followed by a record of `body_len` bytes of body.
Bytes stream_record(std::uint16_t track, std::size_t body_len, std::uint8_t unit = 4,
                    std::uint8_t fill = 0xab) {
  Bytes out(4, 0);
  // The length word counts header and body but not its own four bytes: a body of 4 gives the word
  // 20 and 24 bytes in all.
  store_u32(out.data(), static_cast<std::uint32_t>(16 + body_len));
  Bytes h = header_bytes(track, unit);
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), body_len, fill);
  return out;
}

// The opening of a track stream: the track id, then the stream kind at byte 2. The reader accepts
// kind 6, and the tests pass others to see them refused.
Bytes stream_header(std::uint16_t track, std::uint8_t kind = 6) {
  Bytes b(4, 0);
  store_u16(b.data(), track);
  b[2] = kind;
  return b;
}

TEST(Record, EncodeThenDecodeKeepsEveryField) {
  RecordHeader h{.track = 513, .sequence = 65535, .flags = 1, .kind = 33, .schema = 7,
                 .time_us = 0xfedcba9876543210ull};
  const Bytes body = {1, 2, 3};
  Bytes out(19);
  auto n = Record::encode(h, body, out);
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 19u);
  // 513 is 0x0201, so the low byte comes first. Byte 2 is the unit kind 4, which encode writes
  // itself as the header struct has no field for it.
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0x02);
  EXPECT_EQ(out[2], 4);
  auto v = Record::decode(out);
  ASSERT_TRUE(v.has_value()) << v.error();
  // The cast narrows the decoded view to its header part, so the comparison leaves out the body,
  // which is compared by content below.
  EXPECT_EQ(static_cast<const RecordHeader&>(*v), h);
  EXPECT_EQ(Bytes(v->body.begin(), v->body.end()), body);
}

TEST(Record, ToVecHoldsExactlyTheRecordInTheHeaderLayout) {
  const RecordHeader h{.track = 0x0207, .sequence = 0x0a0b, .flags = 1, .kind = 32, .schema = 1,
                       .time_us = 0x1122334455667788ull};
  const Bytes body = {0xa1, 0x00, 0xff};
  // Written out by hand to pin the byte order on the wire; an encoder and decoder that were wrong
  // in the same way would still pass a round trip.
  const Bytes want = {0x07, 0x02, 4,    1,    32,   1,    0x0b, 0x0a, 0x88, 0x77,
                      0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xa1, 0x00, 0xff};
  EXPECT_EQ(Record::to_vec(h, body), want);
  const Bytes empty = Record::to_vec(h, {});
  EXPECT_EQ(empty.size(), 16u);
  EXPECT_EQ(Bytes(empty.begin(), empty.end()), Bytes(want.begin(), want.begin() + 16));
}

TEST(Record, EncodeReportsTheFirstFieldThatDoesNotFit) {
  struct Case { std::size_t room; std::size_t body; std::string text; };
  // The needed size is the end of the first field that does not fit, not the whole record. With
  // room for 5 bytes, track, unit kind, flags and record kind fit and schema would end at 6; with
  // 10, the time field would end at 16.
  const Case cases[] = {
      {0, 0, "output buffer too small: needed 2 bytes, had 0"},
      {1, 0, "output buffer too small: needed 2 bytes, had 1"},
      {2, 0, "output buffer too small: needed 3 bytes, had 2"},
      {5, 0, "output buffer too small: needed 6 bytes, had 5"},
      {7, 0, "output buffer too small: needed 8 bytes, had 7"},
      {10, 0, "output buffer too small: needed 16 bytes, had 10"},
      {16, 5, "output buffer too small: needed 21 bytes, had 16"},
      {20, 5, "output buffer too small: needed 21 bytes, had 20"},
  };
  for (const auto& c : cases) {
    Bytes out(c.room);
    Bytes body(c.body, 9);
    auto n = Record::encode(RecordHeader{}, body, out);
    ASSERT_FALSE(n.has_value()) << c.room;
    EXPECT_EQ(n.error().kind, WireError::Kind::BufferTooSmall);
    EXPECT_EQ(n.error().message(), c.text);
  }
  Bytes exact(21);
  EXPECT_EQ(Record::encode(RecordHeader{}, Bytes(5, 9), exact).value(), 21u);
}

TEST(Record, DecodeChecksFieldByField) {
  struct Case { Bytes in; std::string text; };
  // The unit kind is judged after all four bytes of the unit header are there: three bytes of 9
  // are reported as truncated, and a bad kind shows up once a fourth byte follows.
  const Case cases[] = {
      {{}, "message truncated: needed 2 bytes, had 0"},
      {{0}, "message truncated: needed 2 bytes, had 1"},
      {{0, 0}, "message truncated: needed 3 bytes, had 2"},
      {{9, 9, 9}, "message truncated: needed 4 bytes, had 3"},
      {{0, 0, 9, 0}, "unknown record kind 9"},
      {{0, 0, 4, 0}, "message truncated: needed 5 bytes, had 4"},
      {{0, 0, 4, 0, 0}, "message truncated: needed 6 bytes, had 5"},
      {{0, 0, 4, 0, 0, 0}, "message truncated: needed 8 bytes, had 6"},
      {{0, 0, 4, 0, 0, 0, 0}, "message truncated: needed 8 bytes, had 7"},
      {Bytes{0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "message truncated: needed 16 bytes, had 15"},
  };
  for (const auto& c : cases) {
    auto v = Record::decode(c.in);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message(), c.text);
  }
  // A header with nothing after it is a whole record with an empty body, not a truncated one.
  auto empty_body = Record::decode(header_bytes(1, 4));
  ASSERT_TRUE(empty_body.has_value());
  EXPECT_TRUE(empty_body->body.empty());
}

TEST(Record, ParseLengthWordLimits) {
  // The limit covers header and body together and is inclusive: 64 passes and 65 does not.
  constexpr std::uint32_t max_record = 64;
  struct Case { std::uint32_t len; std::string error; };  // empty error: accepted
  const Case cases[] = {
      {16, ""},
      {15, "invalid record len: shorter than the header"},
      {0, "invalid record len: shorter than the header"},
      {64, ""},
      {65, "message too large: 65 bytes"},
      {0xffffffffu, "message too large: 4294967295 bytes"},
  };
  for (const auto& c : cases) {
    // The body is sized to match just for lengths that should pass, which also keeps c.len - 16
    // from wrapping below zero. The refused rows carry a bare header, so 4294967295 must fail on
    // the length word alone instead of waiting for more bytes.
    Bytes buf = stream_record(3, c.len >= 16 && c.len <= 64 ? c.len - 16 : 0);
    store_u32(buf.data(), c.len);
    std::size_t pos = 0;
    auto r = Record::parse(buf, pos, max_record);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->body.size(), c.len - 16u);
      EXPECT_EQ(pos, buf.size());
    } else {
      ASSERT_FALSE(r.has_value()) << c.len;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(pos, 0u) << "a refused length consumes nothing";
    }
  }
}

TEST(Record, ParseWaitsForWholeRecordAndConsumesABadKind) {
  Bytes buf = stream_record(3, 4);
  // Every prefix from 0 to 23 of the 24 bytes is tried. A partial record is not an error: the
  // result is a success holding nothing, and the position stays so that the caller can retry with
  // more data.
  for (std::size_t cut = 0; cut < buf.size(); ++cut) {
    std::size_t pos = 0;
    auto r = Record::parse(std::span(buf).first(cut), pos, 100);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value()) << cut;
    EXPECT_EQ(pos, 0u);
  }
  // The length word of this record is sound and only its kind is wrong, so parse knows where it
  // ends: 4 + 16 + 2 = 22 bytes are consumed and the good record after it can be read.
  Bytes bad = stream_record(3, 2, /*unit=*/7);
  Bytes good = stream_record(3, 1);
  bad.insert(bad.end(), good.begin(), good.end());
  std::size_t pos = 0;
  auto r = Record::parse(bad, pos, 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unknown record kind 7");
  EXPECT_EQ(pos, 4u + 18u) << "the bad record is consumed, the stream stays at a boundary";
  auto next = Record::parse(bad, pos, 100);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->body.size(), 1u);
}

TEST(RecordStreamReader, HeaderByteByByte) {
  // The reader is bound to track 7 and a largest record of 100 bytes. It has to keep a partial
  // opening header between pushes, and header_seen turns true with the fourth byte.
  RecordStreamReader reader(7, 100);
  Bytes h = stream_header(7);
  for (std::size_t i = 0; i < 4; ++i) {
    auto r = reader.push(std::span(h).subspan(i, 1));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(reader.header_seen(), i == 3);
  }
}

TEST(RecordStreamReader, RefusesABadOpeningHeader) {
  struct Case { Bytes header; std::string text; };
  // The track id is compared as well as the kind, so a stream opened for track 8 cannot feed the
  // reader of track 7.
  const Case cases[] = {
      {stream_header(8), "invalid track stream: opened with another track's id"},
      {stream_header(7, 5), "unknown track stream kind 5"},
      {stream_header(7, 4), "unknown track stream kind 4"},
  };
  for (const auto& c : cases) {
    RecordStreamReader reader(7, 100);
    auto r = reader.push(c.header);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(RecordStreamReader, CutsRecordsInOrderWhateverThePushSizes) {
  Bytes stream = stream_header(7);
  for (std::uint8_t i = 0; i < 3; ++i) {
    // Body length and fill both depend on i, giving 10, 11 and 12 bytes of 0, 1 and 2, so records
    // that are merged, cut short or out of order do not compare equal.
    Bytes r = stream_record(7, 10 + i, 4, i);
    stream.insert(stream.end(), r.begin(), r.end());
  }
  // The stream is 97 bytes long. Steps of 1 and 2 split the opening header and the length words,
  // 31 splits records, and 4000 delivers everything in one push.
  for (std::size_t step : {1u, 2u, 5u, 31u, 4000u}) {
    RecordStreamReader reader(7, 100);
    std::vector<Record> got;
    std::vector<std::size_t> completing_push;
    std::size_t push_no = 0;
    for (std::size_t at = 0; at < stream.size(); at += step, ++push_no) {
      auto part = std::span(stream).subspan(at, std::min(step, stream.size() - at));
      auto r = reader.push(part);
      ASSERT_TRUE(r.has_value()) << r.error();
      for (auto& rec : *r) {
        got.push_back(std::move(rec));
        completing_push.push_back(push_no);
      }
    }
    ASSERT_EQ(got.size(), 3u) << step;
    for (std::uint8_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].track, 7);
      EXPECT_EQ(got[i].sequence, 0xbeef);
      EXPECT_EQ(got[i].body, Bytes(10 + i, i));
    }
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(RecordStreamReader, RefusesAPushBeyondTwoRecordsBeforeCuttingAny) {
  // The 8 stands for two length words of 4 bytes each, so two records of the largest size always
  // fit.
  constexpr std::uint32_t max_record = 40;  // limit: 2 * 40 + 8 = 88 unread bytes
  RecordStreamReader reader(7, max_record);
  ASSERT_TRUE(reader.push(stream_header(7)).has_value());
  Bytes whole = stream_record(7, 4);        // 24 bytes, complete
  Bytes pending = stream_record(7, 24);     // 44 bytes
  Bytes push = whole;
  push.insert(push.end(), pending.begin(), pending.begin() + 40);
  // The limit is applied to the 24 + 40 bytes before the first record is cut, and they pass it.
  auto ok = reader.push(push);              // 64 unread: one record cut, 40 kept
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->size(), 1u);
  EXPECT_EQ(reader.buffered(), 40u);

  Bytes more(49, 0);                        // 40 + 49 = 89 > 88
  auto refused = reader.push(more);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "message too large: 89 bytes");
  EXPECT_EQ(reader.buffered(), 40u) << "nothing of the refused push is taken";

  RecordStreamReader fresh(7, max_record);
  ASSERT_TRUE(fresh.push(stream_header(7)).has_value());
  // Exactly 88 bytes pass the size limit, so the error is the parser's complaint about a length of
  // 0 and not the one about a large message.
  auto at_limit = fresh.push(Bytes(88, 0));  // length words of 0 fail only when parsed
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_EQ(at_limit.error().message(), "invalid record len: shorter than the header");
}

TEST(RecordStreamReader, AFailedParseDropsTheRecordsOfThatPush) {
  RecordStreamReader reader(7, 100);
  Bytes stream = stream_header(7);
  Bytes good = stream_record(7, 3);
  Bytes bad = stream_record(7, 3);
  // The first record is whole and valid, but the second claims 101 bytes against a limit of 100. A
  // push returns either records or an error, so the caller does not get the first one.
  store_u32(bad.data(), 101);
  stream.insert(stream.end(), good.begin(), good.end());
  stream.insert(stream.end(), bad.begin(), bad.end());
  auto r = reader.push(stream);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "message too large: 101 bytes");
}

TEST(WireError, Texts) {
  struct Case { WireError e; std::string text; };
  const Case cases[] = {
      {WireError::unsupported_version(3), "unsupported version 3"},
      {WireError::json("syntax error"), "json: syntax error"},
      {WireError::unknown("record kind", 7), "unknown record kind 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

TEST(LiveTracks, LimitsIdsAndNames) {
  LiveTracks t;
  // Fills the table to its limit of 64, with ids and names that the refusals below collide with.
  for (std::uint16_t id = 1; id <= 64; ++id) {
    ASSERT_TRUE(t.add(id, "video." + std::to_string(id)).has_value()) << id;
  }
  struct Case { std::uint16_t id; std::string name; std::string text; };
  // The table is full throughout, yet just the first row reports that: a bad or used id and a used
  // name are noticed before the count. A repeated name is reported by the id that holds it, 9, not
  // by the new id 70.
  const Case cases[] = {
      {65, "video.65", "too many tracks (64)"},
      {0, "x", "track id 0 is not valid or already live"},
      {65535, "x", "track id 65535 is not valid or already live"},
      {12, "x", "track id 12 is not valid or already live"},
      {70, "video.9", "track 9 is already live"},
  };
  for (const auto& c : cases) {
    auto r = t.add(c.id, c.name);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_EQ(t.size(), 64u);
  EXPECT_TRUE(t.remove(9));
  EXPECT_FALSE(t.remove(9));
  EXPECT_TRUE(t.add(65, "video.9").has_value()) << "a freed name and slot can be reused";
  EXPECT_EQ(*t.name_of(65), "video.9");
}

TEST(MediaPacketHeader, RoundTripsAtItsFixedSize) {
  // Index 130 lies in the parity range 128 to 191 of a 128 + 64 group, and the large values would
  // show a field written too narrow, such as 150000 in 16 bits.
  MediaPacketHeader h{{300, unit_kind::media_parity, 0}, 7, 130, 128, 64, 0x11223344, 9, 150000};
  std::uint8_t buf[MediaPacketHeader::size];
  ASSERT_EQ(h.write(buf).value(), 22u);
  EXPECT_EQ(MediaPacketHeader::read(buf).value(), h);
  // The header is needed whole: one byte short is reported against the full 22, where
  // Record::decode names the end of the missing field.
  EXPECT_EQ(MediaPacketHeader::read(std::span(buf).first(21)).error().message(),
            "message truncated: needed 22 bytes, had 21");
}

}  // namespace
}  // namespace brindlet_msp
