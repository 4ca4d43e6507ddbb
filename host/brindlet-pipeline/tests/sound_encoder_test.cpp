// The Opus encoder of the sound track against libopus itself: its settings read
// back from the encoder, its refusals and their texts, and packets that decode
// to the tone that went in.
#include <gtest/gtest.h>

#include <opus/opus_multistream.h>

#include <vector>

#include "brindlet_pipeline/sound_encoder.hpp"
#include "support/manual_clock.hpp"

namespace brindlet_pipeline {
namespace {

using namespace std::chrono_literals;

// A failed build is recorded with its text and gives null, so a caller must check the pointer
// before using it.
std::unique_ptr<OpusSoundEncoder> encoder(std::uint32_t bps = 128000) {
  auto made = OpusSoundEncoder::create(kSoundTrackLayout, bps);
  EXPECT_TRUE(made) << (made ? "" : audio_error_text(made.error()));
  return made ? std::move(*made) : nullptr;
}

// Asks libopus directly instead of trusting the wrapper's own record. The odd start value makes a
// request that wrote nothing stand out, and a failed request is recorded without ending the test.
opus_int32 get(OpusMSEncoder* e, int request) {
  opus_int32 value = -12345;
  EXPECT_EQ(opus_multistream_encoder_ctl(e, request, &value), OPUS_OK) << request;
  return value;
}

// The multistream encoder hands its bitrate to its stream when it encodes, so the
// stream's bitrate reads back after the first block.
void encode_one(SoundEncoder& e) {
  // An ASSERT in here returns from this helper only; the calling test goes on with its next line.
  ToneSource tone(std::make_shared<testing::ManualClock>(true));
  auto block = tone.read(50ms);
  ASSERT_TRUE(block && *block);
  std::vector<std::uint8_t> out(1500);
  ASSERT_TRUE(e.encode(**block, out));
}

// Checks each setting in libopus and then the wrapper's whole record, so the two cannot drift
// apart unnoticed. The block has to be encoded before the bitrate is read.
TEST(SoundEncoder, IsSetUpForMusicWithInBandRepair) {
  auto e = encoder(96000);
  ASSERT_TRUE(e);
  encode_one(*e);
  EXPECT_EQ(get(e->native(), OPUS_GET_BITRATE_REQUEST), 96000);
  EXPECT_EQ(get(e->native(), OPUS_GET_COMPLEXITY_REQUEST), 10);
  EXPECT_EQ(get(e->native(), OPUS_GET_SIGNAL_REQUEST), OPUS_SIGNAL_MUSIC);
  EXPECT_EQ(get(e->native(), OPUS_GET_INBAND_FEC_REQUEST), 1);
  EXPECT_EQ(get(e->native(), OPUS_GET_PACKET_LOSS_PERC_REQUEST), 0);
  EXPECT_EQ(get(e->native(), OPUS_GET_APPLICATION_REQUEST), OPUS_APPLICATION_AUDIO);
  EXPECT_EQ(e->lookahead(), static_cast<std::uint32_t>(get(e->native(), OPUS_GET_LOOKAHEAD_REQUEST)));
  EXPECT_GT(e->lookahead(), 0u);
  EXPECT_EQ(e->settings(), (EncoderSettings{48000, 480, 2, 96000, 0, 10, true}));
  EXPECT_EQ(e->max_packet_bytes(), 4000u);
}

// As a signed 32-bit number 3,000,000,000 is -1,294,967,296, which libopus rejects. Another block
// is encoded after the refusal, so the stream's rate is read back fresh and must still be 64000.
TEST(SoundEncoder, BitrateAndLossChangesAndRefusals) {
  auto e = encoder();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->set_bitrate(64000));
  encode_one(*e);
  EXPECT_EQ(e->settings().bitrate_bps, 64000u);
  EXPECT_EQ(get(e->native(), OPUS_GET_BITRATE_REQUEST), 64000);

  // Above 2^31 - 1 libopus sees a negative rate and refuses it; the rate stays.
  auto refused = e->set_bitrate(3'000'000'000u);
  ASSERT_FALSE(refused);
  EXPECT_EQ(audio_error_text(refused.error()), "opus_multistream_encoder_ctl: invalid argument (-1)");
  EXPECT_EQ(audio_error_severity(refused.error()), Severity::Fatal);
  EXPECT_EQ(e->settings().bitrate_bps, 64000u);
  encode_one(*e);
  EXPECT_EQ(get(e->native(), OPUS_GET_BITRATE_REQUEST), 64000);

  // libopus itself rejects a loss above 100 %, so the wrapper has to lower 150 and 255 to 100
  // before the call for these to succeed.
  for (const auto& [asked, kept] : {std::pair{30, 30}, std::pair{100, 100}, std::pair{150, 100}, std::pair{255, 100}}) {
    ASSERT_TRUE(e->set_packet_loss(static_cast<std::uint8_t>(asked)));
    EXPECT_EQ(e->settings().packet_loss, kept) << asked;
    EXPECT_EQ(get(e->native(), OPUS_GET_PACKET_LOSS_PERC_REQUEST), kept) << asked;
  }
}

// Sample count alone is not enough: mono with 960 frames also has 960 samples, yet it is refused.
// The last case has the right format but 958 samples, two short of 480 × 2.
TEST(SoundEncoder, RefusesBlocksOfAnotherFormat) {
  auto e = encoder();
  ASSERT_TRUE(e);
  std::vector<float> samples(960, 0.0f);
  std::vector<std::uint8_t> out(1500);
  struct Case {
    AudioFormat format;
    std::size_t count;
  };
  for (const Case& c : {Case{{44100, 2, 480}, 960}, Case{{48000, 1, 480}, 480}, Case{{48000, 1, 960}, 960},
                       Case{{48000, 2, 240}, 480}, Case{{48000, 2, 480}, 958}}) {
    const AudioBlock block{std::span<const float>(samples.data(), c.count), 1, c.format, false};
    auto r = e->encode(block, out);
    ASSERT_FALSE(r) << c.format.debug_text();
    EXPECT_EQ(audio_error_text(r.error()), "audio format not supported: block does not match the encoder format");
  }
}

// Covers both ways libopus reports a failure: the error output of the create call and a negative
// return from encode. The text names the libopus function, then its message and code.
TEST(SoundEncoder, LibopusFailuresBecomeTheirTexts) {
  OpusLayout bad = kSoundTrackLayout;
  bad.streams = 0;
  auto made = OpusSoundEncoder::create(bad, 128000);
  ASSERT_FALSE(made);
  EXPECT_EQ(audio_error_text(made.error()), "opus_multistream_encoder_create: invalid argument (-1)");

  auto e = encoder();
  ASSERT_TRUE(e);
  ToneSource tone(std::make_shared<testing::ManualClock>(true));
  auto block = tone.read(50ms);
  ASSERT_TRUE(block && *block);
  // One byte is allocated so that the pointer is valid, while the span passed on has length 0; the
  // failure is then about the size alone.
  std::vector<std::uint8_t> tiny(1);
  auto r = e->encode(**block, std::span<std::uint8_t>(tiny.data(), 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(audio_error_text(r.error()), "opus_multistream_encode_float: buffer too small (-2)");
}

// At 510000 bit/s a 10 ms block comes to 5100 bits, about 638 bytes, so 1500 leaves ample room.
// The decoder is libopus's own, which shows that the packets are valid Opus and not merely
// non-empty.
TEST(SoundEncoder, PacketsFitTheBufferAndDecodeToTheTone) {
  auto e = encoder(510000);  // the most libopus spends on a stereo stream
  ASSERT_TRUE(e);
  ToneSource tone(std::make_shared<testing::ManualClock>(true));
  int error = 0;
  // One coupled stream carries both channels: output 0 is its left and output 1 its right.
  const unsigned char mapping[2] = {0, 1};
  OpusMSDecoder* decoder = opus_multistream_decoder_create(48000, 2, 1, 1, mapping, &error);
  ASSERT_NE(decoder, nullptr);
  std::vector<std::uint8_t> out(1500);
  std::vector<float> pcm(960);
  double energy = 0;
  for (int i = 0; i < 200; ++i) {
    auto block = tone.read(50ms);
    ASSERT_TRUE(block && *block);
    auto n = e->encode(**block, out);
    ASSERT_TRUE(n);
    EXPECT_GT(*n, 0u);
    EXPECT_LE(*n, 1500u);
    ASSERT_EQ(opus_multistream_decode_float(decoder, out.data(), static_cast<opus_int32>(*n), pcm.data(), 480, 0), 480);
    // The first 100 blocks are left out, so the codec's start-up delay and settling do not lower
    // the mean. Index 2 * f picks the left channel from the interleaved samples, which gives 100 ×
    // 480 values to average.
    if (i >= 100) {
      for (std::size_t f = 0; f < 480; ++f) energy += pcm[2 * f] * pcm[2 * f];
    }
  }
  opus_multistream_decoder_destroy(decoder);
  // A sine of amplitude 0.2 has a mean square of 0.02.
  EXPECT_NEAR(energy / (100 * 480), 0.02, 0.002);
}

}  // namespace
}  // namespace brindlet_pipeline
