/*
 * Checks the adaptation log from both ends: the sentence Adaptation::fmt writes for an entry,
 * including the cut that bounds its length, and the way Adaptation::record folds a change into an
 * earlier entry or appends a new one. The ring and its sequence counter belong to the caller and
 * are passed in together, so a case starts with an empty ring and a counter of 1. Times are
 * offsets from t0, which lets the folding window be checked without waiting.
 */
#include "brindlet_netctl/adaptation.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "text_detail.hpp"

namespace brindlet_netctl {
namespace {

using namespace std::chrono_literals;

const Instant t0{};

// Leaves `at` unset, so the ring cases must fill it in before recording. What `values` holds
// depends on the reason: reason 2 reads a loss fraction first (0.035 prints as 3.5%), reason 3
// reads two delays in milliseconds.
Adaptation entry(AdaptationKind kind, std::uint32_t from, std::uint32_t to, std::uint8_t reason,
                 std::array<double, 3> values = {}, std::int32_t steps = 1) {
  Adaptation a;
  a.kind = kind;
  a.from = from;
  a.to = to;
  a.reason = reason;
  a.values = values;
  a.steps = steps;
  return a;
}

struct TextCase {
  Adaptation a;
  const char* text;
};

TEST(AdaptationText, RendersHeadReasonClientAndSteps) {
  using K = AdaptationKind;
  // The first two cases differ only in the third value: 8000 adds the received rate, 0 leaves it
  // out. Spread entries print 10000 divided by the stored number, so 300 gives 33%, 345 gives 29%
  // and 240 gives 42%, while 0 prints as 100%.
  const TextCase cases[] = {
      {entry(K::bitrate, 8000, 6800, 2, {0.035, 12, 8000}),
       "bitrate 8000 → 6800 kbps: loss of 3.5% while the delay rose by 12 ms (client received 8000 kbps)"},
      {entry(K::bitrate, 8000, 6800, 2, {0.035, 12, 0}),
       "bitrate 8000 → 6800 kbps: loss of 3.5% while the delay rose by 12 ms"},
      {entry(K::bitrate, 6800, 8000, 5, {0, 0, 8000}), "bitrate 6800 → 8000 kbps: clean, raising 8 %/s"},
      {entry(K::bitrate, 8000, 6800, 3, {23, 41, 0}, 3),
       "bitrate 8000 → 6800 kbps: delay rose 23 ms above the 41 ms baseline (a queue is building) (3 steps)"},
      {entry(K::bitrate, 10000, 8500, 0, {0.125, 0, 9000}),
       "bitrate 10000 → 8500 kbps: heavy loss, 12.5% of packets lost in 250 ms and frames could not be repaired "
       "(client received 9000 kbps)"},
      {entry(K::bitrate, 9000, 9025, 6, {3, 10000, 0}),
       "bitrate 9000 → 9025 kbps: clean for 3 s, probing carefully past 10000 kbps where it last congested"},
      {entry(K::bitrate, 5000, 4800, 7, {15}),
       "bitrate 5000 → 4800 kbps: FEC now 15%; video and parity stay within the client's bitrate"},
      {entry(K::bitrate, 5000, 4250, 20, {13}),
       "bitrate 5000 → 4250 kbps: the path's delay is climbing (+13 ms in 500 ms)"},
      {entry(K::parity, 10, 14, 8, {0.03}), "FEC 10% → 14%: recent loss peaked at 3.00%, more parity to repair it"},
      {entry(K::parity, 45, 50, 9, {1}), "FEC 45% → 50%: 1 frame(s) could not be repaired"},
      {entry(K::parity, 20, 15, 10, {0}), "FEC 20% → 15%: loss has eased (peak 0.00%), parity goes back to the picture"},
      {entry(K::pacing, 0, 1, 11, {0.012}),
       "burst → smooth sending: 1.20% loss while sending in bursts, trying smooth sending"},
      {entry(K::pacing, 1, 1, 12, {0.001, 0.012, 60}),
       "smooth sending kept: smooth sending lost 0.10% vs 1.20% in bursts; bursts are re-tested in 60 s"},
      {entry(K::pacing, 1, 0, 13, {0.011, 0.012, 30}),
       "smooth → burst sending: smooth sending lost 1.10% vs 1.20% in bursts, not clearly better; next try in 30 s"},
      {entry(K::pacing, 1, 0, 14, {812}),
       "smooth → burst sending: too little video (812 packets) to compare burst and smooth sending"},
      {entry(K::pacing, 1, 1, 16, {0.001, 0.02, 120}),
       "smooth sending kept: bursts still lose more (2.00% vs 0.10% smooth); next check in 120 s"},
      {entry(K::pacing, 1, 0, 17, {0.004, 0.005}),
       "smooth → burst sending: bursts are fine again (0.50% vs 0.40% smooth)"},
      {entry(K::spread, 300, 345, 19, {5}),
       "frame spread 33% → 29% of the frame interval: clean for 5 s, sending frames faster"},
      {entry(K::spread, 0, 240, 18, {0.02}),
       "frame spread 100% → 42% of the frame interval: 2.0% of packets lost while sending smoothly, spreading "
       "frames more"},
  };
  for (const auto& c : cases) {
    // The cast makes the one-byte reason print as a number rather than as a character.
    EXPECT_EQ(Adaptation::fmt(c.a), c.text) << "reason " << int(c.a.reason);
  }
}

TEST(AdaptationText, LongTextIsCutTo200Bytes) {
  // A huge figure makes the sentence overflow; the cut keeps whole characters.
  const std::string text = Adaptation::fmt(entry(AdaptationKind::bitrate, 1, 2, 1, {1e250}));
  // The length is exactly 200 because no multi-byte character lies across the limit here; backing
  // out of one would leave fewer bytes.
  EXPECT_EQ(text.size(), 200u);
  EXPECT_TRUE(text.starts_with("bitrate 1 → 2 kbps: ")) << text;
}

TEST(AdaptationText, CutNeverSplitsACharacter) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::string arrow = "→";  // three bytes
  // The third case guards against cutting too much: its arrow fills bytes 198 to 200, so it must
  // stay and only the "b" goes.
  const Case cases[] = {
      {std::string(198, 'a') + arrow, 200, std::string(198, 'a')},          // 200th byte inside the arrow
      {std::string(199, 'a') + arrow, 200, std::string(199, 'a')},          // arrow starts at byte 200
      {std::string(197, 'a') + arrow + "b", 200, std::string(197, 'a') + arrow},  // arrow ends at byte 200
      {std::string(50, 'a'), 200, std::string(50, 'a')},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    detail::cut_utf8(s, c.max);
    EXPECT_EQ(s, c.out);
  }
}

// The window runs from the latest folded change, not from the first. The change at 3500 ms is 2000
// ms after the one at 1500 ms and still folds, so the limit is inclusive; the one at 6000 ms comes
// 2500 ms later and opens a new entry.
TEST(AdaptationRing, LikeChangesWithin2sFoldIntoOneEntry) {
  std::vector<Adaptation> ring;
  std::uint64_t counter = 1;
  const std::pair<std::chrono::milliseconds, std::uint32_t> cuts[] = {
      {0ms, 7000}, {1500ms, 6000}, {3500ms, 5000}, {6000ms, 4000}};
  std::uint32_t from = 8000;
  for (auto [at, to] : cuts) {
    auto a = entry(AdaptationKind::bitrate, from, to, 3, {20, 41, 0});
    a.at = t0 + at;
    Adaptation::record(ring, counter, a);
    from = to;
  }
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring[0].from, 8000u);
  EXPECT_EQ(ring[0].to, 5000u);
  EXPECT_EQ(ring[0].steps, 3);
  // A folded entry takes the sequence number of its latest change, so the entry made of changes 1
  // to 3 carries 3. Four records move the counter from 1 to 5.
  EXPECT_EQ(ring[0].sequence, 3u);
  EXPECT_EQ(ring[0].at, t0 + 3500ms);
  EXPECT_TRUE(Adaptation::fmt(ring[0]).ends_with(" (3 steps)"));
  EXPECT_EQ(ring[1].from, 5000u);
  EXPECT_EQ(ring[1].steps, 1);
  EXPECT_EQ(counter, 5u);
}

// Pacing changes stay separate even with the same reason and 1 s apart, so a switch and its
// reversal both remain in the log.
TEST(AdaptationRing, WhatNeverFolds) {
  struct Case {
    const char* name;
    Adaptation second;
  };
  auto later = [](Adaptation a, Duration d) {
    a.at = t0 + d;
    return a;
  };
  const Adaptation first = entry(AdaptationKind::pacing, 0, 1, 11);
  const Case cases[] = {
      {"pacing, same reason 1 s later", later(entry(AdaptationKind::pacing, 1, 0, 11), 1s)},
      {"other reason", later(entry(AdaptationKind::pacing, 1, 0, 13), 1s)},
  };
  for (const auto& c : cases) {
    std::vector<Adaptation> ring;
    std::uint64_t counter = 1;
    Adaptation::record(ring, counter, later(first, 0s));
    Adaptation::record(ring, counter, c.second);
    EXPECT_EQ(ring.size(), 2u) << c.name;
  }
  // A bitrate change in between does not stop parity changes from folding.
  std::vector<Adaptation> ring;
  std::uint64_t counter = 1;
  Adaptation::record(ring, counter, later(entry(AdaptationKind::parity, 20, 15, 10), 0s));
  Adaptation::record(ring, counter, later(entry(AdaptationKind::bitrate, 5000, 5200, 7), 1s));
  Adaptation::record(ring, counter, later(entry(AdaptationKind::parity, 15, 10, 10), 2s));
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring[0].steps, 2);
  // The folded parity entry keeps its place at the front but takes number 3, while the bitrate
  // entry behind it has number 2. Ring order is therefore not always sequence order.
  EXPECT_EQ(ring[0].sequence, 3u);
}

TEST(AdaptationRing, KeepsTheNewest16) {
  std::vector<Adaptation> ring;
  std::uint64_t counter = 1;
  for (std::uint32_t i = 0; i < 17; ++i) {
    // Alternating reasons keep the entries apart. The same reason returns exactly 2 s later,
    // inside the window, yet does not fold past the bitrate entry with the other reason between
    // them.
    auto a = entry(AdaptationKind::bitrate, i, i + 1, static_cast<std::uint8_t>(i % 2 == 0 ? 3 : 5));
    a.at = t0 + std::chrono::seconds(i);
    Adaptation::record(ring, counter, a);
  }
  ASSERT_EQ(ring.size(), 16u);
  // The 17th record pushes out the oldest entry, the one with `from` 0.
  EXPECT_EQ(ring.front().from, 1u);
  EXPECT_EQ(ring.back().sequence, 17u);
}

}  // namespace
}  // namespace brindlet_netctl
