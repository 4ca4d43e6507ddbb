// The viewer's rebuilding of access units from media packets: groups repaired
// from parity whichever k of their k + m packets arrive, a loss parity cannot
// repair (a group short of k, or a whole frame missing) reported once and the
// units after it marked undecodable until a key frame.
#include "support/view_client.hpp"

#include "brindlet_msp/fec.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/feedback.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

namespace brindlet_app_host::test_support {
namespace {

namespace msp = brindlet_msp;
namespace mq = brindlet_msp_quic;

// Cuts one frame (extension + `size` picture bytes) into one group of k data
// packets of `n` bytes with m parity packets, as the host's sink does.
struct Sender {
  std::uint32_t seq = 0;
  std::vector<ViewBytes> frame(std::uint32_t number, bool key, std::size_t size, std::uint16_t n, unsigned percent) {
    ViewBytes all(24 + size);
    all[0] = 24;
    all[1] = 1;
    all[2] = key ? 1 : 0;
    msp::store_u16(all.data() + 4, 640);
    msp::store_u16(all.data() + 6, 360);
    msp::store_u64(all.data() + 8, 1000 + number);
    for (std::size_t i = 24; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 31 + number);
    const auto groups = msp::fec::plan_frame(all.size(), n);
    EXPECT_EQ(groups.size(), 1u);
    const auto& g = groups[0];
    const unsigned m = msp::fec::parity_count(g.k, percent);
    std::vector<ViewBytes> payloads(g.k + m, ViewBytes(g.n, 0));
    for (unsigned i = 0; i < g.k; ++i) {
      std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(i * g.n), g.data_len(i), payloads[i].begin());
    }
    std::vector<const std::uint8_t*> data;
    std::vector<std::uint8_t*> parity;
    for (unsigned i = 0; i < g.k; ++i) data.push_back(payloads[i].data());
    for (unsigned i = 0; i < m; ++i) parity.push_back(payloads[g.k + i].data());
    if (m > 0) {
      EXPECT_TRUE(msp::fec::compute_parity(g.n, data, parity));
    }
    std::vector<ViewBytes> packets;
    for (unsigned j = 0; j < g.k + m; ++j) {
      msp::MediaPacketHeader h;
      h.unit = {5, static_cast<std::uint8_t>(j < g.k ? 1 : 2), static_cast<std::uint8_t>((key ? 1 : 0) | 2 | 4)};
      h.group = 0;
      h.index = static_cast<std::uint8_t>(j);
      h.k = g.k;
      h.m = static_cast<std::uint16_t>(m);
      h.frame = number;
      h.packet = seq + j;
      h.group_bytes = g.bytes;
      ViewBytes p(msp::MediaPacketHeader::size);
      EXPECT_TRUE(h.write(p));
      p.insert(p.end(), payloads[j].begin(), payloads[j].end());
      packets.push_back(std::move(p));
    }
    seq += g.k + m;
    expected[number] = ViewBytes(all.begin() + 24, all.end());
    return packets;
  }
  std::map<std::uint32_t, ViewBytes> expected;
};

TEST(NativeAssembly, AGroupIsRebuiltFromAnyKOfItsPackets) {
  // k = 5 data packets, m = 2 parity (40 %): every way of losing up to two.
  struct Case {
    std::set<unsigned> lost;
    bool repaired;
  };
  const std::vector<Case> cases = {
      {{}, false}, {{0}, true}, {{4}, true}, {{1, 3}, true}, {{5, 6}, false}, {{0, 6}, true}, {{2, 5}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lost));
    Sender s;
    FrameAssembler a;
    auto packets = s.frame(0, true, 4000, 1000, 40);
    ASSERT_EQ(packets.size(), 7u);
    for (unsigned j = 0; j < packets.size(); ++j) {
      if (!c.lost.contains(j)) a.add(packets[j], ViewClock::now());
    }
    auto u = a.take();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->bytes, s.expected[0]);
    EXPECT_TRUE(u->keyframe);
    EXPECT_TRUE(u->decodable);
    EXPECT_EQ(u->capture_us, 1000u);
    EXPECT_EQ(u->width, 640);
    EXPECT_EQ(a.groups_repaired, c.repaired ? 1u : 0u);
    EXPECT_FALSE(a.take());
    EXPECT_FALSE(a.take_loss());
    EXPECT_EQ(a.malformed, 0u);
  }
}

TEST(NativeAssembly, AnUnrepairableLossIsReportedAndBreaksTheFramesUntilAKeyFrame) {
  struct Case {
    const char* what;
    unsigned drop_from_frame_1;  // packets of frame 1 lost (of 5 + 1)
    bool drop_frame_1_whole;
  };
  const std::vector<Case> cases = {
      {"a group short of k", 2, false},
      {"a whole frame missing", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sender s;
    FrameAssembler a;
    const bool keys[] = {true, false, false, false, true, false};
    for (std::uint32_t f = 0; f < 6; ++f) {
      auto packets = s.frame(f, keys[f], 4000, 1000, 20);
      for (unsigned j = 0; j < packets.size(); ++j) {
        if (f == 1 && (c.drop_frame_1_whole || j < c.drop_from_frame_1)) continue;
        a.add(packets[j], ViewClock::now());
      }
      EXPECT_EQ(a.take_loss(), f == 2) << "frame " << f;
    }
    std::vector<std::pair<std::uint32_t, bool>> got;
    while (auto u = a.take()) {
      got.emplace_back(u->frame, u->decodable);
      EXPECT_EQ(u->bytes, s.expected[u->frame]);
    }
    const std::vector<std::pair<std::uint32_t, bool>> want = {{0, true}, {2, false}, {3, false}, {4, true}, {5, true}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(a.losses, 1u);
    EXPECT_EQ(a.undecodable, 2u);
  }
}

TEST(NativeAssembly, ParityAfterTheFrameWasWholeAndMalformedPacketsChangeNothing) {
  Sender s;
  FrameAssembler a;
  auto packets = s.frame(0, true, 4000, 1000, 40);
  for (auto& p : packets) a.add(p, ViewClock::now());
  ASSERT_TRUE(a.take());
  EXPECT_FALSE(a.take());
  // A packet whose payload does not fit its group's shape, and a short one.
  auto next = s.frame(1, false, 4000, 1000, 40);
  ViewBytes longer = next[0];
  longer.push_back(0);
  a.add(longer, ViewClock::now());
  a.add(ViewBytes(next[0].begin(), next[0].begin() + 10), ViewClock::now());
  EXPECT_EQ(a.malformed, 2u);
  for (auto& p : next) a.add(p, ViewClock::now());
  auto u = a.take();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->frame, 1u);
  EXPECT_TRUE(u->decodable);
  EXPECT_FALSE(a.take_loss());
}

// Rewrites a packet's group number and its first/last-group flags.
ViewBytes regroup(const ViewBytes& packet, std::uint8_t group, bool first, bool last) {
  auto h = msp::MediaPacketHeader::read(packet);
  EXPECT_TRUE(h);
  h->group = group;
  h->unit.flags = static_cast<std::uint8_t>((h->unit.flags & ~6u) | (first ? 2u : 0u) | (last ? 4u : 0u));
  ViewBytes out = packet;
  EXPECT_TRUE(h->write(out));
  return out;
}

// Two pictures sent under one frame number (the first group of one, the second
// group of another, with a group between them that never came) are no picture:
// the frame counts as malformed and as a loss, and what follows waits for a key
// frame.
TEST(NativeAssembly, AFrameWhoseGroupsDoNotFollowEachOtherIsNoPicture) {
  Sender s;
  FrameAssembler a;
  for (auto& p : s.frame(0, true, 2000, 1000, 20)) a.add(p, ViewClock::now());
  const auto one = s.frame(1, false, 2000, 1000, 20);
  (void)s.frame(1, false, 2000, 1000, 20);  // its packet numbers are used, its packets never come
  const auto other = s.frame(1, false, 2000, 1000, 20);
  for (auto& p : one) a.add(regroup(p, 0, true, false), ViewClock::now());
  for (auto& p : other) a.add(regroup(p, 1, false, true), ViewClock::now());
  for (auto& p : s.frame(2, false, 2000, 1000, 20)) a.add(p, ViewClock::now());
  for (auto& p : s.frame(3, true, 2000, 1000, 20)) a.add(p, ViewClock::now());
  std::vector<std::pair<std::uint32_t, bool>> got;
  while (auto u = a.take()) got.emplace_back(u->frame, u->decodable);
  const std::vector<std::pair<std::uint32_t, bool>> want = {{0, true}, {1, false}, {2, false}, {3, true}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(a.malformed, 1u);
  EXPECT_EQ(a.losses, 1u);
  EXPECT_TRUE(a.take_loss());
}

// The viewer's receiver reports: each span accounts for the packet numbers
// above the last report's highest, and counts as lost only those that never
// came; one that comes late (reordered) is no loss, and numbers wrap.
TEST(NativeAssembly, ReceiverReportsCountLossFromThePacketNumbers) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> first, second;  // packet numbers of two spans
    std::uint32_t packets1, lost1, packets2, lost2;
  };
  const std::vector<Case> cases = {
      {"nothing lost", {5, 6, 7}, {8, 9}, 3, 0, 2, 0},
      {"a gap", {5, 6, 9}, {10, 13}, 5, 2, 4, 2},
      {"a late packet is no loss", {5, 7, 6}, {9, 8}, 3, 0, 2, 0},
      {"a packet late into the next span", {5, 7}, {6, 8}, 3, 1, 1, 0},
      {"numbers wrap", {0xfffffffe, 0xffffffff}, {0, 2}, 2, 0, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiveTally tally;
    EXPECT_FALSE(tally.take(3, std::chrono::milliseconds(250))) << "nothing came yet";
    for (auto p : c.first) tally.add(p, 100);
    auto one = tally.take(3, std::chrono::milliseconds(250));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->packets, c.packets1);
    EXPECT_EQ(one->lost, c.lost1);
    EXPECT_EQ(one->received_bytes, 100 * c.first.size());
    for (auto p : c.second) tally.add(p, 100);
    auto two = tally.take(3, std::chrono::milliseconds(250));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->packets, c.packets2);
    EXPECT_EQ(two->lost, c.lost2);
  }
  // The datagram as the host's own reader takes it: a report that put the
  // packets accounted for where the host reads the lost ones told it every
  // packet was lost, and the host cut the picture to nothing on any path.
  ReceiverReport r;
  r.track = 0x0102;
  r.interval_ms = 250;
  r.received_bytes = 7000;
  r.packets = 40;
  r.lost = 3;
  r.abandoned = 2;
  const auto d = r.encode();
  const auto read = mq::session::FeedbackReport::read(d);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->track, 0x0102);
  EXPECT_EQ(read->interval_ms, 250);
  EXPECT_EQ(read->received_bytes, 7000u);
  EXPECT_EQ(read->packets_received, 37u);
  EXPECT_EQ(read->packets_lost, 3u);
  EXPECT_EQ(read->units_abandoned, 2u);
  mq::session::FeedbackSlot slot;
  slot.add(*read, std::chrono::steady_clock::now(), false);
  EXPECT_EQ(slot.feedback_total, 40u) << "received and lost";
  EXPECT_EQ(slot.feedback_count, 3u) << "lost";
}

}  // namespace
}  // namespace brindlet_app_host::test_support
