// Written clips as programs not written here see them: ffprobe finds an H.264 and
// an Opus stream of the clip's size and channels and counts every sample, and
// ffmpeg decodes the whole file without a word.
#include <brindlet_clips/mp4_writer.hpp>

#include "support/media.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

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

// Capture times as a screen gives them at 60 frames a second: a little jitter,
// now and then a frame captured late, 0.8 ms before the next one, and a frame
// doubled 5 µs (under one 90 kHz tick) after the one before, with the slot
// after it left empty. ffprobe reads decoding times that rise and stay within
// a frame of capture, the clip lasts as long as the capture, and ffmpeg,
// showing the file at its frame rate, finds no two frames at one time.
TEST(Mp4WriterPeers, CloseCaptureTimesPlayWithoutComplaint) {
  ASSERT_TRUE(test::have_ffmpeg()) << test::kNeedFfmpeg;
  constexpr int kRate = 60;
  constexpr int kCount = 120;
  const test::H264Units& video = test::shared_h264(320, 240, kRate, kCount, kRate);
  ASSERT_EQ(video.units.size(), static_cast<std::size_t>(kCount)) << "libx264 encoding failed";
  ClipMedia clip = test::make_clip(video, kRate, kMp4PeersFirstUs, 320, 240, {}, 0, 0);
  const auto slot = [](int k) { return kMp4PeersFirstUs + static_cast<std::uint64_t>(k) * 1'000'000 / kRate; };
  for (int i = 0; i < kCount; ++i) {
    std::uint64_t t = slot(i) + static_cast<std::uint64_t>((i * 7919) % 801) - 400;
    if (i == 0) t = slot(0);
    if (i % 10 == 4) t = slot(i + 1) - 800;
    if (i % 30 == 21) t = clip.video[i - 1].time_us + 5;
    clip.video[static_cast<std::size_t>(i)].time_us = t;
  }
  clip.end_us = slot(kCount);
  test::TempDir dir;
  const auto file = dir.path() / "close.mp4";
  test::write_file(file, Mp4Writer::write(clip));
  const std::string q = " '" + file.native() + "'";

  int status = -1;
  std::istringstream packets(
      test::run("ffprobe -v error -select_streams v -show_entries packet=dts -of csv=p=0" + q, &status));
  ASSERT_EQ(status, 0);
  std::vector<std::int64_t> dts;
  for (std::string line; std::getline(packets, line);) dts.push_back(std::stoll(line));
  ASSERT_EQ(dts.size(), clip.video.size());
  constexpr std::int64_t kFrameTicks = kVideoTimescale / kRate;
  for (std::size_t i = 0; i < dts.size(); ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      EXPECT_GT(dts[i], dts[i - 1]);
    }
    const auto captured = static_cast<std::int64_t>((clip.video[i].time_us - kMp4PeersFirstUs) * kVideoTimescale / 1'000'000);
    EXPECT_LE(std::abs(dts[i] - captured), kFrameTicks);
  }
  const std::string duration = test::run("ffprobe -v error -show_entries format=duration -of csv=p=0" + q, &status);
  EXPECT_NEAR(std::stod(duration.empty() ? "0" : duration), 2.0, 0.001);

  const std::string decoded = test::run("ffmpeg -hide_banner -nostdin -v error -i" + q + " -f null - 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(decoded.find("non monotonically increasing dts"), std::string::npos) << decoded;
  EXPECT_EQ(decoded, "");
}

}  // namespace
}  // namespace brindlet_clips
