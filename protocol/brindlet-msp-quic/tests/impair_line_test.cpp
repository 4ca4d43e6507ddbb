// The simulated link's decisions, driven with made-up instants.
#include <gtest/gtest.h>

#include <vector>

#include "brindlet_msp_quic/impair.hpp"

using namespace brindlet_msp_quic;
using namespace std::chrono_literals;
using Kind = ImpairLine::Decision::Kind;

namespace {

// Feeds a simulated link, built from spec text, with instants computed from one fixed t0, so no
// test here sleeps or reads a clock. line() parses the text and starts the link at t0, losses()
// turns a run of offers into a lost-or-kept pattern, and the tests compare the kind and delivery
// instant of each decision. Queued bytes, departures and loss draws carry over from one offer to
// the next, so the order of offers within a test matters.
const ImpairLine::Clock::time_point t0{std::chrono::seconds(1000)};

ImpairLine line(const char* text) {
  auto specs = impair::parse_specs(text);
  EXPECT_TRUE(specs) << text;
  return ImpairLine(*specs, t0);
}

std::vector<bool> losses(const char* text, int n) {
  ImpairLine l = line(text);
  std::vector<bool> out;
  // Counts Lost alone. A queue drop would read as kept, so the specs passed here set no rate.
  for (int i = 0; i < n; ++i) out.push_back(l.offer(t0 + i * 1ms, 100).kind == Kind::Lost);
  return out;
}

}  // namespace

TEST(ImpairLine, PassthroughOnlyWithoutLossDelayJitterOrRate) {
  // Queue and burst shape nothing by themselves, and a negative loss counts as none. A rate of 0
  // is still a given rate, so it ends passthrough.
  const std::pair<const char*, bool> cases[] = {
      {"", true},          {"zarove:clean", true}, {"queue=5", true},   {"burst=4", true},
      {"loss=-1", true},   {"loss=1", false},      {"delay=1", false},  {"jitter=1", false},
      {"rate=0", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(line(text).passthrough(), want) << text;
}

TEST(ImpairLine, QueueCapacityFromRateAndQueue) {
  // Capacity is the rate times the queue time, in bytes: 10 Mbit/s for 50 ms is 500,000 bits, or
  // 62,500 bytes.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"rate=100kbit", 3000},                 // 625 bytes raised to the floor
      {"rate=10mbit", 62'500},                // 50 ms default queue
      {"rate=40mbit,queue=20ms", 100'000},
      {"rate=0", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(line(text).capacity(), want) << text;
}

TEST(ImpairLine, SmallQueueStillTakesOneFullDatagram) {
  ImpairLine l = line("rate=100kbit");
  EXPECT_EQ(l.offer(t0, 1200).kind, Kind::Deliver);
  // Two waiting datagrams make 2400 bytes, still under the 3000-byte floor.
  EXPECT_EQ(l.offer(t0, 1200).kind, Kind::Deliver);
  EXPECT_EQ(l.offer(t0, 1200).kind, Kind::Dropped);  // 3600 > 3000
  // 1200 bytes at 100 kbit/s take 96 ms: after the first has left there is room.
  EXPECT_EQ(l.offer(t0 + 97ms, 1200).kind, Kind::Deliver);
}

TEST(ImpairLine, RateSpacesDeparturesAndDelayIsAdded) {
  ImpairLine l = line("rate=1mbit,queue=1000,delay=10");
  // 1250 bytes at 1 Mbit/s: 10 ms each.
  for (int i = 1; i <= 5; ++i) {
    // Each offer is made at t0 and queues behind the earlier ones: the third departs at 30 ms and
    // is delivered at 40 ms.
    const auto d = l.offer(t0, 1250);
    ASSERT_EQ(d.kind, Kind::Deliver);
    EXPECT_EQ(d.delivery - t0, i * 10ms + 10ms) << i;
  }
  // An idle link starts again from now.
  EXPECT_EQ(l.offer(t0 + 1s, 1250).delivery - t0, 1s + 20ms);
}

TEST(ImpairLine, StallHoldsDeparturesUntilItsEnd) {
  ImpairLine l = line("rate=100mbit,stall=500/100");
  EXPECT_EQ(l.offer(t0 + 100ms, 1250).delivery - t0, 100ms + 100us);
  // 400..500 ms is stalled: a datagram offered at 450 ms leaves after 500 ms.
  EXPECT_EQ(l.offer(t0 + 450ms, 1250).delivery - t0, 500ms + 100us);
  // Stalls repeat each 500 ms from t0, so 950 ms falls in the one from 900 to 1000 ms.
  EXPECT_EQ(l.offer(t0 + 950ms, 1250).delivery - t0, 1000ms + 100us);
  // A rate of 0 makes the stall moot.
  ImpairLine off = line("rate=0,stall=500/100");
  EXPECT_EQ(off.offer(t0 + 450ms, 1250).delivery, t0 + 450ms);
}

TEST(ImpairLine, LossExtremes) {
  for (bool lost : losses("loss=150%", 200)) EXPECT_TRUE(lost);
  for (bool lost : losses("loss=-5", 200)) EXPECT_FALSE(lost);
}

TEST(ImpairLine, SameSeedSameDropPattern) {
  // Two separate lines are built, so equal patterns mean the seed does not vary by instance.
  const auto a = losses("loss=10%", 5000), b = losses("loss=10%", 5000);
  EXPECT_EQ(a, b);
  const auto lost = std::count(a.begin(), a.end(), true);
  EXPECT_GT(lost, 400);
  EXPECT_LT(lost, 600);
}

TEST(ImpairLine, BurstModelKeepsTheShareAndLengthensRuns) {
  const auto v = losses("gemodel=1%/25%", 200'000);
  std::size_t lost = 0, runs = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i]) continue;
    ++lost;
    if (i == 0 || !v[i - 1]) ++runs;
  }
  const double share = double(lost) / double(v.size());
  const double mean_run = double(lost) / double(runs);
  // The long-run share lost is p / (p + r) = 0.01 / 0.26, about 3.8%, and a run lasts 1 / r = 4
  // datagrams on average.
  EXPECT_NEAR(share, 0.01 / 0.26, 0.006);
  EXPECT_NEAR(mean_run, 4.0, 0.4);
}

TEST(ImpairLine, JitterStaysWithinItsBoundsAndNeverBeforeDeparture) {
  ImpairLine l = line("delay=2,jitter=6");
  // Both start beyond reachable values, so the first offer replaces them.
  std::chrono::nanoseconds lo = 1h, hi = -1h;
  int at_departure = 0;
  for (int i = 0; i < 10'000; ++i) {
    const auto off = l.offer(t0, 100).delivery - t0;
    lo = std::min<std::chrono::nanoseconds>(lo, off);
    hi = std::max<std::chrono::nanoseconds>(hi, off);
    at_departure += off == 0ns;
  }
  EXPECT_EQ(lo, 0ns);  // delay + jitter below 0 is clamped to the departure
  EXPECT_LT(hi, 8ms);
  EXPECT_GT(hi, 7900us);
  // The draw spans -6 to 6 ms, so 4 of its 12 ms lie below -2 ms: about 3,333 of 10,000.
  EXPECT_GT(at_departure, 2500);  // about a third of the draws fall below -2 ms
  EXPECT_LT(at_departure, 4200);
}
