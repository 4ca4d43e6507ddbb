// The operating-system phases beyond pictures: the shared display's name, the
// source lists, the sign, the shape of the shared source and the sound apps.
#include "pump/doubles.hpp"

#include <gtest/gtest.h>

namespace brindlet_app_host::pump {
namespace {

using test_doubles::Bench;

platform::SourceInfo source(std::string id, std::uint8_t kind, std::string name = {}) {
  platform::SourceInfo info;
  info.entry.id = std::move(id);
  info.entry.kind = kind;
  info.entry.name = std::move(name);
  return info;
}

TEST(PumpScreenName, ADisplayWithoutANameIsAskedAtMostOnceASecond) {
  Bench b;
  b.state.record.shared = source("display:1", 0);
  b.os.existing.insert("display:1");
  Pass pass(b.context());
  pass.run_pass();  // the platform has no name either
  pass.run_pass();
  pass.run_pass();
  EXPECT_EQ(b.os.source_asks, 1);

  // A second later the name arrives and reaches the model.
  b.state.record.last_name_query = std::chrono::steady_clock::now() - std::chrono::milliseconds(1'001);
  b.os.name = "Built-in";
  pass.run_pass();
  EXPECT_EQ(b.os.source_asks, 2);
  EXPECT_EQ(b.state.record.shared->entry.name, "Built-in");
  ASSERT_TRUE(b.model.facts_.shared_source);
  EXPECT_EQ(b.model.facts_.shared_source->entry.name, "Built-in");
  pass.run_pass();  // named now: not asked again
  EXPECT_EQ(b.os.source_asks, 2);
}

TEST(PumpSources, ListsNobodyWantsAreDroppedAndTheChangeForgotten) {
  Bench b;
  b.sources_cell->lists = platform::SourceListing{};
  b.sources_changed = true;
  b.model.watchers = {1};
  Pass pass(b.context());
  pass.run_pass();
  EXPECT_FALSE(b.sources_changed.load());
  EXPECT_FALSE(b.sources_cell->lists);
  EXPECT_FALSE(b.model.facts_.sources);
  EXPECT_TRUE(b.blocking_jobs.empty());
}

TEST(PumpSources, AChangeStartsOneFetchWhoseListsReachTheModelAndTheWorker) {
  Bench b;
  b.state.record.source_watch_active = true;
  b.model.watchers = {1};
  platform::SourceEntry display;
  display.id = "display:1";
  b.os.listing.displays.push_back(display);
  b.os.listing.windows_state = 1;
  b.sources_changed = true;
  Pass pass(b.context());
  pass.run_pass();
  ASSERT_EQ(b.blocking_jobs.size(), 1u);
  EXPECT_TRUE(b.watcher_running->load());

  // A change during the fetch waits for it.
  b.sources_changed = true;
  pass.run_pass();
  EXPECT_EQ(b.blocking_jobs.size(), 1u);

  b.blocking_jobs[0]();
  EXPECT_FALSE(b.watcher_running->load());
  EXPECT_EQ(b.wakes, 1);
  pass.run_pass();
  ASSERT_TRUE(b.model.facts_.sources);
  EXPECT_EQ(b.model.facts_.sources->displays.size(), 1u);
  EXPECT_EQ(b.model.facts_.windows_unavailable, 1);
  EXPECT_EQ(b.worker_lists.size(), 1u);
  EXPECT_EQ(b.blocking_jobs.size(), 2u);  // the change seen during the fetch
}

TEST(PumpSign, ShownWhileSomeoneIsPresentAndHiddenOnceWhenTheLastLeaves) {
  Bench b;
  Pass pass(b.context());
  pass.run_pass();  // nobody yet: hide is never called
  EXPECT_TRUE(b.os.sign->calls.empty());

  b.model.facts_.people = 1;
  b.model.facts_.scope = Scope::Everyone;
  pass.run_pass();
  b.model.facts_.people = 2;
  pass.run_pass();
  pass.run_pass();  // unchanged: nothing
  b.model.facts_.people = 0;
  pass.run_pass();
  pass.run_pass();
  EXPECT_EQ(b.os.sign->calls, (std::vector<std::string>{"show 1 2 0", "show 2 2 0", "hide"}));
  // The sign's window stayed out of the picture, and the group emptied at the hide.
  EXPECT_EQ(b.os.excluded, (std::vector<std::vector<std::uint64_t>>{{77}, {77}, {}}));
}

TEST(PumpSign, WatchersWhoSeeTheSignGetItInThePictureAndAnAttachedSurfaceHidesIt) {
  Bench b;
  b.model.facts_.people = 1;
  Pass pass(b.context());
  pass.run_pass();
  b.model.facts_.show_sign_to_watchers = true;
  pass.run_pass();
  b.model.facts_.sign_attached = true;
  pass.run_pass();
  EXPECT_EQ(b.os.sign->calls, (std::vector<std::string>{"show 1 0 0", "show 1 0 1", "hide"}));
  EXPECT_EQ(b.os.excluded, (std::vector<std::vector<std::uint64_t>>{{77}, {}, {}}));
}

TEST(PumpSign, StopRaisesTheFlagForTheNextPass) {
  Bench b;
  b.model.facts_.people = 1;
  b.model.facts_.scope = Scope::Everyone;
  b.program.cut_people = {"f:ann"};
  Pass pass(b.context());
  pass.run_pass();
  ASSERT_TRUE(b.os.sign->stop);
  (*b.os.sign->stop)();
  (*b.os.sign->stop)();
  EXPECT_TRUE(b.stop.load());
  EXPECT_EQ(b.wakes, 2);
  pass.run_pass();
  EXPECT_EQ(b.program.scopes, std::vector<Scope>{Scope::OnlyMe});
}

TEST(PumpSign, AFailedShowIsLoggedAndTriedAgain) {
  Bench b;
  test_doubles::LogCapture sign("sign");
  b.model.facts_.people = 1;
  b.os.sign->fail = "no AppKit main loop to draw on";
  Pass pass(b.context());
  pass.run_pass();
  pass.run_pass();
  EXPECT_EQ(b.os.sign->calls.size(), 2u);
  EXPECT_EQ(sign.count("the host's sign did not show: no AppKit main loop to draw on"), 2u);
  EXPECT_FALSE(b.state.record.sign.windows);
}

TEST(PumpShape, APendingShapeRestartsTheShareOnlyForTheSharedSource) {
  Bench b;
  test_doubles::LogCapture host("host");
  b.state.record.shared = source("window:5", 1, "Notes");
  auto other = source("window:6", 1, "Mail");
  b.state.record.pending_shape = other;
  // As the program's restart does, the share record takes the source it restarts on.
  b.program.on_restart = [&](const platform::SourceInfo& s) {
    std::lock_guard lock(b.state.mutex);
    b.state.record.shared = s;
  };
  Pass pass(b.context());
  pass.run_pass();
  EXPECT_TRUE(b.program.restarts.empty());
  EXPECT_FALSE(b.state.record.pending_shape);

  auto bigger = source("window:5", 1, "Notes");
  bigger.entry.width = 900;
  bigger.entry.height = 700;
  b.state.record.pending_shape = bigger;
  pass.run_pass();
  ASSERT_EQ(b.program.restarts.size(), 1u);
  EXPECT_EQ(b.program.restarts[0], bigger);
  EXPECT_EQ(b.model.facts_.shared_source, bigger);
  EXPECT_EQ(host.count("Notes is now 900\u00d7700: the picture follows"), 1u);
}

// The source the share starts on (and any it moves to) reaches the model's
// facts, so that `share.source` shows it; a pass that changes nothing refreshes
// nothing.
TEST(PumpShape, TheSharedSourceReachesTheModelsFactsOnce) {
  Bench b;
  b.state.record.shared = source("screen:1", 0, "Display");
  Pass pass(b.context());
  pass.run_pass();
  EXPECT_EQ(b.model.facts_.shared_source, b.state.record.shared);
  const int refreshes = b.model.refreshes;
  EXPECT_GE(refreshes, 1);
  pass.run_pass();
  EXPECT_EQ(b.model.refreshes, refreshes) << "no change, no refresh";
  b.state.record.shared.reset();
  pass.run_pass();
  EXPECT_FALSE(b.model.facts_.shared_source.has_value());
}

// The input core compares the shared source's geometry on every pass, whether
// or not anything announced a change (a window can move and a display can be
// rearranged without a notice), and hears of a share that ended.
TEST(PumpShape, EveryPassLetsTheInputCoreCompareTheSharedSourcesGeometry) {
  Bench b;
  b.state.record.shared = source("display:1", 0);
  Pass pass(b.context());
  pass.run_pass();
  pass.run_pass();
  b.sources_changed = true;
  pass.run_pass();
  b.state.record.shared.reset();
  pass.run_pass();
  EXPECT_EQ(b.geometries, (std::vector<std::string>{"display:1", "display:1", "display:1", "none"}));
}

TEST(PumpSoundApps, AChangedListReachesTheModelAndTheSoundTarget) {
  Bench b;
  b.os.apps = std::vector<platform::SoundApp>{{"a", "A"}, {"b", "B"}};
  b.sound_apps = true;
  Pass pass(b.context());
  pass.run_pass();
  EXPECT_EQ(b.model.facts_.sound_apps.size(), 2u);
  EXPECT_EQ(b.program.sound_refreshes, 1);

  b.sound_apps = true;  // the same list: nothing
  pass.run_pass();
  EXPECT_EQ(b.program.sound_refreshes, 1);

  b.os.apps = std::vector<platform::SoundApp>{{"b", "B"}, {"a", "A"}};  // only the order differs
  b.sound_apps = true;
  pass.run_pass();
  EXPECT_EQ(b.program.sound_refreshes, 2);
  EXPECT_EQ(b.model.facts_.sound_apps[0].id, "b");
}

TEST(PumpFrontApp, AChangeAsksForTheFrontAppOnce) {
  Bench b;
  b.front_app = true;
  Pass pass(b.context());
  pass.run_pass();
  pass.run_pass();
  EXPECT_EQ(b.program.front_app_asks, 1);
}

}  // namespace
}  // namespace brindlet_app_host::pump
