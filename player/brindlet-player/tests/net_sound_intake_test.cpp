// Sound datagrams into the audio output's ring: the two redundant copies
// first (timed 20 and 10 ms earlier), each packet once, and a packet the ring
// could not take left for a later copy.
#include "brindlet_player/net/sound_intake.hpp"

#include <gtest/gtest.h>

#include "brindlet_msp/wire.hpp"

namespace brindlet_player::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A sound datagram of primary `seq` at `time`, its payload bytes all `seq`,
// with the packets one and two before as redundant copies when asked.
Bytes intake_datagram(std::uint16_t seq, std::uint64_t time, int redundant = 2, std::size_t payload = 20) {
  Bytes d(16);
  brindlet_msp::store_u16(d.data(), 2);
  d[2] = 3;
  d[3] = static_cast<std::uint8_t>(redundant);
  brindlet_msp::store_u16(d.data() + 4, seq);
  brindlet_msp::store_u64(d.data() + 6, time);
  brindlet_msp::store_u16(d.data() + 14, static_cast<std::uint16_t>(payload));
  d.insert(d.end(), payload, static_cast<std::uint8_t>(seq));
  for (int i = 1; i <= redundant; ++i) {
    Bytes len(2);
    brindlet_msp::store_u16(len.data(), static_cast<std::uint16_t>(payload));
    d.insert(d.end(), len.begin(), len.end());
    d.insert(d.end(), payload, static_cast<std::uint8_t>(seq - i));
  }
  return d;
}

struct IntakeSeen {
  std::uint16_t seq;
  std::int64_t ts_us;
};

class SoundIntakeTest : public ::testing::Test {
 protected:
  std::vector<IntakeSeen> drain() {
    std::vector<IntakeSeen> seen;
    while (auto p = ring.consumer.pop()) {
      EXPECT_EQ(p->arrived_us, 777);
      EXPECT_EQ(p->data[0], static_cast<std::uint8_t>(p->seq)) << "the payload of its own packet";
      seen.push_back({p->seq, p->ts_us});
    }
    return seen;
  }
  std::vector<std::uint16_t> seqs() {
    std::vector<std::uint16_t> out;
    for (const auto& s : drain()) out.push_back(s.seq);
    return out;
  }
  unsigned take(const Bytes& d) { return intake.take(d, 777, &ring.producer, shared); }

  audio::PacketRing::Ends ring = audio::PacketRing::create(4);
  SoundIntake intake;
  StatsCounters shared;
};

TEST_F(SoundIntakeTest, RedundantCopiesComeFirstAndEachPacketOnce) {
  const auto d10 = intake_datagram(10, 1'000'000);
  EXPECT_EQ(take(d10), 3u);
  const auto first = drain();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].seq, 8);
  EXPECT_EQ(first[0].ts_us, 980'000);
  EXPECT_EQ(first[1].seq, 9);
  EXPECT_EQ(first[1].ts_us, 990'000);
  EXPECT_EQ(first[2].seq, 10);
  EXPECT_EQ(first[2].ts_us, 1'000'000);

  EXPECT_EQ(take(d10), 0u) << "the same datagram again";
  EXPECT_EQ(take(intake_datagram(11, 1'010'000)), 1u);
  EXPECT_EQ(seqs(), (std::vector<std::uint16_t>{11}));
  EXPECT_EQ(shared.audio_packets.load(), 3u);
}

TEST_F(SoundIntakeTest, OnlyWhatWasNotDeliveredYet) {
  EXPECT_EQ(take(intake_datagram(8, 500'000, 0)), 1u);
  EXPECT_EQ(take(intake_datagram(10, 520'000)), 2u);
  EXPECT_EQ(seqs(), (std::vector<std::uint16_t>{8, 9, 10}));
}

TEST_F(SoundIntakeTest, APacketTheFullRingRefusedIsDeliveredByALaterCopy) {
  // A ring of four with three taken: 8 fills it, 9 and 10 find it full.
  EXPECT_EQ(take(intake_datagram(5, 100'000, 0)), 1u);
  EXPECT_EQ(take(intake_datagram(6, 110'000, 0)), 1u);
  EXPECT_EQ(take(intake_datagram(7, 120'000, 0)), 1u);
  EXPECT_EQ(take(intake_datagram(10, 150'000)), 1u);
  EXPECT_EQ(seqs(), (std::vector<std::uint16_t>{5, 6, 7, 8}));
  EXPECT_EQ(take(intake_datagram(11, 160'000)), 3u) << "9 by its second copy, 10 by its first";
  const auto later = drain();
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[0].seq, 9);
  EXPECT_EQ(later[0].ts_us, 140'000);
  EXPECT_EQ(later[1].seq, 10);
  EXPECT_EQ(later[2].seq, 11);
}

TEST_F(SoundIntakeTest, NoOutputWrapsTimesAndBadDatagrams) {
  EXPECT_EQ(intake.take(intake_datagram(30, 5'000), 777, nullptr, shared), 0u) << "no audio output";
  EXPECT_EQ(take(intake_datagram(30, 5'000)), 3u) << "nothing was marked";
  const auto times = drain();
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(times[0].ts_us, 0) << "times stop at 0";
  EXPECT_EQ(times[1].ts_us, 0);
  // Numbers wrap: 1 carries 65535 and 0.
  EXPECT_EQ(take(intake_datagram(1, 9'000'000)), 3u);
  EXPECT_EQ(seqs(), (std::vector<std::uint16_t>{65535, 0, 1}));
  EXPECT_EQ(take(Bytes{2, 0, 3}), 0u) << "short";
  EXPECT_EQ(take(intake_datagram(40, 1, 0, 1276)), 0u) << "payload above 1,275 bytes";
  EXPECT_EQ(take(intake_datagram(41, 1, 0, 1275)), 1u);
  EXPECT_EQ(shared.audio_packets.load(), 6u) << "every datagram, read or not";
  // Slot 40 % 64 is free again: 40 + 64 is another packet.
  EXPECT_EQ(take(intake_datagram(104, 1, 0)), 1u);
}

}  // namespace
}  // namespace brindlet_player::net
