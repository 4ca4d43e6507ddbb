/*
 * Tests the worker thread that turns a source listing into icons and JPEG pictures, on a clock
 * moved by hand. A test starts a PicturesRig, passes a listing to set_wanted() and gets results
 * through take_results(), mostly by way of collect(). The worker makes no further step while a
 * result lies uncollected. Its waits end on a signal or when the clock is advanced, so gaps of
 * seconds are checked without sitting through them.
 */
#include "brindlet_app_host/platform/pictures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "brindlet_app_host/platform/fixture_platform.hpp"
#include "brindlet_app_host/platform/main_loop.hpp"

using namespace brindlet_app_host::platform;
using namespace brindlet_app_host::platform::pictures;
using namespace std::chrono_literals;

namespace {

// A clock that only moves when the test moves it. A wait on it ends on a signal
// or when the test moves the time past its deadline.
class FakeClock final : public Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // The caller holds lock. The condition variable, its mutex and the deadline are noted so that
  // advance_to() can wake this wait. It returns on any wake, also before the deadline, so the
  // caller has to check its own conditions again.
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline) override {
    {
      std::lock_guard g(mutex_);
      // A deadline already reached must not block, since no later advance may come to end the
      // wait.
      if (now_ >= deadline) return;
      cv_ = &cv;
      cv_mutex_ = lock.mutex();
      deadline_ = deadline;
    }
    // mutex_ is free again at this point; held through the wait, it would block now() and
    // advance_to().
    cv.wait(lock);
    std::lock_guard g(mutex_);
    cv_ = nullptr;
    deadline_.reset();
  }
  // Empty while nothing waits, which tells a test whether the worker has settled and until when.
  std::optional<time_point> waiting_until() {
    std::lock_guard lock(mutex_);
    return deadline_;
  }
  void advance_to(time_point t) {
    std::condition_variable* cv;
    std::mutex* m;
    {
      std::lock_guard lock(mutex_);
      // Time never goes back, even if t is already past.
      now_ = std::max(now_, t);
      cv = cv_;
      m = cv_mutex_;
    }
    if (cv) {
      // The waiter holds this mutex from before it notes itself until cv.wait() releases it, so
      // the signal cannot fall in between and be lost. It is taken after mutex_ is released,
      // because wait_until() takes the two in the opposite order and nesting them here could
      // deadlock.
      std::lock_guard g(*m);
      cv->notify_all();
    }
  }
  time_point start() const { return start_; }

 private:
  std::mutex mutex_;
  // Declared before now_, which copies it: members are initialised in the order of declaration.
  time_point start_ = time_point{} + 1000s;
  time_point now_ = start_;
  std::condition_variable* cv_ = nullptr;
  std::mutex* cv_mutex_ = nullptr;
  std::optional<time_point> deadline_;
};

struct CountingWakeup final : PumpWakeup {
  std::atomic<int> count{0};
  void notify() override { ++count; }
};

// Only Editor has an icon colour, so the other two apps yield no icon. Window 15 is protected and
// yields a result without a picture.
const char* script = R"({
  "own_pid": 4242,
  "displays": [{"id": 1, "name": "Main", "width": 1920, "height": 1080, "color": [40, 80, 120]}],
  "apps": [{"pid": 100, "name": "Editor", "bundle_id": "com.example.app", "icon_color": [0, 0, 200, 200]},
           {"pid": 200, "name": "Plain", "bundle_id": "com.example.plain"},
           {"pid": 300, "name": "Vault", "bundle_id": "com.example.vault"}],
  "windows": [
    {"number": 12, "pid": 100, "title": "One", "width": 800, "height": 600, "color": [10, 200, 30]},
    {"number": 13, "pid": 100, "title": "Two", "width": 400, "height": 400, "color": [90, 90, 90]},
    {"number": 14, "pid": 200, "title": "Plain", "width": 300, "height": 200, "color": [1, 2, 30]},
    {"number": 15, "pid": 300, "title": "Secret", "width": 300, "height": 200, "protected": true}
  ]
})";

// The time is the fake clock's when the result was collected, not when it was made.
struct Seen {
  std::string what;  // "icon:<key>", "picture:<id>" or "none:<id>"
  Clock::time_point at;
};

struct PicturesRig {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<CountingWakeup> wakeup = std::make_shared<CountingWakeup>();
  std::shared_ptr<FixturePlatform> platform;
  // Declared last and so destroyed first, while the rig still holds the platform, the wakeup and
  // the clock.
  SourcePictures worker;

  explicit PicturesRig(const char* text = script) {
    platform = std::make_shared<FixturePlatform>(*read_fixture_script(text), nullptr, false);
    worker = start_thread(platform, wakeup, clock);
  }

  // Collects results as a prompt pump would, moving the clock only when the
  // worker waits for it with nothing to collect.
  std::vector<Seen> collect(std::size_t n) {
    std::vector<Seen> out;
    // Real time, so that a stuck worker ends the loop; the result is then shorter than n, and
    // callers check for that.
    auto give_up = std::chrono::steady_clock::now() + 20s;
    int idle = 0;
    while (out.size() < n && std::chrono::steady_clock::now() < give_up) {
      auto got = worker.shared()->take_results();
      for (auto& r : got) {
        if (auto* i = std::get_if<PictureResult::Icon>(&r.value))
          out.push_back({"icon:" + i->icon, clock->now()});
        else {
          auto& p = std::get<PictureResult::Picture>(r.value);
          out.push_back({(p.jpeg ? "picture:" : "none:") + p.id, clock->now()});
        }
      }
      // After a result the worker may go straight on, so the count of idle rounds starts again.
      if (!got.empty()) {
        idle = 0;
        continue;
      }
      // Only rounds in which the worker waits on the clock are counted. Taking results may have
      // just woken it, and the 50 rounds of at least 1 ms give it time to act before the clock
      // jumps to its deadline.
      if (auto d = clock->waiting_until(); d && ++idle > 50) {
        clock->advance_to(*d);
        idle = 0;
      }
      std::this_thread::sleep_for(1ms);
    }
    return out;
  }
};

std::vector<std::string> names(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (auto& s : seen) out.push_back(s.what);
  return out;
}

}  // namespace

TEST(SourcePictures, IconsFirstThenDisplaysThenWindowsThenRenewals) {
  PicturesRig rig;
  auto listing = rig.platform->sources();
  ASSERT_EQ(listing.windows.size(), 4u);
  rig.worker.shared()->set_wanted(listing);
  // 15 results are one icon, five sources, the same five again and the first four of a third
  // round.
  auto seen = rig.collect(5 + 5 + 5);
  auto key = icon_key("com.example.app", "");
  std::vector<std::string> first_round{"icon:" + key,    "picture:display:1", "picture:window:12",
                                       "picture:window:13", "picture:window:14", "none:window:15"};
  ASSERT_GE(seen.size(), 15u);
  auto n = names(seen);
  EXPECT_EQ(std::vector<std::string>(n.begin(), n.begin() + 6), first_round);
  // Then each source again, the longest-waiting first, about 3 s after its last.
  std::vector<std::string> second_round(first_round.begin() + 1, first_round.end());
  EXPECT_EQ(std::vector<std::string>(n.begin() + 6, n.begin() + 11), second_round);
  EXPECT_EQ(std::vector<std::string>(n.begin() + 11, n.begin() + 15),
            std::vector<std::string>(second_round.begin(), second_round.begin() + 4));
  // Five places back is the same source one round earlier: entries 6 and 1 are both display 1. The
  // extra 500 ms leaves room for the pauses between steps.
  for (std::size_t i = 6; i < 11; ++i) {
    auto gap = seen[i].at - seen[i - 5].at;
    EXPECT_GE(gap, 3s) << seen[i].what;
    EXPECT_LE(gap, 3500ms) << seen[i].what;
  }
  // The app without an icon was asked once; the protected window never reached `picture`.
  auto icons = rig.platform->icon_calls();
  EXPECT_EQ(icons, (std::vector<std::string>{key, icon_key("com.example.plain", ""),
                                             icon_key("com.example.vault", "")}));
  for (auto& id : rig.platform->picture_calls()) EXPECT_NE(id, "window:15");
  EXPECT_GE(rig.wakeup->count, 15);
}

TEST(SourcePictures, AtMostOneResultWaitsAndStopIsPrompt) {
  PicturesRig rig;
  rig.worker.shared()->set_wanted(rig.platform->sources());
  const auto calls = [&] { return rig.platform->icon_calls().size() + rig.platform->picture_calls().size(); };
  // Wait for the first step however slow the machine is, then give a second
  // step time to happen if the worker wrongly went on.
  for (int i = 0; i < 5000 && calls() == 0; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(300ms);
  // Nothing has been collected, so the worker has to stand still after its first step.
  EXPECT_EQ(calls(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  rig.worker.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // stop() keeps the uncollected result. It is an icon, because icons come before pictures.
  auto left = rig.worker.shared()->take_results();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<PictureResult::Icon>(left[0].value));
}

TEST(SourcePictures, WithoutScreenRecordingEveryPictureStepHasNoJpeg) {
  PicturesRig rig(R"({"displays": [{"id": 3, "width": 100, "height": 100}],
              "permissions": {"screen_recording": "denied"}})");
  rig.worker.shared()->set_wanted(rig.platform->sources());
  auto seen = rig.collect(3);
  // A step without a picture still gives a result, and the display is tried again at the usual
  // distance.
  EXPECT_EQ(names(seen), (std::vector<std::string>{"none:display:3", "none:display:3", "none:display:3"}));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_GE(seen[2].at - seen[1].at, 3s);
}

TEST(SourcePictures, ANewListingWakesTheWorkerAndNewSourcesComeNext) {
  PicturesRig rig(R"({"displays": [{"id": 1, "width": 100, "height": 100}, {"id": 2, "width": 50, "height": 50}]})");
  SourceListing one;
  one.displays = {rig.platform->sources().displays[0]};
  rig.worker.shared()->set_wanted(one);
  auto first = rig.collect(1);
  ASSERT_EQ(names(first), (std::vector<std::string>{"picture:display:1"}));
  // Let the worker settle into its wait for display 1's renewal.
  for (int i = 0; i < 2000; ++i) {
    auto d = rig.clock->waiting_until();
    // Display 1 was made at the start time, so its renewal is due 3 s later; an earlier deadline
    // is only a pause, and moving the clock ends it.
    if (d && *d == rig.clock->start() + 3s) break;
    if (d && *d < rig.clock->start() + 3s) rig.clock->advance_to(*d);  // the pause after a step
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(rig.clock->waiting_until(), rig.clock->start() + 3s);
  // Display 2 has not been pictured yet, so it goes ahead of display 1, which is not due.
  rig.worker.shared()->set_wanted(rig.platform->sources());
  auto t0 = rig.clock->now();
  auto next = rig.collect(1);
  EXPECT_EQ(names(next), (std::vector<std::string>{"picture:display:2"}));
  EXPECT_EQ(next.at(0).at, t0);  // no clock movement was needed
}

TEST(SourcePictures, AnEmptyListingProducesNothingAndWakesEveryThreeSeconds) {
  PicturesRig rig(R"({})");
  rig.worker.shared()->set_wanted(SourceListing{});
  for (int i = 0; i < 2000 && !rig.clock->waiting_until(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(rig.clock->waiting_until());
  EXPECT_EQ(*rig.clock->waiting_until(), rig.clock->start() + 3s);
  rig.clock->advance_to(rig.clock->start() + 3s);
  // Real time for the woken worker to make a wrong step, if it would.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(rig.worker.shared()->take_results().empty());
  EXPECT_EQ(rig.wakeup->count, 0);
  auto t0 = std::chrono::steady_clock::now();
  // The clock no longer moves, so stop() itself has to end the worker's wait.
  rig.worker.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}
