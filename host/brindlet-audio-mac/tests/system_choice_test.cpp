// The system capture's choice and the resampler it makes, through their seams.
#include "brindlet_audio_mac/system_choice.hpp"

#include <ctime>

#include <brindlet_media/clock.hpp>
#include <gtest/gtest.h>

namespace brindlet_audio_mac {
namespace {

namespace bp = brindlet_pipeline;

struct NoCapture final : CaptureHandle {};

TEST(ChooseSystemSource, RefusalsReadAsTheirSentences) {
  struct Case {
    bool taps;
    TccState preflight;
    std::string text;
  };
  const std::vector<Case> cases{
      {false, TccState::Granted,
       "audio format not supported: no system audio capture: the process tap needs macOS 14.2, ScreenCaptureKit "
       "audio needs Screen Recording (this Mac has neither: older than 14.2 and no Screen Recording permission)"},
      {true, TccState::Denied,
       "audio format not supported: System Audio Recording is not allowed; enable it in System Settings → Privacy & "
       "Security → Screen & System Audio Recording"},
      {true, TccState::NotAsked,
       "audio format not supported: System Audio Recording has not been asked for yet (the host asks when system "
       "audio is configured)"},
  };
  for (const auto& c : cases) {
    bool started = false;
    SystemChoiceParts parts{[&] { return c.preflight; }, [&] { return c.taps; },
                            [&](const RingMaker&) -> std::expected<std::unique_ptr<CaptureHandle>, std::string> {
                              started = true;
                              return std::make_unique<NoCapture>();
                            }};
    auto chosen = choose_system_source(parts);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(bp::audio_error_text(chosen.error()), c.text);
    EXPECT_FALSE(started) << "a refusal starts no capture";
  }
}

TEST(ChooseSystemSource, ThisComputerLetsTheCaptureBeTried) {
  EXPECT_EQ(tcc::audio_capture_preflight(), TccState::Unavailable);
  EXPECT_TRUE(taps_available());
}

TEST(ChooseSystemSource, AFailedStartIsAChangedEndpoint) {
  struct Case {
    const char* name;
    CaptureStarter start;
  };
  const std::vector<Case> cases{
      {"start failed", [](const RingMaker&) { return std::unexpected(std::string("PulseAudio: connect: refused")); }},
      {"started without a ring",
       [](const RingMaker&) -> std::expected<std::unique_ptr<CaptureHandle>, std::string> {
         return std::make_unique<NoCapture>();
       }},
  };
  for (const auto& c : cases) {
    auto chosen = choose_system_source({[] { return TccState::Unavailable; }, [] { return true; }, c.start});
    ASSERT_FALSE(chosen) << c.name;
    EXPECT_TRUE(std::holds_alternative<bp::AudioError::EndpointChanged>(chosen.error().value)) << c.name;
  }
}

TEST(ChooseSystemSource, TheLastRingTheCaptureMadeIsRead) {
  std::shared_ptr<CaptureRing> kept;
  auto chosen = choose_system_source(
      {[] { return TccState::Granted; }, [] { return true; },
       [&](const RingMaker& make) -> std::expected<std::unique_ptr<CaptureHandle>, std::string> {
         make(2, 48000);
         kept = make(6, 44100);  // a second format replaces the first ring
         return std::make_unique<NoCapture>();
       }});
  ASSERT_TRUE(chosen);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->channels(), 6u);
  // Two 10 ms chunks at 44 100 Hz come out resampled as at least one 48 kHz block.
  const std::vector<float> chunk(441 * 6, 0.25f);
  kept->write(chunk, 6, 1000);
  kept->write(chunk, 6, 11000);
  auto block = (*chosen)->read(std::chrono::milliseconds(100));
  ASSERT_TRUE(block && *block);
  EXPECT_EQ((*block)->samples.size(), 960u);
}

TEST(HostClock, PutsMonotonicTimesOnTheMediaClock) {
  const HostClock clock;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const auto ns = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
  const auto media = brindlet_media::now_us();
  EXPECT_NEAR(static_cast<double>(clock.from_ns(ns)), static_cast<double>(media), 2000.0);
  // Half a second later is half a second later; a time before the media
  // clock's origin is 1, never 0.
  EXPECT_EQ(clock.from_ns(ns + 500'000'000) - clock.from_ns(ns), 500'000u);
  EXPECT_EQ(clock.from_ns(0), 1u);
  EXPECT_GE(clock.now(), clock.from_ns(ns));
}

TEST(Resampler, AnImpossibleRateIsSwrInitWithFfmpegsText) {
  auto made = Resampler::create(0, 2);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("swr_init ")) << made.error();
  EXPECT_GT(made.error().size(), 9u);
}

TEST(Resampler, KeepsItsHistoryBetweenCalls) {
  // 10 ms chunks at 44 100 Hz: each call's output is short of 480 frames only
  // by the filter's start-up, and the total keeps pace with the input.
  auto made = Resampler::create(44100, 2);
  ASSERT_TRUE(made);
  const std::vector<float> chunk(441 * 2, 0.1f);
  std::vector<float> out;
  for (int i = 0; i < 100; ++i) made->resample(chunk, out);
  EXPECT_NEAR(static_cast<double>(out.size() / 2), 48000.0, 64.0);
  out.clear();
  made->resample({}, out);
  EXPECT_TRUE(out.empty()) << "no input flushes nothing";
}

}  // namespace
}  // namespace brindlet_audio_mac
