/*
 * Checks the path from a stream's audio configuration to a running output device: the layout check
 * alone, then start_output against scripted devices, then the one-line text formats. The fixture
 * gives a test its temporary folder, the shared counters and the producer end of a packet ring,
 * whose consumer end goes into the output. Sound tests push encoded tone packets and then pump the
 * device's probe in place of a real callback, so the test decides how much is played. The finished
 * evidence files are examined after the output has been dropped or its start has failed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "brindlet_player/audio_output.hpp"
#include "brindlet_player/stats_counters.hpp"
#include "support/audio_tone.hpp"

namespace {

namespace audio = brindlet_player::audio;
namespace fs = std::filesystem;
using brindlet_player::testing::AudioToneSource;

// Leaving out the last three arguments gives zero streams and an empty mapping, the form that asks
// opus_layout for its default layout. That default exists for one and two channels only.
brindlet_msp::AudioConfig audio_config(std::uint8_t channels, std::uint8_t streams = 0, std::uint8_t coupled = 0,
                                       std::vector<std::uint8_t> mapping = {}) {
  return brindlet_msp::AudioConfig{48000, channels, 10, 1, 256000, streams, coupled, std::move(mapping)};
}

using AudioScript = audio::ScriptedAudioDevices::Script;

// A script with the defaults, changed by `change`.
template <class F>
AudioScript audio_script(F change) {
  AudioScript s;
  change(s);
  return s;
}

// When usable is false, layout is ignored and the refusal text is checked instead.
struct AudioLayoutCase {
  brindlet_msp::AudioConfig config;
  bool usable;
  audio::OpusLayout layout;
};

TEST(AudioLayout, TableOfConfigurations) {
  // With 1 stream and 1 coupled, the decoder yields 1 + 1 = 2 channels, so mapping entries 0 and 1
  // are valid and 2 is one too far. 255 is accepted although it is above that limit, as Opus
  // reserves it for a silent channel. The nine-channel row is consistent in itself and is refused
  // all the same.
  const std::vector<AudioLayoutCase> cases{
      {audio_config(1), true, {1, 1, 0, {}}},
      {audio_config(1, 1, 0, {0}), true, {1, 1, 0, {0}}},  // the same layout as written with no mapping
      {audio_config(2), true, {2, 1, 1, {0, 1}}},
      {audio_config(6, 4, 2, {0, 4, 1, 2, 3, 5}), true, {6, 4, 2, {0, 4, 1, 2, 3, 5}}},
      {audio_config(2, 1, 1, {0, 255}), true, {2, 1, 1, {0, 255}}},
      {audio_config(2, 1, 1, {0, 2}), false, {}},     // an entry of streams + coupled
      {audio_config(2, 1, 2, {0, 1}), false, {}},     // more coupled than streams
      {audio_config(2, 1, 1, {0}), false, {}},        // one entry short
      {audio_config(6), false, {}},                   // no default beyond stereo
      {audio_config(0), false, {}},
      {audio_config(9, 9, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8}), false, {}},
  };
  for (const auto& c : cases) {
    const auto got = audio::opus_layout(c.config);
    ASSERT_EQ(got.has_value(), c.usable) << audio::describe(c.config);
    if (got) {
      EXPECT_EQ(*got, c.layout) << audio::describe(c.config);
    } else {
      EXPECT_EQ(got.error(), "unusable audio layout " + audio::describe(c.config));
    }
  }
  // The explicit mapping {0} and the empty one compare equal because unused mapping entries are
  // zero.
  EXPECT_EQ(audio::opus_layout(audio_config(1)), audio::opus_layout(audio_config(1, 1, 0, {0})));
}

TEST(AudioLayout, RefusalNamesTheWholeConfiguration) {
  EXPECT_EQ(audio::opus_layout(audio_config(6)).error(),
            "unusable audio layout AudioConfig { sample_rate: 48000, channels: 6, block_ms: 10, redundancy: 1, "
            "bitrate_bps: 256000, streams: 0, coupled_streams: 0, mapping: [] }");
}

// `start_output` on a scripted device, with a temporary evidence folder.
class AudioOutputFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // folders. The removal below clears what an earlier run with the same id may have left, so
    // checks for absent files start from an empty folder.
    folder_ = fs::temp_directory_path() /
              ("brindlet-audio-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // A test may have taken away the write permission, so the owner's rights come back before the
    // removal. The existence check matters because fs::permissions throws on a missing path, and
    // one test points folder_ at a folder that does not exist.
    if (fs::exists(folder_)) fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(folder_);
  }

  std::expected<audio::AudioOutput, std::string> start(audio::ScriptedAudioDevices& devices,
                                                       const brindlet_msp::AudioConfig& config = audio_config(1),
                                                       bool evidence = true) {
    // Each call makes a new ring and replaces producer_, so packets pushed later reach only the
    // output started last. Push after start, not before.
    auto ring = audio::PacketRing::create(audio::kPacketRingRecords);
    producer_ = std::move(ring.producer);
    return audio::start_output(config, std::move(ring.consumer), shared_,
                               evidence ? std::optional<fs::path>(folder_) : std::nullopt, devices);
  }

  std::string read(const fs::path& p) {
    // Binary mode and the stream buffer iterator keep every byte, whitespace included. A file that
    // cannot be opened reads as an empty string.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path folder_;
  std::shared_ptr<audio::AudioShared> shared_ = std::make_shared<audio::AudioShared>();
  audio::PacketRing::Producer producer_;
  // Serves as the next sequence number and, because numbering starts at 0, as the count of packets
  // pushed so far.
  std::uint16_t pushed_ = 0;
};

TEST_F(AudioOutputFixture, FailuresLeaveNothingRunning) {
  {
    audio::ScriptedAudioDevices none(audio_script([](AudioScript& s) { s.present = false; }));
    auto out = start(none);
    // This must stop the test on failure: calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "no audio output device");
  }
  {
    audio::ScriptedAudioDevices devices({});
    // This layout passes opus_layout, since 100 coupled is not more than 200 streams and both
    // mapping entries are in range. The Opus decoder then refuses it, because 200 + 100 = 300
    // exceeds the 255 channels it can address. The probe shows that this happens before a device
    // is built.
    auto out = start(devices, audio_config(2, 200, 100, {0, 1}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(),
              "opus multistream decoder OpusLayout { channels: 2, streams: 200, coupled_streams: 100, mapping: [0, 1, "
              "0, 0, 0, 0, 0, 0] } (-1)");
    EXPECT_FALSE(devices.probe()->built);
  }
  {
    audio::ScriptedAudioDevices devices(audio_script([](AudioScript& s) { s.fail_start = "device busy"; }));
    auto out = start(devices);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "audio output: device busy");
    EXPECT_TRUE(devices.probe()->destroyed);
    // The tap was stopped too: its files are complete.
    EXPECT_EQ(fs::file_size(folder_ / "audio.wav"), 44u);
  }
  {
    audio::ScriptedAudioDevices devices(audio_script([](AudioScript& s) { s.fail_build = "no such format"; }));
    auto out = start(devices);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "audio output: no such format");
  }
  // The failed starts above can leave a header-only file here. Without this removal the last check
  // could not tell that a refused layout creates no file.
  fs::remove(folder_ / "audio.wav");
  {
    audio::ScriptedAudioDevices devices({});
    auto out = start(devices, audio_config(6));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("unusable audio layout AudioConfig { sample_rate: 48000, channels: 6"));
    EXPECT_FALSE(fs::exists(folder_ / "audio.wav"));
  }
}

// The expected period is 5 ms of the device's rate: 240 frames at 48000, 220 at 44100 (220.5 cut
// down) and 480 at 96000. If the device gives no period range, or one starting above that, as 256
// is above 240, its default of 512 stands.
struct AudioFormatCase {
  const char* name;
  audio::ScriptedAudioDevices::Script script;
  std::uint32_t rate;
  std::uint32_t period;
  // Decoded frames consumed per device frame, 48000 / rate: 0.5 at 96000, so each decoded frame
  // spans two device frames.
  double step;
  std::uint32_t buffer;  // 20 ms, or a period when that is longer
};

TEST_F(AudioOutputFixture, TheDeviceFormatFollowsWhatTheDeviceOffers) {
  // In the last row neither 48000 entry serves: one has two channels but integer samples, the
  // other has float samples but six channels. The device therefore stays at its default 96000.
  const std::vector<AudioFormatCase> cases{
      {"stereo 48k", audio_script([](AudioScript& s) { s.default_config = {2, 48000, 512}; }), 48000, 240, 1.0,
       960},
      {"44.1k only", audio_script([](AudioScript& s) {
         s.default_config = {2, 44100, 512};
         s.supported = {{2, true, 44100, 44100}};
       }),
       44100, 220, 48000.0 / 44100.0, 882},
      {"no period range", audio_script([](AudioScript& s) {
         s.default_config = {2, 48000, 512};
         s.periods = std::nullopt;
       }),
       48000, 512, 1.0, 960},
      {"period range too large", audio_script([](AudioScript& s) {
         s.default_config = {2, 48000, 512};
         s.periods = audio::PeriodRange{256, 1024};
       }),
       48000, 512, 1.0, 960},
      {"48k only in integer samples", audio_script([](AudioScript& s) {
         s.default_config = {2, 96000, 512};
         s.supported = {{2, false, 48000, 48000}, {6, true, 48000, 48000}};
       }),
       96000, 480, 0.5, 1920},
  };
  for (const auto& c : cases) {
    audio::ScriptedAudioDevices devices(c.script);
    auto out = start(devices, audio_config(1), false);
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(devices.probe()->spec.rate, c.rate) << c.name;
    EXPECT_EQ(devices.probe()->spec.period_frames, c.period) << c.name;
    EXPECT_EQ(devices.probe()->spec.buffer_frames, c.buffer) << c.name;
    EXPECT_EQ(devices.probe()->spec.channels, 2) << c.name;
    EXPECT_EQ(out->device_rate, c.rate) << c.name;
    EXPECT_DOUBLE_EQ(out->playout->step(), c.step) << c.name;
    EXPECT_TRUE(devices.probe()->started) << c.name;
    EXPECT_EQ(out->tap, nullptr) << c.name;  // no evidence folder, no "audio-tap"
  }
  EXPECT_FALSE(fs::exists(folder_ / "audio.wav"));
  EXPECT_FALSE(fs::exists(folder_ / "audio-packets.csv"));
}

TEST_F(AudioOutputFixture, EvidenceFilesHoldWhatWasPlayedAndEveryEvent) {
  // A period of 240 frames at 48000 is 5 ms, and two channels make it 480 samples per pump.
  audio::ScriptedAudioDevices devices(audio_script([](AudioScript& s) { s.default_config = {2, 48000, 240}; }));
  {
    auto out = start(devices);
    ASSERT_TRUE(out) << out.error();
    shared_->muted = true;  // the files hold the sound all the same
    AudioToneSource tone(1, 1000, 0.5F);
    auto push = [&] { ASSERT_TRUE(producer_.push(tone.next(pushed_++))); };
    for (int i = 0; i < 4; ++i) push();
    for (int i = 0; i < 60; ++i) {
      // A packet holds 480 frames and a pump takes 240, so one packet every second pump keeps the
      // queue level. With 4 at the start, 20 here and 20 in the burst, 44 packets are pushed.
      if (i % 2 == 0 && i < 40) push();  // 10 ms of sound per 10 ms played
      if (i == 40) {
        for (int j = 0; j < 20; ++j) push();  // a burst far over the target: trimmed
      }
      const auto played = devices.probe()->pump(240);
      ASSERT_EQ(played.size(), 480u);
      for (float v : played) ASSERT_EQ(v, 0.0F);
    }
  }  // dropping the output completes both files
  const std::string wav = read(folder_ / "audio.wav");
  // A 44-byte header, then 60 pumps of 480 four-byte floats: 115244 bytes in all. The silent
  // buffers played before the sound is ready are in the file too.
  ASSERT_EQ(wav.size(), 44u + 60u * 480u * 4u);
  // Reads a little-endian 32-bit number by starting at its highest byte. The cast to unsigned
  // keeps bytes above 127 from being sign-extended into the result.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(wav[at + static_cast<std::size_t>(i)]);
    return v;
  };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(4), wav.size() - 8);
  EXPECT_EQ(u32(40), wav.size() - 44);
  EXPECT_EQ(u32(24), 48000u);

  // ffprobe reads it as the device played it.
  const std::string probe_out = (folder_ / "probe.txt").string();
  // Error output goes into the same file as the result, so a failed run shows its reason in the
  // assertion message. The test needs ffprobe on the path.
  const std::string command = "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 '" +
                              (folder_ / "audio.wav").string() + "' > '" + probe_out + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << read(probe_out);
  EXPECT_EQ(read(probe_out), "pcm_f32le,48000,2\n");

  std::vector<float> samples((wav.size() - 44) / 4);
  std::memcpy(samples.data(), wav.data() + 44, samples.size() * 4);
  const auto left = brindlet_player::testing::audio_channel(samples, 2, 0);
  // The first 2400 frames, 50 ms, are skipped to leave out the silence and fade-in of the start.
  // Finding the tone here also proves that muting acts after the samples are taken for the file.
  EXPECT_NEAR(brindlet_player::testing::audio_peak_hz(std::span(left).subspan(2400), 48000.0), 1000.0, 10.0);

  // One line per event, each of six fields; trimming wrote its line.
  std::ifstream csv(folder_ / "audio-packets.csv");
  std::string line;
  std::getline(csv, line);
  EXPECT_EQ(line, "kind,seq,ts_us,arrived_us,now_us,queued");
  std::size_t p = 0, d = 0, t = 0;
  while (std::getline(csv, line)) {
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 5) << line;
    p += line.starts_with("p,");
    d += line.starts_with("d,");
    if (line.starts_with("t,")) {
      ++t;
      EXPECT_TRUE(line.starts_with("t,0,0,0,")) << line;
      // The last field of a trim line is the running total of trimmed frames, not a queue length.
      // It equals the final counter because the burst causes a single trim.
      EXPECT_TRUE(line.ends_with("," + std::to_string(shared_->trimmed_frames.load()))) << line;
    }
  }
  // Packets are logged as they arrive, so trimmed ones count here too, while they get no decode
  // line. That is why the decode count has only a lower bound.
  EXPECT_EQ(p, pushed_);
  EXPECT_EQ(t, 1u);
  EXPECT_GE(d, 20u);
}

TEST_F(AudioOutputFixture, WithoutPacketsTheFilesStillHaveTheirHeaders) {
  audio::ScriptedAudioDevices devices({});
  {
    auto out = start(devices);
    ASSERT_TRUE(out) << out.error();
  }
  EXPECT_EQ(read(folder_ / "audio-packets.csv"), "kind,seq,ts_us,arrived_us,now_us,queued\n");
  EXPECT_EQ(fs::file_size(folder_ / "audio.wav"), 44u);
}

TEST_F(AudioOutputFixture, AnUnwritableFolderPrintsOneLineAndSoundStillPlays) {
  // Permission bits do not hold root back, so removing write access would not make the file
  // creation fail.
  if (::geteuid() == 0) {
    // root writes anywhere: a folder that does not exist stands in.
    folder_ /= "missing";
  } else {
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  audio::ScriptedAudioDevices devices({});
  ::testing::internal::CaptureStderr();
  auto out = start(devices);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(err.starts_with("audio evidence: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(out->tap, nullptr);
  AudioToneSource tone(1, 1000, 0.5F);
  for (std::uint16_t s = 0; s < 4; ++s) ASSERT_TRUE(producer_.push(tone.next(s)));
  double energy = 0;
  for (int i = 0; i < 4; ++i) {
    for (float v : devices.probe()->pump(240)) energy += double{v} * v;
  }
  // A tone of amplitude 0.5 has a mean square of 0.125, about 30 per channel over 240 frames. The
  // limit of 10 is thus well below one full buffer and still rules out silence.
  EXPECT_GT(energy, 10.0);
}

TEST_F(AudioOutputFixture, TheRunsRecordCarriesTheCountersAndTheMuteSwitch) {
  brindlet_player::StreamArgs args;
  args.mute = true;
  const auto stats = brindlet_player::StatsCounters::create(args);
  // The pointer leads to the audio member but shares ownership of the whole record, which
  // therefore lives as long as the output uses its counters. It must be set before start, which
  // hands shared_ on.
  shared_ = std::shared_ptr<audio::AudioShared>(stats, &stats->audio);
  audio::ScriptedAudioDevices devices({});
  auto out = start(devices, audio_config(1), false);
  ASSERT_TRUE(out) << out.error();
  AudioToneSource tone(1, 1000, 0.5F);
  for (std::uint16_t s = 0; s < 6; ++s) ASSERT_TRUE(producer_.push(tone.next(s)));
  auto energy = [&] {
    double e = 0;
    for (float v : devices.probe()->pump(240)) e += double{v} * v;
    return e;
  };
  EXPECT_EQ(energy() + energy(), 0.0);  // `--mute`
  // Packets were decoded during the silent pumps, so the zero energy comes from the mute and not
  // from a queue still filling.
  EXPECT_GT(stats->audio.decoded.load(), 0u);
  stats->sound_silenced = false;  // the interface's sound switch
  EXPECT_GT(energy() + energy(), 10.0);
}

TEST(AudioStreamError, PrintsOneLine) {
  ::testing::internal::CaptureStderr();
  audio::stream_error("device unplugged");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "audio: device unplugged\n");
}

TEST(AudioTapLine, OneEntryPerLine) {
  // Takes the largest 16-bit sequence number, the largest 32-bit queue value and a negative
  // timestamp, so a field narrowed or printed with the wrong sign would show. The kind must appear
  // as its letter, not its number.
  audio::PacketLogEntry e;
  e.kind = 'p';
  e.seq = 65535;
  e.ts_us = -5;
  e.arrived_us = 12;
  e.now_us = 99;
  e.queued = 4294967295u;
  EXPECT_EQ(audio::packet_log_line(e), "p,65535,-5,12,99,4294967295\n");
}

}  // namespace
