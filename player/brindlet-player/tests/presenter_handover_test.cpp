// What the presenting thread hands the presenter from the Player's own
// counters: the window (size, fit or fill, full screen, the display's refresh
// with its count of changes), and the statistics band (the on flag always, the
// connection's text only when a newer one was built, never waiting on a lock).
#include <gtest/gtest.h>

#include <brindlet_player_present/render_shared.hpp>

#include <mutex>
#include <string>

#include "brindlet_player/app.hpp"
#include "brindlet_player/gl_presenter.hpp"
#include "brindlet_player/stats_counters.hpp"

namespace brindlet_player {
namespace {

namespace bpp = brindlet_player_present;

void stats_band_build(StatsCounters& stats, const std::string& text) {
  {
    std::lock_guard lock(stats.overlay_mutex);
    stats.overlay_text = text;
  }
  stats.overlay_generation.fetch_add(1);
}

std::string stats_band_text(bpp::RenderShared& shared) {
  std::lock_guard lock(shared.text_mutex);
  return shared.statistics_text;
}

TEST(StatisticsBand, FollowsTheOverlayFlagAndCopiesOnlyANewText) {
  StatsCounters stats;
  bpp::RenderShared shared;
  std::uint64_t taken = 0;
  stats_band_build(stats, "route lan");

  // Off: the band is off and nothing is copied.
  EXPECT_FALSE(hand_statistics(stats, shared, taken));
  EXPECT_EQ(shared.statistics_on.load(), 0);
  EXPECT_EQ(stats_band_text(shared), "");

  stats.overlay = true;
  EXPECT_TRUE(hand_statistics(stats, shared, taken));
  EXPECT_EQ(shared.statistics_on.load(), 1);
  EXPECT_EQ(stats_band_text(shared), "route lan");

  // The same build is not copied again, even if the band's text was changed.
  {
    std::lock_guard lock(shared.text_mutex);
    shared.statistics_text = "kept";
  }
  EXPECT_FALSE(hand_statistics(stats, shared, taken));
  EXPECT_EQ(stats_band_text(shared), "kept");

  stats_band_build(stats, "route relay");
  EXPECT_TRUE(hand_statistics(stats, shared, taken));
  EXPECT_EQ(stats_band_text(shared), "route relay");

  // Toggled off and on again: the flag follows at once.
  stats.overlay = false;
  EXPECT_FALSE(hand_statistics(stats, shared, taken));
  EXPECT_EQ(shared.statistics_on.load(), 0);
  stats.overlay = true;
  EXPECT_FALSE(hand_statistics(stats, shared, taken));
  EXPECT_EQ(shared.statistics_on.load(), 1);
}

TEST(StatisticsBand, ABusyLockLeavesThePreviousTextAndALaterCallCopies) {
  struct Case {
    const char* name;
    bool hold_connection;
  };
  for (const Case c : {Case{"the connection writes", true}, Case{"the presenter reads", false}}) {
    StatsCounters stats;
    stats.overlay = true;
    bpp::RenderShared shared;
    std::uint64_t taken = 0;
    stats_band_build(stats, "first");
    ASSERT_TRUE(hand_statistics(stats, shared, taken)) << c.name;
    stats_band_build(stats, "second");
    {
      std::unique_lock held = c.hold_connection ? std::unique_lock(stats.overlay_mutex)
                                                : std::unique_lock(shared.text_mutex);
      EXPECT_FALSE(hand_statistics(stats, shared, taken)) << c.name;
      EXPECT_EQ(shared.statistics_on.load(), 1) << c.name;
    }
    EXPECT_EQ(stats_band_text(shared), "first") << c.name;
    EXPECT_TRUE(hand_statistics(stats, shared, taken)) << c.name;
    EXPECT_EQ(stats_band_text(shared), "second") << c.name;
  }
}

TEST(PresenterWindow, TheWindowAndADisplayChangeReachThePresenter) {
  StatsCounters stats;
  bpp::RenderShared shared;
  stats.window_width = 1600;
  stats.window_height = 900;
  stats.view_fill = true;
  hand_window(stats, shared);
  EXPECT_EQ(shared.window_size.load(), (std::uint64_t{1600} << 32) | 900);
  EXPECT_EQ(shared.fill.load(), 1);
  EXPECT_EQ(shared.full_screen.load(), 0);
  EXPECT_EQ(shared.display_generation.load(), 0u);

  // The main thread saw a new display mode and the window go full screen.
  stats.refresh_millihertz = 75'000;
  stats.display_generation.fetch_add(1);
  stats.full_screen = true;
  stats.view_fill = false;
  hand_window(stats, shared);
  EXPECT_EQ(shared.display_refresh.load(), 75'000u);
  EXPECT_EQ(shared.display_generation.load(), 1u);
  EXPECT_EQ(shared.full_screen.load(), 1);
  EXPECT_EQ(shared.fill.load(), 0);
}

TEST(PresenterWindow, FullScreenIsKeptWhereThePresentingThreadReadsIt) {
  StreamArgs args;
  args.host = "198.51.100.7";
  args.identity_dir = "/nonexistent-identity";
  App app = App::with_stand_ins(args, StatsCounters::create(args));
  app.evidence = true;  // no window to ask
  app.set_fullscreen(true);
  EXPECT_TRUE(app.shared->full_screen.load());
  app.set_fullscreen(false);
  EXPECT_FALSE(app.shared->full_screen.load());
}

}  // namespace
}  // namespace brindlet_player
