// The render: device period and targets, rates, the drift controller, the
// Catmull-Rom resampler and the mix of several talkers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "brindlet_voice/hub.hpp"
#include "brindlet_voice/resample.hpp"
#include "support/tone.hpp"

namespace brindlet_voice {
namespace {

namespace bp = brindlet_pipeline;

// Drives the hub with real Opus packets and hand-made times in microseconds, so that no test
// sleeps or reads a clock. In Mix, talk opens a session with its own tone encoder, send delivers
// one packet per talker, and run alternates send and render while collecting the output in played.
// The Steer and Rates tests skip the hub: they set the fields of one SessionVoice by hand and
// check what a step of the controller or a rate change makes of them.
constexpr std::uint64_t resample_t0 = 100'000'000;

/// A hub with talking sessions fed by tone encoders, rendered like a device.
struct Mix : ::testing::Test {
  std::shared_ptr<VoiceHub> hub = std::make_shared<VoiceHub>();
  std::vector<std::unique_ptr<testing::ToneEncoder>> tones;
  std::uint16_t seq = 0;
  std::uint64_t now = resample_t0;
  std::vector<float> played;

  // Sessions must be added as 1, 2, 3 and so on, because send works out the session from the
  // position of the tone in the list.
  void talk(std::uint64_t session, double hz = 440.0, float amplitude = 0.5f) {
    ASSERT_TRUE(hub->open(session));
    hub->set_talker(session, {"p" + std::to_string(session), "device"});
    tones.push_back(std::make_unique<testing::ToneEncoder>(hz, amplitude));
  }
  /// One packet per talker, sent and arriving now.
  void send() {
    std::uint64_t session = 1;
    for (auto& tone : tones) {
      const auto bytes = tone->next();
      hub->accept(session++, bp::VoicePacket{bytes, std::uint64_t{seq} * 10'000, now, seq});
    }
    ++seq;
  }
  /// `seconds` of 10 ms steps: a packet from every talker and a callback of `frames`.
  void run(double seconds, std::uint32_t frames, std::uint32_t nominal, double used) {
    std::vector<float> mono(frames);
    for (int i = 0; i < static_cast<int>(seconds * 100); ++i) {
      send();
      hub->render(mono, frames, nominal, now, used);
      played.insert(played.end(), mono.begin(), mono.end());
      now += 10'000;
    }
  }
  // The pointer is used after inspect has returned, so the session must be open and stay open
  // while the reference is in use.
  SessionVoice& voice(std::uint64_t session) {
    SessionVoice* v = nullptr;
    hub->inspect(session, [&](SessionVoice& s) { v = &s; });
    return *v;
  }
};

TEST(CatmullRom, PassesThroughItsMiddlePointsAndIsExactOnLines) {
  EXPECT_EQ(catmull_rom(0.1f, 0.2f, 0.7f, 0.3f, 0.0f), 0.2f);
  EXPECT_NEAR(catmull_rom(0.1f, 0.2f, 0.7f, 0.3f, 1.0f), 0.7f, 1e-6f);
  for (float f : {0.25f, 0.5f, 0.75f}) EXPECT_NEAR(catmull_rom(1, 2, 3, 4, f), 2 + f, 1e-6f);
}

TEST_F(Mix, ATrueFortyEightKilohertzDeviceStepsOneForOneAndSettlesNearRatioOne) {
  talk(1);
  run(4, 480, 48000, 48000.0);
  SessionVoice& v = voice(1);
  EXPECT_EQ(v.step, 1.0);
  EXPECT_NEAR(v.ratio, 1.0, 0.0015);
  EXPECT_NEAR(v.depth_ms, v.target_ms, 8.0);
  EXPECT_EQ(v.concealed, 0u);
  EXPECT_EQ(v.dry, 0u);
  // The tone comes out: the last second is mostly 440 Hz.
  const std::span<const float> last(played.end() - 48000, played.end());
  EXPECT_GT(testing::tone_share(last, 440.0, 48000.0), 0.9);
}

TEST_F(Mix, AFortyFourOneDeviceTakesAbout441SamplesPerFrame) {
  talk(1);
  run(3, 441, 44100, 44100.0);
  SessionVoice& v = voice(1);
  // Each output sample advances about 1.088 source samples, so 441 of them use up 480, one 10 ms
  // frame.
  EXPECT_DOUBLE_EQ(v.step, 48000.0 / 44100.0);
  // 300 callbacks of 441 samples take about 300 frames of 480.
  EXPECT_NEAR(static_cast<double>(v.decoded + v.fec + v.concealed), 300.0, 4.0);
  EXPECT_EQ(v.dry, 0u);
  const std::span<const float> last(played.end() - 44100, played.end());
  EXPECT_GT(testing::tone_share(last, 440.0, 44100.0), 0.9);
}

// A voice in mid-playback with frame 100 due next. The buffered frames run from next to last
// inclusive, so last = 102 means three frames, or 30 ms, against a target of 20 ms.
struct Steer : ::testing::Test {
  std::unique_ptr<SessionVoice> v = SessionVoice::create().value();
  void SetUp() override {
    v->state = Playout::playing;
    v->target_ms = 20;
    v->has_last = true;
    v->next = 100;
  }
};

TEST_F(Steer, TenMillisecondsDeepGivesOnePointTwoPerMilleAndLeavesTheIntegral) {
  v->last = 102;  // 30 ms buffered
  v->has_depth = true;
  v->depth_ms = 30.0;
  v->integral = 0.001;
  v->has_render = true;
  v->last_render = resample_t0 - 50'000;
  steer(*v, resample_t0);
  // Smoothed: 30 + 0.1 × (30 + 3/48 − 30).
  EXPECT_NEAR(v->depth_ms, 30.00625, 1e-9);
  // An error of about 10 ms is too large to be integrated, so the integral must stay exactly as it
  // was.
  EXPECT_EQ(v->integral, 0.001);
  // The error is 30.00625 − 20 = 10.00625 ms; at 0.0002 per ms that adds 0.00200125, and the
  // integral adds 0.001. The tolerance covers the last 0.00000125.
  EXPECT_NEAR(v->ratio, 1.002 + 0.001, 2e-6);
}

TEST_F(Steer, ThirtyMillisecondsDeepIsClampedAtHalfAPercent) {
  v->last = 104;
  v->has_depth = true;
  v->depth_ms = 50.0;
  steer(*v, resample_t0);  // no previous render: the smoothed depth stays
  EXPECT_EQ(v->depth_ms, 50.0);
  EXPECT_EQ(v->integral, 0.0);
  // An error of 30 ms would give 1 + 30 × 0.0002 = 1.006, beyond the upper bound.
  EXPECT_EQ(v->ratio, 1.005);
  // A negative depth serves only to reach the lower bound: an error of −30 ms would give 0.994.
  v->depth_ms = -10.0;
  steer(*v, resample_t0);
  EXPECT_EQ(v->ratio, 0.995);
}

TEST_F(Steer, SmallErrorsIntegrateWithinTheirBound) {
  v->last = 101;  // 20 ms buffered
  v->ring_fill = 144;  // 3 ms more, with the 3 samples of history: 23.0625 ms
  v->has_render = true;
  v->last_render = resample_t0 - 100'000;
  steer(*v, resample_t0);
  // 0.1 s since the last render × 3.0625 ms of error × 0.00002. The first depth is taken as
  // measured, without smoothing.
  EXPECT_NEAR(v->integral, 0.1 * 3.0625 * 0.00002, 1e-12);
  for (int i = 1; i < 100'000; ++i) {
    // Set back each time so that every step counts 100 ms. At 0.000006125 a step the bound is
    // reached after some 817 steps, and the rest must not move past it.
    v->last_render = resample_t0 - 100'000;
    steer(*v, resample_t0);
  }
  EXPECT_EQ(v->integral, 0.005);
}

TEST(Rates, AUsedRateChangeKeepsTheHistoryAndANominalChangeResetsIt) {
  auto v = SessionVoice::create().value();
  v->s1 = 0.5f;
  v->frac = 0.25;
  v->ratio = 1.002;
  // A new voice already counts as nominal 48000, so this call changes only the used rate and the
  // values set above survive.
  adopt_rates(*v, 48000, 47000.0);
  EXPECT_DOUBLE_EQ(v->step, 48000.0 / 47000.0);
  EXPECT_EQ(v->s1, 0.5f);
  EXPECT_EQ(v->frac, 0.25);
  EXPECT_EQ(v->ratio, 1.002);
  adopt_rates(*v, 44100, 44100.0);
  EXPECT_DOUBLE_EQ(v->step, 48000.0 / 44100.0);
  EXPECT_EQ(v->s1, 0.0f);
  EXPECT_EQ(v->frac, 0.0);
  EXPECT_EQ(v->ratio, 1.0);
  EXPECT_EQ(v->nominal_rate, 44100u);
  adopt_rates(*v, 44100, std::nan(""));
  // A rate that is not a number gives the step of a 1 Hz device, which keeps the step finite.
  EXPECT_EQ(v->step, 48000.0);
}

TEST_F(Mix, ALongCallbackRaisesEveryTargetForTenToTwentySeconds) {
  talk(1);
  ASSERT_TRUE(hub->open(2));  // not talking: its target follows all the same
  std::vector<float> mono(2048);
  hub->render(mono, 2048, 48000, now, 48000.0);
  // 2048 samples at 48 kHz last 42.67 ms, rounded up to 43. The targets are at least 10 ms more,
  // hence 53.
  EXPECT_EQ(hub->period_ms(), 43u);
  auto targets_at_least = [&](std::uint32_t t) {
    for (std::uint64_t s : {1, 2}) EXPECT_GE(voice(s).target_ms, t) << s;
  };
  targets_at_least(53);
  for (std::uint64_t at : {5'000'000, 10'000'000, 19'990'000}) {
    hub->render(mono, 480, 48000, resample_t0 + at, 48000.0);
    EXPECT_EQ(hub->period_ms(), 43u) << at;
    targets_at_least(53);
  }
  now = resample_t0 + 19'995'000;
  send();  // a push uses the session's period too
  targets_at_least(53);
  hub->render(mono, 480, 48000, resample_t0 + 20'000'000, 48000.0);
  EXPECT_EQ(hub->period_ms(), 10u);
  // Back to 10 + 10 ms. Session 2 has received no packets, so its target can be checked exactly.
  EXPECT_EQ(voice(2).target_ms, 20u);
}

TEST_F(Mix, TwoFullScaleTalkersAreClamped) {
  talk(1, 440.0, 1.0f);
  talk(2, 440.0, 1.0f);
  run(1, 480, 48000, 48000.0);
  const auto [low, high] = std::minmax_element(played.begin(), played.end());
  // Two equal tones at full scale add up to nearly 2.0, so reaching exactly 1.0 and −1.0 shows the
  // limit at work.
  EXPECT_EQ(*high, 1.0f);
  EXPECT_EQ(*low, -1.0f);
}

TEST_F(Mix, AnIdleTalkerContributesSilenceAndStaysReset) {
  talk(1);
  // Filled with a nonzero value, so that zeros afterwards prove that render wrote the whole
  // buffer.
  std::vector<float> mono(480, 0.25f);
  hub->render(mono, 480, 48000, now, 48000.0);
  EXPECT_TRUE(std::all_of(mono.begin(), mono.end(), [](float s) { return s == 0.0f; }));
  SessionVoice& v = voice(1);
  EXPECT_EQ(v.ring_fill, 0u);
  EXPECT_FALSE(v.has_depth);
  EXPECT_EQ(v.state, Playout::idle);
}

TEST_F(Mix, ARenderLongerThanAChunkAndABufferShorterThanAskedAreBothSafe) {
  talk(1);
  // 30 packets hold 300 ms, or 14400 samples, more than the 10000 asked for below.
  for (int i = 0; i < 30; ++i) send();
  std::vector<float> mono(10'000);
  hub->render(mono, 10'000, 48000, now, 48000.0);
  // Looks only at the 1808 samples past 8192, which stay zero if just the first chunk is rendered.
  EXPECT_GT(std::count_if(mono.begin() + 8192, mono.end(), [](float s) { return s != 0.0f; }), 100);
  std::vector<float> small(100);
  hub->render(small, 480, 48000, now + 10'000, 48000.0);
}

TEST_F(Mix, ADeviceRateNoRingCanFeedIsSilence) {
  talk(1);
  for (int i = 0; i < 10; ++i) send();
  std::vector<float> mono(480);
  // At a used rate of 10 Hz the step is 4800, so 480 frames would need over two million source
  // samples.
  hub->render(mono, 480, 48000, now, 10.0);
  EXPECT_TRUE(std::all_of(mono.begin(), mono.end(), [](float s) { return s == 0.0f; }));
}

}  // namespace
}  // namespace brindlet_voice
