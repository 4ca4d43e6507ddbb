// The encoder choice: codec order, entries, limits, colour modes and the note;
// probe sizes, the ladder and the p95.
#include <brindlet_enc_vt/encoders.hpp>

#include <gtest/gtest.h>

#include <numeric>

namespace brindlet_enc_vt::encoders {
namespace {

// The braces fill CodecEntry by position and several bools stand side by side, so a changed field
// order would still compile and quietly shift their meaning.
CodecEntry entry(VideoCodec c, std::uint32_t w, std::uint32_t h, Backend b, bool ten = false, bool yuv444 = false) {
  return CodecEntry{w, h, 1, c, ten, yuv444, false, false, true, b};
}

// H.264 is listed first and HEVC alone is ten-bit, so tests on this report can tell the chosen
// order from the order of the entries.
EncoderReport this_system() {
  EncoderReport r;
  r.codecs = {entry(VideoCodec::h264, 4096, 2160, Backend::libavcodec),
              entry(VideoCodec::hevc, 8192, 4320, Backend::libavcodec, true)};
  r.failures = {FailureEntry{Backend::libavcodec, VideoCodec::av1, "no"}};
  return r;
}

std::vector<std::uint8_t> backends(std::initializer_list<Backend> list) {
  std::vector<std::uint8_t> out;
  for (Backend b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(EncoderChoice, ThisSystemOffersHevcThenH264) {
  const EncoderChoice c = choose_encoder(this_system(), 1920, 1080);
  EXPECT_EQ(c.codec_order, (std::vector<VideoCodec>{VideoCodec::hevc, VideoCodec::h264}));
  ASSERT_EQ(c.encoder_entries.size(), 2u);
  EXPECT_EQ(c.encoder_entries[0].backends, backends({Backend::libavcodec}));
  ASSERT_EQ(c.codec_limits.size(), 2u);
  // The lists run parallel to codec_order: index 0 is HEVC and index 1 is H.264. HDR appears for
  // HEVC alone, from its ten-bit entry.
  EXPECT_EQ(c.codec_limits[0].max_width, 8192u);
  EXPECT_EQ(c.codec_limits[1].max_height, 2160u);
  ASSERT_EQ(c.colour_modes.size(), 2u);
  EXPECT_EQ(c.colour_modes[0].modes, std::vector<brindlet_pipeline::ColourMode>{brindlet_pipeline::kHdr});
  EXPECT_TRUE(c.colour_modes[1].modes.empty());
  EXPECT_FALSE(c.note);
  // Beyond H.264's limit HEVC stays first and H.264 runs scaled down.
  EXPECT_EQ(choose_encoder(this_system(), 5120, 2880).codec_order,
            (std::vector<VideoCodec>{VideoCodec::hevc, VideoCodec::h264}));
}

// H.264 is offered even when nothing was found, with an entry that has no backends. The limits
// stay empty, so they can't be indexed by position in codec_order without a check.
TEST(EncoderChoice, AnEmptyReportGivesH264Alone) {
  const EncoderChoice c = choose_encoder(EncoderReport{}, 1920, 1080);
  EXPECT_EQ(c.codec_order, std::vector<VideoCodec>{VideoCodec::h264});
  ASSERT_EQ(c.encoder_entries.size(), 1u);
  EXPECT_TRUE(c.encoder_entries[0].backends.empty());
  ASSERT_EQ(c.colour_modes.size(), 1u);
  EXPECT_TRUE(c.colour_modes[0].modes.empty());
  EXPECT_TRUE(c.codec_limits.empty());
}

TEST(EncoderChoice, SoftwareHevcIsLeftOutAndASoftwareFirstBackendGetsANote) {
  EncoderReport r;
  r.codecs = {entry(VideoCodec::h264, 4096, 2160, Backend::nvenc), entry(VideoCodec::hevc, 4096, 2160, Backend::software)};
  EXPECT_EQ(choose_encoder(r, 1920, 1080).codec_order, std::vector<VideoCodec>{VideoCodec::h264});
  EncoderReport soft;
  soft.codecs = {entry(VideoCodec::h264, 4096, 2160, Backend::software)};
  soft.failures = {FailureEntry{Backend::nvenc, VideoCodec::h264, "no driver"},
                   FailureEntry{Backend::quicksync, VideoCodec::h264, "no device"},
                   FailureEntry{Backend::nvenc, VideoCodec::hevc, "other codec"}};
  // The note joins the failures of the codec that ended up on software, in report order. The HEVC
  // failure of nvenc is left out.
  EXPECT_EQ(choose_encoder(soft, 1920, 1080).note, "nvenc: no driver; quicksync: no device");
}

TEST(ProbeSize, FitsTheWishIntoTheLargestEntry) {
  EncoderReport r;
  r.codecs = {entry(VideoCodec::h264, 4096, 2160, Backend::libavcodec)};
  r.alternates = {entry(VideoCodec::hevc, 1920, 1080, Backend::libavcodec)};
  struct Case {
    VideoCodec codec;
    std::uint32_t w, h;
    std::optional<Size> want;
  };
  // The scale keeps the shape: 5120x2880 into 4096x2160 is bound by the height, 2160 / 2880 =
  // 0.75, which gives 3840x2160. Results are even, so 1921x1081 becomes 1920x1080, and no side
  // goes below 2. The HEVC case shows that the alternates are searched too.
  const Case cases[] = {
      {VideoCodec::h264, 5120, 2880, Size{3840, 2160}},
      {VideoCodec::h264, 1920, 1080, Size{1920, 1080}},
      {VideoCodec::h264, 0, 0, Size{2, 2}},
      {VideoCodec::hevc, 3000, 0, Size{1920, 2}},
      {VideoCodec::h264, 1921, 1081, Size{1920, 1080}},
      {VideoCodec::av1, 1920, 1080, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_size(r, c.codec, c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(ProbeLadder, StepsDownThroughTheStandardShortSides) {
  // The wished size is the first rung, followed by the short sides 1440, 1080, 720, 540 and 360
  // that lie below it. At 3840x1600 the ratio is 2.4, so 1440 gives 3456. A short side of 300 is
  // already under the last step and stands alone.
  EXPECT_EQ(ladder({1920, 1080}), (std::vector<Size>{{1920, 1080}, {1280, 720}, {960, 540}, {640, 360}}));
  EXPECT_EQ(ladder({3840, 1600}), (std::vector<Size>{{3840, 1600}, {3456, 1440}, {2592, 1080}, {1728, 720},
                                                      {1296, 540}, {864, 360}}));
  EXPECT_EQ(ladder({534, 300}), (std::vector<Size>{{534, 300}}));
}

TEST(ProbeLadder, P95OfOneToFortyIs38) {
  std::vector<std::uint64_t> samples(40);
  // Filling from the back leaves the samples in falling order, 40 down to 1, so p95 can't take
  // them as sorted. The 38th of 40 in rising order is the answer, as 0.95 x 40 = 38.
  std::iota(samples.rbegin(), samples.rend(), 1);
  EXPECT_EQ(p95(samples), 38u);
  // A result of zero is raised to 1.
  EXPECT_EQ(p95(std::vector<std::uint64_t>(40, 0)), 1u);
}

}  // namespace
}  // namespace brindlet_enc_vt::encoders
