// Kind bytes, carrier frames, and model records on the two model tracks.
#include <gtest/gtest.h>

#include <brindlet_model/cbor.hpp>

#include "brindlet_link/frame_kind.hpp"
#include "brindlet_link/tracks.hpp"
#include "fake_service.hpp"

namespace {

using namespace brindlet_link;
using brindlet_model::ModelRecord;
using Bytes = std::vector<std::uint8_t>;

// Tries all 256 byte values: a listed kind comes back as itself and the rest become 0, for example
// 9 gives 9 and 10 gives 0.
TEST(FrameKind, OnlyTheValidKindsPassUnchanged) {
  const std::vector<int> valid{1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 14, 16, 112, 113, 114, 115, 116, 118, 119, 126, 127};
  int passed = 0;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int b = 0; b < 256; ++b) {
    const auto got = FrameKind::from_byte(static_cast<std::uint8_t>(b));
    const bool is_valid = std::find(valid.begin(), valid.end(), b) != valid.end();
    EXPECT_EQ(got, is_valid ? b : 0) << b;
    passed += got != 0 ? 1 : 0;
  }
  EXPECT_EQ(passed, 21);
}

// The wanted errors spell out the reading order: a 2-byte id, the kind, a reserved byte, then a
// 2-byte length, each reported by the total bytes needed so far. After these the payload must
// match the length exactly, neither shorter nor longer.
TEST(CarrierFrame, HeadersAreCheckedFieldByField) {
  struct Case {
    Bytes message;
    std::string error;  // empty: reads
  };
  Bytes ok{5, 0, 6, 9, 2, 0, 0xaa, 0xbb};  // the reserved byte is not examined
  // In little-endian order 01 40 is 0x4001, or 16385. No payload follows, so the wanted error also
  // shows that the size limit is checked before the length is compared with the message.
  Bytes too_long{0, 0, 0, 0, 0x01, 0x40};  // 16385
  const std::vector<Case> cases{
      {{}, "message truncated: needed 2 bytes, had 0"},
      {{1}, "message truncated: needed 2 bytes, had 1"},
      {{1, 0}, "message truncated: needed 3 bytes, had 2"},
      {{1, 0, 6}, "message truncated: needed 4 bytes, had 3"},
      {{1, 0, 6, 0, 1}, "message truncated: needed 6 bytes, had 5"},
      {too_long, "unknown tcp_frame_len 16385"},
      {{1, 0, 6, 0, 2, 0, 1}, "invalid tcp frame: length does not match the message"},
      {{1, 0, 6, 0, 0, 0, 1}, "invalid tcp frame: length does not match the message"},
      {ok, ""},
  };
  for (const auto& c : cases) {
    const auto got = parse_carrier_frame(c.message);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->id, 5);
      EXPECT_EQ(got->kind, 6);
      EXPECT_EQ(Bytes(got->payload.begin(), got->payload.end()), (Bytes{0xaa, 0xbb}));
    } else {
      ASSERT_FALSE(got.has_value()) << c.error;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

ModelRecord open_record(std::string domain) {
  return ModelRecord(ModelRecord::Open{std::move(domain), {""}, std::nullopt, std::nullopt, false});
}

// Checks the written bytes at fixed offsets, then the cutting of a record of known size. Reading
// the lengths back from the frames shows where the cuts fall.
TEST(TrackWriter, TheFirstRecordOpensTheStreamAndLongRecordsAreCutAt1200Bytes) {
  TrackWriter writer(9);
  const auto first = writer.frames(open_record("social"));
  ASSERT_EQ(first.size(), 1u);
  const auto encoded = open_record("social").encode();
  // Carrier header, unit header, record length, record header.
  const Bytes head{9, 0, 6, 0};
  EXPECT_EQ(Bytes(first[0].begin(), first[0].begin() + 4), head);
  // The sum is the carrier header (6), unit header (4), record length (4), record header (16) and
  // the body.
  EXPECT_EQ(first[0].size(), 6 + 4 + 4 + 16 + encoded.body.size());
  EXPECT_EQ(Bytes(first[0].begin() + 6, first[0].begin() + 10), (Bytes{9, 0, 6, 0})) << "the stream's unit header";
  // Skips the carrier header and the unit header, 6 + 4 bytes, to reach the record's length field.
  const std::uint8_t* record = first[0].data() + 10;
  // The length counts the record header and the body but not its own 4 bytes.
  EXPECT_EQ(brindlet_msp::load_u32(record), 16 + encoded.body.size());
  EXPECT_EQ(brindlet_msp::load_u16(record + 4), 9);
  EXPECT_EQ(record[6], 4);
  EXPECT_EQ(record[7], 0);
  EXPECT_EQ(record[8], 16) << "Open";
  EXPECT_EQ(record[9], 1) << "the header byte";
  EXPECT_EQ(brindlet_msp::load_u16(record + 10), 0) << "sequence";
  EXPECT_EQ(brindlet_msp::load_u64(record + 12), 0u) << "time";

  const auto second = writer.frames(open_record("social"));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].size(), 6 + 4 + 16 + encoded.body.size()) << "no unit header the second time";
  // Without a unit header the record starts right after the 6-byte carrier header; 4 bytes of
  // length and 6 of record header then lead to the sequence, the same place as record + 10 above.
  EXPECT_EQ(brindlet_msp::load_u16(second[0].data() + 6 + 4 + 6), 1) << "sequence";

  // A record whose bytes (with length) come to 2500: 2500 - 4 - 16 of body, less
  // the CBOR framing of an Ack's id text.
  std::string id(2500 - 4 - 16 - 10, 'x');
  // The first id is only a guess at the right size. Encoding it gives the real total, and the id
  // is then resized by the difference. CBOR writes text lengths from 256 to 65535 with the same
  // number of bytes, so the small change does not alter the framing.
  const auto ack = ModelRecord(ModelRecord::Ack{id});
  const auto ack_size = 4 + 16 + ack.encode().body.size();
  id.resize(id.size() + (2500 - ack_size), 'x');
  // A short record goes first to use up the unit header, which would otherwise add 4 bytes to the
  // long record's stream and make the last frame 104 long.
  TrackWriter fresh(9);
  (void)fresh.frames(open_record("social"));
  const auto long_frames = fresh.frames(ModelRecord(ModelRecord::Ack{id}));
  std::vector<std::size_t> lengths;
  for (const auto& f : long_frames) {
    lengths.push_back(brindlet_msp::load_u16(f.data() + 4));
    EXPECT_EQ(brindlet_msp::load_u16(f.data()), 9);
    EXPECT_EQ(f[2], 6);
  }
  // 2500 bytes make two full payloads of 1200 and a rest of 100.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{1200, 1200, 100}));
}

// The loop uses up the numbers 0 to 65535, so the writer stands at 0 again and the next record
// carries it.
TEST(TrackWriter, SequenceNumbersWrapAfter65535) {
  TrackWriter writer(3);
  for (int i = 0; i < 65536; ++i) (void)writer.frames(open_record("s"));
  EXPECT_EQ(writer.next_sequence(), 0);
  const auto f = writer.frames(open_record("s"));
  EXPECT_EQ(brindlet_msp::load_u16(f[0].data() + 6 + 4 + 6), 0) << "the 65537th record";
}

// Frames on the service's side, as the link reads them.
Bytes frame_of(std::uint16_t id, std::uint8_t kind, const Bytes& payload) { return carrier_frame(id, kind, payload); }

// The link's side is told that 3 and 4 are the model tracks, and the service's side also writes on
// 5. These records are short enough for one frame, so element [0] of each list is the whole
// record.
TEST(ReadTcpFrame, RecordsOfBothModelTracksAndNothingFromElsewhere) {
  LinkTracks tracks(3, 4);
  link_test::ServiceTrack state(3), commands(4), third(5);
  const ModelRecord snapshot(ModelRecord::Fact{"f", brindlet_model::Value(1)});
  const ModelRecord answer(ModelRecord::Answer{7, 2, brindlet_model::Value(true)});

  auto got = link::read_tcp_frame(state.frames(snapshot)[0], tracks);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], snapshot);
  got = link::read_tcp_frame(commands.frames(answer)[0], tracks);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], answer);

  // A control frame, and a track-stream frame of a third track: nothing, no failure.
  for (const auto& ignored : {link_test::control_frames(2, link_test::welcome_json())[0], third.frames(snapshot)[0]}) {
    // An ignored frame gives an empty list, which is a success; an error is kept for frames that
    // cannot be read.
    got = link::read_tcp_frame(ignored, tracks);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(got->empty());
  }
  // A malformed frame fails with the header's text.
  got = link::read_tcp_frame(Bytes{3, 0, 6}, tracks);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "message truncated: needed 4 bytes, had 3");
}

// Three records share one carrier frame and only the middle one varies. An unknown kind costs just
// that record and leaves 2 delivered, while an unreadable body of a known kind fails the whole
// frame, even though a good record stands before it.
TEST(ReadTcpFrame, AnUnknownRecordKindIsSkippedButABadBodyFailsTheFrame) {
  const ModelRecord fact(ModelRecord::Fact{"f", brindlet_model::Value(1)});
  const auto fact_encoded = fact.encode();
  const Bytes fact_body(fact_encoded.body.begin(), fact_encoded.body.end());
  const Bytes not_a_map{0x01};  // CBOR 1

  struct Case {
    std::string name;
    std::uint8_t middle_kind;
    Bytes middle_body;
    std::size_t delivered;  // records out of the three
    std::string error;
  };
  const std::vector<Case> cases{
      {"kind 5 skipped", 5, fact_body, 2, ""},
      {"body not a map", fact_encoded.kind, not_a_map, 0, "bad field body"},
  };
  for (const auto& c : cases) {
    link_test::ServiceTrack service(3);
    // This call has to come first, as it is the one that puts the unit header at the front of the
    // stream.
    Bytes stream = service.stream_bytes(fact_encoded.kind, fact_body);
    // Items in a braced list are evaluated from left to right, so the two calls take their
    // sequence numbers in stream order.
    for (const auto& part : {service.stream_bytes(c.middle_kind, c.middle_body),
                             service.stream_bytes(fact_encoded.kind, fact_body)}) {
      stream.insert(stream.end(), part.begin(), part.end());
    }
    LinkTracks tracks(3, 4);
    const auto got = link::read_tcp_frame(frame_of(3, 6, stream), tracks);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(got->size(), c.delivered) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_NE(got.error().find(c.error), std::string::npos) << c.name << ": " << got.error();
    }
  }
}

// The carrier frame says track 3, but the unit header inside was written for track 8. The two must
// agree, or the stream is refused.
TEST(ReadTcpFrame, AStreamOpenedForAnotherTrackFails) {
  LinkTracks tracks(3, 4);
  link_test::ServiceTrack wrong(8);
  // The byte a0 is an empty CBOR map, so the body itself is well formed and the track number is
  // left as the mismatch.
  Bytes stream = wrong.stream_bytes(48, Bytes{0xa0});
  const auto got = link::read_tcp_frame(frame_of(3, 6, stream), tracks);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("invalid track stream")) << got.error();
}

}  // namespace
