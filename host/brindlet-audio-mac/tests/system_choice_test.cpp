// The system capture's choice and the resampler it makes, through their seams.
#include "brindlet_audio_mac/system_choice.hpp"

#include <ctime>
#include <optional>
#include <sstream>

#include <brindlet_media/clock.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace brindlet_audio_mac {
namespace {

namespace bp = brindlet_pipeline;

// Holds no device: the tests write into the ring themselves, so a handle is needed only to make a
// start count as successful.
struct NoCapture final : CaptureHandle {};

TEST(ChooseSystemSource, RefusalsReadAsTheirSentences) {
  struct Case {
    bool taps;
    TccState preflight;
    std::string text;
  };
  // The first case shows that a granted permission does not help when there are no taps. The other
  // two have taps and differ only in the permission.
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
    const CaptureStarter start = [&](const RingMaker&) -> std::expected<std::unique_ptr<CaptureHandle>, std::string> {
      started = true;
      return std::make_unique<NoCapture>();
    };
    // The same recording starter fills both places, so the flag catches a start of either capture.
    SystemChoiceParts parts{[&] { return c.preflight; }, [&] { return c.taps; }, start, start};
    auto chosen = choose_system_source(parts);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(bp::audio_error_text(chosen.error()), c.text);
    EXPECT_FALSE(started) << "a refusal starts no capture";
  }
}

// Pins the real probes on the platform these tests run on. Unavailable together with available
// taps is the pair that lets the starters run, and the failure tests below pass the same pair by
// hand.
TEST(ChooseSystemSource, ThisComputerLetsTheCaptureBeTried) {
  EXPECT_EQ(tcc::audio_capture_preflight(), TccState::Unavailable);
  EXPECT_TRUE(taps_available());
}

TEST(ChooseSystemSource, AFailedStartIsAChangedEndpoint) {
  struct Case {
    const char* name;
    CaptureStarter start;
  };
  // A starter may fail outright or succeed without calling its ring maker. Both count as a failed
  // start, since without a ring there is nothing to read.
  const std::vector<Case> cases{
      {"start failed", [](const RingMaker&) { return std::unexpected(std::string("PulseAudio: connect: refused")); }},
      {"started without a ring",
       [](const RingMaker&) -> std::expected<std::unique_ptr<CaptureHandle>, std::string> {
         return std::make_unique<NoCapture>();
       }},
  };
  for (const auto& c : cases) {
    // One starter serves as both first and second choice, so the fallback fails in the same way.
    // The error is EndpointChanged, unlike the unsupported format that refusals give.
    auto chosen = choose_system_source({[] { return TccState::Unavailable; }, [] { return true; }, c.start, c.start});
    ASSERT_FALSE(chosen) << c.name;
    EXPECT_TRUE(std::holds_alternative<bp::AudioError::EndpointChanged>(chosen.error().value)) << c.name;
  }
}

TEST(ChooseSystemSource, TheLastRingTheCaptureMadeIsRead) {
  // A second owner of the ring, which lets the test act as the producer after the source has been
  // built.
  std::shared_ptr<CaptureRing> kept;
  auto chosen = choose_system_source(
      {[] { return TccState::Granted; }, [] { return true; },
       [&](const RingMaker& make) -> std::expected<std::unique_ptr<CaptureHandle>, std::string> {
         make(2, 48000);
         kept = make(6, 44100);  // a second format replaces the first ring
         return std::make_unique<NoCapture>();
       },
       [](const RingMaker&) -> std::expected<std::unique_ptr<CaptureHandle>, std::string> {
         ADD_FAILURE() << "the second capture is tried only when the first fails";
         return std::unexpected(std::string("tried"));
       }});
  ASSERT_TRUE(chosen);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->channels(), 6u);
  // Two 10 ms chunks at 44 100 Hz come out resampled as at least one 48 kHz block.
  const std::vector<float> chunk(441 * 6, 0.25f);
  // Times are in microseconds, 10 ms apart like the chunks. The 882 frames make 960 at 48 kHz, so
  // even after the resampler holds some back, one block of 480 is complete.
  kept->write(chunk, 6, 1000);
  kept->write(chunk, 6, 11000);
  auto block = (*chosen)->read(std::chrono::milliseconds(100));
  ASSERT_TRUE(block && *block);
  // 960 samples are 480 frames of two channels, so the six channels were mapped to stereo on the
  // way.
  EXPECT_EQ((*block)->samples.size(), 960u);
}

TEST(ChooseSystemSource, TheSecondCaptureIsTakenWhenTheFirstCannotStart) {
  // Each starter writes its tone level into the ring it makes, so a read tells
  // which capture the source reads; a ring the failed first one made is not it.
  struct Starter {
    bool starts;
    bool makes_ring;
    float level;
  };
  struct Case {
    const char* name;
    Starter first;
    Starter second;
    std::optional<float> heard;  ///< none: the build fails
    std::string logged;          ///< what the warning holds ("" for nothing)
  };
  const std::vector<Case> cases{
      {"the first starts", {true, true, 0.25f}, {true, true, 0.5f}, 0.25f, ""},
      {"the first fails after making its ring", {false, true, 0.25f}, {true, true, 0.5f}, 0.5f, ""},
      {"the first starts without a ring", {true, false, 0.25f}, {true, true, 0.5f}, 0.5f, ""},
      {"both fail",
       {false, false, 0.25f},
       {false, false, 0.5f},
       std::nullopt,
       "PulseAudio: connect: Connection refused; ALSA: open default: No such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tried;
    const auto starter = [&](const Starter& s, std::string name, std::string error) -> CaptureStarter {
      // The name, error and settings are captured by value because the outer call's parameters are
      // gone by the time this runs; `tried` is shared by reference to record the order.
      return [&, s, name, error](const RingMaker& make) -> std::expected<std::unique_ptr<CaptureHandle>, std::string> {
        tried.push_back(name);
        if (s.makes_ring) {
          const std::vector<float> chunk(480 * 2, s.level);
          auto ring = make(2, 48000);
          // Each chunk is exactly one 480-frame block, so the read below has a whole block without
          // waiting for more.
          ring->write(chunk, 2, 1000);
          ring->write(chunk, 2, 11000);
        }
        // Failing only after the ring was filled leaves a ring at 0.25 behind, and hearing 0.5
        // then proves that it was not the one read.
        if (!s.starts) return std::unexpected(error);
        return std::make_unique<NoCapture>();
      };
    };
    std::ostringstream log;
    auto logger = std::make_shared<spdlog::logger>("audio", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    // The registry is global and spdlog throws on a name already taken, so each round must drop
    // "audio" before the next registers it. The drop also comes before `log`, which the sink
    // writes to, goes out of scope.
    spdlog::register_logger(logger);
    auto chosen = choose_system_source(
        {[] { return TccState::Unavailable; }, [] { return true; },
         starter(c.first, "first", "PulseAudio: connect: Connection refused"),
         starter(c.second, "second", "ALSA: open default: No such file or directory")});
    spdlog::drop("audio");
    // The second starter runs only if the first failed or made no ring.
    const std::vector<std::string> expected_tries =
        c.first.starts && c.first.makes_ring ? std::vector<std::string>{"first"}
                                             : std::vector<std::string>{"first", "second"};
    EXPECT_EQ(tried, expected_tries) << c.name;
    if (c.logged.empty()) {
      // A fallback that works is silent, even though the first capture failed.
      EXPECT_EQ(log.str(), "") << c.name;
    } else {
      // The newline in the search text shows that the two reasons, joined by a semicolon, end the
      // warning.
      EXPECT_NE(log.str().find("[warning] " + c.logged + "\n"), std::string::npos) << c.name << ": " << log.str();
    }
    if (!c.heard) {
      ASSERT_FALSE(chosen) << c.name;
      EXPECT_EQ(bp::audio_error_text(chosen.error()), "audio endpoint changed or was removed") << c.name;
      continue;
    }
    ASSERT_TRUE(chosen) << c.name;
    auto block = (*chosen)->read(std::chrono::milliseconds(100));
    ASSERT_TRUE(block && *block) << c.name;
    // 0.25 and 0.5 are exact as floats, so plain equality holds as long as 48 kHz stereo passes
    // through unchanged.
    EXPECT_EQ((*block)->samples[0], *c.heard) << c.name;
  }
}

TEST(HostClock, PutsMonotonicTimesOnTheMediaClock) {
  const HostClock clock;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const auto ns = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
  const auto media = brindlet_media::now_us();
  // The two clocks are read one after the other, so 2000 us of tolerance covers the time between
  // the reads and the rounding to microseconds.
  EXPECT_NEAR(static_cast<double>(clock.from_ns(ns)), static_cast<double>(media), 2000.0);
  // Half a second later is half a second later; a time before the media
  // clock's origin is 1, never 0.
  EXPECT_EQ(clock.from_ns(ns + 500'000'000) - clock.from_ns(ns), 500'000u);
  EXPECT_EQ(clock.from_ns(0), 1u);
  // now() is read after `ts` was taken, so it may not come out earlier on the same scale.
  EXPECT_GE(clock.now(), clock.from_ns(ns));
}

TEST(Resampler, AnImpossibleRateIsSwrInitWithFfmpegsText) {
  auto made = Resampler::create(0, 2);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("swr_init ")) << made.error();
  // "swr_init " is 9 characters long, so a longer error has some text after the prefix.
  EXPECT_GT(made.error().size(), 9u);
}

TEST(Resampler, KeepsItsHistoryBetweenCalls) {
  // 10 ms chunks at 44 100 Hz: each call's output is short of 480 frames only
  // by the filter's start-up, and the total keeps pace with the input.
  auto made = Resampler::create(44100, 2);
  ASSERT_TRUE(made);
  const std::vector<float> chunk(441 * 2, 0.1f);
  std::vector<float> out;
  // 100 chunks of 441 frames are one second of input, so about 48000 frames are due. Output is
  // appended to `out` across the calls. Losing the history would repeat the start-up shortfall in
  // each call and soon exceed the 64 frames allowed.
  for (int i = 0; i < 100; ++i) made->resample(chunk, out);
  EXPECT_NEAR(static_cast<double>(out.size() / 2), 48000.0, 64.0);
  out.clear();
  // The filter still holds some input at this point, and an empty call leaves it there, so it
  // cannot serve to fetch the tail.
  made->resample({}, out);
  EXPECT_TRUE(out.empty()) << "no input flushes nothing";
}

}  // namespace
}  // namespace brindlet_audio_mac
