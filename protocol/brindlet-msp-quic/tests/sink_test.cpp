// The video sink: packet shapes, headers, parity that restores, sealing, the
// frame extension, dropping, and stream mode.
#include "brindlet_msp_quic/sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include <boost/asio/io_context.hpp>

#include "brindlet_msp/host_messages.hpp"
#include "brindlet_msp_quic/session.hpp"

namespace brindlet_msp_quic::sink {
namespace {

namespace fec = brindlet_msp::fec;

// Header fields are little-endian. The casts matter because a byte shifted in C++ is promoted to
// int first, and the sum has to be narrowed back to 16 bits.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened before its shift. Shifting a promoted int left by 24 would run into the
  // sign bit for a top byte of 0x80 or more.
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// One packet of a batch, read back in its plain form.
struct Packet {
  // The fields follow the order on the wire, since parse_plain fills them by position. Moving one
  // here without moving it there would swap values silently where the types agree.
  std::uint16_t track;
  // In flags, bit 0 marks a key frame, bit 1 the first group of a frame and bit 2 its last group.
  // The index runs over the data packets first and then the parity packets of the group.
  std::uint8_t kind, flags, group, index;
  std::uint16_t k, m;
  // group_bytes is the length of the group's data before zero padding, so a reader can cut the
  // padding off after joining the k payloads.
  std::uint32_t frame, seq, group_bytes;
  std::vector<std::uint8_t> payload;
};

// Skips the prefix, reads the 22-byte header and takes everything after it as payload, padding
// included. It checks no length: p must hold at least prefix + 22 bytes. A sealed packet has to be
// opened before it comes here.
Packet parse_plain(std::span<const std::uint8_t> p, std::size_t prefix) {
  const std::uint8_t* h = p.data() + prefix;
  return {get16(h),     h[2],          h[3],          h[4],          h[5], get16(h + 6), get16(h + 8),
          get32(h + 10), get32(h + 14), get32(h + 18), {h + 22, p.data() + p.size()}};
}

// The same size and seed give the same bytes, so a failure repeats. Noise also shows up shifted or
// swapped packets, which a constant fill would hide.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The tests drive a real sink against a queue that they drain themselves in place of a pacer. The
// usual order is configure(), a parity share in track_->decision, make(), send() and then
// batches().
class SinkTest : public ::testing::Test {
 protected:
  // Builds fresh session and track state with no picture configured. One test calls it again
  // inside a loop to start each case anew, so it must replace all the state that a case can
  // change.
  void SetUp() override {
    shared_ = std::make_shared<session::SessionShared>(io_.get_executor(), DoorLimits::none());
    shared_->rate = std::make_shared<brindlet_netctl::SharedSendRate>();
    track_ = std::make_shared<session::VideoTrackState>("video.main", 3);
  }

  // Calling it again with other numbers is how a test changes the picture size in the middle of a
  // stream.
  void configure(std::uint16_t width = 1920, std::uint16_t height = 1080) {
    {
      std::lock_guard lock(track_->mutex);
      track_->picture.width = width;
      track_->picture.height = height;
      track_->picture.codec = 2;
    }
    // The version goes up only after the new picture is written. A reader that sees the new number
    // and then takes the mutex is sure to find the new picture.
    track_->picture_version.fetch_add(1);
  }

  // Each call makes a new queue, so batches() sees only the latest sink's output. seal_ is read
  // here, which means a test that wants sealing must set it before calling.
  std::unique_ptr<VideoSink> make(std::uint16_t max_datagram = 1200, bool fec_on = true,
                                  DatagramPrefix prefix = {}) {
    queue_ = std::make_shared<pacer::PacerQueue>();
    SinkParts parts;
    parts.session = shared_;
    parts.track = track_;
    parts.max_datagram = max_datagram;
    parts.prefix = prefix;
    parts.seal = seal_;
    parts.fec = fec_on;
    parts.queue = queue_;
    return std::make_unique<VideoSink>(std::move(parts));
  }

  // Empties the queue without waiting. The returned batches hold on to their bytes, and for as
  // long as a caller keeps them the sink's ring space stays taken; the full-ring test relies on
  // this.
  std::vector<pacer::PacedBatch> batches() {
    std::vector<pacer::PacedBatch> out;
    while (auto b = queue_->try_take()) out.push_back(std::move(*b));
    return out;
  }

  // The capture and encode times are 1000 and 4000 µs, which gives the 3000 that the tests expect
  // in the frame extension.
  static FramePiece piece(std::span<const std::uint8_t> bytes, bool key = false, std::uint32_t frame = 7) {
    FramePiece p;
    p.bytes = bytes;
    p.captured_us = 1000;
    p.handed_us = 1500;
    p.encoded_us = 4000;
    p.frame = frame;
    p.keyframe = key;
    return p;
  }

  // Declared first and so destroyed last, after the session state that was built on its executor.
  boost::asio::io_context io_;
  std::shared_ptr<session::SessionShared> shared_;
  std::shared_ptr<session::VideoTrackState> track_;
  std::shared_ptr<pacer::PacerQueue> queue_;
  std::shared_ptr<brindlet_reach::wire::SealSlot<brindlet_msp::SealSender>> seal_;
};

// The 24-byte extension makes 10,024 bytes. A 1200-byte datagram leaves 1178 after the 22-byte
// header, so 9 data packets are needed. Spread evenly that is 1114 bytes each, rounded up, and
// 1136 with the header. A 20% share of 9 is 1.8, rounded up to 2 parity packets: 11 in all.
TEST_F(SinkTest, TenThousandByteKeyframeMakesElevenPacketsOf1136Bytes) {
  configure();
  track_->decision.store(8000, 20);
  auto sink = make();
  const auto frame = pattern(10'000, 1);
  ASSERT_TRUE(sink->send(piece(frame, true), frame_start | frame_end));
  auto out = batches();
  ASSERT_EQ(out.size(), 1u);
  const auto& b = out[0];
  EXPECT_EQ(b.count, 11u);
  EXPECT_EQ(b.stride, 1136u);
  EXPECT_TRUE(b.first);
  EXPECT_TRUE(b.last);
  // The frame's size counts headers, padding and parity as well as picture bytes, that is, what
  // really goes out.
  EXPECT_EQ(b.frame_bytes, 11u * 1136u);
  EXPECT_EQ(b.bytes.size(), 11u * 1136u);
  for (unsigned j = 0; j < 11; ++j) {
    const auto p = parse_plain(b.bytes.bytes().subspan(j * 1136, 1136), 0);
    EXPECT_EQ(p.track, 3);
    // Kind 1 is a data packet and kind 2 a parity packet; indexes 0 to 8 are data, 9 and 10
    // parity.
    EXPECT_EQ(p.kind, j < 9 ? 1 : 2) << j;
    EXPECT_EQ(p.flags, 0b111) << j;
    EXPECT_EQ(p.group, 0);
    EXPECT_EQ(p.index, j);
    EXPECT_EQ(p.k, 9);
    EXPECT_EQ(p.m, 2);
    EXPECT_EQ(p.frame, 7u);
    EXPECT_EQ(p.seq, j);
    EXPECT_EQ(p.group_bytes, 10'024u);
    EXPECT_EQ(p.payload.size(), 1114u);
  }
  // The first payload opens with the 24-byte extension, then the picture.
  const auto first = parse_plain(b.bytes.bytes().subspan(0, 1136), 0);
  EXPECT_EQ(first.payload[0], 24);  // hdr_len
  EXPECT_EQ(first.payload[1], 2);   // HEVC
  EXPECT_EQ(first.payload[2], 1);   // keyframe
  EXPECT_EQ(get16(&first.payload[4]), 1920);
  EXPECT_EQ(get16(&first.payload[6]), 1080);
  EXPECT_EQ(get32(&first.payload[16]), 3000u);  // encoded − captured
  // 1090 is the 1114-byte payload less the 24 bytes of extension in front of the picture.
  EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 1090, first.payload.begin() + 24));
  // The last data packet carries 1,112 bytes and 2 zero bytes.
  const auto last = parse_plain(b.bytes.bytes().subspan(8 * 1136, 1136), 0);
  // Eight packets of 1114 bytes hold 8912 of the 10,024, which leaves 1112 for the ninth.
  EXPECT_TRUE(std::equal(frame.end() - 1112, frame.end(), last.payload.begin()));
  EXPECT_EQ(last.payload[1112], 0);
  EXPECT_EQ(last.payload[1113], 0);
  EXPECT_EQ(sink->packet_seq(), 11u);
  EXPECT_EQ(track_->stats.frames.load(), 1u);
  EXPECT_EQ(track_->stats.keyframes.load(), 1u);
}

// What a viewer does with such a group: the packets' payloads laid out as its
// reassembler keeps them, four data packets lost (the first among them), the
// sink's parity repairing them in place, and the frame extension (with its
// region item) read back as the unit's header.
TEST_F(SinkTest, AViewerRepairsTheGroupAndReadsTheFrameExtension) {
  configure(1280, 720);
  {
    // The region adds a 10-byte item to the extension, so the unit is 20,034 bytes: 18 data
    // packets of 1113 bytes, with 9 parity packets at 50%.
    std::lock_guard lock(track_->mutex);
    track_->picture.region = session::PictureConfig::Region{10, 20, 640, 360};
  }
  track_->picture_version.fetch_add(1);
  track_->decision.store(8000, 50);
  auto sink = make();
  const auto frame = pattern(20'000, 4);
  ASSERT_TRUE(sink->send(piece(frame, true), frame_start | frame_end));
  auto out = batches();
  ASSERT_EQ(out.size(), 1u);
  const auto head = parse_plain(out[0].bytes.bytes().subspan(0, out[0].stride), 0);
  const unsigned k = head.k, m = head.m;
  const std::size_t len = head.payload.size();
  // Four data packets are erased below, and a group can be repaired only if it has at least as
  // many parity packets as it lost.
  ASSERT_GE(m, 4u);
  // The 0xee fill is not zero, so a slot that no packet wrote would not pass for padding. In
  // present, 1 means received and 0 lost.
  std::vector<std::uint8_t> shards((k + m) * len, 0xee), present(k + m, 1);
  for (unsigned j = 0; j < k + m; ++j) {
    const auto p = parse_plain(out[0].bytes.bytes().subspan(j * out[0].stride, out[0].stride), 0);
    std::copy(p.payload.begin(), p.payload.end(), shards.begin() + p.index * len);
  }
  // The copy covers the parity rows too, so the comparison after the repair also shows that those
  // were left as they were.
  const auto sent = shards;
  for (unsigned lost : {0u, 3u, 7u, k - 1}) {
    present[lost] = 0;
    // The lost rows are wiped, or the comparison would succeed on the old bytes even if nothing
    // had been repaired.
    std::fill_n(shards.begin() + lost * len, len, 0);
  }
  fec::FecScratch scratch;
  ASSERT_TRUE(fec::recover(scratch, k, m, shards, len, present));
  EXPECT_EQ(shards, sent);

  // Packet 0, which carries the header, was among the lost ones, so this parse reads repaired
  // bytes.
  auto header = brindlet_msp::VideoUnitHeader::parse(shards);
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(header->header_len, 34) << "24 bytes and the 10-byte region item";
  EXPECT_EQ(header->codec, 2);
  EXPECT_EQ(header->flags & 1, 1) << "keyframe";
  // Width sits in the low 16 bits and height in the high 16.
  EXPECT_EQ(header->picture_size, 1280u | (720u << 16));
  EXPECT_EQ(header->host_time_us, 1000u);
  EXPECT_EQ(header->timing & 0xFFFF'FFFF, 3000u) << "encoded − captured";
  EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 100, shards.begin() + header->header_len));
}

// One row of the table: a frame size and parity setting, and the groups they should give. km and
// sizes need the same length, because one index walks both.
struct ShapeCase {
  const char* name;
  std::size_t n;  // bytes after the extension is added
  std::uint8_t fec;
  bool fec_on;
  std::vector<std::pair<unsigned, unsigned>> km;  // per group
  std::vector<std::uint32_t> sizes;               // per group
};

class SinkShapes : public SinkTest, public ::testing::WithParamInterface<ShapeCase> {};

// Only the first packet of each group is read, since k, m and the group size are the same
// throughout a group; the batch's count then confirms that k + m packets were made.
TEST_P(SinkShapes, GroupsAsExpected) {
  const auto& c = GetParam();
  configure();
  track_->decision.store(8000, c.fec);
  auto sink = make(1200, c.fec_on);
  // Takes off the extension that the sink will add, so that n is the exact size being split.
  const auto frame = pattern(c.n - 24, 2);
  ASSERT_TRUE(sink->send(piece(frame), frame_start | frame_end));
  auto out = batches();
  ASSERT_EQ(out.size(), c.km.size());
  for (std::size_t g = 0; g < out.size(); ++g) {
    const auto p = parse_plain(out[g].bytes.bytes().subspan(0, out[g].stride), 0);
    EXPECT_EQ(p.k, c.km[g].first) << g;
    EXPECT_EQ(p.m, c.km[g].second) << g;
    EXPECT_EQ(p.group_bytes, c.sizes[g]) << g;
    EXPECT_EQ(out[g].count, c.km[g].first + c.km[g].second);
  }
}

// The 150,785 bytes split into 75,393 and 75,392. The second is exactly 64 × 1178, and the first
// has one byte more and needs a 65th packet. Parity rounds up: 20% of 64 is 12.8, giving 13; 50%
// of 9 is 4.5, giving 5; 20% of a single packet still gives 1.
INSTANTIATE_TEST_SUITE_P(
    Table, SinkShapes,
    ::testing::Values(
        // N = 128 × L + 1: two near-equal groups, not a full one and a byte.
        ShapeCase{"TwoNearEqualGroups", 128 * 1178 + 1, 20, true, {{65, 13}, {64, 13}}, {75'393, 75'392}},
        ShapeCase{"EightyActsAsFifty", 10'024, 80, true, {{9, 5}}, {10'024}},
        ShapeCase{"FecZero", 10'024, 0, true, {{9, 0}}, {10'024}},
        ShapeCase{"FecOffInTheJoin", 10'024, 20, false, {{9, 0}}, {10'024}},
        ShapeCase{"OnePacketOneParity", 124, 20, true, {{1, 1}}, {124}}),
    [](const auto& info) { return std::string(info.param.name); });

// Three pieces of two groups each make groups 0 to 5 of frame 7. Frame 8 starts again at group 0,
// so batches 6 and 7 carry groups 0 and 1.
TEST_F(SinkTest, PiecesContinueTheGroupIndexAndMarkFirstAndLast) {
  configure();
  track_->decision.store(8000, 20);
  auto sink = make();
  // The extra byte puts even a piece without an extension above 128 full packets, so it still
  // needs two groups.
  const auto big = pattern(128 * 1178 + 1, 3);  // two groups per piece
  ASSERT_TRUE(sink->send(piece(big), frame_start));
  EXPECT_EQ(track_->stats.partial_frames.load(), 1u);
  ASSERT_TRUE(sink->send(piece(big), 0));
  ASSERT_TRUE(sink->send(piece(big), frame_end));
  ASSERT_TRUE(sink->send(piece(big, false, 8), frame_start | frame_end));
  auto out = batches();
  ASSERT_EQ(out.size(), 8u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto p = parse_plain(out[i].bytes.bytes().subspan(0, out[i].stride), 0);
    const bool next_frame = i >= 6;
    EXPECT_EQ(p.group, next_frame ? i - 6 : i) << i;
    EXPECT_EQ((p.flags & 2) != 0, i == 0 || i == 6) << i;
    EXPECT_EQ((p.flags & 4) != 0, i == 5 || i == 7) << i;
    EXPECT_EQ(out[i].first, i == 0 || i == 6);
    EXPECT_EQ(out[i].last, i == 5 || i == 7);
  }
}

// The first frame sets no size-change bit, as there is no earlier size to differ from. Both bits
// must be gone again on the frame after the change.
TEST_F(SinkTest, TheExtensionMarksASizeChangeOnceAndTheKeyframeMark) {
  configure(1280, 720);
  auto sink = make();
  const auto bytes = pattern(100, 4);
  // Drains the queue, so it must run after each send; otherwise the next call would find two
  // batches and fail its count.
  auto ext_flags = [&] {
    auto out = batches();
    EXPECT_EQ(out.size(), 1u);
    return parse_plain(out.at(0).bytes.bytes().subspan(0, out[0].stride), 0).payload[2];
  };
  ASSERT_TRUE(sink->send(piece(bytes), frame_start | frame_end));
  EXPECT_EQ(ext_flags() & 0x10, 0);
  ASSERT_TRUE(sink->send(piece(bytes), frame_start | frame_end));
  EXPECT_EQ(ext_flags() & 0x10, 0);
  configure(1920, 720);
  ASSERT_TRUE(sink->send(piece(bytes), frame_start | frame_end | keyframe_mark));
  EXPECT_EQ(ext_flags(), 0x10 | 0x20);
  ASSERT_TRUE(sink->send(piece(bytes), frame_start | frame_end));
  EXPECT_EQ(ext_flags(), 0);
}

// Bytes 20 to 23 of the extension carry the stamp, with 0 meaning that no input came early enough.
TEST_F(SinkTest, TheExtensionCarriesTheLatestInputStampAtOrBeforeTheCapture) {
  configure();
  auto sink = make();
  const auto bytes = pattern(100, 12);
  auto stamp = [&](std::uint64_t captured) {
    auto p = piece(bytes);
    p.captured_us = captured;
    // Moves with the capture time, because the default of 4000 would lie before the capture at
    // 5000.
    p.encoded_us = captured;
    EXPECT_TRUE(sink->send(p, frame_start | frame_end));
    auto out = batches();
    return get32(&parse_plain(out.at(0).bytes.bytes().subspan(0, out[0].stride), 0).payload[20]);
  };
  EXPECT_EQ(stamp(1000), 0u);
  {
    std::lock_guard lock(shared_->input_times_mutex);
    shared_->input_times.push(11, 900);
    shared_->input_times.push(22, 950);
    shared_->input_times.push(33, 950);  // a tie: the later entry wins
    shared_->input_times.push(44, 1200);
  }
  // The captures asked for go back and then forward in time, which shows that a lookup does not
  // use entries up. At 920 only the entry from 900 qualifies; 899 is before them all.
  EXPECT_EQ(stamp(1000), 33u);
  EXPECT_EQ(stamp(920), 11u);
  EXPECT_EQ(stamp(899), 0u);
  EXPECT_EQ(stamp(5000), 44u);
}

// The send still reports success, so an encoder that starts early sees no error.
TEST_F(SinkTest, PiecesBeforeTheTrackIsConfiguredAreDroppedUncounted) {
  auto sink = make();
  const auto bytes = pattern(100, 5);
  ASSERT_TRUE(sink->send(piece(bytes), frame_start | frame_end));
  EXPECT_TRUE(batches().empty());
  EXPECT_EQ(track_->stats.dropped.load() + track_->stats.held.load() + track_->stats.frames.load(), 0u);
}

// A replay may send its first key frame before the session has announced the
// track. What comes before the configuration is kept from its last key frame
// on and sent, in order and ahead of the next piece, once the configuration is
// there; without a key frame before them, pieces are of no use and dropped.
TEST_F(SinkTest, PiecesBeforeTheConfigurationAreSentFromTheirKeyFrameOnceItComes) {
  // A frame's number is its position in `before`: in "ddKd" the key frame is number 2, so 2 and 3
  // are kept and 0 and 1 go.
  struct Case {
    const char* name;
    // Frames handed before the configuration: 'K' a key frame, 'd' another.
    std::string before;
    // The frame numbers the pacer gets once one more frame (number 100) comes.
    std::vector<std::uint32_t> sent;
  };
  const Case cases[] = {
      {"key frame then others", "Kdd", {0, 1, 2, 100}},
      {"others before the key frame go", "ddKd", {2, 3, 100}},
      {"a newer key frame replaces the older", "KdKd", {2, 3, 100}},
      {"no key frame: nothing kept", "dd", {100}},
  };
  for (const auto& c : cases) {
    // Without this, the configuration made for one case would still be in place for the next, and
    // nothing would be held back.
    SetUp();
    auto sink = make();
    const auto bytes = pattern(3000, 11);  // three packets a frame
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      ASSERT_TRUE(sink->send(piece(bytes, c.before[i] == 'K', static_cast<std::uint32_t>(i)), frame_start | frame_end));
    }
    EXPECT_TRUE(batches().empty()) << c.name;
    configure();
    ASSERT_TRUE(sink->send(piece(bytes, false, 100), frame_start | frame_end));
    std::vector<std::uint32_t> frames;
    std::vector<bool> keys;
    for (const auto& b : batches()) {
      const auto p = parse_plain(b.bytes.bytes().subspan(0, b.stride), 0);
      // A frame may come as several batches; neighbours with the same number count once.
      if (frames.empty() || frames.back() != p.frame) {
        frames.push_back(p.frame);
        keys.push_back((p.flags & 1) != 0);
      }
    }
    EXPECT_EQ(frames, c.sent) << c.name;
    // When nothing was kept, the list starts with frame 100, which was sent as an ordinary frame,
    // so there is no key mark to look for.
    if (!keys.empty() && frames.front() != 100) {
      EXPECT_TRUE(keys.front()) << c.name << ": begins with its key frame";
    }
  }
}

// Held pieces return success and are counted, one for each of the three reasons. Closing is
// different: it returns an error, so the caller can stop.
TEST_F(SinkTest, PausedAndHigherLayersAreHeldAndClosingIsPeerGone) {
  configure();
  auto sink = make();
  const auto bytes = pattern(100, 6);
  track_->paused = true;
  ASSERT_TRUE(sink->send(piece(bytes), frame_start | frame_end));
  track_->paused = false;
  shared_->paused = true;
  ASSERT_TRUE(sink->send(piece(bytes), frame_start | frame_end));
  shared_->paused = false;
  track_->max_temporal_layer = 1;
  auto layered = piece(bytes);
  // A layer equal to the limit is already held here, so at this setting the limit works as an
  // exclusive bound.
  layered.layer = 1;
  ASSERT_TRUE(sink->send(layered, frame_start | frame_end));
  EXPECT_EQ(track_->stats.held.load(), 3u);
  EXPECT_TRUE(batches().empty());
  shared_->closing = true;
  EXPECT_EQ(sink->send(piece(bytes), frame_start | frame_end).error(), SendError::peer_gone());
}

// At up to 128 data packets a group, 5,000,024 bytes make 34 groups of about 150 kB with headers.
// At most 27 of those fit in 4 MiB, so some are sent and the rest are dropped; the bound of 20
// leaves slack.
TEST_F(SinkTest, AFullRingDropsTheRestOfTheFrameUntilTheNextStart) {
  configure();
  track_->decision.store(8000, 0);
  auto sink = make();
  const auto big = pattern(5'000'000, 7);  // larger than the 4 MiB ring
  ASSERT_TRUE(sink->send(piece(big), frame_start));
  auto out = batches();
  const auto dropped_groups = track_->stats.dropped.load();
  EXPECT_GT(out.size(), 20u);
  EXPECT_GT(dropped_groups, 0u);
  // The ring is still full while the batches are held; the next piece of the
  // frame is dropped as a whole.
  ASSERT_TRUE(sink->send(piece(big), frame_end));
  // The first piece counted the groups it lost; a piece dropped whole adds just one, however many
  // groups it would have made.
  EXPECT_EQ(track_->stats.dropped.load(), dropped_groups + 1);
  EXPECT_TRUE(batches().empty());
  out.clear();  // the pacer let go of them
  const auto small = pattern(1000, 8);
  // Two things are needed before sending works again: room in the ring and a piece marked as a
  // frame's start.
  ASSERT_TRUE(sink->send(piece(small, false, 9), frame_start | frame_end));
  EXPECT_EQ(batches().size(), 1u);
}

// The limit is the datagram less 22 header bytes, and less another 24 when sealed: 1200 − 46 =
// 1154. At 46 nothing is left, and at 45 an unsigned subtraction would wrap to a huge size, so
// both give no value.
TEST(PayloadLimit, NeverWrapsBelowTheHeader) {
  struct Case {
    std::uint16_t max_datagram;
    bool sealed;
    std::optional<std::uint16_t> limit;
  };
  const Case cases[] = {{1200, false, 1178}, {1200, true, 1154}, {46, true, std::nullopt}, {45, true, std::nullopt},
                        {0, true, std::nullopt}, {47, true, 1}, {22, false, std::nullopt}, {23, false, 1}};
  for (const auto& c : cases) EXPECT_EQ(payload_limit(c.max_datagram, c.sealed), c.limit) << c.max_datagram;
}

// Every group restores its data from any k of its packets, for random frame
// sizes, parity shares, prefixes and datagram sizes, plain and sealed.
TEST_F(SinkTest, EveryGroupRestoresAfterErasingAnyMPackets) {
  // A fixed seed makes each run draw the same sizes, so the round number in a failure message is
  // enough to repeat it.
  std::mt19937 rng(20261214);
  brindlet_msp::SessionSecret secret(std::array<std::uint8_t, 32>{9, 8, 7});
  for (int round = 0; round < 60; ++round) {
    const bool sealed = round % 2 == 1;
    // Clears the last round's seal; even rounds are plain and make() would otherwise pass the old
    // one on.
    seal_.reset();
    std::unique_ptr<brindlet_msp::SessionSeal> client;
    if (sealed) {
      seal_ = std::make_shared<brindlet_reach::wire::SealSlot<brindlet_msp::SealSender>>();
      auto host = std::shared_ptr<brindlet_msp::SessionSeal>(brindlet_msp::SessionSeal::create(secret));
      // This pointer shares ownership of the whole host seal but points at its sending half, so
      // the half cannot outlive the object it lives in.
      seal_->seal = std::shared_ptr<brindlet_msp::SealSender>(host, &host->sending);
      client = brindlet_msp::SessionSeal::create_client(secret);
    }
    configure();
    const std::uint8_t percent = static_cast<std::uint8_t>(1 + rng() % 60);
    track_->decision.store(8000, percent);
    DatagramPrefix prefix;
    prefix.length = static_cast<std::uint8_t>(rng() % 9);
    for (std::size_t i = 0; i < prefix.length; ++i) prefix.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    // The smallest draw, 60, leaves 14 payload bytes when sealed. The largest frame, 300,024 bytes
    // with its extension, then makes 168 groups, which still fits the one-byte group index.
    const auto max_datagram = static_cast<std::uint16_t>(60 + rng() % 1400);
    auto sink = make(max_datagram, true, prefix);
    const auto frame = pattern(1 + rng() % 300'000, static_cast<std::uint32_t>(round));
    ASSERT_TRUE(sink->send(piece(frame), frame_start | frame_end));

    std::vector<std::uint8_t> rebuilt;
    for (auto& b : batches()) {
      // The prefix comes on top of the datagram limit and is not taken out of it.
      ASSERT_LE(b.stride, std::size_t{max_datagram} + prefix.length);
      std::vector<std::vector<std::uint8_t>> payloads;
      unsigned k = 0, m = 0;
      std::uint32_t group_bytes = 0;
      for (std::size_t j = 0; j < b.count; ++j) {
        auto bytes = b.bytes.bytes().subspan(j * b.stride, b.stride);
        ASSERT_TRUE(std::equal(prefix.view().begin(), prefix.view().end(), bytes.begin()));
        // The prefix stays readable outside the seal, so it is checked and removed before the
        // packet is opened.
        std::vector<std::uint8_t> plain(bytes.begin() + prefix.length, bytes.end());
        if (sealed) {
          std::vector<std::uint8_t> opened(plain.size());
          auto n = client->receiving.open_datagram(plain, opened);
          ASSERT_TRUE(n) << n.error().message();
          // The opened text is shorter than the sealed packet; unused tail bytes would otherwise
          // be taken for payload.
          opened.resize(*n);
          plain = std::move(opened);
        }
        const auto p = parse_plain(plain, 0);
        k = p.k;
        m = p.m;
        group_bytes = p.group_bytes;
        // Payloads are stored by their place in the batch, which is also their index: data first,
        // then parity.
        payloads.push_back(p.payload);
      }
      ASSERT_EQ(m, fec::parity_count(k, percent));
      // Erase m packets chosen at random, restore, compare.
      std::vector<unsigned> order(k + m);
      for (unsigned i = 0; i < k + m; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      std::vector<const std::uint8_t*> in(k + m);
      for (unsigned i = 0; i < k + m; ++i) in[i] = payloads[i].data();
      // Exactly k packets remain, the fewest that can restore the group. The shuffle covers all k
      // + m, so the loss may fall on data, parity or both.
      for (unsigned e = 0; e < m; ++e) in[order[e]] = nullptr;
      const std::size_t n = payloads[0].size();
      std::vector<std::vector<std::uint8_t>> restored(k, std::vector<std::uint8_t>(n));
      std::vector<std::uint8_t*> out(k);
      // Output buffers are given only for lost data packets; null means there is nothing to
      // rebuild at that place.
      for (unsigned i = 0; i < k; ++i) out[i] = in[i] == nullptr ? restored[i].data() : nullptr;
      ASSERT_TRUE(fec::restore(k, m, n, in, out));
      std::vector<std::uint8_t> group;
      for (unsigned i = 0; i < k; ++i) {
        const auto& src = in[i] == nullptr ? restored[i] : payloads[i];
        group.insert(group.end(), src.begin(), src.end());
      }
      // Cuts the zero padding at the group's end; left in, it would shift each later group of the
      // frame.
      group.resize(group_bytes);
      rebuilt.insert(rebuilt.end(), group.begin(), group.end());
    }
    ASSERT_EQ(rebuilt.size(), frame.size() + 24) << round;
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), rebuilt.begin() + 24)) << round;
  }
}

// With no pacer queue in its parts, the sink gathers a frame's pieces and hands them over as one
// unit at the frame's end. Until a channel is set, sending fails as if the peer had gone.
TEST_F(SinkTest, StreamModeSendsOneUnitPerFrame) {
  configure();
  queue_.reset();
  auto channel = std::make_shared<UnitChannel>(io_.get_executor());
  SinkParts parts;
  parts.session = shared_;
  parts.track = track_;
  parts.max_datagram = 1200;
  VideoSink sink(std::move(parts));
  const auto a = pattern(3000, 10), b = pattern(2000, 11);
  EXPECT_EQ(sink.send(piece(a, true), frame_start | frame_end).error(), SendError::peer_gone());
  track_->stream_sender = channel;
  ASSERT_TRUE(sink.send(piece(a, true), frame_start));
  ASSERT_TRUE(sink.send(piece(b, true), frame_end));
  auto unit = channel->try_recv();
  ASSERT_TRUE(unit);
  const auto bytes = unit->bytes.bytes();
  // A 12-byte unit header, the 24-byte extension once, then both pieces: 3000 + 2000. So the first
  // piece starts at 36 and the second at 3036.
  ASSERT_EQ(bytes.size(), 12u + 24 + 5000);
  EXPECT_EQ(get16(bytes.data()), 3);
  EXPECT_EQ(bytes[2], 5);
  EXPECT_EQ(bytes[3], 1);
  EXPECT_EQ(get32(bytes.data() + 4), 7u);
  EXPECT_EQ(get32(bytes.data() + 8), 5024u);
  EXPECT_EQ(bytes[12], 24);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), bytes.begin() + 36));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), bytes.begin() + 3036));
  EXPECT_TRUE(unit->new_generation);
  // The one unit sent so far was taken out above, so the channel is empty and takes exactly its
  // capacity. The next frame is refused at once instead of waiting.
  for (std::size_t i = 0; i < UnitChannel::capacity; ++i) ASSERT_TRUE(sink.send(piece(a), frame_start | frame_end));
  EXPECT_EQ(sink.send(piece(a), frame_start | frame_end).error(), SendError::queue_full());
  channel->close();
  // The channel is still full here, so this also shows that being closed is reported ahead of
  // being full.
  EXPECT_EQ(sink.send(piece(a), frame_start | frame_end).error(), SendError::peer_gone());
}

}  // namespace
}  // namespace brindlet_msp_quic::sink
