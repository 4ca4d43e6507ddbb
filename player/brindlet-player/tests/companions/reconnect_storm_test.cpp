// The reconnect storm rule, its report, and the main loop's use of both.
#include <gtest/gtest.h>

#include <SDL.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "brindlet_player/app.hpp"
#include "companions/temp_dir.hpp"
#include "brindlet_player/main_loop.hpp"
#include "brindlet_player/reconnect_storm.hpp"
#include "brindlet_player/stand_ins.hpp"

namespace brindlet_player {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Clock = ReconnectStorm::Clock;
using std::chrono::seconds;
using std::chrono::nanoseconds;

// The storm rule takes the time as an argument, so the tests shift this fixed instant by hand and
// never have to wait.
const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

// A storm consumes the reconnects that made it, so one burst is told once and the next storm needs
// five fresh entries.
TEST(ReconnectStorm, FiveWithinTenMinutesMakeOneStormAndEmptyTheWindow) {
  ReconnectStorm storm;
  // These land at 0, 100, 200 and 300 s, four entries in the window and one short of a storm.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(storm.note(t0 + seconds(100 * i)), std::nullopt) << i;
  // The fifth, 599 s after the first: all five still count.
  EXPECT_EQ(storm.note(t0 + seconds(599)), 5U);
  // Emptying matters for the next note: had 100, 200, 300 and 599 stayed, the one at 600 s would
  // make five again at once.
  EXPECT_TRUE(storm.recent().empty());
  // A sixth right after starts afresh; four more are needed.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(storm.note(t0 + seconds(600 + i)), std::nullopt) << i;
  // Counts the entries at 600, 601, 602, 603 and 605 s.
  EXPECT_EQ(storm.note(t0 + seconds(605)), 5U);
}

// An entry leaves the window at an age of exactly 600 s, so each new note finds the previous one
// just gone and remains alone.
TEST(ReconnectStorm, ReconnectsSixHundredSecondsApartNeverStorm) {
  ReconnectStorm storm;
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(storm.note(t0 + seconds(600) * i), std::nullopt) << i;
    EXPECT_EQ(storm.recent().size(), 1U);
  }
}

// The cutoff is compared at the clock's full precision: one nanosecond short of 600 s still
// counts. Rounding ages to whole seconds first could move that edge.
TEST(ReconnectStorm, AgesAreWholeDurationsAndAFutureEntryIsAgeZero) {
  struct Case {
    // Negative for a fifth reconnect whose time lies before the four already stored.
    Clock::duration later;  ///< the fifth reconnect, after four at t0
    std::optional<std::uint32_t> storm;
  };
  const Case cases[] = {
      {seconds(600) - nanoseconds(1), 5U},  // just inside the window
      {seconds(600), std::nullopt},         // exactly 600 s old: gone
      {-seconds(5000), 5U},                 // entries later than now are age 0 and stay
  };
  for (const Case& c : cases) {
    ReconnectStorm storm;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(storm.note(t0), std::nullopt);
    // With the offset of -5000 s the four stored entries lie in the future. Their age is taken as
    // zero rather than as a negative or wrapped number, so they stay and the count reaches five.
    EXPECT_EQ(storm.note(t0 + c.later), c.storm) << c.later.count();
    if (!c.storm) {
      // The four entries at t0 were dropped for age, which leaves the note just made.
      EXPECT_EQ(storm.recent().size(), 1U);
    }
  }
}

TEST(ReconnectStorm, TheReportCarriesTheFirstClockReadingWhenThereWasOne) {
  RecordingReportFiler filer;
  ReconnectStorm::file_report(5, std::nullopt, filer);
  ReconnectStorm::file_report(7, 1234, filer);
  ASSERT_EQ(filer.filed.size(), 2U);
  // The reports are compared whole, so a value turning up in either of the two unset middle fields
  // fails the test as surely as a wrong count.
  Report expected{"reconnect_storm", "player_link", std::nullopt, std::nullopt, 5, std::nullopt};
  EXPECT_EQ(filer.filed[0], expected);
  expected.count = 7;
  expected.join_to_first_frame_ms = 1234;
  EXPECT_EQ(filer.filed[1], expected);
}

// The host is in a range reserved for documentation and the identity folder does not exist, so the
// loop tests lean on no real host or stored identity.
StreamArgs args_for_loop() {
  StreamArgs args;
  args.host = "198.51.100.7";
  args.identity_dir = "/nonexistent-identity";
  return args;
}

// Goes through the loop's own message handling, where the time is not passed in, so five calls in
// a row fall well inside the window.
void reconnect(App& app) { handle(app, LoopMessage{loop::Reconnecting{}}); }

TEST(ReconnectStorm, TheMainLoopFilesOneReportPerStormWithTheSameClockReading) {
  const StreamArgs args = args_for_loop();
  App app = App::with_stand_ins(args, StatsCounters::create(args));
  auto* filer = static_cast<RecordingReportFiler*>(app.reports.get());
  ::testing::internal::CaptureStdout();  // the `connecting` lines
  // Before any clock reading: no join_to_first_frame_ms.
  for (int i = 0; i < 5; ++i) reconnect(app);
  ASSERT_EQ(filer->filed.size(), 1U);
  EXPECT_EQ(filer->filed[0].count, 5U);
  EXPECT_EQ(filer->filed[0].join_to_first_frame_ms, std::nullopt);
  reconnect(app);
  EXPECT_EQ(filer->filed.size(), 1U) << "the sixth starts a new window";
  app.first_clock_ms = 812;
  // The sixth reconnect above is already in the window, so these four complete the second storm,
  // and the next five make the third.
  for (int i = 0; i < 4; ++i) reconnect(app);
  for (int i = 0; i < 5; ++i) reconnect(app);
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_EQ(filer->filed.size(), 3U);
  // Starts at 1 because the first report was filed before there was a reading and is checked
  // above.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(filer->filed[i].kind, "reconnect_storm");
    EXPECT_EQ(filer->filed[i].reason, "player_link");
    EXPECT_EQ(filer->filed[i].count, 5U);
    EXPECT_EQ(filer->filed[i].join_to_first_frame_ms, 812U);
  }
}

TEST(ReconnectStorm, FirstClockIsTheTimeFromTheRunsStartToTheFirstReading) {
  ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
  const StreamArgs args = args_for_loop();
  App app = App::with_stand_ins(args, StatsCounters::create(args));
  // Moving the start back 1.5 s gives a known least elapsed time without sleeping.
  app.started = Clock::now() - std::chrono::milliseconds(1500);
  // This is 7,000,000 s in microseconds, so a result that mixed in the host's clock would miss the
  // upper bound below by far.
  app.shared->clock_offset_us = 7'000'000'000'000;  // a host clock far from ours
  app.shared->clock_known = true;
  auto [tx, rx] = make_loop_channel();
  ::testing::internal::CaptureStdout();
  turn(app, rx);
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(app.first_clock_ms.has_value());
  EXPECT_GE(*app.first_clock_ms, 1500U);
  EXPECT_LT(*app.first_clock_ms, 60'000U) << "elapsed time, not the host's clock";
  const auto first = *app.first_clock_ms;
  // A second computation would now give at least 11,500 ms, so an equal value shows that the first
  // reading was kept.
  app.started -= std::chrono::seconds(10);
  ::testing::internal::CaptureStdout();
  turn(app, rx);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(app.first_clock_ms, first) << "set once";
  SDL_Quit();
}

// Lists what has been filed. A missing queue folder sets the error code instead of throwing and
// yields an empty list, which is what the test expects before a folder is set up.
std::vector<fs::path> queued(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder / "queue", ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

TEST(ReconnectStorm, FiledIntoTheReportsFolderOnlyWhenThereIsOne) {
  TempDir folder;
  // No reports folder set up in this process: nothing is written anywhere.
  FolderReportFiler filer;
  ReconnectStorm::file_report(5, 321, filer);
  EXPECT_TRUE(queued(folder.path).empty());

  // This sets up the folder for the whole process and nothing here undoes it, so the check without
  // a folder has to come first.
  install_crash_capture(folder.path);
  ReconnectStorm::file_report(5, 321, filer);
  const auto files = queued(folder.path);
  ASSERT_EQ(files.size(), 1U);
  std::ifstream in(files[0]);
  std::stringstream text;
  text << in.rdbuf();
  const auto report = nlohmann::json::parse(text.str());
  EXPECT_EQ(report["kind"], "reconnect_storm");
  EXPECT_EQ(report["reason"], "player_link");
  EXPECT_EQ(report["count"], 5);
  // Compared as a whole object, so an extra duration would fail as well.
  EXPECT_EQ(report["durations"], nlohmann::json::parse(R"({"join_to_first_frame_ms":321})"));
  // Unset fields must be left out altogether; a key written as null would still be contained.
  EXPECT_FALSE(report.contains("step"));
  EXPECT_FALSE(report.contains("path"));
}

}  // namespace
}  // namespace brindlet_player
