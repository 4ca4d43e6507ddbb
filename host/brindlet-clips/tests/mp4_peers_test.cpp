// Written clips as programs not written here see them: ffprobe finds an H.264 and
// an Opus stream of the clip's size and channels and counts every sample, and
// ffmpeg decodes the whole file without a word.
#include <brindlet_clips/mp4_writer.hpp>

#include "support/media.hpp"

#include <gtest/gtest.h>

namespace brindlet_clips {
namespace {

constexpr int kFps = 30;
constexpr int kFrames = 300;  // 10 s
constexpr std::uint64_t kMp4PeersFirstUs = 86'400'000'000;  // a day into the host clock

class ClipAgainstFfmpeg : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::have_ffmpeg()) << test::kNeedFfmpeg;
    video_ = &test::shared_h264(1280, 720, kFps, kFrames, 60);
    ASSERT_EQ(video_->units.size(), static_cast<std::size_t>(kFrames)) << "libx264 encoding failed";
  }
  test::TempDir dir_;
  const test::H264Units* video_ = nullptr;
};

TEST_P(ClipAgainstFfmpeg, ProbedDecodedAndCounted) {
  const int channels = GetParam();
  // Sound starts 100 ms before the first frame: those five packets are left out.
  const auto opus = test::encode_opus(channels, 505);
  ASSERT_EQ(opus.size(), 505u);
  const ClipMedia clip = test::make_clip(*video_, kFps, kMp4PeersFirstUs, 1280, 720, opus, channels, kMp4PeersFirstUs - 100'000);
  const auto file = dir_.path() / ("clip-" + std::to_string(channels) + ".mp4");
  test::write_file(file, Mp4Writer::write(clip));

  const std::string q = " '" + file.native() + "'";
  int status = -1;
  const std::string streams =
      test::run("ffprobe -v error -show_entries stream=codec_name,width,height,channels -of csv=p=0" + q,
                &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(streams, "h264,1280,720\nopus," + std::to_string(channels) + "\n");

  const std::string decoded = test::run("ffmpeg -hide_banner -nostdin -v error -i" + q + " -f null - 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(decoded, "");

  const std::string counted = test::run(
      "ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of csv=p=0" + q, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(counted, "h264,300\nopus,500\n");

  // The movie lasts the clip: 10 s from the first frame.
  const std::string duration = test::run("ffprobe -v error -show_entries format=duration -of csv=p=0" + q, &status);
  EXPECT_NEAR(std::stod(duration.empty() ? "0" : duration), 10.0, 0.001);
}

INSTANTIATE_TEST_SUITE_P(Mp4Writer, ClipAgainstFfmpeg, ::testing::Values(2, 6),
                         [](const auto& info) { return std::to_string(info.param) + "_channels"; });

}  // namespace
}  // namespace brindlet_clips
