// The platform watchers the run registers: a change the platform notices raises
// its flag and wakes a pump pass, which finds the flag raised.
#include "brindlet_app_host/run/os_watchers.hpp"

#include "brindlet_app_host/platform/fixture_platform.hpp"
#include "brindlet_app_host/platform/main_loop.hpp"
#include "brindlet_app_host/run/pump.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include "support/run_one.hpp"

namespace {

using namespace brindlet_app_host;
using namespace std::chrono_literals;

const std::filesystem::path os_watchers_basic = std::filesystem::path(BRINDLET_TEST_DATA_DIR) / "platform" / "basic.json";

// The platform's main loop on a thread of its own, as the host's main thread
// runs it while the thread "host" serves.
class RunningLoop {
 public:
  RunningLoop() : thread_([this] { loop.run(); }) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!loop.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
  ~RunningLoop() {
    loop.stop();
    thread_.join();
  }
  platform::MainLoop loop;

 private:
  std::thread thread_;
};

std::shared_ptr<platform::FixturePlatform> os_watchers_fixture(platform::MainLoop& loop, platform::ExcludedWindows& excluded) {
  auto script = platform::load_fixture_script(os_watchers_basic);
  EXPECT_TRUE(script) << script.error();
  return std::make_shared<platform::FixturePlatform>(*script, nullptr, false, loop, excluded);
}

// Another app comes to the front (the fixture's watchers are called).
void bring_other_app_to_front(platform::FixturePlatform& p) {
  auto script = *platform::load_fixture_script(os_watchers_basic);
  script.front_app = 100;
  std::thread([&] { p.replace_script(script); }).join();
}

// A pass that counts itself and the front-app changes it takes, as the phase
// `os.front_app` takes them.
class FrontAppPass final : public run::PumpPass {
 public:
  explicit FrontAppPass(std::shared_ptr<run::OsChangeFlags> flags) : flags_(std::move(flags)) {}
  void run_pass() override {
    ++passes;
    if (flags_->front_app_changed.exchange(false)) ++front_app_changes;
  }
  std::atomic<int> passes{0};
  std::atomic<int> front_app_changes{0};

 private:
  std::shared_ptr<run::OsChangeFlags> flags_;
};

bool os_watchers_run_until(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  return test_support::run_one_until(io, done, limit);
}

TEST(OsWatchers, AFrontAppChangeWakesAPumpPassThatTakesItsFlag) {
  RunningLoop running;
  platform::ExcludedWindows excluded;
  auto platform = os_watchers_fixture(running.loop, excluded);

  boost::asio::io_context io;
  auto set = std::make_shared<run::TaskSet>(io.get_executor());
  auto wake = std::make_shared<run::WakeUp>(io.get_executor());
  auto watchdog = std::make_shared<run::WakeUp>(io.get_executor());
  auto progress = std::make_shared<run::PumpProgress>();
  auto flags = std::make_shared<run::OsChangeFlags>();
  auto pass = std::make_shared<FrontAppPass>(flags);
  set->raise_on_abort(wake);
  set->spawn([=] { return run::pump_task(set, wake, watchdog, progress, pass); });

  pump::ProgramState state;
  run::set_os_watchers(*platform, flags, [wake] { wake->raise(); }, state);
  {
    std::lock_guard lock(state.mutex);
    EXPECT_TRUE(state.record.watchers_set);
    EXPECT_TRUE(state.record.front_app_watch);
    EXPECT_TRUE(state.record.sound_apps_watch);
  }
  // The first pass (the run wakes the pump once it serves) reads the app in front.
  EXPECT_TRUE(flags->front_app_changed.load());
  EXPECT_FALSE(flags->sound_apps_changed.load());
  wake->raise();
  ASSERT_TRUE(os_watchers_run_until(io, [&] { return pass->front_app_changes == 1; }));
  const int passes_before = pass->passes;

  // Nothing else wakes the pump: the platform's change alone brings the next pass.
  bring_other_app_to_front(*platform);
  ASSERT_TRUE(os_watchers_run_until(io, [&] { return pass->front_app_changes == 2; }));
  EXPECT_GT(pass->passes, passes_before);
  EXPECT_FALSE(flags->sound_apps_changed.load());

  set->abort();
  bool emptied = false;
  boost::asio::co_spawn(io, set->until_empty(), [&](std::exception_ptr) { emptied = true; });
  EXPECT_TRUE(os_watchers_run_until(io, [&] { return emptied; }));
}

TEST(OsWatchers, RegisteringAgainDropsTheEarlierWatches) {
  RunningLoop running;
  platform::ExcludedWindows excluded;
  auto platform = os_watchers_fixture(running.loop, excluded);
  auto flags = std::make_shared<run::OsChangeFlags>();
  std::atomic<int> wakes{0};
  pump::ProgramState state;
  run::set_os_watchers(*platform, flags, [&] { ++wakes; }, state);
  run::set_os_watchers(*platform, flags, [&] { ++wakes; }, state);
  flags->front_app_changed = false;

  bring_other_app_to_front(*platform);
  EXPECT_EQ(wakes, 1) << "only the latest front-app watch is called";
  EXPECT_TRUE(flags->front_app_changed.load());

  // Dropping the stored watch ends it.
  {
    std::lock_guard lock(state.mutex);
    state.record.front_app_watch.reset();
  }
  flags->front_app_changed = false;
  bring_other_app_to_front(*platform);
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(flags->front_app_changed.load());
}

}  // namespace
