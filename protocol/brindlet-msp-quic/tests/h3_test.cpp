/*
 * Checks the HTTP/3 wire layer from the bottom up: variable-length integers, the prefixes that tie
 * datagrams and streams to a session, frames, settings, header blocks and capsules. Most tests
 * encode a value, then decode it or compare it with literal bytes. The frame and capsule readers
 * are fed bytes and then asked for the next item, whose result has two layers: the outer one is an
 * error, the inner one is empty when more bytes are needed.
 */
#include <gtest/gtest.h>

#include "brindlet_msp_quic/h3.hpp"

namespace brindlet_msp_quic::h3 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The top two bits of the first byte give the length: 1, 2, 4 or 8 bytes. The rows sit on the
// edges, so 63 still fits the six bits of one byte, while 64 needs two and becomes 0x40 0x40.
// 16383 is the last two-byte value and 2^30 the first that takes eight.
TEST(H3Varint, ShortestFormsAndTheirLimits) {
  struct Case {
    std::uint64_t value;
    Bytes wire;
  };
  const Case cases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {0x41, {0x40, 0x41}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {0x2b603742, {0xab, 0x60, 0x37, 0x42}},
      {(1ull << 30), {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {max_varint, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    Bytes out;
    put_varint(out, c.value);
    EXPECT_EQ(out, c.wire) << c.value;
    std::size_t pos = 0;
    EXPECT_EQ(get_varint(c.wire, pos), c.value);
    EXPECT_EQ(pos, c.wire.size());
    // One byte short: nothing read, nothing moved.
    std::size_t at = 0;
    EXPECT_EQ(get_varint(std::span(c.wire).first(c.wire.size() - 1), at), std::nullopt);
    EXPECT_EQ(at, 0u);
  }
}

// A datagram carries the session id divided by four: 252 gives 63 in one byte, 256 gives 64 and
// needs two, and 65,536 gives 16,384 and needs four. A stream prefix carries a type, 0x41 or 0x54,
// and then the undivided id, so 256 ends in 0x41 0x00.
TEST(H3Prefix, DatagramAndStreamPrefixesOfASession) {
  EXPECT_EQ(datagram_prefix(0), (Bytes{0x00}));
  EXPECT_EQ(datagram_prefix(4), (Bytes{0x01}));
  EXPECT_EQ(datagram_prefix(252), (Bytes{0x3f}));
  EXPECT_EQ(datagram_prefix(256), (Bytes{0x40, 0x40}));
  EXPECT_EQ(datagram_prefix(65'532), (Bytes{0x7f, 0xff}));
  EXPECT_EQ(datagram_prefix(65'536), (Bytes{0x80, 0x00, 0x40, 0x00}));
  EXPECT_EQ(stream_prefix(true, 0), (Bytes{0x40, 0x41, 0x00}));
  EXPECT_EQ(stream_prefix(false, 0), (Bytes{0x40, 0x54, 0x00}));
  EXPECT_EQ(stream_prefix(false, 256), (Bytes{0x40, 0x54, 0x41, 0x00}));
}

// The three frames take 5, 2 and 303 bytes. Each round splits these 310 bytes in two at another
// point, so the cut also falls inside a type, a length and a payload, and at both ends one piece
// is empty.
TEST(H3Frames, FramesCutAtAnyPointComeOutWhole) {
  Bytes wire;
  const Bytes a{1, 2, 3};
  put_frame(wire, frame::headers, a);
  put_frame(wire, frame::data, {});
  put_frame(wire, 0x21, Bytes(300, 7));  // a reserved type, long length field
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    FrameReader r;
    std::vector<Frame> got;
    for (auto piece : {std::span(wire).first(cut), std::span(wire).subspan(cut)}) {
      r.feed(piece);
      // One feed may complete several frames or none, so the reader is drained until it reports
      // that it needs more.
      for (;;) {
        auto f = r.next();
        ASSERT_TRUE(f.has_value());
        if (!*f) break;
        got.push_back(std::move(**f));
      }
    }
    ASSERT_EQ(got.size(), 3u) << cut;
    EXPECT_EQ(got[0].type, frame::headers);
    EXPECT_EQ(got[0].payload, a);
    EXPECT_TRUE(got[1].payload.empty());
    EXPECT_EQ(got[2].type, 0x21u);
    EXPECT_EQ(got[2].payload.size(), 300u);
    EXPECT_EQ(r.buffered(), 0u);
  }
}

// The declared length alone decides, so a peer cannot make the reader store a payload above the
// limit. After the error the reader stays failed and drops what it is fed, which is why nothing is
// buffered at the end.
TEST(H3Frames, ADeclaredLengthAboveTheLimitIsRefusedBeforeItsBytesCome) {
  FrameReader r(1000);
  const Bytes head{0x00, 0x80, 0x10, 0x00, 0x00};  // DATA of 1 MiB, no payload yet
  r.feed(head);
  auto f = r.next();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), "frame 0x0: 1048576 bytes, above the limit of 1000");
  r.feed(Bytes(10, 0));
  EXPECT_FALSE(r.next().has_value());  // stays failed
  EXPECT_EQ(r.buffered(), 0u);
}

// Sends the door's own settings through the encoder and the decoder, then looks each one up by id,
// so their order on the wire does not matter here.
TEST(H3Settings, TheDoorOffersWhatBrowsersNeedAndReadsThemBack) {
  auto back = decode_settings(encode_settings(server_settings()));
  ASSERT_TRUE(back.has_value());
  auto value = [&](std::uint64_t id) -> std::optional<std::uint64_t> {
    for (auto [k, v] : *back) {
      if (k == id) return v;
    }
    return std::nullopt;
  };
  EXPECT_EQ(value(setting::enable_webtransport), 1u);
  EXPECT_EQ(value(setting::h3_datagram), 1u);
  EXPECT_EQ(value(setting::enable_connect_protocol), 1u);
  EXPECT_EQ(value(setting::webtransport_max_sessions), 1u);
  EXPECT_EQ(value(setting::qpack_max_table_capacity), 0u);

  // Pairs of id and value follow each other. The same id twice is an error although the values, 1
  // and 0, differ; an id without its value is truncated.
  EXPECT_EQ(decode_settings(Bytes{0x33, 0x01, 0x33, 0x00}).error(), "settings: 0x33 given twice");
  EXPECT_EQ(decode_settings(Bytes{0x33}).error(), "settings: truncated");
}

// The equality check on the decoded list covers the order of the headers as well as their names
// and values.
TEST(H3Headers, ABlockRoundTripsWithoutADynamicTable) {
  const Headers request{{":method", "CONNECT"}, {":protocol", "webtransport"}, {":scheme", "https"},
                        {":authority", "127.0.0.1:4433"}, {":path", "/msp"},
                        {"sec-webtransport-http3-draft02", "1"}, {"origin", "http://localhost:8080"}};
  auto block = encode_headers(request);
  ASSERT_TRUE(block.has_value());
  // The required-insert-count and base bytes are both zero: nothing dynamic.
  ASSERT_GE(block->size(), 2u);
  EXPECT_EQ((*block)[0], 0x00);
  EXPECT_EQ((*block)[1], 0x00);
  auto back = decode_headers(*block);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, request);
  EXPECT_EQ(find_header(*back, ":path"), "/msp");
  EXPECT_EQ(find_header(*back, "cookie"), std::nullopt);
}

TEST(H3Headers, BrokenOrDynamicBlocksAreErrors) {
  auto block = encode_headers({{":status", "200"}, {"x-long", std::string(200, 'a')}});
  ASSERT_TRUE(block.has_value());
  // The last five bytes belong to the long value, so its declared length runs past the end of the
  // block.
  const Bytes cut(block->begin(), block->end() - 5);
  EXPECT_FALSE(decode_headers(cut).has_value());
  // Required insert count 1: the block needs a dynamic table the door never offers.
  EXPECT_FALSE(decode_headers(Bytes{0x02, 0x00, 0x80}).has_value());
  // Even a block without headers has the two-byte prefix, so empty input is an error.
  EXPECT_FALSE(decode_headers(Bytes{}).has_value());
}

// The reader does not skip unknown capsules itself: it returns them with their type, and the
// caller passes over them. A close payload starts with a four-byte code, followed by the text, so
// three bytes are too few.
TEST(H3Capsules, UnknownCapsulesAreSkippedAndTheCloseIsRead) {
  Bytes wire;
  // Capsules share the layout of frames, type then length then payload, so the frame writer can
  // build one.
  put_frame(wire, 0x1f3a5d, Bytes(17, 0xaa));  // a GREASE capsule as browsers send
  const Bytes close = encode_close(7, "bye");
  wire.insert(wire.end(), close.begin(), close.end());
  CapsuleReader r;
  r.feed(wire);
  auto first = r.next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->type, 0x1f3a5du);
  auto second = r.next();
  ASSERT_TRUE(second.has_value() && second->has_value());
  ASSERT_EQ((*second)->type, capsule::close_webtransport_session);
  auto parsed = decode_close((*second)->payload);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->first, 7u);
  EXPECT_EQ(parsed->second, "bye");
  EXPECT_EQ(decode_close(Bytes{0, 0, 1}).error(), "close capsule: 3 bytes");
  CapsuleReader small(8);
  // Only type 0 and length 9 are fed; the limit of 8 is applied before any payload arrives.
  small.feed(Bytes{0x00, 0x09});
  EXPECT_EQ(small.next().error(), "capsule 0x0: 9 bytes, above the limit of 8");
}

}  // namespace
}  // namespace brindlet_msp_quic::h3
