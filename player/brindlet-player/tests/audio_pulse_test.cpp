// The sound output end to end: SDL2 playing into a private PulseAudio daemon's
// null sink, recorded back from the sink's monitor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "brindlet_media/clock.hpp"
#include "brindlet_player/audio_output.hpp"
#include "support/audio_tone.hpp"
#include "support/pulse_daemon.hpp"

// SDL 2.26's PulseAudio device watcher never releases the operation of its
// last sink query (inside libpulse, whose frames the fast unwinder cannot
// walk past); the D-Bus suppression is the one the window tests need.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libpulse.so\n";
}

namespace {

namespace audio = brindlet_player::audio;
namespace fs = std::filesystem;

// The samples from the first one louder than `floor` on.
std::span<const float> audio_from_sound(std::span<const float> s, float floor) {
  const auto at = std::find_if(s.begin(), s.end(), [&](float v) { return std::abs(v) > floor; });
  return s.subspan(static_cast<std::size_t>(at - s.begin()));
}

TEST(AudioPulse, AToneThroughSdlIsRecordedBackFromTheSinkAtOneKilohertz) {
  using namespace std::chrono_literals;
  brindlet_voice::testing::PulseDaemon daemon;
  const std::string why = daemon.start();
  ASSERT_TRUE(why.empty()) << why;
  ::setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
  const fs::path evidence = fs::path(daemon.folder()) / "evidence";
  fs::create_directories(evidence);

  auto recording = daemon.record("speakers.monitor");
  ASSERT_TRUE(recording.wait_started(5s));

  auto ring = audio::PacketRing::create(audio::kPacketRingRecords);
  auto shared = std::make_shared<audio::AudioShared>();
  auto devices = audio::sdl_audio_devices();
  std::uint64_t underruns_while_fed = 0;
  {
    auto out = audio::start_output(brindlet_msp::AudioConfig{48000, 2, 10, 1, 96000, 0, 0, {}},
                                   std::move(ring.consumer), shared, evidence, *devices);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->device_rate, 48000u);

    // The host's side: one 10 ms packet every 10 ms for two seconds, the first
    // six at once, so that this thread's own stalls on a busy machine (it is no
    // real-time thread) do not show as underruns of the playout.
    constexpr std::uint16_t lead = 6;
    brindlet_player::testing::AudioToneSource tone(2, 1000, 0.5F);
    const auto begin = std::chrono::steady_clock::now();
    const auto host_start = static_cast<std::int64_t>(brindlet_media::now_us());
    for (std::uint16_t seq = 0; seq < 200; ++seq) {
      if (seq >= lead) std::this_thread::sleep_until(begin + (seq - lead) * 10ms);
      const std::int64_t ts = host_start + std::int64_t{seq} * 10'000;
      while (!ring.producer.push(tone.next(seq, ts, static_cast<std::int64_t>(brindlet_media::now_us())))) {
        std::this_thread::sleep_for(1ms);
      }
    }
    std::this_thread::sleep_for(50ms);
    underruns_while_fed = shared->underruns.load();
    EXPECT_GT(shared->played_frames.load(), 48000u);
  }  // dropping the output completes audio.wav
  std::this_thread::sleep_for(200ms);
  const std::vector<float> recorded = recording.stop();

  EXPECT_EQ(underruns_while_fed, 0u);
  const auto sound = audio_from_sound(recorded, 0.05F);
  ASSERT_GT(sound.size(), 24000u) << "recorded " << recorded.size() << " samples";
  EXPECT_NEAR(brindlet_player::testing::audio_peak_hz(sound.subspan(4800), 48000.0), 1000.0, 10.0);

  std::ifstream in(evidence / "audio.wav", std::ios::binary);
  const std::string wav(std::istreambuf_iterator<char>(in), {});
  ASSERT_GT(wav.size(), 44u + 48000u * 8u);
  std::vector<float> samples((wav.size() - 44) / 4);
  std::memcpy(samples.data(), wav.data() + 44, samples.size() * 4);
  const auto left = brindlet_player::testing::audio_channel(samples, 2, 0);
  const auto played = audio_from_sound(left, 0.05F);
  ASSERT_GT(played.size(), 24000u);
  EXPECT_NEAR(brindlet_player::testing::audio_peak_hz(played.subspan(4800), 48000.0), 1000.0, 10.0);
}

}  // namespace
