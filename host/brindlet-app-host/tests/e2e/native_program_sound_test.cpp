// A viewer of ours listens to the real `brindlet` program: started with
// --fixture-audio, the host sends its test tone on the `audio` track; the viewer
// joins with the shell's proof, subscribes only the sound, opens its sealed
// datagrams and decodes the Opus packets with libopus. Left holds 440 Hz, right
// 660 Hz, each at 0.2, and nothing else worth hearing. The same packets, put in
// an Ogg file, decode with the ffmpeg program's own Opus decoder to the same
// tones. With sound sending off, what comes is silence.
#include "e2e/program_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brindlet_capture_mac_testing/xvfb.hpp"
#include "support/private_pulse.hpp"

#include <opus/opus_multistream.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <thread>

namespace brindlet_app_host::test_support {
namespace {

constexpr auto kNativeProgramSoundLimit = kProgramLimit;
constexpr int kRate = 48000;

using NativeProgramSound = ProgramHost;

// What a viewer heard: the last `count` packets it received, consecutive, and
// the packets it missed on the way to them.
struct NativeProgramSoundHeard {
  std::vector<SoundPacket> packets;
  std::uint64_t received = 0;
  std::uint64_t missed = 0;
};

// Joins the host as the owner, subscribed to the sound alone, and listens until
// `count` consecutive packets came. A machine under load may lose a packet to a
// subscriber that fell behind (the host drops it for that subscriber rather than
// wait); the listening then starts over, and the misses are counted.
NativeProgramSoundHeard listen(ViewOptions options, std::size_t count, std::string& why,
             std::chrono::milliseconds limit = kNativeProgramSoundLimit) {
  boost::asio::io_context io;
  options.track.clear();
  options.audio = true;
  ViewClient viewer(io, options);
  NativeProgramSoundHeard heard;
  auto& packets = heard.packets;
  const bool done = turn_until(nullptr, io, {&viewer}, [&] {
    while (auto p = viewer.take_sound()) {
      ++heard.received;
      if (!packets.empty()) {
        const auto step = static_cast<std::uint16_t>(p->sequence - packets.back().sequence);
        if (step != 1) {
          heard.missed += step == 0 || step > 0x8000 ? 1 : step - 1u;
          packets.clear();
        }
      }
      packets.push_back(std::move(*p));
      if (packets.size() >= count) return true;
    }
    return viewer.closed().has_value();
  }, limit);
  if (!done || viewer.closed()) {
    why = fmt::format("{} packets; closed: {}; seen: {}", packets.size(),
                      viewer.closed() ? viewer.closed()->reason : "no", ::testing::PrintToString(viewer.seen()));
  } else if (viewer.stats().unseal_failures != 0 || viewer.stats().sound_malformed != 0) {
    why = fmt::format("{} datagrams did not open, {} did not read", viewer.stats().unseal_failures,
                      viewer.stats().sound_malformed);
  } else if (!viewer.sound_config() || !viewer.sound_config()->audio) {
    why = "no sound configuration";
  } else {
    const auto& a = *viewer.sound_config()->audio;
    if (a.sample_rate != 48000 || a.channels != 2 || a.block_ms != 10) {
      why = fmt::format("configured {} Hz, {} channels, {} ms", a.sample_rate, a.channels, a.block_ms);
    }
  }
  return heard;
}

// Interleaved stereo decoded with libopus, one 10 ms block a packet.
std::vector<float> decode(const std::vector<SoundPacket>& packets) {
  int error = 0;
  const unsigned char mapping[2] = {0, 1};
  OpusMSDecoder* decoder = opus_multistream_decoder_create(kRate, 2, 1, 1, mapping, &error);
  EXPECT_NE(decoder, nullptr);
  std::vector<float> out;
  std::vector<float> block(2 * 480);
  for (const auto& p : packets) {
    const int n = opus_multistream_decode_float(decoder, p.payload.data(), static_cast<opus_int32>(p.payload.size()),
                                                block.data(), 480, 0);
    EXPECT_EQ(n, 480) << "packet " << p.sequence;
    if (n > 0) out.insert(out.end(), block.begin(), block.begin() + 2 * n);
  }
  opus_multistream_decoder_destroy(decoder);
  return out;
}

// The amplitude of the `hz` component of channel `channel` over `frames` frames
// from `first` (Goertzel's filter; a whole number of hertz over one second is
// one exact bin).
double amplitude(const std::vector<float>& stereo, int channel, std::size_t first, std::size_t frames, double hz) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / kRate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double s = stereo[2 * (first + i) + channel] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(frames);
}

// Left holds 440 Hz and right 660 Hz at 0.2 ± 10 %; every other bin looked at
// lies 40 dB or more below the channel's tone. One second, after the first 200 ms.
void expect_the_tone(const std::vector<float>& stereo, const std::string& what) {
  constexpr std::size_t first = kRate / 5, frames = kRate;
  ASSERT_GE(stereo.size(), 2 * (first + frames)) << what;
  const double tones[2] = {440, 660};
  for (int channel = 0; channel < 2; ++channel) {
    const double tone = amplitude(stereo, channel, first, frames, tones[channel]);
    EXPECT_NEAR(tone, 0.2, 0.02) << what << ", channel " << channel;
    for (const double other : {100.0, 220.0, 440.0, 550.0, 660.0, 880.0, 1320.0, 1000.0, 3000.0, 8000.0, 15000.0}) {
      if (other == tones[channel]) continue;
      const double level = amplitude(stereo, channel, first, frames, other);
      EXPECT_LT(20 * std::log10(std::max(level, 1e-12) / tone), -40.0)
          << what << ", channel " << channel << " at " << other << " Hz";
    }
  }
}

// The packets in an Ogg Opus file: the identification header from the stream's
// layout (stereo, one coupled stream), 480 samples a packet.
std::string write_ogg(const std::vector<SoundPacket>& packets, const std::filesystem::path& path) {
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, "ogg", path.c_str()) < 0) return "no ogg muxer";
  AVStream* stream = avformat_new_stream(out, nullptr);
  stream->time_base = AVRational{1, kRate};
  AVCodecParameters* par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = AV_CODEC_ID_OPUS;
  par->sample_rate = kRate;
  av_channel_layout_default(&par->ch_layout, 2);
  // "OpusHead", version 1, 2 channels, pre-skip 312, 48000 Hz, gain 0, family 0.
  const std::uint8_t head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01, 0x80, 0xbb, 0, 0, 0, 0, 0};
  par->extradata = static_cast<std::uint8_t*>(av_mallocz(sizeof head + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(std::begin(head), std::end(head), par->extradata);
  par->extradata_size = sizeof head;
  std::string why;
  if (avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) why = "cannot open the file";
  if (why.empty() && avformat_write_header(out, nullptr) < 0) why = "header refused";
  std::int64_t pts = 0;
  for (const auto& p : packets) {
    if (!why.empty()) break;
    AVPacket* packet = av_packet_alloc();
    av_new_packet(packet, static_cast<int>(p.payload.size()));
    std::copy(p.payload.begin(), p.payload.end(), packet->data);
    packet->pts = packet->dts = pts;
    packet->duration = 480;
    packet->stream_index = stream->index;
    pts += 480;
    if (av_interleaved_write_frame(out, packet) < 0) why = "packet refused";
    av_packet_free(&packet);
  }
  if (why.empty() && av_write_trailer(out) < 0) why = "trailer refused";
  avio_closep(&out->pb);
  avformat_free_context(out);
  return why;
}

// The samples of a 32-bit float stereo WAV file.
std::vector<float> read_wav(const std::filesystem::path& path) {
  const std::string bytes = entry_test::slurp(path);
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::string id = bytes.substr(pos, 4);
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (id == "data") {
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - pos - 8) / sizeof(float);
      std::vector<float> samples(n);
      std::memcpy(samples.data(), bytes.data() + pos + 8, n * sizeof(float));
      return samples;
    }
    pos += 8 + size + (size & 1);
  }
  return {};
}

TEST_F(NativeProgramSound, TheToneComesAsConsecutiveOpusPacketsTenMillisecondsApart) {
  ASSERT_TRUE(start_host({"--fixture-audio"})) << printed();
  std::string why;
  const auto heard = listen(view_options(), 200, why);
  ASSERT_TRUE(why.empty()) << why << host_->err();
  const auto& packets = heard.packets;
  ASSERT_EQ(packets.size(), 200u);
  EXPECT_LE(heard.missed * 50, heard.received) << "missed " << heard.missed << " of " << heard.received;

  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    gaps.push_back(static_cast<std::int64_t>(packets[i].time_us - packets[i - 1].time_us));
  }
  // Each block is stamped when it is made: a loaded machine wakes the chain late
  // now and then (a late block and the next, made on time, lie closer together;
  // after a long stall the cadence starts again from then, with no burst), but
  // the blocks keep their 10 ms cadence and never run ahead of it.
  std::sort(gaps.begin(), gaps.end());
  EXPECT_NEAR(static_cast<double>(gaps[gaps.size() / 2]), 10'000.0, 500.0) << "gaps from " << gaps.front() << " to "
                                                                             << gaps.back();
  for (std::size_t i = 1; i < packets.size(); ++i) {
    // The first packet heard may itself have been made up to a block late.
    EXPECT_GT(packets[i].time_us - packets[0].time_us, (i - 1) * 10'000) << "packet " << i << " came early";
  }
  for (const auto& p : packets) EXPECT_LE(p.payload.size(), 1500u);

  expect_the_tone(decode(packets), "libopus");

  // The same packets in an Ogg file decode with ffmpeg's own Opus decoder.
  const auto ogg = root_ / "tone.ogg";
  const auto wav = root_ / "tone.wav";
  ASSERT_EQ(write_ogg(packets, ogg), "");
  const std::string command = fmt::format("ffmpeg -nostdin -v error -y -c:a opus -i '{}' -c:a pcm_f32le '{}'",
                                          ogg.string(), wav.string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  expect_the_tone(read_wav(wav), "ffmpeg");
}

TEST_F(NativeProgramSound, WithSoundSendingOffTheSoundIsSilent) {
  std::filesystem::create_directories(root_ / "data");
  std::ofstream(root_ / "data" / "settings.json")
      << R"({"format": "brindlet.host-settings", "v": 1, "send_sound": false})";
  ASSERT_TRUE(start_host({"--fixture-audio"})) << printed();
  std::string why;
  const auto heard = listen(view_options(), 100, why);
  ASSERT_TRUE(why.empty()) << why << host_->err();
  const auto stereo = decode(heard.packets);
  ASSERT_EQ(stereo.size(), 100u * 960);
  double peak = 0;
  for (float s : stereo) peak = std::max(peak, static_cast<double>(std::abs(s)));
  EXPECT_LT(peak, 1e-4) << "silence, not the tone";
}

// The real host without --fixture, on an X server and a private PulseAudio
// daemon of the test's own: null sinks "speakers" (48 kHz stereo, the default)
// and "other" (44.1 kHz, 6 channels). The host captures the default sink's
// monitor for the plan System.
class NativeProgramSystemSound : public ProgramHost {
 protected:
  void SetUp() override {
    ProgramHost::SetUp();
    fixture_ = false;
    const auto xvfb = brindlet_capture_mac::testing::find_xvfb();
    if (!xvfb || !xvfb_.start(*xvfb)) GTEST_SKIP() << "no X server for the host's real capture";
    std::string why;
    pulse_ = brindlet_audio_mac::testing::PrivatePulse::start({{"speakers", 48000, 2}, {"other", 44100, 6}}, &why);
    if (!pulse_) GTEST_SKIP() << "no private PulseAudio daemon: " << why;
    brindlet_audio_mac::testing::write_tone_wav(root_ / "tone.wav", 1000.0, 48000, 120.0);
  }
  void TearDown() override {
    host_.reset();
    players_.clear();
    pulse_.reset();
    ProgramHost::TearDown();
  }

  bool start() { return start_host({}, {{"DISPLAY", xvfb_.display}}); }
  void play(const std::string& sink) { players_.push_back(pulse_->play(root_ / "tone.wav", sink)); }

  // Both channels carry the 1 kHz tone (about 0.49), far above the other bins.
  static void expect_1khz(const std::vector<float>& stereo, const std::string& what) {
    constexpr std::size_t first = kRate / 5, frames = kRate / 2;
    ASSERT_GE(stereo.size(), 2 * (first + frames)) << what;
    for (int channel = 0; channel < 2; ++channel) {
      const double tone = amplitude(stereo, channel, first, frames, 1000);
      EXPECT_GT(tone, 0.3) << what << ", channel " << channel;
      for (const double other : {440.0, 660.0, 2000.0, 5000.0}) {
        EXPECT_LT(amplitude(stereo, channel, first, frames, other), tone / 30) << what << " at " << other << " Hz";
      }
    }
  }

  brindlet_capture_mac::testing::Xvfb xvfb_;
  std::unique_ptr<brindlet_audio_mac::testing::PrivatePulse> pulse_;
  std::vector<brindlet_audio_mac::testing::Child> players_;
};

TEST_F(NativeProgramSystemSound, TheDefaultSinksToneReachesTheViewer) {
  play("speakers");
  ASSERT_TRUE(start()) << printed();
  std::string why;
  const auto heard = listen(view_options(), 100, why);
  ASSERT_TRUE(why.empty()) << why << host_->err();
  expect_1khz(decode(heard.packets), "speakers");
}

TEST_F(NativeProgramSystemSound, ANewDefaultSinkEndsTheRunAndTheNextCapturesItThroughTheResampler) {
  play("speakers");
  ASSERT_TRUE(start()) << printed();
  // One viewer listens throughout: the chain reads only for a subscriber.
  boost::asio::io_context io;
  auto options = view_options();
  options.track.clear();
  options.audio = true;
  ViewClient viewer(io, options);
  const std::string ended = "audio capture: audio endpoint changed or was removed";
  std::size_t before = 0;
  bool changed = false;
  std::vector<SoundPacket> after;
  const bool done = turn_until(nullptr, io, {&viewer}, [&] {
    while (auto p = viewer.take_sound()) {
      if (!changed && ++before == 50) {
        // PulseAudio moves playing streams to a new default sink: one tone at a time.
        players_.clear();
        changed = pulse_->pactl("set-default-sink other");
        play("other");
      } else if (changed && printed().find(ended) != std::string::npos) {
        after.push_back(std::move(*p));
      }
    }
    return after.size() >= 100 || viewer.closed().has_value();
  }, kNativeProgramSoundLimit);
  ASSERT_TRUE(done && changed) << printed();
  // A turn can bring several packets at once: the first hundred are checked.
  ASSERT_GE(after.size(), 100u) << printed();
  after.erase(after.begin() + 100, after.end());
  expect_1khz(decode(after), "other, resampled");
}

TEST_F(NativeProgramSystemSound, WithoutASoundServerTheRunFailsAndTheHostLives) {
  pulse_.reset();
  // Nor an ALSA device to fall back on, whatever this machine has.
  entry_test::fs::create_directories(root_ / "home");
  std::ofstream(root_ / "home" / ".asoundrc") << "pcm.!default { type hw card 99 }\n";
  ASSERT_TRUE(start()) << printed();
  std::string why;
  const auto heard = listen(view_options(), 10, why, std::chrono::seconds(10));
  EXPECT_TRUE(heard.packets.empty());
  EXPECT_TRUE(entry_test::eventually(
      [&] { return printed().find("PulseAudio: connect: ") != std::string::npos; }, std::chrono::seconds(30)))
      << printed();
  EXPECT_NE(printed().find("; ALSA: "), std::string::npos) << "both captures were tried: " << printed();
  EXPECT_EQ(::kill(host_->pid(), 0), 0) << "the host ended";
}

// Without a sound server the host captures the ALSA device its user's ALSA
// configuration makes the default: here a file device over ALSA's null device
// whose input is a named pipe that the test fills with a 1 kHz tone in real time
// (a file would come in faster than real time).
TEST_F(NativeProgramSystemSound, WithoutASoundServerTheAlsaDevicesToneReachesTheViewer) {
  pulse_.reset();
  const auto pipe = root_ / "tone.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  entry_test::fs::create_directories(root_ / "home");
  std::ofstream(root_ / "home" / ".asoundrc")
      << "pcm.!default { type file; slave.pcm { type null } file \"/dev/null\" infile \"" << pipe.string()
      << "\" format raw }\n";
  // Read and write ends both here: the host's open never waits for a writer, and
  // a write never blocks nor raises SIGPIPE once the host is gone.
  const int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<float> chunk(480 * 2);
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t frame = 0; !done.load(); frame += 480) {
      for (std::size_t i = 0; i < 480; ++i) {
        const double t = static_cast<double>(frame + i) / kRate;
        const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * t));
        chunk[2 * i] = chunk[2 * i + 1] = v;
      }
      // Lost when the pipe is full (before the host reads it): the tone goes on.
      (void)!::write(fd, chunk.data(), chunk.size() * sizeof(float));
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
  struct Stop {
    std::atomic<bool>& done;
    std::thread& writer;
    int fd;
    ~Stop() {
      done = true;
      writer.join();
      ::close(fd);
    }
  } stop{done, writer, fd};
  ASSERT_TRUE(start()) << printed();
  std::string why;
  const auto heard = listen(view_options(), 100, why);
  ASSERT_TRUE(why.empty()) << why << host_->err();
  expect_1khz(decode(heard.packets), "ALSA");
}

}  // namespace
}  // namespace brindlet_app_host::test_support
