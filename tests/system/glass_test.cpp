// Glass to glass as a viewer sees it, at 1080p60: from the fixture frame the
// host makes to its picture presented by the Player, against the codec's share
// of the same frames measured in the same run (the floor).
//
// The Player's latency log has a line per presented picture: the host's
// capture time on the Player's clock (the host's clock offset applied), the
// host's own time from capture to encoded unit, the decoder's own time (the
// decode call alone: decode_us also holds the unit's wait for the video
// thread, which in mode `lowest` is busy presenting, and a floor made with it
// would swell with the very delay it is there to judge), and the present
// call. Here the present call is the glass: the Player draws off-screen on
// Xvfb-less evidence runs and no display reports a scan-out.
// The evidence pictures carry the pattern's frame code, which ties the log's
// lines (numbered by the frame) to what was presented.
//
// The goal, p95 ≤ 1.5 × the floor's p95 + one frame interval, is held in a
// Release build; the sanitized test build only records its figures.
#include "support/program.hpp"
#include "support/viewer_evidence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <thread>

namespace brindlet_system_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWarmUp = 5s;
constexpr auto kMeasure = 20s;
constexpr double kFrameIntervalMs = 1000.0 / 60.0;

TEST(SystemGlass, GlassToGlassAt1080p60AgainstTheCodecsShare) {
  const auto folder = run_folder("glass");
  const fs::path data = folder / "data";
  Program host({"host", fixture_host_args(BRINDLET_HOST_PROGRAM, data), folder, {}});
  ASSERT_TRUE(host.wait_event("listening", 120s)) << host.printed();
  const auto link = make_view_link(BRINDLET_VIEW_LINK_PROGRAM, data / "shell.launch", folder, "link");
  ASSERT_TRUE(link);
  const fs::path log = folder / "latency.csv";
  Program player(evidence_player(BRINDLET_PLAYER_PROGRAM, "player", folder, *link,
                                 {"--resolution", "1920x1080", "--fps", "60", "--present", "lowest", "--latency-log",
                                  log.string()}));
  ASSERT_TRUE(player.wait_event("first_picture", 120s)) << player.printed() << host.err();
  std::this_thread::sleep_for(kWarmUp);
  const std::size_t skip = latency_rows(log).size();
  const auto measure_end = Clock::now() + kMeasure;
  while (Clock::now() < measure_end) {
    ASSERT_FALSE(player.poll()) << player.printed();
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(player.send_line("quit"));
  EXPECT_EQ(player.wait(60s), 0) << player.printed();
  EXPECT_EQ(host.stop(), 0) << host.err();
  EXPECT_EQ(secret_sightings(folder, {link->ticket}), std::vector<std::string>{});

  // The stream was 1080p60 when measured.
  std::optional<nlohmann::json> size;
  for (const auto& e : player.events()) {
    if (e.value("event", "") == "connected") size = e;
  }
  ASSERT_TRUE(size);
#ifdef NDEBUG
  // (The sanitized build's encoder cannot keep 1080p60 on a shared machine:
  // its controller steps down, and only the figures are recorded.)
  EXPECT_EQ(size->value("width", 0), 1920) << size->dump();
  EXPECT_EQ(size->value("height", 0), 1080) << size->dump();
#endif

  std::vector<std::string> header;
  auto rows = latency_rows(log, &header);
  const auto frame = latency_column(header, "rtp_timestamp"), host_us = latency_column(header, "host_us"),
             decoder_us = latency_column(header, "decoder_us"), total_us = latency_column(header, "total_us");
  ASSERT_LT(std::max({frame, host_us, decoder_us, total_us}), header.size()) << ::testing::PrintToString(header);
  ASSERT_GT(rows.size(), skip);
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
  std::vector<double> glass, floor, encode, decode;
  std::set<std::int64_t> frames;
  for (const auto& r : rows) {
    if (r.size() < header.size()) continue;
    glass.push_back(static_cast<double>(r[total_us]) / 1000.0);
    floor.push_back(static_cast<double>(r[host_us] + r[decoder_us]) / 1000.0);
    encode.push_back(static_cast<double>(r[host_us]) / 1000.0);
    decode.push_back(static_cast<double>(r[decoder_us]) / 1000.0);
    frames.insert(r[frame]);
  }
  const double seconds = std::chrono::duration<double>(kMeasure).count();
  // Pictures kept coming to the glass; in Release, most of the frames made.
  EXPECT_GT(static_cast<double>(glass.size()), 5 * seconds) << glass.size() << " pictures presented";
#ifdef NDEBUG
  EXPECT_GT(static_cast<double>(glass.size()), 0.8 * 60 * seconds) << glass.size() << " pictures presented";
#endif

  // The presented pictures' frame codes are among the log's frames: the log
  // speaks of the pictures the viewer saw.
  const auto presented = presented_codes(folder / "player" / "evidence", announced_widths(player.events()));
  std::size_t matched = 0, judged = 0;
  for (auto code : presented.codes) {
    if (frames.empty() || code < static_cast<std::uint32_t>(*frames.begin())) continue;
    ++judged;
    matched += frames.contains(code) ? 1 : 0;
  }
  EXPECT_GT(judged, 5u);
  EXPECT_GE(matched * 10, judged * 9) << matched << " of " << judged;

  const double glass50 = percentile(glass, 50), glass95 = percentile(glass, 95);
  const double floor50 = percentile(floor, 50), floor95 = percentile(floor, 95);
  const double goal = 1.5 * floor95 + kFrameIntervalMs;
  std::cout << "glass to glass at 1080p60 over " << glass.size() << " pictures: p50 " << glass50 << " ms, p95 "
            << glass95 << " ms; codec floor (host capture→encoded + decode) p50 " << floor50 << " ms, p95 " << floor95
            << " ms (host p50 " << percentile(encode, 50) << ", decode p50 " << percentile(decode, 50)
            << "); goal p95 <= " << goal << " ms; " << matched << " of " << judged
            << " evidence pictures found in the log\n";
  RecordProperty("glass_p50_ms", std::to_string(glass50));
  RecordProperty("glass_p95_ms", std::to_string(glass95));
  RecordProperty("floor_p50_ms", std::to_string(floor50));
  RecordProperty("floor_p95_ms", std::to_string(floor95));
  EXPECT_GT(floor50, 0);
  EXPECT_GE(glass50, floor50 * 0.5) << "the glass time cannot be much below the codec's own share";
#ifdef NDEBUG
  EXPECT_LE(glass95, goal);
#endif
}

}  // namespace
}  // namespace brindlet_system_test
