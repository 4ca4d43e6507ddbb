// The audio sink: redundant copies newest first, the datagram layout plain and
// sealed, and datagrams that never outgrow the session's max_datagram.
#include <gtest/gtest.h>

#include "brindlet_msp_quic/audio_sink.hpp"
#include "support/session_parts.hpp"

namespace brindlet_msp_quic::audio {
namespace {

using test_support::SessionParts;
using Bytes = std::vector<std::uint8_t>;

// Drives an AudioSink for track 5 over a recording link. Passing no redundancy leaves the track
// without a config, which is a state of its own and not the same as zero copies.
struct Audio {
  explicit Audio(std::optional<std::uint8_t> redundancy, bool sealed = false, DatagramPrefix prefix = {},
                 std::size_t max_datagram = 1200)
      : s(sealed, prefix, max_datagram) {
    track = std::make_shared<session::AudioTrackState>(5);
    if (redundancy) configure(*redundancy);
    sink = std::make_unique<AudioSink>(s.shared, track);
  }
  void configure(std::uint8_t redundancy) {
    // The config is part of the state shared with the sink, so it is written under the track's
    // mutex.
    std::lock_guard lock(track->mutex);
    brindlet_msp::AudioConfig config;
    config.sample_rate = 48'000;
    config.channels = 2;
    config.block_ms = 10;
    config.redundancy = redundancy;
    track->config = config;
  }
  std::string send(std::size_t n, std::uint16_t sequence) {
    // Each payload is filled with the low byte of its sequence number, so a copy found in a later
    // datagram shows which packet it came from.
    payloads.emplace_back(n, static_cast<std::uint8_t>(sequence));
    auto r = sink->send(SoundPacket{1000u * sequence, payloads.back(), sequence});
    return r ? "ok" : r.error().display();
  }
  // The body of datagram `i`, opened when sealed, without its prefix.
  Bytes body(std::size_t i, std::size_t prefix = 0) {
    Bytes d(s.link->datagrams.at(i).begin() + static_cast<std::ptrdiff_t>(prefix), s.link->datagrams.at(i).end());
    // An unsealed session has no seal to open, so the bytes after the prefix are already the body.
    if (!s.seal) return d;
    Bytes out(d.size());
    auto n = test_support::client_seal()->receiving.open_datagram(d, out);
    EXPECT_TRUE(n) << n.error().message();
    // If opening fails, the expectation above records it and the body comes back empty.
    out.resize(n ? *n : 0);
    return out;
  }

  SessionParts s;
  std::shared_ptr<session::AudioTrackState> track;
  std::unique_ptr<AudioSink> sink;
  // A deque keeps earlier payloads in place as new ones are added, so spans and references to them
  // stay valid.
  std::deque<Bytes> payloads;
};

// The copies in a body: each copy's bytes, in body order.
std::vector<Bytes> copies_of(const Bytes& body) {
  std::vector<Bytes> out;
  // The first payload's length is at offset 14 and its bytes start at 16; each copy follows as a
  // two-byte length and its bytes. With a payload of 70 and copies of 60 and 50, pos goes 86, 148,
  // 200.
  std::size_t pos = 16 + brindlet_msp::load_u16(body.data() + 14);
  while (pos < body.size()) {
    const std::size_t n = brindlet_msp::load_u16(body.data() + pos);
    out.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                     body.begin() + static_cast<std::ptrdiff_t>(pos + 2 + n));
    pos += 2 + n;
  }
  // The last copy must end exactly where the body does, with no bytes left over.
  EXPECT_EQ(pos, body.size());
  return out;
}

TEST(AudioSink, TwoCopiesComeNewestFirstOnceThereAreTwoEarlierPackets) {
  Audio a(2);
  const std::size_t sizes[] = {50, 60, 70, 80};
  for (std::uint16_t i = 0; i < 4; ++i) ASSERT_EQ(a.send(sizes[i], i + 1), "ok");
  ASSERT_EQ(a.s.link->datagrams.size(), 4u);
  // Byte 3 holds the number of copies, which grows with the history until it reaches the
  // configured two.
  const std::uint8_t flags[] = {0, 1, 2, 2};
  for (std::size_t i = 0; i < 4; ++i) {
    const Bytes b = a.body(i);
    EXPECT_EQ(brindlet_msp::load_u16(b.data()), 5);
    EXPECT_EQ(b[2], 3);
    EXPECT_EQ(b[3], flags[i]) << i;
    EXPECT_EQ(brindlet_msp::load_u16(b.data() + 4), i + 1);
    EXPECT_EQ(brindlet_msp::load_u64(b.data() + 6), 1000u * (i + 1));
    EXPECT_EQ(brindlet_msp::load_u16(b.data() + 14), sizes[i]);
    std::vector<Bytes> expected;
    // Counting back from the packet itself gives the newest first: for i = 3 that is payloads 2
    // and then 1.
    for (std::size_t back = 1; back <= flags[i]; ++back) expected.push_back(a.payloads[i - back]);
    EXPECT_EQ(copies_of(b), expected) << i;
    std::size_t length = 16 + sizes[i];
    for (const auto& c : expected) length += 2 + c.size();
    // The fourth datagram, for example, is 16 + 80 + 72 + 62 = 230 bytes.
    EXPECT_EQ(b.size(), length);
  }
  EXPECT_EQ(a.track->packets_sent.load(), 4u);
}

TEST(AudioSink, OneCopyIsAlwaysThePreviousPacket) {
  Audio a(1);
  // Sequence numbers start at 0 here, so the first packet has no predecessor and carries no copy.
  for (std::uint16_t i = 0; i < 4; ++i) ASSERT_EQ(a.send(30 + i, i), "ok");
  EXPECT_TRUE(copies_of(a.body(0)).empty());
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(copies_of(a.body(i)), std::vector<Bytes>{a.payloads[i - 1]}) << i;
}

// Sound is small and must not wait behind the picture: every packet goes
// before any picture datagrams the transport still holds.
TEST(AudioSink, EveryPacketGoesAheadOfThePicturesDatagrams) {
  Audio a(2);
  for (std::uint16_t i = 1; i <= 3; ++i) ASSERT_EQ(a.send(60, i), "ok");
  ASSERT_EQ(a.s.link->datagrams.size(), 3u);
  // The link counts sends that asked to go ahead; equal totals mean that none took the ordinary
  // way.
  EXPECT_EQ(a.s.link->datagrams_ahead, 3u);
}

TEST(AudioSink, PacketsBeforeTheTrackIsConfiguredAreDroppedAndForgotten) {
  Audio a(std::nullopt);
  // A missing config is not an error to the caller: send succeeds, yet nothing reaches the link or
  // the sent counter.
  EXPECT_EQ(a.send(40, 1), "ok");
  EXPECT_TRUE(a.s.link->datagrams.empty());
  a.configure(2);
  ASSERT_EQ(a.send(40, 2), "ok");
  EXPECT_EQ(a.body(0)[3], 0);  // the unconfigured packet is not repeated
  EXPECT_EQ(a.track->packets_sent.load(), 1u);
}

TEST(AudioSink, SealedWithAnEightBytePrefixTheExampleLeases622Bytes) {
  DatagramPrefix prefix;
  prefix.length = 8;
  for (std::uint8_t i = 0; i < 8; ++i) prefix.bytes[i] = static_cast<std::uint8_t>(0xc0 + i);
  Audio a(2, /*sealed=*/true, prefix, 1452);
  ASSERT_EQ(a.send(180, 1), "ok");
  ASSERT_EQ(a.send(190, 2), "ok");
  ASSERT_EQ(a.send(200, 3), "ok");
  const Bytes& d = a.s.link->datagrams.at(2);
  // Prefix 8, body 16 + 200 + 192 + 182 = 590 and 24 for the seal make 622.
  EXPECT_EQ(d.size(), 8u + (16 + 200 + 192 + 182) + 24);
  // The prefix is readable as it stands, so it lies outside the sealed part; body() has to skip it
  // before opening the rest.
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 8), Bytes(prefix.bytes.begin(), prefix.bytes.end()));
  const Bytes b = a.body(2, 8);
  EXPECT_EQ(b[3], 2);
  EXPECT_EQ(copies_of(b), (std::vector<Bytes>{a.payloads[1], a.payloads[0]}));
}

TEST(AudioSink, CopiesThatWouldOutgrowMaxDatagramAreLeftOutOldestFirst) {
  // 400-byte Opus packets at R = 2: all copies need 16 + 3 × 400 + 2 × 2 =
  // 1,220 bytes, one copy 818, none 416 (sealed: 24 more each).
  struct Case {
    std::size_t max_datagram;
    bool sealed;
    std::uint8_t copies;
  };
  // The cases sit on both sides of each limit: 1220 holds both copies and 1219 just one. Sealing
  // moves that limit to 1244, and at 600 even one copy, 818 + 24 = 842, is too much.
  for (auto c : {Case{1300, false, 2}, Case{1220, false, 2}, Case{1219, false, 1}, Case{1200, false, 1},
                 Case{1200, true, 1}, Case{1243, true, 1}, Case{1244, true, 2}, Case{818, false, 1},
                 Case{817, false, 0}, Case{600, true, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.max_datagram << (c.sealed ? " sealed" : " plain"));
    Audio a(2, c.sealed, {}, c.max_datagram);
    // Four sends give the last packet a full history, so a copy missing from it was left out for
    // size.
    for (std::uint16_t i = 1; i <= 4; ++i) ASSERT_EQ(a.send(400, i), "ok");
    for (std::size_t i = 0; i < 4; ++i) EXPECT_LE(a.s.link->datagrams[i].size(), c.max_datagram) << i;
    const Bytes b = a.body(3);
    EXPECT_EQ(b[3], c.copies);
    std::vector<Bytes> expected;
    for (std::size_t back = 1; back <= c.copies; ++back) expected.push_back(a.payloads[3 - back]);
    EXPECT_EQ(copies_of(b), expected);  // the newest ones are kept
  }
}

TEST(AudioSink, ClosingSessionOrClosedLinkIsPeerGone) {
  Audio a(2);
  a.s.link->close(0, "");
  EXPECT_EQ(a.send(20, 1), "peer gone");
  Audio b(2);
  // Here the link is still open, so the flag alone must stop the send before a datagram is made.
  b.s.shared->closing = true;
  EXPECT_EQ(b.send(20, 1), "peer gone");
  EXPECT_TRUE(b.s.link->datagrams.empty());
}

TEST(AudioSink, EncodingRefusesGapsOversizeFieldsAndShortBuffers) {
  // 65,536 is one more than a two-byte length can express. The 70,000-byte outputs have room for
  // it, so the length limit is what fails and not the buffer.
  const Bytes one(10, 1), big(65'536, 2);
  struct Case {
    const char* name;
    std::span<const std::uint8_t> payload;
    std::array<std::span<const std::uint8_t>, 2> copies;
    std::size_t out;
    std::string error;
  };
  for (const auto& c : {
           // An empty first slot before a filled second one is the gap: copies must fill the slots
           // from the newest on.
           Case{"gap", one, {std::span<const std::uint8_t>{}, one}, 100, "invalid redundancy: gap in redundant packets"},
           Case{"payload too large", big, {}, 70'000, "message too large: 65536 bytes"},
           Case{"copy too large", one, {big, {}}, 70'000, "message too large: 65536 bytes"},
           Case{"short output", one, {one, {}}, 37, "output buffer too small: needed 38 bytes, had 37"},
       }) {
    Bytes out(c.out);
    auto n = encode_packet(1, SoundPacket{0, c.payload, 0}, c.copies, out);
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace brindlet_msp_quic::audio
