// The voice sender: the encoder's set-up, mix-down, resampling and packet
// times of `voice::send`, the hand-over to the voice channel, the test tone,
// and the microphone switch with scripted devices and permission.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <opus/opus.h>

#include <array>
#include <chrono>
#include <cmath>
#include <numbers>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include "brindlet_media/clock.hpp"
#include "brindlet_player/voice.hpp"
#include "support/audio_tone.hpp"

namespace {

namespace voice = brindlet_player::voice;
namespace audio = brindlet_player::audio;
using brindlet_player::NetCommand;
using brindlet_player::StatsCounters;
using brindlet_player::VoicePacket;

// What the collector keeps of one finished packet. The payload is reduced to its length, so tests
// built on this type can judge order, timing and size but not the encoded bytes.
struct VoiceSeen {
  std::uint64_t capture_us;
  std::uint16_t seq;
  std::size_t len;
};

// The frames the encoder was given, in order, and how many calls to fail.
std::vector<float> voice_encoded_frames;
// Counts failed calls too, so its value before the increment is the zero-based index of the encode
// call being made.
int voice_encode_calls = 0;
// The zero-based index of the call that fails. The count starts at 0, so -1 matches no call.
int voice_fail_call = -1;

// Has the same parameters as `opus_encode_float` but encodes nothing: it appends the mono frame to
// the record and reports a packet of one byte. It gets no context argument, which is why the
// record lives in globals. A failing call returns before the append, so its frame is missing from
// the record as well as from the packets.
opus_int32 voice_recording_encode(OpusEncoder*, const float* pcm, int frame, unsigned char* out, opus_int32) {
  const int call = voice_encode_calls++;
  if (call == voice_fail_call) return OPUS_INTERNAL_ERROR;
  voice_encoded_frames.insert(voice_encoded_frames.end(), pcm, pcm + frame);
  out[0] = 0xAB;
  return 1;
}

// The cast is unchecked: `context` must be the address of a `std::vector<VoiceSeen>`, which the
// tests pass beside this function as `{voice_collect, &seen}`. The vector has to live until `send`
// returns.
void voice_collect(void* context, std::span<const std::uint8_t> data, std::uint64_t capture_us, std::uint16_t seq) {
  static_cast<std::vector<VoiceSeen>*>(context)->push_back({capture_us, seq, data.size()});
}

// Sets up an encoder in the normal way, then swaps in the recording function, so ring, ratio and
// channel count are those of production code. It also resets the three globals, so a second call
// in one test would wipe the record of the first.
voice::VoiceEncoder voice_recording_encoder(std::uint32_t rate, std::uint16_t channels) {
  auto e = voice::opus_encoder_new(rate, channels);
  EXPECT_TRUE(e) << e.error();
  e->encode = voice_recording_encode;
  voice_encoded_frames.clear();
  voice_encode_calls = 0;
  voice_fail_call = -1;
  return std::move(*e);
}

// The ring holds a fifth of a second and is counted per channel frame: 44100 / 5 = 8820 for stereo
// as well as mono. A channel count of 0 is kept as 1, and the ratio is input rate over 48000, the
// input samples consumed for one output sample.
TEST(VoiceEncoderNew, SizesItsRingAndRatioFromTheInput) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t ring;
    std::uint16_t kept_channels;
    double ratio;
  };
  // Worked out: 44100 / 48000 = 0.91875, and 16000 gives a ring of 3200 and a ratio of 1/3. A rate
  // of 5 still gets a ring of one sample (5 / 5), the smallest size in the table.
  for (const Case c : {Case{48000, 1, 9600, 1, 1.0}, Case{44100, 2, 8820, 2, 0.91875}, Case{48000, 0, 9600, 1, 1.0},
                       Case{16000, 0, 3200, 1, 1.0 / 3}, Case{5, 1, 1, 1, 5.0 / 48000}}) {
    auto e = voice::opus_encoder_new(c.rate, c.channels);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->input.size(), c.ring) << c.rate;
    EXPECT_EQ(e->channels, c.kept_channels) << c.rate;
    EXPECT_DOUBLE_EQ(e->ratio, c.ratio) << c.rate;
  }
  // The message joins the call's name, libopus's own text for the code and the number itself. The
  // refusal test further down expects the same string.
  EXPECT_EQ(voice::opus_error("opus_encoder_ctl", -1), "opus_encoder_ctl: invalid argument (-1)");
}

TEST(VoiceEncoderNew, TheSettingsReadBackFromTheEncoder) {
  auto e = voice::opus_encoder_new(44100, 2);
  ASSERT_TRUE(e) << e.error();
  OpusEncoder* enc = e->encoder.get();
  struct Case {
    int request;
    opus_int32 want;
  };
  for (const Case c : {Case{OPUS_GET_SAMPLE_RATE_REQUEST, 48000}, Case{OPUS_GET_APPLICATION_REQUEST, OPUS_APPLICATION_VOIP},
                       Case{OPUS_GET_BITRATE_REQUEST, 32000}, Case{OPUS_GET_SIGNAL_REQUEST, OPUS_SIGNAL_VOICE},
                       Case{OPUS_GET_INBAND_FEC_REQUEST, 1}, Case{OPUS_GET_PACKET_LOSS_PERC_REQUEST, 10},
                       Case{OPUS_GET_COMPLEXITY_REQUEST, 8}}) {
    // A starting value that matches none of the expected ones, so a getter that left it untouched
    // would fail the comparison.
    opus_int32 got = -12345;
    ASSERT_EQ(opus_encoder_ctl(enc, c.request, &got), OPUS_OK) << c.request;
    EXPECT_EQ(got, c.want) << c.request;
  }
  // One channel in: the encoder itself is mono whatever the input.
  std::array<float, voice::kFrameSamples> silence{};
  // 1275 bytes is the most one Opus frame can take, so the buffer does not limit the encoder here.
  std::array<unsigned char, 1275> out{};
  const opus_int32 len = opus_encode_float(enc, silence.data(), static_cast<int>(silence.size()), out.data(), 1275);
  ASSERT_GT(len, 0);
  EXPECT_EQ(opus_packet_get_nb_channels(out.data()), 1);
}

// The requests the set-up made, in order, and the call that refuses.
std::vector<int> voice_ctl_requests;
// One-based, because it is compared with the list's size after the request was added. That size is
// at least 1, so 0 refuses nothing.
std::size_t voice_ctl_refuse_at = 0;

// Stands in for the set-up's control call. The request is recorded before the refusal is decided,
// so a refused request is the last entry of the list. The others are passed on to
// `voice::encoder_ctl` and do take effect on the encoder.
int voice_refusing_ctl(OpusEncoder* encoder, int request, opus_int32 value) {
  voice_ctl_requests.push_back(request);
  if (voice_ctl_requests.size() == voice_ctl_refuse_at) return OPUS_BAD_ARG;
  return voice::encoder_ctl(encoder, request, value);
}

TEST(VoiceEncoderNew, SettingsGoInOrderAndTheFirstRefusalEndsTheSetUp) {
  const std::vector<int> all{OPUS_SET_BITRATE_REQUEST, OPUS_SET_SIGNAL_REQUEST, OPUS_SET_INBAND_FEC_REQUEST,
                             OPUS_SET_PACKET_LOSS_PERC_REQUEST, OPUS_SET_COMPLEXITY_REQUEST};
  voice_ctl_requests.clear();
  voice_ctl_refuse_at = 0;
  // The run without a refusal comes first, since it establishes the full order from which the loop
  // below takes its prefixes.
  ASSERT_TRUE(voice::opus_encoder_new(48000, 1, voice_refusing_ctl));
  EXPECT_EQ(voice_ctl_requests, all);
  // A refusal at each step: the steps after it are never tried, and the
  // encoder made so far goes with the error (the leak checker sees one left).
  for (std::size_t at = 1; at <= all.size(); ++at) {
    // The list's size doubles as the call counter for the refusal, so it has to be emptied before
    // each round.
    voice_ctl_requests.clear();
    voice_ctl_refuse_at = at;
    auto e = voice::opus_encoder_new(48000, 1, voice_refusing_ctl);
    ASSERT_FALSE(e) << at;
    EXPECT_EQ(e.error(), "opus_encoder_ctl: invalid argument (-1)") << at;
    // The expected list is the first `at` requests. With `at` = 2 those are the bitrate and the
    // signal type, the second of them refused, and none of the three after it.
    EXPECT_EQ(voice_ctl_requests, std::vector<int>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at))) << at;
  }
}

// A rate of 0 makes the ratio 0, and a resampler stepping by 0 input samples would never get past
// its input. The test would hang, not just fail, if `send` had no way out of that case.
TEST(VoiceSend, AZeroRateInputGivesNothingAndReturns) {
  auto e = voice_recording_encoder(0, 1);
  std::vector<VoiceSeen> seen;
  voice::send(e, std::vector<float>(480, 0.5F), 1, {voice_collect, &seen});
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(voice_encoded_frames.empty());
}

// A single impulse shows the delay and the purity of the path at once: put in at sample 100, it
// must come out whole at 103 with zeros all around. At a ratio of 1.0 the resampler may shift
// samples but not smear them into their neighbours.
TEST(VoiceSend, FortyEightKilohertzMonoPassesWithAThreeSampleDelay) {
  auto e = voice_recording_encoder(48000, 1);
  std::vector<float> in(960, 0.0F);
  in[100] = 1.0F;
  std::vector<VoiceSeen> seen;
  voice::send(e, in, 1'000'000, {voice_collect, &seen});
  ASSERT_EQ(voice_encoded_frames.size(), 960u);
  for (std::size_t i = 0; i < voice_encoded_frames.size(); ++i) {
    EXPECT_NEAR(voice_encoded_frames[i], i == 103 ? 1.0F : 0.0F, 1e-6) << i;
  }
}

TEST(VoiceSend, AFullRingIsDrainedFirstAndNothingIsLost) {
  // One second in one call: five times the 200 ms ring.
  auto e = voice_recording_encoder(48000, 1);
  // A slow sine instead of a constant, so that neighbouring samples differ and a lost or doubled
  // sample at a ring boundary shows as a shift in the comparison below. 48000 samples make 100
  // frames of 480.
  std::vector<float> in(48000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
  std::vector<VoiceSeen> seen;
  voice::send(e, in, 1, {voice_collect, &seen});
  ASSERT_EQ(seen.size(), 100u);
  ASSERT_EQ(voice_encoded_frames.size(), 48000u);
  // Starts at 3 because the first three outputs lie within the resampler's delay and have no input
  // sample to be compared with.
  for (std::size_t i = 3; i < in.size(); ++i) ASSERT_NEAR(voice_encoded_frames[i], in[i - 3], 1e-6) << i;
}

// The expected value separates the possible mistakes: the average of 0.8 and -0.2 is 0.3, while a
// plain sum would give 0.6 and a single channel 0.8 or -0.2. The last sample is checked, well
// clear of the resampler's delay at the start.
TEST(VoiceSend, StereoIsAveragedToMono) {
  auto e = voice_recording_encoder(48000, 2);
  std::vector<float> in(2 * 480);
  for (std::size_t i = 0; i < 480; ++i) {
    in[2 * i] = 0.8F;
    in[2 * i + 1] = -0.2F;
  }
  std::vector<VoiceSeen> seen;
  voice::send(e, in, 1, {voice_collect, &seen});
  ASSERT_EQ(voice_encoded_frames.size(), 480u);
  EXPECT_NEAR(voice_encoded_frames[479], 0.3F, 1e-6);
}

TEST(VoiceSend, CaptureTimeIsTheFirstSamplesByTheDelayAndTheRing) {
  // 10 ms of 48 kHz ending at 1,010,000 µs, the ring empty, phase 0:
  // 1,010,000 − 3 samples (62.5 µs) − 479 samples (9979.1667 µs).
  auto e = voice_recording_encoder(48000, 1);
  std::vector<VoiceSeen> seen;
  // The time handed to `send` belongs to the buffer's first sample; 480 samples later the buffer
  // ends at 1,010,000. The tolerance of 1 µs covers the rounding to whole microseconds.
  voice::send(e, std::vector<float>(480, 0.0F), 1'000'000, {voice_collect, &seen});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NEAR(static_cast<double>(seen[0].capture_us), 999'958.3333, 1.0);
}

// Feeds one second as 100 buffers of 441 stereo frames, 10 ms each, to the libopus encoder itself.
// Input buffers and output frames do not line up exactly because of the resampler's delay, so the
// test also shows that the remainder is carried from one call to the next.
TEST(VoiceSend, AStereoFortyFourKilohertzFeederGivesOnePacketPerTenMillisecondsWithConsecutiveSeq) {
  auto made = voice::opus_encoder_new(44100, 2);
  ASSERT_TRUE(made) << made.error();
  voice::VoiceEncoder& e = *made;
  std::vector<VoiceSeen> seen;
  std::vector<float> buffer(441 * 2);
  // Runs on across the calls, so the sine has no phase jump where two buffers meet.
  std::uint64_t n = 0;
  for (int call = 0; call < 100; ++call) {
    for (std::size_t i = 0; i < 441; ++i, ++n) {
      const auto v = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(n) / 44100));
      buffer[2 * i] = v;
      buffer[2 * i + 1] = v;
    }
    voice::send(e, buffer, 5'000'000 + static_cast<std::uint64_t>(call) * 10'000, {voice_collect, &seen});
  }
  // One second in: 48000 output samples less the resampler's few of delay.
  ASSERT_GE(seen.size(), 99u);
  // 44100 / 0.91875 = 48000 output samples are 100 frames at most. The resampler's delay can leave
  // the last one incomplete, which is why 99 is accepted too.
  ASSERT_LE(seen.size(), 100u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].seq, i);
    EXPECT_GT(seen[i].len, 0u);
    EXPECT_LE(seen[i].len, VoicePacket::max_len);
    if (i > 0) {
      // The times are unsigned, so the difference is taken before the cast: a time that ran
      // backwards would wrap to a huge number and fail.
      EXPECT_NEAR(static_cast<double>(seen[i].capture_us - seen[i - 1].capture_us), 10'000.0, 1.0) << i;
    }
  }
  // The first packet starts where the input did, less the resampler's delay
  // of three input samples.
  EXPECT_NEAR(static_cast<double>(seen[0].capture_us), 5'000'000.0, 3.0 * 1e6 / 44100 + 1.0);
}

// Call 1 is the second of five frames. Four packets come out, numbered 0 to 3 without a gap,
// because a sequence number is used up by a packet sent and not by a frame tried. The loss shows
// in the capture times alone.
TEST(VoiceSend, AnEncoderErrorDropsThatFrameAlone) {
  auto e = voice_recording_encoder(48000, 1);
  voice_fail_call = 1;
  std::vector<VoiceSeen> seen;
  voice::send(e, std::vector<float>(5 * 480, 0.25F), 1'000'000, {voice_collect, &seen});
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].seq, i);
  // The dropped frame's successor keeps its own time, 10 ms later than its place.
  EXPECT_NEAR(static_cast<double>(seen[1].capture_us - seen[0].capture_us), 20'000.0, 1.0);
}

TEST(VoicePushPacket, AFullChannelDropsAndCounts) {
  boost::asio::io_context io;
  auto [tx, rx] = brindlet_player::VoiceRing::make(io.get_executor(), 2);
  voice::PacketOutlet outlet{tx, std::make_shared<StatsCounters>()};
  const std::uint8_t bytes[] = {1, 2, 3};
  // `&outlet` goes in as the untyped context, the role `&seen` has for `voice_collect`. The
  // channel holds two packets, so 0 and 1 stay and 2, 3 and 4 are counted as unsent: the oldest
  // packets are kept and the newest dropped.
  for (std::uint16_t seq = 0; seq < 5; ++seq) voice::push_packet(&outlet, bytes, 1000 + seq, seq);
  EXPECT_EQ(outlet.stats->voice_unsent.load(), 3u);
  const auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seq, 0);
  EXPECT_EQ(first->capture_us, 1000u);
  ASSERT_EQ(first->len, 3);
  EXPECT_EQ(first->data[2], 3);
  // A closed receiver must count like a full channel: one packet is free by now, yet the next push
  // raises the count from 3 to 4.
  rx.close();
  voice::push_packet(&outlet, bytes, 1, 9);
  EXPECT_EQ(outlet.stats->voice_unsent.load(), 4u);
}

// Sample numbers are at 48 kHz from `start`. The next whole second is 100 ms away, which is sample
// 4800, and 200 ms of burst are 9600 samples, so the tone covers 4800 to 14399 and returns at
// 52800.
TEST(VoiceTone, BurstsFillTheFirst200MillisecondsOfEveryUtcSecond) {
  // A start 900 ms into a second: samples from 100 ms on are the burst.
  const std::uint64_t start = 1'700'000'000'900'000;
  struct Case {
    std::uint64_t s;  // sample number
    bool loud;
  };
  // Each case reads its sample and the one after it. The case at 4799 therefore reads 4800, the
  // burst's first sample, and still expects silence: the sine has to start there at exactly 0. At
  // 14399 the next sample is already silent, so the burst's last sample must itself be non-zero.
  for (const Case c : {Case{0, false}, Case{4799, false}, Case{4800, true}, Case{4800 + 9599, true},
                       Case{4800 + 9600, false}, Case{4800 + 48000, true}}) {
    bool any = false;
    for (std::uint64_t s = c.s; s < c.s + 1; ++s) any = any || voice::tone_sample(440, start, s) != 0.0F;
    // A sine sample may be 0 where its phase is; the neighbours tell.
    any = any || voice::tone_sample(440, start, c.s + 1) != 0.0F;
    EXPECT_EQ(any, c.loud) << c.s;
  }
  // At 440 Hz a cycle is about 109 samples, so some sample falls within half a step of the crest.
  // That costs at most about 0.00004 of the 0.1, inside the tolerance.
  float peak = 0;
  for (std::uint64_t s = 4800; s < 4800 + 9600; ++s) peak = std::max(peak, std::abs(voice::tone_sample(440, start, s)));
  EXPECT_NEAR(peak, 0.1F, 1e-4);
}

// A refusal is the text that ends up in the message about a test build; no value means the system
// may be asked. The evidence flag refuses even for an installed path.
TEST(VoiceAskRefusal, OnlyAnInstalledBundleOutsideEvidenceRunsMayAsk) {
  struct Case {
    bool evidence;
    std::optional<std::filesystem::path> exe;
    std::optional<std::string> refusal;
  };
  const std::string test_build = "not an installed brindlet";
  // What counts is the shape of the path: a named `.app` folder, then `Contents/MacOS`, then the
  // program. A nameless `.app`, a program under `Resources` or a path through `AppTranslocation`
  // is refused, while a relative path of the right shape passes.
  const std::vector<Case> cases = {
      {false, "/Applications/Brindlet.app/Contents/MacOS/brindlet-player", std::nullopt},
      {true, "/Applications/Brindlet.app/Contents/MacOS/brindlet-player", "--evidence"},
      {false, "/work/build/brindlet-player", test_build},
      {false, std::nullopt, test_build},
      {false, "brindlet-player", test_build},
      {false, "/Applications/.app/Contents/MacOS/brindlet-player", test_build},
      {false, "/Applications/Brindlet.app/Contents/Resources/brindlet-player", test_build},
      {false, "/private/var/folders/x/AppTranslocation/ABC/d/Brindlet.app/Contents/MacOS/brindlet-player", test_build},
      {false, "Brindlet.app/Contents/MacOS/brindlet-player", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(voice::ask_refusal(c.evidence, c.exe), c.refusal) << (c.exe ? c.exe->string() : "(none)");
  }
}

// --- the microphone switch, with doubles

class VoiceScriptedPermission final : public voice::MicPermission {
 public:
  // As the cases below use them, status 0 leads to a request, 1 and 2 are refusals without one,
  // and 3 needs no request. An empty `answer` plays a question that nobody answered.
  VoiceScriptedPermission(int status, std::optional<bool> answer) : status_(status), answer_(answer) {}
  int status() override {
    ++asked_status;
    return status_;
  }
  // Ignores the time limit and answers at once, so the unanswered case does not slow the tests
  // down.
  std::optional<bool> request(std::chrono::seconds) override {
    ++requests;
    return answer_;
  }
  int asked_status = 0;
  int requests = 0;

 private:
  int status_;
  std::optional<bool> answer_;
};

// Records what the switch tells the rest of the Player. The host commands and the reasons keep
// their order, since the tests compare whole sequences, while frames are merely counted.
class VoiceRecordingSurroundings final : public voice::MicSurroundings {
 public:
  void set_microphone(bool on) override { host_commands.push_back(on); }
  void set_mic_why(std::string_view why) override { whys.emplace_back(why); }
  void build_frame() override { ++frames; }
  std::vector<bool> host_commands;
  std::vector<std::string> whys;
  int frames = 0;
};

// Everything the microphone switch needs, wired to doubles. The switch gets plain pointers to
// `devices`, `permission`, `surroundings` and `err`, so `mic` is declared last: members are
// destroyed in reverse order, and it must go while those are still alive.
struct VoiceRig {
  boost::asio::io_context io;
  audio::ScriptedAudioDevices devices;
  VoiceScriptedPermission permission;
  VoiceRecordingSurroundings surroundings;
  brindlet_msp_quic::BoundedChannel<NetCommand>::Sender net_tx;
  // The receivers are optional because the channels are made in the constructor's body, after the
  // members have been initialised.
  std::optional<brindlet_msp_quic::BoundedChannel<NetCommand>::Receiver> net_rx;
  std::optional<brindlet_player::VoiceRing::Receiver> voice_rx;
  std::shared_ptr<StatsCounters> stats = std::make_shared<StatsCounters>();
  std::ostringstream err;
  std::unique_ptr<voice::MicVoice> mic;

  VoiceRig(audio::ScriptedAudioDevices::Script script, int status, std::optional<bool> answer, bool evidence = false,
           std::optional<std::filesystem::path> exe = std::nullopt, std::optional<std::uint32_t> tone = std::nullopt)
      : devices(std::move(script)), permission(status, answer) {
    // Eight commands are plenty for a test that drains them with `track_requests`. The voice
    // channel below holds 20 packets, which is 200 ms of sound, and the overflow test depends on
    // that number.
    auto [ntx, nrx] = brindlet_msp_quic::BoundedChannel<NetCommand>::make(io.get_executor(), 8);
    auto [vtx, vrx] = brindlet_player::VoiceRing::make(io.get_executor(), 20);
    net_tx = ntx;
    net_rx.emplace(std::move(nrx));
    voice_rx.emplace(std::move(vrx));
    voice::MicSetup setup;
    setup.mic_tone = tone;
    setup.evidence = evidence;
    setup.executable = std::move(exe);
    setup.devices = &devices;
    setup.permission = &permission;
    setup.surroundings = &surroundings;
    setup.net = net_tx;
    setup.outlet = voice::PacketOutlet{vtx, stats};
    setup.err = &err;
    mic = std::make_unique<voice::MicVoice>(std::move(setup));
  }

  // The tracks the net thread was asked to open ("+voice") or close ("-voice").
  std::vector<std::string> track_requests() {
    // Empties the channel, so a call reports what was asked since the previous call. Commands
    // other than opening and closing a track are taken out and ignored.
    std::vector<std::string> out;
    while (auto c = net_rx->try_recv()) {
      if (auto* open = std::get_if<NetCommand::OpenTrack>(&c->what)) out.push_back("+" + open->track);
      if (auto* close = std::get_if<NetCommand::CloseTrack>(&c->what)) out.push_back("-" + close->track);
    }
    return out;
  }
};

// Whatever stops the start, the outcome has the same four parts: a line on the error stream, an
// event on stdout, a reason for the surroundings and one frame to show it. The host gets no
// command and no track is opened, so nothing needs undoing.
TEST(VoiceMicSwitch, EachStartFailureIsPrintedRecordedAndEmittedAndNothingRuns) {
  struct Case {
    const char* name;
    int status;
    std::optional<bool> answer;
    bool evidence;
    std::optional<std::filesystem::path> exe;
    audio::ScriptedAudioDevices::Script script;
    std::string line;
    std::string why;
    int requests;
  };
  const std::filesystem::path installed = "/Applications/Brindlet.app/Contents/MacOS/brindlet-player";
  audio::ScriptedAudioDevices::Script no_input;
  no_input.input_present = false;
  audio::ScriptedAudioDevices::Script failing;
  failing.fail_input_start = "the device went away";
  audio::ScriptedAudioDevices::Script unbuildable;
  unbuildable.fail_input_build = "SDL_OpenAudioDevice: no such device";
  // The `requests` column tells how far a start got. The first three cases would be answered yes
  // if they asked, so 0 shows that they were stopped earlier. The cases with status 3 have no
  // executable path and still reach the device, because a permission already granted makes the
  // installed-app check unnecessary.
  const std::vector<Case> cases = {
      {"test build", 0, true, false, "/usr/bin/brindlet-player", {},
       "brindlet-player: a test build (not an installed brindlet) never asks the OS for the microphone\n", "not_asked", 0},
      {"no executable path", 0, true, false, std::nullopt, {},
       "brindlet-player: a test build (not an installed brindlet) never asks the OS for the microphone\n", "not_asked", 0},
      {"evidence", 0, true, true, installed, {},
       "brindlet-player: a test build (--evidence) never asks the OS for the microphone\n", "not_asked", 0},
      {"denied", 2, std::nullopt, false, installed, {},
       "brindlet-player: the OS does not allow this app the microphone\n", "not_allowed", 0},
      {"restricted", 1, std::nullopt, false, installed, {},
       "brindlet-player: the OS does not allow this app the microphone\n", "not_allowed", 0},
      {"asked and refused", 0, false, false, installed, {},
       "brindlet-player: the OS does not allow this app the microphone\n", "not_allowed", 1},
      {"asked, no answer", 0, std::nullopt, false, installed, {},
       "brindlet-player: the OS does not allow this app the microphone\n", "not_allowed", 1},
      {"no input device", 3, std::nullopt, false, std::nullopt, no_input, "brindlet-player: no microphone\n",
       "no_microphone", 0},
      {"stream fails to start", 3, std::nullopt, false, std::nullopt, failing,
       "brindlet-player: microphone: the device went away\n", "failed", 0},
      {"stream fails to build", 3, std::nullopt, false, std::nullopt, unbuildable,
       "brindlet-player: microphone: SDL_OpenAudioDevice: no such device\n", "failed", 0},
  };
  for (const Case& c : cases) {
    VoiceRig rig(c.script, c.status, c.answer, c.evidence, c.exe);
    ::testing::internal::CaptureStdout();
    rig.mic->start_microphone(true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rig.err.str(), c.line) << c.name;
    EXPECT_EQ(out, R"({"event":"microphone","on":false,"why":")" + c.why + "\"}\n") << c.name;
    EXPECT_EQ(rig.surroundings.whys, std::vector<std::string>{c.why}) << c.name;
    EXPECT_EQ(rig.surroundings.frames, 1) << c.name;
    EXPECT_TRUE(rig.surroundings.host_commands.empty()) << c.name;
    EXPECT_EQ(rig.permission.requests, c.requests) << c.name;
    EXPECT_FALSE(rig.mic->running()) << c.name;
    EXPECT_TRUE(rig.track_requests().empty()) << c.name;
    // The probe's fields are read under its mutex. The lock is declared after the rig, so it is
    // released before the rig is torn down.
    const std::lock_guard lock(rig.devices.probe()->mutex);
    EXPECT_FALSE(rig.devices.probe()->input_started) << c.name;
  }
}

// Follows one capture from permission to packets and back. Switching on again must neither ask the
// user again nor disturb the running stream, but it does repeat the host command and the request
// for the track.
TEST(VoiceMicSwitch, OnCapturesIntoPacketsAgainRepeatsOnlyTheRequestsAndOffStops) {
  audio::ScriptedAudioDevices::Script script;
  // Two channels at 44100 Hz in buffers of 441 frames, 10 ms each, so the captured sound passes
  // through both the mix-down and the resampler.
  script.input_config = audio::StreamSpec{2, 44100, 441};
  VoiceRig rig(script, 0, true, false, "/Applications/Brindlet.app/Contents/MacOS/brindlet-player");
  rig.mic->start_microphone(true);
  ASSERT_TRUE(rig.mic->running()) << rig.err.str();
  EXPECT_EQ(rig.permission.requests, 1);
  EXPECT_EQ(rig.surroundings.host_commands, std::vector<bool>{true});
  EXPECT_EQ(rig.track_requests(), std::vector<std::string>{"+voice"});
  const auto probe = rig.devices.probe();
  {
    const std::lock_guard lock(probe->mutex);
    EXPECT_EQ(probe->input_spec.channels, 2);
    EXPECT_EQ(probe->input_spec.rate, 44100u);
  }
  EXPECT_FALSE(rig.mic->shared()->heard.load());
  // An open stream that delivers zeros must not count as hearing anything. `heard` turns true with
  // the first buffers that carry a signal.
  std::vector<float> silence(441 * 2, 0.0F);
  ASSERT_TRUE(probe->feed(silence));
  EXPECT_FALSE(rig.mic->shared()->heard.load());
  std::vector<float> buffer(441 * 2, 0.2F);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(probe->feed(buffer));
  EXPECT_TRUE(rig.mic->shared()->heard.load());
  std::vector<std::uint16_t> seqs;
  while (auto p = rig.voice_rx->try_recv()) seqs.push_back(p->seq);
  // Eleven buffers went in, the silent one included, which is 110 ms. The resampler's delay can
  // hold back the last frame, so ten packets are the least. All eleven would fit into the channel
  // of 20.
  ASSERT_GE(seqs.size(), 10u);
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i);

  rig.mic->start_microphone(true);  // already on
  EXPECT_EQ(rig.permission.requests, 1);
  EXPECT_EQ(rig.surroundings.host_commands, (std::vector<bool>{true, true}));
  EXPECT_EQ(rig.track_requests(), std::vector<std::string>{"+voice"});
  EXPECT_TRUE(probe->feed(buffer));

  // Switching off undoes each part of the start: the host is told, the track is closed and the
  // device is shut, after which the probe takes no more buffers.
  rig.mic->start_microphone(false);
  EXPECT_FALSE(rig.mic->running());
  EXPECT_EQ(rig.surroundings.host_commands, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(rig.track_requests(), std::vector<std::string>{"-voice"});
  EXPECT_FALSE(probe->feed(buffer));
  const std::lock_guard lock(probe->mutex);
  EXPECT_TRUE(probe->input_closed);
}

TEST(VoiceMicSwitch, AVoiceChannelThatTakesNothingCountsOnePacketPerTenMilliseconds) {
  audio::ScriptedAudioDevices::Script script;
  script.input_config = audio::StreamSpec{1, 48000, 480};
  VoiceRig rig(script, 3, std::nullopt);
  rig.mic->start_microphone(true);
  ASSERT_TRUE(rig.mic->running());
  std::vector<float> buffer(480, 0.1F);
  // Nobody reads `voice_rx` here. At 48 kHz a buffer of 480 samples is exactly one packet, so the
  // count stays 0 up to i = 19, is 1 at i = 20 and reaches 30 at i = 49.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(rig.devices.probe()->feed(buffer));
    // The channel holds 20; every packet after those is counted.
    EXPECT_EQ(rig.stats->voice_unsent.load(), static_cast<std::uint32_t>(std::max(0, i + 1 - 20))) << i;
  }
  rig.mic->start_microphone(false);
}

// Decodes `packets` with libopus into 48 kHz mono.
std::vector<float> voice_decode(const std::vector<VoicePacket>& packets) {
  int code = 0;
  // One decoder serves all the packets, because Opus carries state from one to the next. They must
  // therefore be passed in the order in which they were made.
  OpusDecoder* d = opus_decoder_create(48000, 1, &code);
  std::vector<float> out;
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last.
  std::vector<float> pcm(5760);
  for (const VoicePacket& p : packets) {
    const int n = opus_decode_float(d, p.data.data(), p.len, pcm.data(), 5760, 0);
    // A packet that fails to decode adds nothing, which would move everything after it forward.
    // The tone test finds the packet of a millisecond by its position, so it relies on 480 samples
    // from every packet.
    if (n > 0) out.insert(out.end(), pcm.begin(), pcm.begin() + n);
  }
  opus_decoder_destroy(d);
  return out;
}

TEST(VoiceRunMic, TheRunsToneGoesIntoTheVoiceRingUntilTheRunStopsIt) {
  boost::asio::io_context io;
  auto [ntx, nrx] = brindlet_msp_quic::BoundedChannel<NetCommand>::make(io.get_executor(), 8);
  auto [vtx, vrx] = brindlet_player::VoiceRing::make(io.get_executor(), 20);
  auto permission = std::make_unique<VoiceScriptedPermission>(3, true);
  auto surroundings = std::make_unique<VoiceRecordingSurroundings>();
  // Taken before the ownership moves into `mic`. The two pointers stay usable as long as `mic`
  // lives, which here is to the end of the test.
  auto* asked = permission.get();
  auto* seen = surroundings.get();
  std::ostringstream err;
  voice::MicSetup setup;
  setup.mic_tone = 440;
  setup.net = ntx;
  setup.outlet = voice::PacketOutlet{vtx, std::make_shared<StatsCounters>()};
  setup.err = &err;
  voice::RunMicVoice mic(std::move(setup),
                         std::make_unique<audio::ScriptedAudioDevices>(audio::ScriptedAudioDevices::Script{}),
                         std::move(permission), std::move(surroundings));
  brindlet_player::Voice& run = mic;  // as the App holds it
  run.start_microphone(true);
  EXPECT_TRUE(err.str().starts_with("brindlet-player: microphone: a synthetic tone, 440 Hz")) << err.str();
  EXPECT_EQ(seen->host_commands, std::vector<bool>{true});
  // 120 ms of tone are about twelve packets. Asking for eight leaves room for a thread that starts
  // late on a busy machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  int packets = 0;
  while (vrx.try_recv()) ++packets;
  EXPECT_GE(packets, 8);
  EXPECT_EQ(asked->asked_status + asked->requests, 0);  // a tone never asks

  run.stop();  // the run's end: the tone thread is gone afterwards
  while (vrx.try_recv()) {
  }
  // What was queued before the stop has been drained above. A tone thread still running would add
  // about four packets in 40 ms, so an empty channel shows that it has ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_FALSE(vrx.try_recv().has_value());
  std::vector<std::string> tracks;
  while (auto c = nrx.try_recv()) {
    if (std::holds_alternative<NetCommand::OpenTrack>(c->what)) tracks.emplace_back("+");
    if (std::holds_alternative<NetCommand::CloseTrack>(c->what)) tracks.emplace_back("-");
  }
  EXPECT_EQ(tracks, (std::vector<std::string>{"+", "-"}));
  EXPECT_EQ(seen->host_commands, std::vector<bool>{true});  // the end sends no host command
}

TEST(VoiceMicTone, ATenthOfFullScaleToneInBurstsAtEveryUtcSecondOnePacketPerTenMilliseconds) {
  using namespace std::chrono_literals;
  // Status 0 and no executable path would get a microphone refused. The tone has to start all the
  // same, since it needs no device and no permission.
  VoiceRig rig({}, 0, std::nullopt, false, std::nullopt, 440);
  // The process clock's reading of a UTC moment, to place packets in UTC.
  const auto at_start = brindlet_media::wall_and_now_us();
  // Both clocks were read as a pair, so a capture time converts to UTC by subtracting
  // `process_at_start` and adding `wall_at_start`. Signed numbers let the intermediate results go
  // below zero.
  const auto wall_at_start = static_cast<std::int64_t>(at_start.wall_us);
  const auto process_at_start = static_cast<std::int64_t>(at_start.media_us);
  const auto begin = std::chrono::steady_clock::now();
  rig.mic->start_microphone(true);
  ASSERT_TRUE(rig.mic->running());
  EXPECT_EQ(rig.err.str(),
            "brindlet-player: microphone: a synthetic tone, 440 Hz in 200 ms bursts at every whole second (UTC), "
            "\u221220 dBFS\n");
  EXPECT_EQ(rig.permission.asked_status, 0);
  std::vector<VoicePacket> packets;
  // The channel holds 200 ms, so emptying it about every 5 ms keeps it from overflowing. The check
  // for no unsent packets further down rests on this.
  while (std::chrono::steady_clock::now() - begin < 2300ms) {
    while (auto p = rig.voice_rx->try_recv()) packets.push_back(*p);
    std::this_thread::sleep_for(5ms);
  }
  rig.mic->start_microphone(false);
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  while (auto p = rig.voice_rx->try_recv()) packets.push_back(*p);
  EXPECT_EQ(rig.stats->voice_unsent.load(), 0u);
  EXPECT_NEAR(static_cast<double>(packets.size()), elapsed_ms / 10.0, 6.0);
  // No tolerance here: the packet times must step by exactly one frame and not follow the jitter
  // of the thread that makes them.
  for (std::size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(packets[i].capture_us - packets[i - 1].capture_us, 10'000u);
  EXPECT_TRUE(rig.mic->shared() == nullptr);

  // Within 2.3 s lie at least two whole bursts. Each is found by millisecond:
  // the codec's output dips within a burst and rings on after it by amounts
  // that vary with its state and the burst's place in the packets, so loud
  // stretches less than 30 ms apart are one burst. Its length and centre are
  // read at half its steady level; over 9,066 simulated runs at phases across
  // the second they came out at 189-214 ms and 104.4-112.8 ms (a length by
  // energy, or edges read in 10 ms blocks, strayed up to 30 ms).
  const std::vector<float> pcm = voice_decode(packets);
  std::vector<double> rms;  // one a millisecond
  // 48 samples are 1 ms at 48 kHz, so the index into `rms` is a time in milliseconds from the
  // first packet. An incomplete last millisecond is left out.
  for (std::size_t at = 0; at + 48 <= pcm.size(); at += 48) {
    double sum = 0;
    for (std::size_t i = at; i < at + 48; ++i) sum += double{pcm[i]} * pcm[i];
    rms.push_back(std::sqrt(sum / 48));
  }
  std::vector<std::pair<std::size_t, std::size_t>> bursts;  // [first ms, end ms)
  for (std::size_t m = 0; m < rms.size(); ++m) {
    // The tone's steady level is 0.1 / √2, about 0.071, so 0.02 lies well below it and still above
    // the codec's fading.
    if (rms[m] <= 0.02) continue;
    // With a burst that ends at 150, a loud millisecond at 170 extends it to 171, while one at 185
    // starts a new burst. A burst's end is never past `m`, so the unsigned difference cannot wrap.
    if (!bursts.empty() && m - bursts.back().second < 30) {
      bursts.back().second = m + 1;
    } else {
      bursts.emplace_back(m, m + 1);
    }
  }
  // The UTC moment of a millisecond's middle, from the packet that holds it.
  const auto utc_us = [&](std::size_t m) {
    // A packet covers 10 ms. Millisecond 237 lies in packet 23, 7 ms after its start, and the
    // added 500 µs move the reading to the middle of that millisecond.
    return static_cast<std::int64_t>(packets[m / 10].capture_us) + static_cast<std::int64_t>(m % 10) * 1'000 + 500 -
           process_at_start + wall_at_start;
  };
  std::size_t whole = 0;
  for (const auto& [first, end] : bursts) {
    if (first < 30 || end + 30 > rms.size()) continue;  // cut by the start or the end, or too near to be read whole
    ++whole;
    // Stops the test before the slices below: they cut 20 ms from both ends, and a short burst
    // would leave them empty or reversed.
    ASSERT_GT(end - first, 100u) << "a burst of " << end - first << " ms at " << first;
    std::vector<double> middle(rms.begin() + static_cast<std::ptrdiff_t>(first + 20),
                               rms.begin() + static_cast<std::ptrdiff_t>(end - 20));
    // The median of the burst without its edges. Short dips in the codec's output would pull an
    // average down but leave this value nearly alone.
    std::nth_element(middle.begin(), middle.begin() + static_cast<std::ptrdiff_t>(middle.size() / 2), middle.end());
    const double level = middle[middle.size() / 2];
    // For a sine the peak is √2 times the effective level, so 0.0707 becomes 0.1, which is -20 dB.
    EXPECT_NEAR(20 * std::log10(level * std::sqrt(2.0)), -20.0, 1.0);
    const std::span<const float> burst(pcm.data() + (first + 10) * 48, (end - first - 20) * 48);
    EXPECT_NEAR(brindlet_player::testing::audio_peak_hz(burst, 48000.0), 440.0, 6.0);
    // The centre lies 100 ms into its UTC second, later by the codec's
    // look-ahead (6.5 ms).
    double above = 0;
    double moment = 0;
    // Reaches 20 ms past the burst on both sides to catch its soft edges. The check for 30 ms of
    // room above keeps `first - 20` from wrapping and `end + 20` inside `rms`.
    for (std::size_t m = first - 20; m < end + 20; ++m) {
      if (rms[m] <= level / 2) continue;
      above += 1;
      moment += static_cast<double>(utc_us(m) % 1'000'000);
    }
    // `above` counts milliseconds, so it is the burst's length directly, and dividing the summed
    // moments by it gives the centre.
    EXPECT_NEAR(above, 200.0, 15.0) << "ms of tone at half the burst's level";
    EXPECT_NEAR(moment / above, 106'500.0, 7'000.0) << "µs into the UTC second";
  }
  EXPECT_GE(whole, 1u);
  // A burst cut by the start starts late, and the last may be cut short: the
  // ends of the bursts before the last are a second apart. Between them is
  // silence: the codec's ringing after a burst fades below -46 dBFS (the tone
  // is at -20) in 10 ms blocks from 20 ms after its end.
  for (std::size_t i = 1; i < bursts.size(); ++i) {
    if (i + 1 < bursts.size()) {
      EXPECT_NEAR(static_cast<double>(bursts[i].second - bursts[i - 1].second), 1000.0, 25.0);
    }
    // Begins 20 ms after one burst and stops before the 30 ms ahead of the next, so neither the
    // ringing nor a soft start is taken for noise in the pause.
    for (std::size_t m = bursts[i - 1].second + 20; m + 30 < bursts[i].first; m += 10) {
      double sum = 0;
      // The milliseconds hold equally many samples, so the root of the mean of their squared
      // levels is the level of the whole 10 ms block. The limit of 0.005 is about -46 dB.
      for (std::size_t k = m; k < m + 10; ++k) sum += rms[k] * rms[k];
      EXPECT_LT(std::sqrt(sum / 10), 0.005) << m;
    }
  }
}

}  // namespace
