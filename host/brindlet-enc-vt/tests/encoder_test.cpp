// The libavcodec encoder behind VideoEncoder: creation refusals, output sizing,
// key frames on request only (checked by ffprobe), parameter sets on key units
// and in headers(), invalidation, reconfiguration, the late unit after a
// receive timeout, and key frames kept out of the frame-size controller.
#include <brindlet_enc_vt/encoder.hpp>

#include "av/av_encoder.hpp"
#include "support/pictures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <unistd.h>

namespace brindlet_enc_vt {
namespace {

using namespace std::chrono_literals;
using testing::config_for;
using testing::draw;
using testing::picture_pool;

constexpr auto kGenerous = 10s;  // a loaded machine may be slow; never a bound we measure

std::string error_text(const std::expected<std::unique_ptr<VideoEncoder>, EncoderError>& made) {
  return made ? std::string("created") : encoder_error_text(made.error());
}

TEST(EncoderCreation, RefusalsComeInOrderWithTheirTexts) {
  struct Case {
    VideoCodec codec;
    bool yuv444;
    const char* text;
  };
  const Case cases[] = {
      {VideoCodec::av1, false, "unsupported encoder configuration: libavcodec encoder: av1"},
      {VideoCodec::av1, true, "unsupported encoder configuration: libavcodec encoder: av1"},
      {VideoCodec::h264, true, "unsupported encoder configuration: libx264 encodes no 4:4:4 (4:2:0 from NV12 only)"},
      {VideoCodec::hevc, true, "unsupported encoder configuration: libx265 encodes no 4:4:4 (4:2:0 from NV12 only)"},
  };
  for (const Case& c : cases) {
    EncoderConfig config = config_for(c.codec, 640, 360, 2000);
    config.yuv444 = c.yuv444;
    EXPECT_EQ(error_text(create_encoder(config)), c.text) << int(c.codec) << " " << c.yuv444;
  }
}

TEST(EncoderCreation, OutputCapacityIsEightAverageFramesAndAtLeastHalfAMebibyte) {
  struct Case {
    std::uint32_t kbps, num, den;
    std::size_t bytes;
  };
  const Case cases[] = {
      {20000, 60, 1, 524288},       // 8 x 41666 is below the floor
      {100000, 30, 1, 3333328},     // 8 x 416666
      {100000, 0, 0, 100000000},    // 0 counts as 1 in both places
      {100000, 30000, 1001, 3331328}, // 8 x floor(12500000 / 30000) x 1001
  };
  for (const Case& c : cases) {
    EncoderConfig config = config_for(VideoCodec::h264, 640, 360, c.kbps);
    config.fps_num = c.num;
    config.fps_den = c.den;
    EXPECT_EQ(output_capacity(config), c.bytes) << c.kbps << " at " << c.num << "/" << c.den;
  }
  auto made = av::AvEncoder::create(config_for(VideoCodec::h264, 640, 360, 100000));
  ASSERT_TRUE(made);
  EncoderConfig at60 = config_for(VideoCodec::h264, 640, 360, 100000);
  auto slot = (*made)->output_pool()->take();
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->index(), 0u);
  EXPECT_EQ(slot->get().size(), output_capacity(at60));
  EXPECT_EQ((*made)->output_pool()->size(), kOutputSlots);
}

// A payload of another layout, as a capture source may deliver.
struct TenBitSurface {
  std::uint32_t width = 640, height = 360;
  std::uint8_t layout = 5;
  std::vector<std::uint8_t> luma = std::vector<std::uint8_t>(640 * 360 * 2);
  std::vector<std::uint8_t> chroma = std::vector<std::uint8_t>(640 * 360);
};

TEST(EncoderPictures, OtherSizesAndLayoutsAreRefusedAndSharesComeBack) {
  auto made = create_encoder(config_for(VideoCodec::h264, 640, 360, 2000));
  ASSERT_TRUE(made);
  auto small = picture_pool(320, 180);
  auto refused = (*made)->encode(picture_of(draw(small, 0)), EncodeOptions{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(encoder_error_text(refused.error()),
            "unsupported encoder configuration: libx264 takes NV12 pictures of 640x360, not layout 4 at 320x180");
  auto surfaces = brindlet_media::Pool<TenBitSurface>::create(std::vector<TenBitSurface>(1));
  auto ten = (*made)->encode(picture_of(*surfaces->take()), EncodeOptions{});
  ASSERT_FALSE(ten);
  EXPECT_NE(encoder_error_text(ten.error()).find("not layout 5"), std::string::npos);

  // The encoder's shares of the pictures are all given back once their units are out.
  auto pictures = picture_pool(640, 360);
  for (std::uint32_t n = 0; n < 6; ++n) {
    ASSERT_TRUE((*made)->encode(picture_of(draw(pictures, n)), EncodeOptions{n, n, std::nullopt, n == 0, false}));
    ASSERT_TRUE((*made)->receive(kGenerous));
  }
  EXPECT_EQ(pictures->free_count(), pictures->size());
}

class EncoderStream : public ::testing::TestWithParam<VideoCodec> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/enc-stream-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// 120 frames with key requests at 0 and 60 only; the stream written to a file
// holds exactly those two key frames for ffprobe, and each key unit starts with
// the codec's parameter sets, which headers() gives back.
TEST_P(EncoderStream, KeyFramesOnlyWhenAskedWithParameterSetsInFront) {
  const VideoCodec codec = GetParam();
  auto made = create_encoder(config_for(codec, 640, 360, 2000));
  ASSERT_TRUE(made) << error_text(made);
  VideoEncoder& enc = **made;
  EXPECT_EQ(enc.headers(), nullptr);
  auto pictures = picture_pool(640, 360);
  const auto file = dir_ / "stream.bin";
  std::ofstream out(file, std::ios::binary);
  std::vector<std::uint32_t> key_frames;
  const std::vector<int> want_sets = codec == VideoCodec::hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
  for (std::uint32_t n = 0; n < 120; ++n) {
    PictureLease pic = draw(pictures, n);
    ASSERT_TRUE(enc.encode(picture_of(pic), EncodeOptions{1000 + n, n, std::nullopt, n == 0 || n == 60, false}));
    auto unit = enc.receive(kGenerous);
    ASSERT_TRUE(unit) << encoder_error_text(unit.error());
    EXPECT_EQ(unit->frame, n);
    EXPECT_EQ(unit->capture_us, 1000 + n);
    EXPECT_LE(unit->submit_us, unit->output_us);
    EXPECT_EQ(unit->completion, 1);
    const auto bytes = unit->bytes();
    const auto types = testing::nal_types(bytes, codec);
    ASSERT_FALSE(types.empty());
    if (unit->key) {
      key_frames.push_back(n);
      EXPECT_TRUE(unit->has_parameter_sets);
      ASSERT_GE(types.size(), want_sets.size());
      EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + long(want_sets.size())), want_sets);
      auto headers = enc.headers();
      ASSERT_NE(headers, nullptr);
      ASSERT_LE(headers->size(), bytes.size());
      EXPECT_TRUE(std::equal(headers->begin(), headers->end(), bytes.begin()));
      EXPECT_EQ(testing::nal_types(*headers, codec), want_sets);
    } else {
      EXPECT_FALSE(unit->has_parameter_sets);
      for (int t : want_sets) EXPECT_EQ(std::count(types.begin(), types.end(), t), 0) << "frame " << n;
    }
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  out.close();
  EXPECT_EQ(key_frames, (std::vector<std::uint32_t>{0, 60}));
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "no ffprobe";
  const auto keys = testing::probe_keys(file, codec);
  ASSERT_EQ(keys.size(), 120u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), true), 2);
  EXPECT_TRUE(keys[0]);
  EXPECT_TRUE(keys[60]);
}

TEST_P(EncoderStream, AnInvalidationWithoutAKeyRequestGivesAKeyFrame) {
  auto made = create_encoder(config_for(GetParam(), 640, 360, 2000));
  ASSERT_TRUE(made);
  auto pictures = picture_pool(640, 360);
  for (std::uint32_t n = 0; n < 6; ++n) {
    EncodeOptions options{n, n, std::nullopt, n == 0, false};
    if (n == 4) options.invalidate = InvalidateRange{1, 3};
    PictureLease pic = draw(pictures, n);
    ASSERT_TRUE((*made)->encode(picture_of(pic), options));
    auto unit = (*made)->receive(kGenerous);
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->key, n == 0 || n == 4) << "frame " << n;
    EXPECT_EQ(unit->has_parameter_sets, n == 0 || n == 4) << "frame " << n;
  }
}

// After a receive that timed out, the unit that arrives late is handed out
// marked late (a whole picture of its own) together with the next frame's unit,
// so a caller that goes on collecting after a late unit is back to one frame per
// turn instead of staying one frame behind for good.
TEST_P(EncoderStream, ALateUnitAfterATimeoutIsDrainedWithTheNextFrame) {
  auto made = create_encoder(config_for(GetParam(), 1280, 720, 4000));
  ASSERT_TRUE(made);
  VideoEncoder& enc = **made;
  auto pictures = picture_pool(1280, 720);
  auto turn = [&](std::uint32_t n, Timeout timeout) {
    std::vector<std::uint32_t> got;
    PictureLease pic = draw(pictures, n, true);
    EXPECT_TRUE(enc.encode(picture_of(pic), EncodeOptions{n, n, std::nullopt, n == 0, false}));
    for (;;) {
      auto unit = enc.receive(timeout);
      if (!unit) {
        EXPECT_TRUE(std::holds_alternative<EncoderError::Timeout>(unit.error().value));
        break;
      }
      got.push_back(unit->frame);
      EXPECT_EQ(unit->completion, 1);
      if (!unit->late) break;
    }
    return got;
  };
  // A key frame of a noisy 720p picture takes the encoder far longer than a
  // receive that does not wait at all.
  EXPECT_EQ(turn(0, 0ns), std::vector<std::uint32_t>{});
  EXPECT_EQ(turn(1, kGenerous), (std::vector<std::uint32_t>{0, 1}));
  for (std::uint32_t n = 2; n < 8; ++n) EXPECT_EQ(turn(n, kGenerous), std::vector<std::uint32_t>{n});
}

TEST_P(EncoderStream, AnEmptyQueueTimesOutAfterTheTimeoutAndLeavesTheControllerAlone) {
  auto made = av::AvEncoder::create(config_for(GetParam(), 640, 360, 2000));
  ASSERT_TRUE(made);
  const auto start = std::chrono::steady_clock::now();
  auto unit = (*made)->receive(50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  ASSERT_FALSE(unit);
  EXPECT_EQ(encoder_error_text(unit.error()), "no encoded output within the timeout");
  EXPECT_EQ((*made)->controller().calm_frames(), 0u);
  EXPECT_EQ((*made)->controller().qp_floor(), 0);
}

// Key frames are far above the average frame a low bitrate allows, yet a run of
// them (a viewer on a lossy path asking again and again) leaves the frame-size
// controller and the library's rate alone; an oversized picture that is not key
// still cuts the rate to three quarters, once for the next half second. (libx264: libx265 keeps its key frames
// of this picture below the bound at this rate.)
TEST(EncoderRate, AskedForKeyFramesLeaveTheRateAloneWhileABigPictureCutsItOnce) {
  auto made = av::AvEncoder::create(config_for(VideoCodec::h264, 640, 360, 200));
  ASSERT_TRUE(made);
  av::AvEncoder& enc = **made;
  auto pictures = picture_pool(640, 360);
  const double average = 200 * 125.0 / 60;
  std::uint32_t n = 0;
  for (; n < 6; ++n) {
    ASSERT_TRUE(enc.encode(picture_of(draw(pictures, n, true)), EncodeOptions{n, n, std::nullopt, true, false}));
    auto unit = enc.receive(kGenerous);
    ASSERT_TRUE(unit);
    ASSERT_TRUE(unit->key);
    ASSERT_GT(unit->length, 1.5 * average) << "frame " << n << ": not big enough to mean anything";
  }
  EXPECT_EQ(enc.controller().rate_percent(), 0u);
  EXPECT_EQ(enc.requested_kbps(), 200u);
  // Noise in every picture: a P-frame far above the average.
  for (; n < 12 && enc.controller().rate_percent() == 0; ++n) {
    ASSERT_TRUE(enc.encode(picture_of(draw(pictures, 180 + n, true)), EncodeOptions{n, n, std::nullopt, false, false}));
    auto unit = enc.receive(kGenerous);
    ASSERT_TRUE(unit);
    EXPECT_FALSE(unit->key);
  }
  EXPECT_EQ(enc.controller().rate_percent(), 75u);
  EXPECT_EQ(enc.requested_kbps(), 150u);
  // The library settles to the new rate over its half-second buffer: big frames
  // in that time cut nothing more.
  unsigned big = 0;
  for (const std::uint32_t last = n + 20; n < last; ++n) {
    ASSERT_TRUE(enc.encode(picture_of(draw(pictures, 180 + n, true)), EncodeOptions{n, n, std::nullopt, false, false}));
    auto unit = enc.receive(kGenerous);
    ASSERT_TRUE(unit);
    if (unit->length > 1.5 * average) ++big;
  }
  ASSERT_GT(big, 0u) << "no big frame: nothing tested";
  EXPECT_EQ(enc.controller().rate_percent(), 75u);
  EXPECT_EQ(enc.requested_kbps(), 150u);
}

TEST_P(EncoderStream, TemporalLayersAreRefusedAndTheBitrateKept) {
  const VideoCodec codec = GetParam();
  auto made = av::AvEncoder::create(config_for(codec, 640, 360, 2000));
  ASSERT_TRUE(made);
  EXPECT_TRUE((*made)->reconfigure(EncoderChange{3000, std::nullopt, 1}));
  EXPECT_EQ((*made)->config().bitrate_kbps, 3000u);
  auto refused = (*made)->reconfigure(EncoderChange{5000, std::nullopt, 2});
  ASSERT_FALSE(refused);
  EXPECT_EQ(encoder_error_text(refused.error()),
            std::string("reconfigure needs a new encoder: ") +
                (codec == VideoCodec::hevc ? "libx265" : "libx264") + " has no temporal layers");
  EXPECT_EQ((*made)->config().bitrate_kbps, 3000u);
  EXPECT_EQ((*made)->requested_kbps(), 3000u);
}

// A new bitrate reaches the library: the frames after a cut to a tenth are far
// smaller than before it.
TEST_P(EncoderStream, ABitrateChangeReachesTheLibrary) {
  auto made = create_encoder(config_for(GetParam(), 640, 360, 8000));
  ASSERT_TRUE(made);
  auto pictures = picture_pool(640, 360);
  auto average = [&](std::uint32_t from) {
    std::uint64_t total = 0;
    for (std::uint32_t n = from; n < from + 60; ++n) {
      PictureLease pic = draw(pictures, 180 + n, true);
      EXPECT_TRUE((*made)->encode(picture_of(pic), EncodeOptions{n, n, std::nullopt, n == 0, false}));
      auto unit = (*made)->receive(kGenerous);
      EXPECT_TRUE(unit);
      if (unit && n >= from + 30) total += unit->length;
    }
    return total / 30;
  };
  const std::uint64_t before = average(0);
  ASSERT_TRUE((*made)->reconfigure(EncoderChange{800, std::nullopt, std::nullopt}));
  const std::uint64_t after = average(60);
  EXPECT_LT(after * 3, before) << before << " then " << after;
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderStream, ::testing::Values(VideoCodec::h264, VideoCodec::hevc),
                         [](const auto& info) { return std::string(brindlet_pipeline::codec_text(info.param)); });

}  // namespace
}  // namespace brindlet_enc_vt
