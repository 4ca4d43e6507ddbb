// The video thread with the real decoder: an H.264 clip made by ffmpeg goes
// through the queue as stream units, is decoded, written as evidence and
// presented off-screen with the latency log open; the evidence pictures must be
// ffmpeg's own pictures, in order, and every picture must leave one line.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "brindlet_media/clock.hpp"
#include "brindlet_player/latency.hpp"
#include "brindlet_player/recording_presenter.hpp"
#include "brindlet_player/stats_counters.hpp"
#include "brindlet_player/video.hpp"
#include "support/ffmpeg_trace.hpp"
#include "support/units.hpp"
#include "support/video_fakes.hpp"

namespace brindlet_player::video {
namespace {

namespace dt = brindlet_player_decode::testing;

std::vector<std::string> video_pipeline_lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr int pictures = 120;

// 120 pictures of 320 × 180, a key unit every 30, no B-frames, made by ffmpeg.
std::filesystem::path make_clip(const std::filesystem::path& dir) {
  const auto clip = dir / "clip.h264";
  const auto command = "ffmpeg -y -hide_banner -nostdin -loglevel error -f lavfi -i testsrc2=size=320x180:rate=60 "
                       "-frames:v 120 -c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 0 -g 30 "
                       "-x264-params aud=1 -f h264 '" +
                       clip.string() + "'";
  return std::system(command.c_str()) == 0 ? clip : std::filesystem::path();
}

// Unit `n` of the clip as the host sends it, captured now.
brindlet_msp::reassembly::VideoUnit clip_unit(testing::VideoHarness& h, const std::vector<std::uint8_t>& au,
                                              std::uint32_t n) {
  auto bytes = testing::unit_bytes({.number = n, .codec = 1, .flags = n % 30 == 0 ? testing::key : std::uint8_t{0},
                                    .capture_time = brindlet_media::now_us(), .host_time = 1000, .payload = 0});
  bytes.insert(bytes.end(), au.begin(), au.end());
  return h.stream_unit(n, bytes, brindlet_media::now_us());
}

// Sends as the net thread would, but waits for room so that nothing is dropped.
void hand_over(testing::VideoHarness& h, VideoMessage message) {
  while (h.tx.try_send(std::move(message)) == Offered::Full) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (h.pool->free_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A folder of its own with the clip and its units.
class VideoPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = dt::make_temp_dir("brindlet-video-pipeline");
    ASSERT_FALSE(dir.empty());
    clip = make_clip(dir);
    ASSERT_FALSE(clip.empty());
    units = dt::units_of(brindlet_player_decode::Codec::h264, dt::read_file(clip));
    ASSERT_EQ(units.size(), static_cast<std::size_t>(pictures));
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::filesystem::path clip;
  std::vector<std::vector<std::uint8_t>> units;
};

TEST_F(VideoPipeline, ClipDecodesIntoEvidenceAndOneLatencyLinePerPicture) {

  testing::VideoHarness h;
  h.evidence = dir / "evidence";
  h.evidence_frames = pictures;
  h.stats->clock_known.store(true);  // offset 0: host and Player share the clock here
  auto log = latency::LatencyLog::create(dir / "latency.csv");
  ASSERT_TRUE(log.has_value()) << log.error();
  h.stats->latency_log = std::move(*log);
  auto presenter = std::make_shared<RecordingPresenter>(RecordingPresenter::Options{.offscreen = true});
  auto in = h.inputs();
  in.decoders = hardware_decoders();
  in.clock = [] { return brindlet_media::now_us(); };
  in.output = PresentAtOnce{presenter, make_present_context(h.stats, {})};
  auto thread = spawn(std::move(in));
  for (std::uint32_t n = 0; n < pictures; ++n) hand_over(h, VideoMessage{VideoMessage::Unit{clip_unit(h, units[n], n)}});
  h.tx = VideoQueueSender();
  thread.join();
  h.stats->latency_log.reset();

  EXPECT_TRUE(h.events->empty()) << h.events->front();
  EXPECT_EQ(h.stats->decode_count.load(), static_cast<std::uint64_t>(pictures));
  EXPECT_EQ(h.stats->dropped_pictures.load(), 0U);
  EXPECT_EQ(presenter->count(RecordingPresenter::Call::Kind::DrawOffscreen), static_cast<std::size_t>(pictures));

  const auto evidence = video_pipeline_lines_of(dir / "evidence" / "decoded" / "frames.jsonl");
  ASSERT_EQ(evidence.size(), static_cast<std::size_t>(pictures));
  const auto expected = dt::framemd5s(clip, "yuv420p");
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(pictures));
  for (int n = 0; n < pictures; ++n) {
    EXPECT_NE(evidence[n].find(",\"frame\":" + std::to_string(n) + ","), std::string::npos) << evidence[n];
    const auto file = dir / "evidence" / "decoded" / fmt::format("{:06}.yuv", n);
    EXPECT_EQ(dt::md5_hex(dt::read_file(file)), expected[n]) << n;
  }

  const auto lines = video_pipeline_lines_of(dir / "latency.csv");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(pictures) + 1);
  for (std::size_t n = 1; n < lines.size(); ++n) {
    const auto total = std::stoll(lines[n].substr(lines[n].rfind(',') + 1));
    EXPECT_GE(total, 1);
    EXPECT_LE(total, 10'000'000);
    EXPECT_TRUE(lines[n].starts_with(std::to_string(n - 1) + ",")) << lines[n];
    EXPECT_NE(lines[n].find(",-1,"), std::string::npos) << lines[n];
  }
}

TEST_F(VideoPipeline, LostUnitsAskForTheRangeThenAKeyFrameAndDecodingResumes) {

  testing::VideoHarness h;
  h.stats->rtt_us.store(10'000);  // patience 80 ms
  auto in = h.inputs();
  in.decoders = hardware_decoders();
  in.clock = [] { return brindlet_media::now_us(); };
  auto thread = spawn(std::move(in));
  for (std::uint32_t n = 0; n < pictures; ++n) {
    if (n >= 40 && n <= 42) continue;  // lost on the way
    if (n == 43) {
      // The loss is noted when the thread reads it and the patience runs from
      // there, while the units after it carry their arrival: the thread first
      // catches up (a loaded machine decodes slower than units are handed over).
      while (h.pool->free_count() < h.pool->size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      hand_over(h, VideoMessage{VideoMessage::Lost{40, 42}});
    }
    hand_over(h, VideoMessage{VideoMessage::Unit{clip_unit(h, units[n], n)}});
    // Pictures come at the clip's pace, so that the patience runs out before
    // the next key unit (60).
    if (n > 42 && n < 60) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  h.tx = VideoQueueSender();
  thread.join();
  ASSERT_GE(h.requests->size(), 2U);
  EXPECT_EQ(h.requests->front(), (RecoveryRequest{RecoveryRequest::Kind::Range, 40, 42}));
  EXPECT_EQ(h.requests->at(1), (RecoveryRequest{RecoveryRequest::Kind::KeyFrame, 0, 0}));
  // 0..39 and 60..119 decode; 43..59 wait for the key unit.
  EXPECT_EQ(h.stats->decode_count.load(), 100U);
  EXPECT_EQ(h.stats->dropped_pictures.load(), 17U);
  EXPECT_TRUE(h.events->empty());
}

}  // namespace
}  // namespace brindlet_player::video
