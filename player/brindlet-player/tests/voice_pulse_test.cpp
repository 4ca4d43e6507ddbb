// The microphone end to end: SDL2 capturing a private PulseAudio daemon's
// default source, a 440 Hz sine at 44.1 kHz, into voice packets.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <opus/opus.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "brindlet_player/voice.hpp"
#include "support/audio_tone.hpp"
#include "support/pulse_daemon.hpp"

// SDL 2.26's PulseAudio device watcher never releases the operation of its
// last source query (inside libpulse); the D-Bus suppression is the one the
// window tests need.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libpulse.so\n";
}

namespace {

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
  auto [voice_tx, voice_rx] = brindlet_msp_quic::BoundedChannel<VoicePacket>::make(io.get_executor(), 1000);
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
