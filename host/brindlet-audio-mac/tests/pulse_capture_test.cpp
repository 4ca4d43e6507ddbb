// The PulseAudio monitor capture against a private daemon with two null sinks:
// "speakers" (48 kHz stereo, the default) and "other" (44.1 kHz, 6 channels).
#include "brindlet_audio_mac/pulse_capture.hpp"

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "support/private_pulse.hpp"

namespace brindlet_audio_mac {
namespace {

namespace bp = brindlet_pipeline;
using namespace std::chrono_literals;
using testing::PrivatePulse;

class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pulse_ = PrivatePulse::start({{"speakers", 48000, 2}, {"other", 44100, 6}}, &why);
    if (!pulse_) GTEST_SKIP() << "no private PulseAudio daemon: " << why;
    wav_ = pulse_->folder() / "tone.wav";
    testing::write_tone_wav(wav_, 1000.0, 48000, 20.0);
  }

  std::unique_ptr<PrivatePulse> pulse_;
  std::filesystem::path wav_;
};

/// What reads gave until `blocks` captured blocks came, an error ended them, or
/// `limit` passed.
struct Heard {
  std::vector<float> left;  ///< channel 0 of the captured blocks
  int blocks = 0;
  std::optional<bp::AudioError> error;
};

Heard listen(bp::AudioSource& source, int blocks, std::chrono::milliseconds limit) {
  Heard heard;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (heard.blocks < blocks && std::chrono::steady_clock::now() < until) {
    auto r = source.read(50ms);
    if (!r) {
      heard.error = r.error();
      break;
    }
    if (!*r || (*r)->filled) continue;
    ++heard.blocks;
    for (std::size_t f = 0; f < 480; ++f) heard.left.push_back((*r)->samples[2 * f]);
  }
  return heard;
}

/// The level of `hertz` (half the amplitude) by Goertzel over the last 0.4 s of
/// `samples`: a capture that starts while the sink runs long blocks comes in
/// bursts at first.
double tone_level(const std::vector<float>& samples, double hertz) {
  const std::size_t from = samples.size() > 19200 ? samples.size() - 19200 : 0;
  double s1 = 0, s2 = 0;
  const double k = 2 * std::cos(2 * M_PI * hertz / 48000.0);
  for (std::size_t i = from; i < samples.size(); ++i) {
    const double s = samples[i] + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return std::sqrt(s1 * s1 + s2 * s2 - k * s1 * s2) / static_cast<double>(samples.size() - from);
}

void expect_tone(const Heard& heard) {
  ASSERT_FALSE(heard.error) << bp::audio_error_text(*heard.error);
  ASSERT_GE(heard.blocks, 50);
  const double at = tone_level(heard.left, 1000.0);
  EXPECT_GT(at, 0.15) << "the half-scale tone";
  EXPECT_GT(at, 10 * tone_level(heard.left, 800.0));
  EXPECT_GT(at, 10 * tone_level(heard.left, 1200.0));
}

TEST_F(PulseCapture, TheDefaultSinksToneIsCapturedAt48000Hz) {
  auto player = pulse_->play(wav_);
  auto source = choose_system_source();
  ASSERT_TRUE(source) << bp::audio_error_text(source.error());
  expect_tone(listen(**source, 200, 8s));
}

TEST_F(PulseCapture, ANewDefaultSinkEndsTheRunAndTheNextFollowsItThroughTheResampler) {
  auto player = pulse_->play(wav_, "speakers");
  auto source = choose_system_source();
  ASSERT_TRUE(source) << bp::audio_error_text(source.error());
  ASSERT_GE(listen(**source, 20, 5s).blocks, 20);
  // PulseAudio moves playing streams to a new default sink: one tone at a time.
  player.stop();
  ASSERT_TRUE(pulse_->pactl("set-default-sink other"));
  const auto ended = listen(**source, 1000, 5s);
  ASSERT_TRUE(ended.error);
  EXPECT_EQ("audio capture: " + bp::audio_error_text(*ended.error), "audio capture: audio endpoint changed or was removed");
  source->reset();

  auto other = pulse_->play(wav_, "other");
  auto next = choose_system_source();
  ASSERT_TRUE(next) << bp::audio_error_text(next.error());
  expect_tone(listen(**next, 200, 8s));
}

TEST_F(PulseCapture, AVanishedServerEndsTheRunNotTheProcess) {
  auto source = choose_system_source();
  ASSERT_TRUE(source) << bp::audio_error_text(source.error());
  pulse_->kill();
  const auto ended = listen(**source, 100000, 5s);
  ASSERT_TRUE(ended.error);
  EXPECT_TRUE(std::holds_alternative<bp::AudioError::EndpointChanged>(ended.error->value));
}

TEST(PulseCaptureWithoutServer, FailsAsAChangedEndpointAndLogsPulseAudiosReason) {
  setenv("PULSE_SERVER", "unix:/nonexistent/brindlet/pa.sock", 1);
  std::ostringstream log;
  auto logger = std::make_shared<spdlog::logger>("audio", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  spdlog::register_logger(logger);
  auto source = choose_system_source();
  spdlog::drop("audio");
  ASSERT_FALSE(source);
  EXPECT_TRUE(std::holds_alternative<bp::AudioError::EndpointChanged>(source.error().value));
  EXPECT_NE(log.str().find("PulseAudio: connect: "), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("warning"), std::string::npos) << log.str();
}

}  // namespace
}  // namespace brindlet_audio_mac
