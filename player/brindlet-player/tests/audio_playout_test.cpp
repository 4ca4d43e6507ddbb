#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "brindlet_player/audio.hpp"
#include "support/audio_tone.hpp"

namespace {

namespace audio = brindlet_player::audio;
using brindlet_player::testing::AudioToneSource;

// A playout driven directly, as the device would, with its rings in the test's hands.
class AudioPlayoutFixture : public ::testing::Test {
 protected:
  void make(const audio::OpusLayout& layout = audio_mono_layout(), std::uint16_t device_channels = 1,
            std::uint32_t device_rate = 48000, std::size_t log_records = audio::kLogRingRecords,
            std::size_t tap_samples = 48000 * 8) {
    shared_ = std::make_shared<audio::AudioShared>();
    entries_.clear();
    auto packets = audio::PacketRing::create(audio::kPacketRingRecords);
    auto log = audio::LogRing::create(log_records);
    auto tap = audio::SampleRing::create(tap_samples);
    producer_ = std::move(packets.producer);
    log_ = std::move(log.consumer);
    tap_ = std::move(tap.consumer);
    auto made = audio::AudioPlayout::create(
        layout, device_channels, device_rate,
        audio::AudioPlayout::Links{std::move(packets.consumer), shared_, std::move(log.producer), std::move(tap.producer)});
    ASSERT_TRUE(made) << made.error();
    playout_ = std::move(*made);
  }

  static audio::OpusLayout audio_mono_layout() { return audio::OpusLayout{1, 1, 0, {}}; }

  void push(const audio::AudioPacket& p) { ASSERT_TRUE(producer_.push(p)); }

  // One render call of `frames` frames; its output.
  std::vector<float> render(std::size_t frames = 240) {
    std::vector<float> out(frames * playout_->device_channels(), 7.0F);
    playout_->render(out);
    return out;
  }

  // Everything logged since the last call, as "kind:seq:queued" words.
  std::vector<std::string> drain_log() {
    std::vector<std::string> words;
    while (auto e = log_.pop()) {
      words.push_back(std::string(1, static_cast<char>(e->kind)) + ":" + std::to_string(e->seq) + ":" +
                      std::to_string(e->queued));
      entries_.push_back(*e);
    }
    return words;
  }

  std::vector<float> drain_tap() {
    std::vector<float> s;
    while (auto v = tap_.pop()) s.push_back(*v);
    return s;
  }

  std::shared_ptr<audio::AudioShared> shared_ = std::make_shared<audio::AudioShared>();
  std::unique_ptr<audio::AudioPlayout> playout_;
  audio::PacketRing::Producer producer_;
  audio::LogRing::Consumer log_;
  audio::SampleRing::Consumer tap_;
  std::vector<audio::PacketLogEntry> entries_;
};

std::size_t audio_count(const std::vector<std::string>& words, char kind) {
  return static_cast<std::size_t>(
      std::count_if(words.begin(), words.end(), [&](const std::string& w) { return w[0] == kind; }));
}

bool audio_has_prefix(const std::vector<std::string>& words, const std::string& prefix) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w.starts_with(prefix); });
}

double audio_energy(const std::vector<float>& s) {
  double e = 0;
  for (float v : s) e += double{v} * v;
  return e;
}

TEST_F(AudioPlayoutFixture, AMidSequenceStartPrimesToTheTargetThenFadesIn) {
  make();
  AudioToneSource tone(1, 1000, 0.5F);
  push(tone.next(5000));
  const auto silent = render();
  EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float v) { return v == 0.0F; }));
  EXPECT_EQ(drain_log(), (std::vector<std::string>{"p:5000:0", "d:5000:0"}));

  push(tone.next(5001));
  const auto first = render();
  // max(20 ms × 48, 240 + 2) frames decoded before anything plays.
  EXPECT_EQ(drain_log(), (std::vector<std::string>{"p:5001:480", "d:5001:480", "r:0:960"}));
  EXPECT_EQ(first[0], 0.0F);
  for (std::size_t i = 0; i < 96; ++i) {
    EXPECT_LE(std::abs(first[i]), 0.75F * static_cast<float>(i) / 96.0F + 1e-6F) << i;
  }
  // Past the codec's own start-up the tone plays at full gain.
  push(tone.next(5002));
  render();
  EXPECT_GT(audio_energy(render()), 10.0);
  EXPECT_EQ(shared_->decoded.load(), 2u);
  EXPECT_EQ(shared_->target_ms.load(), 20);
}

TEST_F(AudioPlayoutFixture, ALossWithItsSuccessorQueuedIsRebuiltFromTheSuccessorsRedundancy) {
  // Silence, then a tone whose first packet is lost: the successor's redundant
  // copy brings the tone back where concealment of silence would stay silent.
  auto run = [&](bool successor_has_redundancy) {
    make();
    AudioToneSource source(1, 1000, 0.0F);
    for (std::uint16_t s = 0; s < 6; ++s) push(source.next(s));
    source.set_amplitude(0.5F);
    (void)source.next(6);  // lost
    AudioToneSource fresh(1, 1000, 0.5F);  // a first packet carries no redundancy
    push(successor_has_redundancy ? source.next(7) : fresh.next(7));
    (void)fresh.next(8);
    for (std::uint16_t s = 8; s < 14; ++s) push(source.next(s));
    std::vector<float> played;
    for (int i = 0; i < 24; ++i) {
      auto out = render();
      played.insert(played.end(), out.begin(), out.end());
    }
    const auto words = drain_log();
    EXPECT_EQ(audio_count(words, 'c'), 1u);
    EXPECT_TRUE(audio_has_prefix(words, "c:6:")) << ::testing::PrintToString(words);
    EXPECT_EQ(shared_->concealed.load(), 1u);
    return audio_energy(played);
  };
  const double rebuilt = run(true);
  const double concealed = run(false);
  EXPECT_GT(rebuilt, concealed + 20.0) << rebuilt << " " << concealed;
}

TEST_F(AudioPlayoutFixture, WithNothingQueuedALossIsConcealedSixTimesThenUnderruns) {
  make();
  AudioToneSource tone(1, 1000, 0.5F);
  for (std::uint16_t s = 0; s < 4; ++s) push(tone.next(s));
  std::vector<std::string> words;
  for (int i = 0; i < 40; ++i) {
    render();
    auto w = drain_log();
    words.insert(words.end(), w.begin(), w.end());
  }
  const auto last_decode =
      std::find_if(words.begin(), words.end(), [](const std::string& w) { return w.starts_with("d:3:"); });
  std::vector<std::string> after_last_decode(last_decode, words.end());
  ASSERT_FALSE(after_last_decode.empty());
  EXPECT_EQ(audio_count(after_last_decode, 'c'), 6u);
  EXPECT_EQ(audio_count(after_last_decode, 'u'), 1u) << ::testing::PrintToString(words);
  EXPECT_EQ(after_last_decode.back()[0], 'u');  // primed again, nothing more concealed
  EXPECT_EQ(shared_->concealed.load(), 6u);
  EXPECT_EQ(shared_->underruns.load(), 1u);
  EXPECT_EQ(shared_->late_calls.load(), 0u);  // the queue's own, not the device's
}

TEST_F(AudioPlayoutFixture, APacketLostAtTheHeadOfPrimingIsRepairedAndTheSoundComesBack) {
  make();
  AudioToneSource tone(1, 1000, 0.5F);
  for (std::uint16_t s = 0; s < 4; ++s) push(tone.next(s));
  // The queue runs dry: six concealments (4 to 9), then an underrun, priming.
  for (int i = 0; i < 40; ++i) render();
  ASSERT_EQ(shared_->underruns.load(), 1u);
  (void)drain_log();
  // The sound comes back, its first packet (10) lost: what follows is enough
  // for the target and far from the trimming slack.
  for (std::uint16_t s = 4; s < 11; ++s) (void)tone.next(s);
  for (std::uint16_t s = 11; s < 15; ++s) push(tone.next(s));
  double energy = 0;
  for (int i = 0; i < 4; ++i) energy += audio_energy(render());
  const auto words = drain_log();
  // Packet 10 is passed over (the concealments before the underrun used up
  // its run) and 11 decoded: the sound is ready at once, without a trim.
  EXPECT_GT(energy, 1.0) << ::testing::PrintToString(words);
  EXPECT_TRUE(audio_has_prefix(words, "d:11:")) << ::testing::PrintToString(words);
  EXPECT_TRUE(audio_has_prefix(words, "r:")) << ::testing::PrintToString(words);
  EXPECT_EQ(audio_count(words, 't'), 0u);
  EXPECT_EQ(shared_->underruns.load(), 1u);
}

TEST_F(AudioPlayoutFixture, APacketThatComesJustAfterItsConcealmentIsPlayedAndTheSoundPlaysLater) {
  make();
  AudioToneSource tone(1, 1000, 0.5F);
  for (std::uint16_t s = 0; s < 4; ++s) push(tone.next(s));
  std::vector<std::string> words;
  // Played until packet 4, not yet come, is concealed.
  for (int i = 0; i < 40 && !audio_has_prefix(words, "c:4:"); ++i) {
    render();
    auto w = drain_log();
    words.insert(words.end(), w.begin(), w.end());
  }
  ASSERT_TRUE(audio_has_prefix(words, "c:4:")) << ::testing::PrintToString(words);
  // It comes, then the next ones, each in its time.
  words.clear();
  for (std::uint16_t s = 4; s < 12; ++s) {
    push(tone.next(s));
    for (int i = 0; i < 2; ++i) render();
    auto w = drain_log();
    words.insert(words.end(), w.begin(), w.end());
  }
  EXPECT_TRUE(audio_has_prefix(words, "d:4:")) << ::testing::PrintToString(words);
  EXPECT_EQ(audio_count(words, 'c'), 0u) << ::testing::PrintToString(words);
  EXPECT_EQ(shared_->concealed.load(), 1u);
  EXPECT_EQ(shared_->underruns.load(), 0u);
}

TEST_F(AudioPlayoutFixture, APacketSixtyFourAheadRestartsTheQueueAtIt) {
  make();
  AudioToneSource tone(1, 1000, 0.5F);
  for (std::uint16_t s = 0; s < 4; ++s) push(tone.next(s));
  for (int i = 0; i < 3; ++i) render();
  AudioToneSource jumped(1, 1000, 0.5F);
  for (std::uint16_t s = 70; s < 76; ++s) push(jumped.next(s));
  for (int i = 0; i < 8; ++i) render();
  const auto words = drain_log();
  // The queue restarts at 70: 2 and 3 are dropped with it, nothing is concealed.
  EXPECT_EQ(audio_count(words, 'c'), 0u) << ::testing::PrintToString(words);
  EXPECT_EQ(audio_count(words, 'u'), 0u);
  EXPECT_FALSE(audio_has_prefix(words, "d:2:"));
  EXPECT_TRUE(audio_has_prefix(words, "d:70:"));
  EXPECT_TRUE(audio_has_prefix(words, "d:72:"));
}

TEST_F(AudioPlayoutFixture, AResetBlendsTheAudioStillPendingIntoTheNewAudio) {
  // The same packets twice, the decoder seeing the same bytes in the same
  // order: a tone, then silence, once numbered on (no reset) and once 66
  // ahead (a reset). Only the reset's cross-fade tells the two runs apart: it
  // fades the tone still pending into the silence instead of playing it out.
  auto run = [&](std::uint16_t after_jump) {
    make();
    AudioToneSource tone(1, 1000, 0.5F);
    for (std::uint16_t s = 0; s < 4; ++s) push(tone.next(s));
    std::vector<float> played;
    auto play = [&](int calls) {
      for (int i = 0; i < calls; ++i) {
        auto out = render();
        played.insert(played.end(), out.begin(), out.end());
      }
    };
    while (shared_->decoded.load() < 4 && played.size() < 240 * 8) play(1);
    EXPECT_EQ(shared_->decoded.load(), 4u);
    tone.set_amplitude(0.0F);
    for (std::uint16_t s = 0; s < 6; ++s) push(tone.next(static_cast<std::uint16_t>(after_jump + s)));
    play(8);
    return played;
  };
  const auto numbered_on = run(4);
  const auto jumped = run(70);
  ASSERT_EQ(numbered_on.size(), jumped.size());
  const std::size_t before = numbered_on.size() - 8 * 240;
  EXPECT_TRUE(std::equal(numbered_on.begin(), numbered_on.begin() + before, jumped.begin()));
  const double kept = audio_energy(std::vector<float>(numbered_on.begin() + before, numbered_on.end()));
  const double faded = audio_energy(std::vector<float>(jumped.begin() + before, jumped.end()));
  // About half of the last 240 pending frames' energy (0.125 each at this level).
  EXPECT_LT(faded, kept - 5.0) << kept << " " << faded;
}

TEST_F(AudioPlayoutFixture, ADuplicateIsDecodedOnceAndCountsOnceInTheDelayHistory) {
  make();
  AudioToneSource tone(1, 1000, 0.5F);
  push(tone.next(0, 1'000'000, 1'100'000));
  auto second = tone.next(1, 1'010'000, 1'110'000);
  push(second);
  // The copy comes 60 ms later than the first: were it counted, the target would grow.
  second.arrived_us += 60'000;
  push(second);
  push(tone.next(2, 1'020'000, 1'120'000));
  for (int i = 0; i < 8; ++i) render();
  const auto words = drain_log();
  EXPECT_EQ(audio_count(words, 'p'), 4u);
  EXPECT_EQ(audio_count(words, 'd'), 3u);
  EXPECT_EQ(shared_->decoded.load(), 3u);
  EXPECT_EQ(shared_->jitter_ms.load(), 0);
  EXPECT_EQ(shared_->target_ms.load(), 20);
}

TEST_F(AudioPlayoutFixture, ThreeHundredMillisecondsUnderAFortyMillisecondTargetTrimsTwentySixPackets) {
  make();
  AudioToneSource tone(1, 1000, 0.5F);
  // One packet 25 ms later than the rest: the jitter estimate is 25 ms, the target 40.
  for (std::uint16_t s = 0; s < 30; ++s) {
    const std::int64_t ts = 1'000'000 + 10'000 * s;
    push(tone.next(s, ts, ts + (s == 1 ? 125'000 : 100'000)));
  }
  render();
  const auto words = drain_log();
  EXPECT_EQ(shared_->target_ms.load(), 40);
  EXPECT_EQ(shared_->trimmed_frames.load(), 26u * 480u);
  ASSERT_NE(std::find(words.begin(), words.end(), "t:0:12480"), words.end()) << ::testing::PrintToString(words);
  const auto t = std::find_if(entries_.begin(), entries_.end(), [](const auto& e) { return e.kind == 't'; });
  EXPECT_EQ(t->ts_us, 0);
  EXPECT_EQ(t->arrived_us, 0);
  EXPECT_GT(t->now_us, 0);
  // The four packets left (40 ms) are what primes the output.
  EXPECT_EQ(audio_count(words, 'd'), 4u);
  EXPECT_NE(std::find(words.begin(), words.end(), "d:26:0"), words.end());
  EXPECT_NE(std::find(words.begin(), words.end(), "r:0:1920"), words.end());
}

struct AudioSpeedCase {
  std::uint16_t packets;
  std::int64_t ppm;
};

class AudioPlayoutSpeed : public AudioPlayoutFixture, public ::testing::WithParamInterface<AudioSpeedCase> {};

TEST_P(AudioPlayoutSpeed, EightyPpmPerMillisecondOfExcessWithinFiveThousand) {
  make();
  AudioToneSource tone(1, 1000, 0.0F);
  for (std::uint16_t s = 0; s < GetParam().packets; ++s) push(tone.next(s));
  render();
  EXPECT_EQ(shared_->speed_ppm.load(), GetParam().ppm);
}

// Target 20 ms (960 frames): 3 packets are 10 ms over, 1 packet 10 ms under,
// 14 packets 120 ms over (the most before trimming starts).
INSTANTIATE_TEST_SUITE_P(AudioPlayoutSpeedTable, AudioPlayoutSpeed,
                         ::testing::Values(AudioSpeedCase{3, 800}, AudioSpeedCase{1, -800}, AudioSpeedCase{2, 0},
                                           AudioSpeedCase{14, 5000}));

TEST(AudioChannelMap, SixChannelsOnStereoLeaveTheLowFrequencyChannelOut) {
  const std::vector<float> decoded{0.1F, 0.2F, 0.3F, 0.9F, 0.5F, 0.6F};
  std::vector<float> device(2);
  audio::map_channels(decoded, device);
  const float k = 0.70710677F;
  EXPECT_NEAR(device[0], (0.1F + k * 0.3F + k * 0.5F) / (1.7071068F + k), 1e-6);
  EXPECT_NEAR(device[1], (0.2F + k * 0.3F + k * 0.6F) / (1.7071068F + k), 1e-6);
  // c3 takes no part.
  std::vector<float> other = decoded;
  other[3] = -0.8F;
  std::vector<float> again(2);
  audio::map_channels(other, again);
  EXPECT_EQ(again, device);
}

struct AudioMapCase {
  std::vector<float> decoded;
  std::size_t device_channels;
  std::vector<float> expected;
};

TEST(AudioChannelMap, TableOfLayoutsOnDevices) {
  const float k = 0.70710677F;
  const std::vector<AudioMapCase> cases{
      {{0.5F, -0.25F}, 4, {0.5F, -0.25F, 0.0F, 0.0F}},  // stereo on 4: 2 and 3 silent
      {{0.5F}, 2, {0.5F, 0.5F}},                        // mono everywhere
      {{0.5F, -0.25F}, 1, {0.5F}},                      // a mono device takes c0
      {{0.1F, 0.2F, 0.4F}, 2, {(0.1F + k * 0.4F) / 1.7071068F, (0.2F + k * 0.4F) / 1.7071068F}},
      {{0.1F, 0.2F, 0.4F, 0.8F, 0.3F}, 2, {(0.1F + k * 0.4F) / 1.7071068F, (0.2F + k * 0.4F) / 1.7071068F}},
      {{0.1F, 0.2F, 0.3F, 0.9F, 0.5F, 0.6F, 0.7F, 0.8F},
       4,
       {(0.1F + k * 0.3F + k * 0.5F + k * 0.7F) / (1.7071068F + 2 * k),
        (0.2F + k * 0.3F + k * 0.6F + k * 0.8F) / (1.7071068F + 2 * k), 0.0F, 0.0F}},
      {{0.1F, 0.2F, 0.3F, 0.4F, 0.5F, 0.6F}, 6, {0.1F, 0.2F, 0.3F, 0.4F, 0.5F, 0.6F}},
  };
  for (const auto& c : cases) {
    std::vector<float> device(c.device_channels, 9.0F);
    audio::map_channels(c.decoded, device);
    ASSERT_EQ(device.size(), c.expected.size());
    for (std::size_t j = 0; j < device.size(); ++j) {
      EXPECT_NEAR(device[j], c.expected[j], 1e-6) << c.decoded.size() << " on " << c.device_channels << " ch " << j;
    }
  }
}

TEST_F(AudioPlayoutFixture, AStereoStreamOnAFourChannelDevicePlaysOnTheFirstTwo) {
  make(audio::OpusLayout{2, 1, 1, {0, 1}}, 4);
  AudioToneSource tone(2, 1000, 0.5F);
  for (std::uint16_t s = 0; s < 4; ++s) push(tone.next(s));
  std::vector<float> out;
  for (int i = 0; i < 4; ++i) {
    auto o = render();
    out.insert(out.end(), o.begin(), o.end());
  }
  for (std::size_t ch = 0; ch < 4; ++ch) {
    const double e = audio_energy(brindlet_player::testing::audio_channel(out, 4, ch));
    if (ch < 2) {
      EXPECT_GT(e, 10.0) << ch;
    } else {
      EXPECT_EQ(e, 0.0) << ch;
    }
  }
}

TEST_F(AudioPlayoutFixture, MutedPlaysSilenceWhileCountersLogAndTapGoOn) {
  make();
  shared_->muted = true;
  AudioToneSource tone(1, 1000, 0.5F);
  for (std::uint16_t s = 0; s < 4; ++s) push(tone.next(s));
  std::vector<float> out;
  for (int i = 0; i < 4; ++i) {
    auto o = render();
    out.insert(out.end(), o.begin(), o.end());
  }
  EXPECT_EQ(audio_energy(out), 0.0);
  EXPECT_EQ(shared_->decoded.load(), 3u);
  EXPECT_GT(shared_->played_frames.load(), 900u);
  EXPECT_EQ(audio_count(drain_log(), 'd'), 3u);
  const auto tapped = drain_tap();
  EXPECT_EQ(tapped.size(), 4u * 240u);
  EXPECT_GT(audio_energy(tapped), 10.0);
}

TEST_F(AudioPlayoutFixture, FullEvidenceRingsSkipAndCountWithoutStoppingTheSound) {
  make(audio_mono_layout(), 1, 48000, 4, 500);  // room for 4 entries and two buffers
  AudioToneSource tone(1, 1000, 0.5F);
  for (std::uint16_t s = 0; s < 4; ++s) push(tone.next(s));
  double energy = 0;
  for (int i = 0; i < 4; ++i) energy += audio_energy(render());
  EXPECT_GT(energy, 10.0);
  EXPECT_EQ(drain_log().size(), 4u);
  // p ×4, d ×3, r: 4 taken, 4 skipped.
  EXPECT_EQ(shared_->log_skipped.load(), 4u);
  EXPECT_EQ(drain_tap().size(), 480u);  // the first two buffers whole, the others skipped
  EXPECT_EQ(shared_->tap_skipped.load(), 2u);
}

TEST_F(AudioPlayoutFixture, APacketLongerThanTheWireAllowsDecodesToNothing) {
  make();
  AudioToneSource tone(1, 1000, 0.5F);
  auto broken = tone.next(0);
  broken.len = 4000;
  push(broken);
  push(tone.next(1));
  push(tone.next(2));
  for (int i = 0; i < 4; ++i) render();
  EXPECT_EQ(shared_->decoded.load(), 3u);
  EXPECT_EQ(audio_count(drain_log(), 'd'), 3u);
}

// The largest step between neighbouring samples.
float audio_largest_step(std::span<const float> s) {
  float most = 0.0F;
  for (std::size_t i = 1; i < s.size(); ++i) most = std::max(most, std::abs(s[i] - s[i - 1]));
  return most;
}

// What breaks a steady 250 Hz tone once it has played for a while: a burst
// far over the target (trimmed), three packets lost in a row with later ones
// queued (concealed twice, then skipped), a restart of the numbering (the
// queue restarts). Device calls of `frames` frames; the seam comes before
// call `at`, so that a sweep of `at` meets every length of the audio still
// pending at the seam.
enum class AudioSeam { trim, losses, restart };

struct AudioSeamCase {
  const char* name;
  AudioSeam seam;
  std::size_t frames;
};

class AudioPlayoutSeam : public AudioPlayoutFixture, public ::testing::WithParamInterface<AudioSeamCase> {
 protected:
  struct Played {
    std::vector<float> before;  // steady play before the seam (after the start's fade-in)
    std::vector<float> after;   // from the seam on
  };

  Played play_through_seam(int at) {
    const AudioSeamCase c = GetParam();
    make();
    AudioToneSource tone(1, 250, 0.5F);  // low: a click stands out against its gentle steps
    std::uint16_t seq = 0;
    std::size_t fed = 0;  // frames handed over, in packets of 480
    std::size_t rendered = 0;
    auto feed = [&] {
      push(tone.next(seq++));
      fed += 480;
    };
    Played p;
    for (int call = 0; call < at + 40; ++call) {
      if (call == at) {
        if (c.seam == AudioSeam::trim) {
          for (int i = 0; i < 20; ++i) push(tone.next(seq++));
        } else if (c.seam == AudioSeam::losses) {
          for (int i = 0; i < 3; ++i) (void)tone.next(seq++);
        } else {
          seq = static_cast<std::uint16_t>(seq + 1000);
        }
      }
      while (fed <= rendered + 1440) feed();  // 10 ms of sound per 10 ms played
      const auto out = render(c.frames);
      rendered += c.frames;
      if (call >= 4) {
        auto& into = call < at ? p.before : p.after;
        into.insert(into.end(), out.begin(), out.end());
      }
    }
    return p;
  }
};

TEST_P(AudioPlayoutSeam, TheSoundGoesOnWithoutAStepLargerThanTheTonesOwn) {
  const AudioSeamCase c = GetParam();
  for (int at = 20; at < 36; ++at) {
    const Played p = play_through_seam(at);
    drain_log();
    if (c.seam == AudioSeam::trim) {
      EXPECT_GT(shared_->trimmed_frames.load(), 0u) << c.name << " at " << at;
    }
    if (c.seam == AudioSeam::losses) {
      EXPECT_GT(shared_->concealed.load(), 0u) << c.name << " at " << at;
    }
    if (c.seam == AudioSeam::restart) {
      EXPECT_TRUE(
          std::any_of(entries_.begin(), entries_.end(), [](const auto& e) { return e.kind == 'd' && e.seq >= 1000; }))
          << c.name << " at " << at;
    }
    EXPECT_EQ(shared_->underruns.load(), 0u) << c.name << " at " << at;
    const float own = audio_largest_step(p.before);
    ASSERT_GT(own, 0.005F) << c.name << " at " << at;  // the tone plays before the seam
    // Two blended copies of the tone may add up to √2 of its level in the
    // middle of a cross-fade; a cut is a step of up to twice its amplitude.
    EXPECT_LE(audio_largest_step(p.after), 1.5F * own)
        << c.name << " at " << at << ": the tone's own largest step is " << own;
  }
}

INSTANTIATE_TEST_SUITE_P(AudioPlayoutSeamTable, AudioPlayoutSeam,
                         ::testing::Values(AudioSeamCase{"trim", AudioSeam::trim, 240},
                                           AudioSeamCase{"trim_odd_calls", AudioSeam::trim, 301},
                                           AudioSeamCase{"losses", AudioSeam::losses, 240},
                                           AudioSeamCase{"losses_odd_calls", AudioSeam::losses, 301},
                                           AudioSeamCase{"restart", AudioSeam::restart, 240},
                                           AudioSeamCase{"restart_odd_calls", AudioSeam::restart, 301}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device that holds 20 ms (960 frames) and calls every 5 ms.
struct AudioLateCallCase {
  const char* name;
  int first_fill;        // 5 ms calls back to back at the start: what the device holds
  std::uint64_t gap_us;  // before one call, instead of 5 ms
  std::uint64_t underruns;
};

TEST_F(AudioPlayoutFixture, ACallLaterThanTheDevicesBufferLastsCountsAsAnUnderrunAndFadesBackIn) {
  // Asked to hold 20 ms, the device may be granted less; its first fill
  // shows what it holds.
  const std::vector<AudioLateCallCase> cases{{"on time", 4, 5'000, 0},
                                             {"late within the buffer", 4, 19'000, 0},
                                             {"the device ran dry", 4, 21'000, 1},
                                             {"granted 10 ms: late within it", 2, 9'000, 0},
                                             {"granted 10 ms: ran dry within the 20 asked", 2, 12'000, 1},
                                             // A first fill held up by a busy machine reads as one period.
                                             {"one period read: late within two", 1, 9'000, 0},
                                             {"one period read: later than two", 1, 11'000, 1}};
  for (const auto& c : cases) {
    make();
    playout_->set_device_buffer(960);
    AudioToneSource tone(1, 1000, 0.5F);
    std::uint16_t seq = 0;
    for (; seq < 4; ++seq) push(tone.next(seq));
    std::uint64_t now = 1'000'000;
    std::vector<float> out(240);
    for (int call = 0; call < 20 + c.first_fill; ++call) {
      if (call % 2 == 0) push(tone.next(seq++));
      if (call >= c.first_fill) now += call == 12 + c.first_fill ? c.gap_us : 5'000;
      playout_->render_at(out, now);
      if (call == 12 + c.first_fill) {
        // After a gap the sound starts from silence, not at full level.
        const float first = std::abs(out[0]);
        if (c.underruns > 0) {
          EXPECT_LT(first, 0.01F) << c.name;
        }
      }
    }
    EXPECT_EQ(shared_->underruns.load(), c.underruns) << c.name;
    // They are the device's, told apart from a queue that ran dry.
    EXPECT_EQ(shared_->late_calls.load(), c.underruns) << c.name;
    EXPECT_EQ(audio_count(drain_log(), 'u'), c.underruns) << c.name;
    EXPECT_EQ(playout_->device_depth(), static_cast<std::uint32_t>(240 * c.first_fill)) << c.name;
  }
}

TEST_F(AudioPlayoutFixture, ASilentStartIsNoGapOfTheDevice) {
  // Nothing plays yet: a late call while the playout waits for sound is no dropout.
  make();
  playout_->set_device_buffer(960);
  std::vector<float> out(240);
  playout_->render_at(out, 1'000'000);
  playout_->render_at(out, 1'100'000);
  EXPECT_EQ(shared_->underruns.load(), 0u);
}

TEST_F(AudioPlayoutFixture, AFortyFourKilohertzDeviceReadsDecodedAudioAtTheRatio) {
  make(audio_mono_layout(), 2, 44100);
  EXPECT_DOUBLE_EQ(playout_->step(), 48000.0 / 44100.0);
  AudioToneSource tone(1, 1000, 0.5F);
  push(tone.next(0));
  std::vector<float> out;
  for (std::uint16_t i = 0; i < 40; ++i) {
    push(tone.next(static_cast<std::uint16_t>(i + 1)));  // one 10 ms packet per 10 ms buffer
    auto o = render(441);
    out.insert(out.end(), o.begin(), o.end());
  }
  // The tone keeps its pitch at the device's rate.
  const auto left = brindlet_player::testing::audio_channel(out, 2, 0);
  EXPECT_NEAR(brindlet_player::testing::audio_peak_hz(std::span(left).subspan(2000), 44100.0), 1000.0, 10.0);
}

}  // namespace
