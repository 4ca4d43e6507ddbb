/*
 * Checks how a viewer's delay is derived, judged slow and written into the model rows. Two tests
 * cover the conversions alone; the last one ticks a ViewerQualityTask against a fake host,
 * changing its paths between ticks and counting refreshes and flushes.
 */
#include "brindlet_app_host/tasks/viewer_quality.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace brindlet_app_host::tasks;
using namespace std::chrono_literals;

TEST(ViewerQuality, SlowFrom120MillisecondsOn) {
  EXPECT_FALSE(quality_of_delay(119).slow);
  EXPECT_TRUE(quality_of_delay(120).slow);
  EXPECT_TRUE(quality_of_delay(400).slow);
  EXPECT_FALSE(quality_of_delay(0).slow);
}

TEST(ViewerQuality, DelayIsTheSmoothedRoundTripElseTheLatestInWholeMilliseconds) {
  // The smoothed value wins over the 500 ms latest one, and fractions are cut off, not rounded:
  // 119.999999 ms gives 119, which still counts as not slow.
  EXPECT_EQ(delay_ms_of(119'999'999ns, 500ms), 119u);
  EXPECT_EQ(delay_ms_of(std::nullopt, 120'000'001ns), 120u);
  EXPECT_EQ(delay_ms_of(std::nullopt, std::nullopt), 0u);
  EXPECT_EQ(delay_ms_of(2s + 5ms, std::nullopt), 2005u);
}

struct ViewerQualityFakeHost : QualityHost {
  std::mutex m;
  std::vector<ViewerPath> paths;
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, ViewerQuality, std::less<>> rows{{"p", {}}, {"r", {}}};
  int refreshes = 0;
  int flushes = 0;
  std::vector<ViewerPath> viewer_paths() override {
    EXPECT_TRUE(m.try_lock()) << "the model mutex is not held while collecting";
    m.unlock();
    return paths;
  }
  std::mutex& model_mutex() override { return m; }
  ViewerQuality* row_quality(std::string_view person) override {
    auto it = rows.find(person);
    return it == rows.end() ? nullptr : &it->second;
  }
  void refresh_model() override { ++refreshes; }
  void flush() override { ++flushes; }
};

TEST(ViewerQuality, RowsGetDelayAndRouteAndTheDomainIsRebuiltOnlyOnAChange) {
  auto host = std::make_shared<ViewerQualityFakeHost>();
  ViewerQualityTask task(host);
  task.tick();
  EXPECT_EQ(host->flushes, 0) << "nothing collected: nothing to store";

  host->paths = {{"p", 119, Route::direct}, {"gone", 50, Route::direct}, {"r", 0, Route::relay}};
  task.tick();
  ASSERT_TRUE(host->rows["p"].quality);
  EXPECT_EQ(*host->rows["p"].quality, (Quality{119, false}));
  EXPECT_EQ(host->rows["p"].route, Route::direct);
  // A viewer over the relay's TCP binding has no QUIC connection: delay 0, route relay.
  EXPECT_EQ(*host->rows["r"].quality, (Quality{0, false}));
  EXPECT_EQ(route_word(*host->rows["r"].route), "relay");
  // Two rows changed, p and r, and the count is 2; "gone" has no row and is passed over. The flush
  // comes once for the whole tick.
  EXPECT_EQ(host->refreshes, 2);
  EXPECT_EQ(host->flushes, 1);

  task.tick();  // the same again: no rebuild
  EXPECT_EQ(host->refreshes, 2);
  // An unchanged tick still flushes, as paths were collected.
  EXPECT_EQ(host->flushes, 2);

  // One millisecond more crosses the slow limit, and the single changed row adds one refresh.
  host->paths[0].delay_ms = 120;
  task.tick();
  EXPECT_EQ(*host->rows["p"].quality, (Quality{120, true}));
  EXPECT_EQ(host->refreshes, 3);
}

}  // namespace
