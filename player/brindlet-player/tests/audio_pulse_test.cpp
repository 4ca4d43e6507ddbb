// Sound end to end on a private PulseAudio daemon: the output, SDL2 playing
// into its null sink, recorded back from the sink's monitor; the microphone,
// SDL2 capturing its default source, a sine, into voice packets.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brindlet_media/clock.hpp"
#include "brindlet_player/audio_output.hpp"
#include "brindlet_player/voice.hpp"
#include "support/audio_tone.hpp"
#include "support/pulse_daemon.hpp"

// The leak checker's suppressions for libpulse and the session bus are the test
// binary's, in stream_run_test.cpp.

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
  std::uint64_t late_calls_while_fed = 0;
  // How late this thread, the stand-in for the host, fed its packets. No real
  // time thread, on a loaded machine it can be held up past its lead.
  std::chrono::steady_clock::duration feeder_late{};
  constexpr std::uint16_t lead = 6;  // packets sent at once at the start
  constexpr long long lead_ms = lead * 10;
  {
    auto out = audio::start_output(brindlet_msp::AudioConfig{48000, 2, 10, 1, 96000, 0, 0, {}},
                                   std::move(ring.consumer), shared, evidence, *devices);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->device_rate, 48000u);

    // The host's side: one 10 ms packet every 10 ms for two seconds, the first
    // six at once, so that this thread's own stalls on a busy machine (it is no
    // real-time thread) do not show as underruns of the playout.
    brindlet_player::testing::AudioToneSource tone(2, 1000, 0.5F);
    const auto begin = std::chrono::steady_clock::now();
    const auto host_start = static_cast<std::int64_t>(brindlet_media::now_us());
    for (std::uint16_t seq = 0; seq < 200; ++seq) {
      if (seq >= lead) {
        const auto due = begin + (seq - lead) * 10ms;
        std::this_thread::sleep_until(due);
        feeder_late = std::max(feeder_late, std::chrono::steady_clock::now() - due);
      }
      const std::int64_t ts = host_start + std::int64_t{seq} * 10'000;
      while (!ring.producer.push(tone.next(seq, ts, static_cast<std::int64_t>(brindlet_media::now_us())))) {
        std::this_thread::sleep_for(1ms);
      }
    }
    std::this_thread::sleep_for(50ms);
    underruns_while_fed = shared->underruns.load();
    late_calls_while_fed = shared->late_calls.load();
    EXPECT_GT(shared->played_frames.load(), 48000u);
  }  // dropping the output completes audio.wav
  std::this_thread::sleep_for(200ms);
  const std::vector<float> recorded = recording.stop();

  // The queue never ran dry while it was fed in time. A device callback held
  // up past the device's buffer by a busy machine (the test runs beside
  // others, no real-time thread) is the machine's gap, not the queue's, and
  // is only reported; so is the run whose feeder was held up past its lead.
  const auto late_ms = std::chrono::duration_cast<std::chrono::milliseconds>(feeder_late).count();
  if (late_ms < (lead_ms - 10)) {
    EXPECT_EQ(underruns_while_fed - late_calls_while_fed, 0u)
        << "the device's own late callbacks: " << late_calls_while_fed << "; the feeder at most " << late_ms
        << " ms late";
  } else {
    std::cout << "the feeder was held up " << late_ms << " ms, past its lead: underruns not judged\n";
  }
  if (late_calls_while_fed != 0) std::cout << "device callbacks later than its buffer: " << late_calls_while_fed << "\n";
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


namespace voice = brindlet_player::voice;
using brindlet_player::NetCommand;
using brindlet_player::VoicePacket;

class VoicePulseSurroundings final : public voice::MicSurroundings {
 public:
  void set_microphone(bool) override {}
  void set_mic_why(std::string_view why) override { whys.emplace_back(why); }
  void build_frame() override {}
  std::vector<std::string> whys;
};

TEST(VoicePulse, TheDefaultSourceThroughSdlGivesPacketsOfItsFourHundredFortyHertz) {
  using namespace std::chrono_literals;
  brindlet_voice::testing::PulseDaemon daemon;
  const std::string why = daemon.start();
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_TRUE(daemon.pactl("load-module module-sine-source source_name=tone rate=44100 frequency=440"));
  ASSERT_TRUE(daemon.pactl("set-default-source tone"));
  ::setenv("SDL_AUDIODRIVER", "pulseaudio", 1);

  boost::asio::io_context io;
  auto [net_tx, net_rx] = brindlet_msp_quic::BoundedChannel<NetCommand>::make(io.get_executor(), 8);
  // Room for all of the run: PulseAudio may deliver the first capture in one
  // block, and here no net thread takes packets as they come.
  auto [voice_tx, voice_rx] = brindlet_player::VoiceRing::make(io.get_executor(), 1000);
  auto devices = brindlet_player::audio::sdl_audio_devices();
  auto permission = voice::system_mic_permission();
  VoicePulseSurroundings surroundings;
  std::ostringstream err;
  voice::MicSetup setup;
  setup.devices = devices.get();
  setup.permission = permission.get();
  setup.surroundings = &surroundings;
  setup.net = net_tx;
  const auto setup_stats = std::make_shared<brindlet_player::StatsCounters>();
  setup.outlet = voice::PacketOutlet{voice_tx, setup_stats};
  setup.err = &err;
  voice::MicVoice mic(std::move(setup));
  mic.start_microphone(true);
  ASSERT_TRUE(mic.running()) << err.str();

  std::vector<VoicePacket> packets;
  const auto begin = std::chrono::steady_clock::now();
  while (packets.size() < 150 && std::chrono::steady_clock::now() - begin < 10s) {
    while (auto p = voice_rx.try_recv()) packets.push_back(*p);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(mic.shared()->heard.load());
  mic.start_microphone(false);
  EXPECT_FALSE(mic.running());
  ASSERT_GE(packets.size(), 150u);
  EXPECT_EQ(setup_stats->voice_unsent.load(), 0u);
  // PulseAudio hands over its first second or so in a rush, and each buffer
  // is dated by its arrival, so packet times are not checked here.
  for (std::size_t i = 1; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].seq, static_cast<std::uint16_t>(packets[i - 1].seq + 1));
  }

  int code = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &code);
  ASSERT_EQ(code, OPUS_OK);
  std::vector<float> pcm;
  std::vector<float> out(5760);
  for (const VoicePacket& p : packets) {
    const int n = opus_decode_float(decoder, p.data.data(), p.len, out.data(), 5760, 0);
    ASSERT_GT(n, 0);
    pcm.insert(pcm.end(), out.begin(), out.begin() + n);
  }
  opus_decoder_destroy(decoder);
  ASSERT_GT(pcm.size(), 4800u + 16384u);
  EXPECT_NEAR(brindlet_player::testing::audio_peak_hz(std::span<const float>(pcm).subspan(4800), 48000.0), 440.0, 5.0);
}

}  // namespace
