/*
 * Drives RateController with hand-timed feedback and checks the bitrate, parity and pacing it
 * settles on. Those tests read no real clock: time passes only through the timestamp in each
 * sample, so samples are fed in time order, and the first one sets the delay baseline for those
 * after it. Decisions appear in the returned RateOutput, and changes also in the latest adaptation
 * with a reason number. The remaining tests cover the marking of lagging subscribers and a cell
 * that hands whole outputs from one thread to another.
 */
#include "brindlet_netctl/controller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace brindlet_netctl {
namespace {

using namespace std::chrono_literals;

const Instant controller_t0{};

RateSettings bursts(std::uint32_t ceiling = 10000) {
  RateSettings s;
  s.frame_interval = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / 30));
  s.ceiling_kbps = ceiling;
  s.floor_kbps = 100;
  s.adapt_bitrate = true;
  s.pacing = 1;  // fixed bursts: no burst/smooth trial interferes
  return s;
}

// Builds feedback at an offset from the common start time. The defaults describe a clean link, 40
// ms and 100 packets with none lost, so a test names only what it disturbs.
FeedbackSample sample(Duration at, std::optional<double> rtt = 40.0, std::uint64_t packets = 100,
                      std::uint64_t lost = 0, std::uint32_t unrepaired = 0) {
  FeedbackSample s;
  s.now = controller_t0 + at;
  s.rtt_ms = rtt;
  s.packets = packets;
  s.lost = lost;
  s.unrepaired = unrepaired;
  return s;
}

TEST(RateController, DelayAboveBaseline) {
  // 61 ms is 21 ms above the baseline and counts; 60 ms is exactly 20 ms above and does not,
  // because the comparison is strict.
  struct Case {
    double rtt;
    bool high;
  };
  // Baseline 40 ms: a rise counts above max(20, 15) ms.
  for (const Case c : {Case{61, true}, Case{60, false}}) {
    RateController rc(bursts());
    rc.on_feedback(sample(0ms, 40));
    EXPECT_FALSE(rc.on_feedback(sample(250ms, c.rtt)).congested) << c.rtt;  // one high sample is not enough
    const RateOutput out = rc.on_feedback(sample(500ms, c.rtt));
    EXPECT_EQ(out.congested, c.high) << c.rtt;
    if (c.high) {
      ASSERT_TRUE(rc.latest_adaptation());
      const Adaptation a = *rc.latest_adaptation();
      EXPECT_EQ(a.kind, AdaptationKind::bitrate);
      EXPECT_EQ(a.reason, 3);
      EXPECT_EQ(Adaptation::fmt(a),
                "bitrate 10000 → 8500 kbps: delay rose 21 ms above the 40 ms baseline (a queue is building)");
      // A cut multiplies its basis by 0.85: 10000 becomes 8500.
      EXPECT_EQ(out.kbps, 8500u);
    } else {
      EXPECT_FALSE(rc.latest_adaptation());
      EXPECT_EQ(out.kbps, 10000u);
    }
  }
}

// A cut starts from the client's measured rate if that figure is believable, else from the
// controller's own rate. Trusted, 6000 × 0.85 gives 5100; otherwise 10000 × 0.85 gives 8500. The
// third adaptation value records the client figure used, or 0 when it was rejected.
TEST(RateController, CutBasisIsTheClientFigureOnlyWhenTrusted) {
  struct Case {
    const char* name;
    double client, sent;
    std::uint64_t lost;
    double rate;
    double z;
  };
  const Case cases[] = {
      {"trusted", 6000, 7000, 0, 5100, 6000},
      {"host sent too little to judge", 6000, 4000, 0, 8500, 0},
      {"client far below what was sent without loss", 2000, 7000, 0, 8500, 0},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), 7000, 0, 8500, 0},
  };
  for (const auto& c : cases) {
    RateController rc(bursts());
    rc.on_feedback(sample(0ms, 40));
    rc.on_feedback(sample(250ms, 61));
    auto s = sample(500ms, 61, 100, c.lost);
    s.client_kbps = c.client;
    s.sent_kbps = c.sent;
    const RateOutput out = rc.on_feedback(s);
    EXPECT_TRUE(out.congested) << c.name;
    EXPECT_DOUBLE_EQ(rc.rate(), c.rate) << c.name;
    ASSERT_TRUE(rc.latest_adaptation()) << c.name;
    EXPECT_DOUBLE_EQ(rc.latest_adaptation()->values[2], c.z) << c.name;
  }
}

TEST(RateController, CutsAreSpacedByTwiceTheRtt) {
  struct Case {
    double rtt;
    Duration second_cut_after;  // the earliest congested feedback that cuts again
  };
  // The hold after a cut is twice the rtt but at least 500 ms. For 80 ms, twice is only 160 ms, so
  // 500 ms applies; for 400 ms it is 800 ms. Feedback 50 ms before the end must not cut, feedback
  // exactly at the end must.
  for (const Case c : {Case{80, 500ms}, Case{400, 800ms}}) {
    RateController rc(bursts());
    rc.on_feedback(sample(0ms, 40));
    rc.on_feedback(sample(250ms, c.rtt));
    rc.on_feedback(sample(500ms, c.rtt));  // first cut
    const double after_first = rc.rate();
    // The delay stays high; a congested feedback just before the hold ends does not cut.
    EXPECT_TRUE(rc.on_feedback(sample(500ms + c.second_cut_after - 50ms, c.rtt)).congested);
    EXPECT_DOUBLE_EQ(rc.rate(), after_first) << c.rtt;
    rc.on_feedback(sample(500ms + c.second_cut_after, c.rtt));
    EXPECT_LT(rc.rate(), after_first) << c.rtt;
  }
}

TEST(RateController, CleanFeedbackRaisesByAQuarterSecondStep) {
  RateController rc(bursts());
  rc.on_feedback(sample(0ms, 40));
  rc.on_feedback(sample(250ms, 61));
  rc.on_feedback(sample(500ms, 61));  // cut to 8500
  ASSERT_DOUBLE_EQ(rc.rate(), 8500);
  // No raise within a second of the cut.
  rc.on_feedback(sample(1250ms, 40));
  EXPECT_DOUBLE_EQ(rc.rate(), 8500);
  const Duration times[] = {1500ms, 1750ms, 3750ms /* after a 2 s gap */};
  // The rate grows by 8 % per second, so a quarter second gives 1.08^0.25, about 1.9 %. The last
  // sample follows a 2 s gap and still earns only one such step: silence must not add up to a big
  // jump.
  const double step = std::pow(1.08, 0.25);
  for (Duration at : times) {
    const double before = rc.rate();
    rc.on_feedback(sample(at, 40));
    EXPECT_NEAR(rc.rate() / before, step, 1e-12);
  }
  EXPECT_EQ(rc.latest_adaptation()->reason, 5);
}

// Close to the rate at which the last cut was made, growth turns from a percentage into small
// fixed steps, so the controller does not rush back into the same queue.
TEST(RateController, CarefulRaiseNearTheLastCut) {
  // The ceiling of 20000 shows which basis was used: a cut from the controller's own rate would
  // give 17000, not 8500.
  RateSettings settings = bursts(20000);
  RateController rc(settings);
  rc.on_feedback(sample(0ms, 40));
  rc.on_feedback(sample(250ms, 61));
  auto s = sample(500ms, 61);
  s.client_kbps = 10000;
  s.sent_kbps = 12000;
  rc.on_feedback(s);  // cut to 8500 on the client's 10000
  ASSERT_DOUBLE_EQ(rc.rate(), 8500);
  // Climbs with clean feedback until the rate is within 10 % of the 10000 that the cut was based
  // on. From there a quarter second adds 100 / 4 = 25 kbps, where the ordinary 1.9 % step would
  // add over 170.
  Duration at = 500ms;
  while (rc.rate() < 9000) {
    at += 250ms;
    rc.on_feedback(sample(at, 40));
  }
  const double before = rc.rate();
  at += 250ms;
  rc.on_feedback(sample(at, 40));
  EXPECT_NEAR(rc.rate() - before, 25.0, 1e-9);  // 1 % of 10000 per second
  EXPECT_EQ(rc.latest_adaptation()->reason, 6);
}

TEST(RateController, ParityFallsSlowlyAndRisesAtOnce) {
  struct Step {
    Duration at;
    std::uint64_t lost;
    std::uint32_t unrepaired;
    std::uint8_t fec;
  };
  struct Case {
    const char* name;
    std::uint8_t fec_percent;
    std::vector<Step> steps;
  };
  // Without loss, parity drops by 5 points after 10 s and again 2 s later, then stays at 10 even
  // by 20 s. Loss or an unrepaired frame raises it in the very feedback that reports it.
  const Case cases[] = {
      {"no loss", 20, {{9750ms, 0, 0, 20}, {10s, 0, 0, 15}, {11750ms, 0, 0, 15}, {12s, 0, 0, 10}, {20s, 0, 0, 10}}},
      {"a loss peak of 3 %", 10, {{250ms, 3, 0, 14}}},
      {"one unrepaired frame at 45", 45, {{250ms, 0, 1, 50}}},
  };
  for (const auto& c : cases) {
    RateSettings settings = bursts();
    settings.fec_enabled = true;
    settings.fec_percent = c.fec_percent;
    RateController rc(settings);
    rc.on_feedback(sample(0ms));
    Duration at = 0ms;
    for (const auto& step : c.steps) {
      // Fills the time up to the step with clean feedback every 250 ms, stopping short of it so
      // that the step's own sample is the one at that time.
      while (at + 250ms < step.at) {
        at += 250ms;
        rc.on_feedback(sample(at));
      }
      at = step.at;
      EXPECT_EQ(rc.on_feedback(sample(at, 40.0, 100, step.lost, step.unrepaired)).fec, step.fec)
          << c.name << " at " << std::chrono::duration_cast<std::chrono::milliseconds>(at).count() << " ms";
    }
  }
}

// Two frame intervals are about 66.7 ms, so a wait of 70 ms counts and 60 ms does not. It takes
// three such samples in a row, one more than a delay rise needs; the rtt stays at 40 ms so that
// only the queue can cause congestion.
TEST(RateController, SenderQueueCountsAboveTwoFrameIntervals) {
  struct Case {
    Duration wait;
    bool congested;
  };
  for (const Case c : {Case{70ms, true}, Case{60ms, false}}) {
    RateController rc(bursts());
    RateOutput out;
    for (int i = 0; i < 3; ++i) {
      auto s = sample(i * 250ms, 40);
      s.sender_wait = c.wait;
      s.client_kbps = 7000;  // well below what was sent, and trusted
      s.sent_kbps = 9000;
      out = rc.on_feedback(s);
      if (i < 2) {
        EXPECT_FALSE(out.congested);
      }
    }
    EXPECT_EQ(out.congested, c.congested);
    if (c.congested) {
      EXPECT_EQ(rc.latest_adaptation()->reason, 4);
      EXPECT_EQ(rc.latest_adaptation()->values[0], 70.0);
    }
  }
}

TEST(RateController, EmptySampleMovesOnlyTheDelayStatistics) {
  RateController rc(bursts());
  rc.on_feedback(sample(0ms, 40, 100, 5));
  const RateSnapshot before = rc.snapshot();
  // No packets, losses or unrepaired frames: there is nothing to judge the link by, so rate and
  // loss averages must stay exactly equal, while the 90 ms round trip is still recorded.
  const RateOutput out = rc.on_feedback(sample(250ms, 90, 0, 0, 0));
  const RateSnapshot after = rc.snapshot();
  EXPECT_EQ(out.kbps, before.output.kbps);
  EXPECT_EQ(after.loss_fast, before.loss_fast);
  EXPECT_EQ(after.rate, before.rate);
  EXPECT_EQ(after.latest_rtt, 90.0);
}

TEST(RateController, UnrepairedFramesWithoutPacketsLeaveTheLossAlone) {
  // 0 of 0 packets is no loss figure; it must not turn the averages into NaN.
  RateController rc(bursts());
  rc.on_feedback(sample(0ms, 40, 100, 10));
  const double loss = rc.snapshot().loss_fast;
  rc.on_feedback(sample(250ms, 40, 0, 0, 2));
  EXPECT_EQ(rc.snapshot().loss_fast, loss);
  EXPECT_TRUE(std::isfinite(rc.rate()));
  EXPECT_EQ(rc.loss_percent(), 3);  // ceil(0.3 × 10 %)
  // A NaN would persist in a running average, so a normal sample afterwards must still give a
  // finite loss.
  rc.on_feedback(sample(500ms, 40, 100, 0));
  EXPECT_TRUE(std::isfinite(rc.snapshot().loss_fast));
}

TEST(RateController, SnapshotAndLatestAdaptation) {
  RateController rc(bursts());
  RateSnapshot snap = rc.snapshot();
  EXPECT_TRUE(snap.adaptations.empty());
  EXPECT_GE(snap.adaptations.capacity(), 16u);
  EXPECT_EQ(snap.output.kbps, 10000u);
  EXPECT_DOUBLE_EQ(snap.rate, 10000);
  rc.on_feedback(sample(0ms, 40));
  rc.on_feedback(sample(250ms, 61));
  rc.on_feedback(sample(500ms, 61));
  rc.snapshot_into(snap);
  ASSERT_EQ(snap.adaptations.size(), 1u);
  EXPECT_EQ(snap.adaptations[0].sequence, rc.latest_adaptation()->sequence);
  EXPECT_EQ(snap.latest_rtt, 61.0);
}

// Pacing 2 fixes smooth sending and 1 fixes bursts. With bitrate adaptation off, heavy loss and
// rising delay are still reported as congestion but leave the rate at 10000.
TEST(RateController, FixedSettingsHoldTheirValues) {
  struct Case {
    std::uint8_t pacing;
    bool smooth;
  };
  for (const Case c : {Case{2, true}, Case{1, false}}) {
    RateSettings settings = bursts();
    settings.pacing = c.pacing;
    settings.adapt_bitrate = false;
    RateController rc(settings);
    RateOutput out;
    for (int i = 0; i < 3; ++i) out = rc.on_feedback(sample(i * 250ms, 40 + 30 * i, 100, 20, 1));
    EXPECT_EQ(out.smooth, c.smooth);
    EXPECT_EQ(out.kbps, 10000u);
    EXPECT_TRUE(out.congested);
  }
}

TEST(RateController, SmoothTrialKeptWhenItLosesClearlyLess) {
  RateSettings settings = bursts();
  // Pacing 0 lets the controller choose by trial. The clock variable runs on through both loops,
  // so the trial's window directly follows the burst window it is compared with.
  settings.pacing = 0;
  RateController rc(settings);
  // 4 s of bursts losing 2 %.
  Duration at = 0ms;
  for (; at <= 4s; at += 250ms) rc.on_feedback(sample(at, 40, 1000, 20));
  RateOutput out = rc.output();
  ASSERT_TRUE(out.smooth);
  EXPECT_TRUE(out.trial);
  EXPECT_DOUBLE_EQ(out.spread, 2.0);
  EXPECT_EQ(rc.latest_adaptation()->reason, 11);
  // Smooth without loss for the next window keeps smooth.
  for (; at <= 10s; at += 250ms) out = rc.on_feedback(sample(at, 40, 1000, 0));
  EXPECT_TRUE(out.smooth);
  EXPECT_FALSE(out.trial);
  const auto snap = rc.snapshot();
  // Searches the whole list, since the latest entry need not be the pacing decision.
  const bool kept = std::any_of(snap.adaptations.begin(), snap.adaptations.end(),
                                [](const Adaptation& a) { return a.kind == AdaptationKind::pacing && a.reason == 12; });
  EXPECT_TRUE(kept);
}

TEST(LaggingSubscribers, Table) {
  struct Case {
    const char* name;
    std::vector<SubscriberRate> subs;
    std::int32_t lines;
    std::vector<bool> lags;
  };
  // A subscriber lags below half of the best rate: 4000 is under 10000 / 2, while 6000 is not. A
  // cap counts only with its flag set, so 8000 capped to 3000 falls below 4000. A lone subscriber
  // has nobody to hold back and does not lag, however slow it is.
  const Case cases[] = {
      {"half the best lags", {{10000, 0, false}, {4000, 0, false}, {6000, 0, false}}, 720, {false, true, false}},
      {"below the picture's threshold at 1080", {{5000, 0, false}, {4900, 0, false}}, 1080, {true, true}},
      {"threshold ignored at 540", {{5000, 0, false}, {4900, 0, false}}, 540, {false, false}},
      {"capped by its own cap", {{8000, 3000, true}, {8000, 0, false}}, 540, {true, false}},
      {"cap without the flag", {{8000, 3000, false}, {8000, 0, false}}, 540, {false, false}},
      {"alone", {{100, 50, true}}, 540, {false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lagging_subscribers(c.subs, c.lines, 12000, 2000), c.lags) << c.name;
  }
}

}  // namespace
}  // namespace brindlet_netctl

namespace brindlet_netctl {
namespace {

TEST(RateOutputCell, ReadersSeeWholeOutputs) {
  RateOutputCell cell;
  EXPECT_EQ(cell.read().spread, 3.0);
  RateOutput out;
  out.spread = 1.25;
  out.kbps = 4321;
  out.fec = 17;
  out.trial = true;
  out.congested = true;
  cell.publish(out);
  // A single publish moves the sequence on by two, not one.
  EXPECT_EQ(cell.sequence(), 2u);
  const RateOutput got = cell.read();
  EXPECT_EQ(got.spread, 1.25);
  EXPECT_EQ(got.kbps, 4321u);
  EXPECT_EQ(got.fec, 17);
  EXPECT_FALSE(got.smooth);
  EXPECT_TRUE(got.trial);
  EXPECT_TRUE(got.congested);

  // A writer publishes outputs whose fields agree with each other; a reader on
  // another thread must never see a mix of two of them.
  RateOutputCell shared;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The other fields are all derived from kbps, so the reader can check an output without
    // knowing which one it got. Counting from 1 keeps 0 free to mean unpublished, and % 251 keeps
    // the parity within eight bits.
    for (std::uint32_t i = 1; i <= 200000; ++i) {
      RateOutput o;
      o.kbps = i;
      o.fec = static_cast<std::uint8_t>(i % 251);
      o.spread = static_cast<double>(i);
      o.smooth = i % 2;
      shared.publish(o);
    }
    done = true;
  });
  std::uint64_t mixed = 0;
  while (!done) {
    const RateOutput o = shared.read();
    // The initial output has a spread of 3.0 beside a rate of 0, which the check below would
    // wrongly count as mixed.
    if (o.kbps == 0) continue;  // nothing published yet
    if (o.fec != o.kbps % 251 || o.spread != o.kbps || o.smooth != (o.kbps % 2 == 1)) ++mixed;
  }
  // The thread must be joined before it goes out of scope, as destroying a joinable std::thread
  // ends the program.
  writer.join();
  EXPECT_EQ(mixed, 0u);
}

}  // namespace
}  // namespace brindlet_netctl
