/*
 * Drives a picture road from its unit queue to a recording presenter, with scripted decoders, and
 * checks when the latency log reaches the disk. One test sends units singly, waits for each to be
 * presented, then reads the log before and after `finish_road`. The other gives a log path that
 * cannot be opened and expects `start_road` to return an error.
 */
#include "brindlet_player/picture_road.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "brindlet_media/clock.hpp"
#include "brindlet_player/latency.hpp"
#include "brindlet_player/recording_presenter.hpp"
#include "brindlet_player/stats_counters.hpp"
#include "support/video_fakes.hpp"

namespace brindlet_player::video {
namespace {

// A file that is missing or cannot be opened gives an empty list, just as an empty file does.
std::vector<std::string> picture_road_lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Three pictures on a window that reports no glass times: their lines wait
// parked, and only the end of the road writes them.
TEST(PictureRoad, EndOfTheRoadWritesParkedLatencyLinesInEveryMode) {
  for (auto mode : {PresentMode::lowest, PresentMode::balanced}) {
    testing::VideoHarness h;  // its pool and unit builder
    h.stats->clock_known.store(true);
    StreamArgs args;
    args.present = mode;
    // Both modes use this same path, so the second pass finds no lines before `finish_road` only
    // if the first pass's four are gone by then.
    args.latency_log = std::filesystem::path(::testing::TempDir()) / "road-latency.csv";
    auto presenter = std::make_shared<RecordingPresenter>(RecordingPresenter::Options{});
    RoadInputs inputs;
    inputs.stats = h.stats;
    inputs.presenter = presenter;
    inputs.decoders = testing::scripted(h.script);
    auto road = start_road(args, std::move(inputs));
    ASSERT_TRUE(road.has_value()) << road.error();
    EXPECT_EQ(road->mailbox == nullptr, mode == PresentMode::lowest);
    EXPECT_EQ(road->render.joinable(), mode != PresentMode::lowest);
    for (std::uint32_t n = 1; n <= 3; ++n) {
      const auto now = brindlet_media::now_us();
      auto unit = h.stream_unit(
          n, testing::unit_bytes({.number = n, .flags = testing::key, .capture_time = now - 5000}), now);
      ASSERT_EQ(road->queue.try_send(VideoMessage{VideoMessage::Unit{std::move(unit)}}), Offered::Sent);
      // Unit n + 1 waits for picture n, so the exact list 1, 2, 3 can be expected. The wait gives
      // up after 400 sleeps of 5 ms, about 2 s, and a timeout fails only at the list comparison
      // below.
      for (int i = 0; i < 400 && presenter->presented_units().size() < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    EXPECT_EQ(presenter->presented_units(), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(picture_road_lines_of(*args.latency_log).size(), 0U);  // all in the buffer, parked
    finish_road(*road, *h.stats);
    const auto lines = picture_road_lines_of(*args.latency_log);
    // The header and three pictures make four lines; stopping here on any other count keeps the
    // indexing below in range.
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[0], latency::header);
    EXPECT_TRUE(lines[1].starts_with("1,"));
    EXPECT_TRUE(lines[3].starts_with("3,"));
    EXPECT_FALSE(h.stats->latency_log);
  }
}

TEST(PictureRoad, LatencyLogThatCannotBeOpenedStartsNothing) {
  StreamArgs args;
  args.latency_log = "/nonexistent-folder/latency.csv";
  auto stats = StatsCounters::create(args);
  RoadInputs inputs;
  inputs.stats = stats;
  inputs.presenter = std::make_shared<RecordingPresenter>(RecordingPresenter::Options{});
  auto road = start_road(args, std::move(inputs));
  ASSERT_FALSE(road.has_value());
  // Looking for the path in the error keeps a failure with some other cause from passing.
  EXPECT_NE(road.error().find("/nonexistent-folder/latency.csv"), std::string::npos);
}

}  // namespace
}  // namespace brindlet_player::video
