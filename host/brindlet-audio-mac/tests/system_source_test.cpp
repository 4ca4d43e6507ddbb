// The capture ring, the channel map, the block framer and the system source's
// read loop, fed by synthetic producers.
#include "brindlet_audio_mac/system_source.hpp"

#include <atomic>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>
#include <vector>

#include <brindlet_media/clock.hpp>
#include <gtest/gtest.h>

namespace brindlet_audio_mac {
namespace {

namespace bp = brindlet_pipeline;
using namespace std::chrono_literals;

bool endpoint_changed(const std::expected<std::optional<bp::AudioBlock>, bp::AudioError>& r) {
  return !r && std::holds_alternative<bp::AudioError::EndpointChanged>(r.error().value);
}

/// `frames` frames of `channels` channels where channel c of frame f holds
/// (c + 1) + f / 10 000, so every sample says where it came from.
std::vector<float> marked(std::size_t frames, std::uint32_t channels) {
  std::vector<float> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::uint32_t c = 0; c < channels; ++c) out[f * channels + c] = static_cast<float>(c + 1) + f / 10000.0f;
  }
  return out;
}

TEST(CaptureRing, AFullRingDropsTheChunkAndKeepsTheOlderOnes) {
  auto ring = CaptureRing::create(2, 48000);
  const auto chunk = marked(100, 2);
  for (std::size_t i = 0; i < CaptureRing::kSlots + 1; ++i) ring->write(chunk, 2, 1000 + i);
  EXPECT_EQ(ring->dropped(), 1u);
  for (std::size_t i = 0; i < CaptureRing::kSlots; ++i) {
    auto front = ring->front();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->time_us, 1000 + i);
    ring->pop();
  }
  EXPECT_FALSE(ring->front());
}

TEST(CaptureRing, LongWritesAreCutIntoTimedChunksAndShortOnesIgnored) {
  auto ring = CaptureRing::create(2, 48000);
  ring->write(marked(2500, 2), 2, 5000);
  const std::array<std::pair<std::size_t, std::uint64_t>, 3> expected{
      {{1024, 5000}, {1024, 5000 + 1024 * 1'000'000 / 48000}, {452, 5000 + 2048 * 1'000'000 / 48000}}};
  for (const auto& [frames, time] : expected) {
    auto front = ring->front();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->samples.size(), frames * 2);
    EXPECT_EQ(front->time_us, time);
    ring->pop();
  }
  // One sample of a six-channel capture is no frame.
  ring->write(std::vector<float>(5, 1.0f), 6, 1);
  EXPECT_TRUE(ring->empty());
}

TEST(CaptureRing, ChannelsAreClampedAndPlanesInterleaved) {
  EXPECT_EQ(CaptureRing::create(0, 48000)->channels(), 1u);
  EXPECT_EQ(CaptureRing::create(12, 48000)->channels(), 8u);
  auto ring = CaptureRing::create(3, 48000);
  const std::vector<float> left{1, 2, 3}, right{4, 5};  // the right plane falls short
  const std::array<std::span<const float>, 2> planes{left, right};
  ring->write_planar(planes, 3, 7);
  auto front = ring->front();
  ASSERT_TRUE(front);
  EXPECT_EQ(std::vector<float>(front->samples.begin(), front->samples.end()),
            (std::vector<float>{1, 4, 0, 2, 5, 0, 3, 0, 0}));
}

TEST(MapChannels, CutsDuplicatesAndPads) {
  struct Case {
    std::uint32_t in, out;
    std::vector<float> input, expected;
  };
  const std::vector<Case> cases{
      {6, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 2, 7, 8}},
      {1, 2, {1, 2}, {1, 1, 2, 2}},
      {2, 3, {1, 2, 3, 4}, {1, 2, 0, 3, 4, 0}},
      {2, 2, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {0, 2, {5}, {5, 5}},  // no channel count is taken as one
  };
  for (const auto& c : cases) {
    std::vector<float> out(c.expected.size(), -1.0f);
    EXPECT_EQ(map_channels(c.input, c.in, out, c.out), c.expected.size() / c.out) << c.in << "→" << c.out;
    EXPECT_EQ(out, c.expected) << c.in << "→" << c.out;
  }
}

TEST(BlockFramer, ASixteenthReadyBlockDropsTheOldest) {
  BlockFramer framer;
  const std::vector<float> block(960, 0.5f);
  for (std::uint64_t i = 0; i < 16; ++i) framer.write(block, 480, 1000 + i * 10'000, false);
  EXPECT_EQ(framer.ready(), 15u);
  auto first = framer.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->timestamp_us, 11'000u);
  EXPECT_EQ(first->samples.size(), 960u);
}

TEST(BlockFramer, CapturedFramesOverlappingWrittenSoundAreDropped) {
  BlockFramer framer;
  framer.push(std::vector<float>(480 * 2, 0.25f), 100'000, 100'000);
  ASSERT_EQ(framer.end(), 110'000u);
  // 960 frames captured 5 ms before the end: the first 240 were already written.
  framer.push(marked(960, 2), 105'000, 115'000);
  EXPECT_EQ(framer.end(), 110'000u + 720u * 1'000'000 / 48000);
  framer.take();
  auto second = framer.take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->timestamp_us, 110'000u);
  EXPECT_FLOAT_EQ(second->samples[0], 1.0f + 240 / 10000.0f);
}

/// A capture whose thread writes into the ring; stops and joins when dropped.
class Producer {
 public:
  explicit Producer(std::function<void(std::stop_token)> body) : thread_(std::move(body)) {}

 private:
  std::jthread thread_;
};

TEST(SystemAudioSource, NothingEverCapturedGivesNothingAndNoSilence) {
  auto ring = CaptureRing::create(2, 48000);
  SystemAudioSource source(ring, nullptr, std::nullopt);
  for (int i = 0; i < 4; ++i) {
    auto r = source.read(40ms);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
}

TEST(SystemAudioSource, SixChannelsKeepTheFirstTwoAndMonoIsDuplicated) {
  struct Case {
    std::uint32_t channels;
    float left, right;
  };
  for (const Case c : {Case{6, 1.0f, 2.0f}, Case{1, 1.0f, 1.0f}}) {
    auto ring = CaptureRing::create(c.channels, 48000);
    SystemAudioSource source(ring, nullptr, std::nullopt);
    ring->write(marked(480, c.channels), c.channels, brindlet_media::now_us());
    auto r = source.read(100ms);
    ASSERT_TRUE(r && *r) << c.channels;
    EXPECT_FALSE((*r)->filled);
    EXPECT_FLOAT_EQ((*r)->samples[2 * 7], c.left + 7 / 10000.0f) << c.channels;
    EXPECT_FLOAT_EQ((*r)->samples[2 * 7 + 1], c.right + 7 / 10000.0f) << c.channels;
  }
}

TEST(SystemAudioSource, AToneAt44100ComesOutAs48000HzBlocksOfTheSameTone) {
  auto ring = CaptureRing::create(2, 44100);
  auto resampler = Resampler::create(44100, 2);
  ASSERT_TRUE(resampler);
  SystemAudioSource source(ring, nullptr, std::move(*resampler));
  std::atomic<bool> done{false};
  // The chunks are stamped a minute ahead of the clock. The source fills with
  // silence a capture that falls behind real time and then stops arriving; a
  // producer made to wait for its CPU on a busy machine fell that far behind
  // (four filled blocks at the 65th, seen under load), which is not what this
  // test is about.
  const std::uint64_t start = brindlet_media::now_us() + 60'000'000;
  Producer producer([&](std::stop_token) {
    // One second of a 1 kHz tone in 10 ms chunks, as fast as the ring takes them.
    std::vector<float> chunk(441 * 2);
    for (std::size_t n = 0; n < 100; ++n) {
      for (std::size_t f = 0; f < 441; ++f) {
        const double t = static_cast<double>(n * 441 + f) / 44100.0;
        chunk[2 * f] = chunk[2 * f + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * t));
      }
      while (!ring->empty()) std::this_thread::sleep_for(1ms);
      ring->write(chunk, 2, start + n * 10'000);
    }
    done = true;
  });
  std::vector<float> left;
  int blocks = 0;
  for (;;) {
    auto r = source.read(50ms);
    ASSERT_TRUE(r);
    if (!*r || (*r)->filled) {
      if (done && ring->empty()) break;
      continue;
    }
    EXPECT_EQ((*r)->samples.size(), 960u);
    EXPECT_EQ((*r)->format.sample_rate, 48000u);
    ++blocks;
    for (std::size_t f = 0; f < 480; ++f) left.push_back((*r)->samples[2 * f]);
  }
  EXPECT_NEAR(blocks, 100, 1);
  // Upward zero crossings past the resampler's start: one a millisecond.
  int crossings = 0;
  for (std::size_t i = 200; i < left.size(); ++i) crossings += left[i - 1] < 0 && left[i] >= 0;
  const double seconds = static_cast<double>(left.size() - 200) / 48000.0;
  EXPECT_NEAR(crossings / seconds, 1000.0, 15.0);
}

TEST(SystemAudioSource, AGapIsFilledWithSilenceBehindRealTimeAndSoundResumes) {
  auto ring = CaptureRing::create(2, 48000);
  SystemAudioSource source(ring, nullptr, std::nullopt);
  Producer producer([&](std::stop_token stop) {
    const std::vector<float> chunk(480 * 2, 0.5f);
    // 100 ms of sound at real time, a second's gap, 200 ms of sound again.
    for (int phase = 0; phase < 2 && !stop.stop_requested(); ++phase) {
      for (int n = 0; n < (phase == 0 ? 10 : 20) && !stop.stop_requested(); ++n) {
        ring->write(chunk, 2, brindlet_media::now_us());
        std::this_thread::sleep_for(10ms);
      }
      if (phase == 0) std::this_thread::sleep_for(1s);
    }
  });
  struct Seen {
    std::uint64_t at, stamp;
    bool filled;
  };
  std::vector<Seen> seen;
  const auto until = brindlet_media::now_us() + 1'600'000;
  while (brindlet_media::now_us() < until) {
    auto r = source.read(50ms);
    ASSERT_TRUE(r);
    if (*r) seen.push_back({brindlet_media::now_us(), (*r)->timestamp_us, (*r)->filled});
  }
  std::size_t filled = 0, captured_after = 0;
  std::vector<std::uint64_t> behind;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The silence after the second burst (the end of the run) is not counted.
    if (seen[i].filled && captured_after == 0) {
      ++filled;
      behind.push_back(seen[i].at - seen[i].stamp);
    } else if (!seen[i].filled && filled > 0) {
      ++captured_after;
    }
    if (i > 0) {
      EXPECT_GE(seen[i].stamp, seen[i - 1].stamp + 9'000) << "block " << i << " overlaps the one before";
    }
  }
  // About a second of silence, in blocks that trail real time by 30 ms (plus the
  // lag and a block, and on a loaded machine the reader's late wake-ups: 61 ms
  // was seen beside a full test run), and captured sound again afterwards. A
  // filler stamped from the gap's start would trail by up to a second.
  EXPECT_GT(filled, 80u);
  EXPECT_LT(filled, 115u);
  EXPECT_GT(captured_after, 10u);
  std::sort(behind.begin(), behind.end());
  const auto median = behind[behind.size() / 2];
  EXPECT_GE(median, 30'000u);
  EXPECT_LT(median, 100'000u);
}

TEST(SystemAudioSource, AStopOrAChangeEndsReadsBeforeWaitingBlocks) {
  for (const bool stop : {true, false}) {
    auto ring = CaptureRing::create(2, 48000);
    SystemAudioSource source(ring, nullptr, std::nullopt);
    ring->write(marked(480 * 3, 2), 2, brindlet_media::now_us());
    auto first = source.read(50ms);
    ASSERT_TRUE(first && *first);
    if (stop) {
      ring->stop("the capture stopped");
      ring->stop("a later text");
      EXPECT_EQ(ring->stop_text(), "the capture stopped");
    } else {
      ring->set_changed();
    }
    for (int i = 0; i < 3; ++i) {
      const auto before = std::chrono::steady_clock::now();
      EXPECT_TRUE(endpoint_changed(source.read(200ms))) << stop;
      EXPECT_LT(std::chrono::steady_clock::now() - before, 50ms);
    }
  }
}

TEST(SystemAudioSource, AProducerThatCannotWakeTheReaderCostsAtMostAPark) {
  auto ring = CaptureRing::create(2, 48000);
  SystemAudioSource source(ring, nullptr, std::nullopt);
  // The first read parks once and registers the reader.
  ASSERT_TRUE(source.read(20ms));
  const auto chunk = marked(480, 2);
  std::vector<std::chrono::microseconds> waits;
  for (int round = 0; round < 5; ++round) {
    auto reading = std::async(std::launch::async, [&] { return source.read(500ms); });
    std::this_thread::sleep_for(3ms);
    std::chrono::steady_clock::time_point written;
    {
      // The reader slot is busy: the producer must neither wait nor wake.
      auto held = ring->hold_reader_slot();
      auto writing = std::async(std::launch::async, [&] {
        ring->write(chunk, 2, brindlet_media::now_us());
        return std::chrono::steady_clock::now();
      });
      ASSERT_EQ(writing.wait_for(200ms), std::future_status::ready) << "the producer waited for the reader slot";
      written = writing.get();
      auto r = reading.get();
      ASSERT_TRUE(r && *r);
    }
    waits.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - written));
  }
  std::sort(waits.begin(), waits.end());
  // One park is 10 ms, which a loaded machine oversleeps by as much again; a
  // missed wake-up that nothing bounds would cost the read's whole 500 ms.
  EXPECT_LE(waits[waits.size() / 2], 50ms);
}

}  // namespace
}  // namespace brindlet_audio_mac
