// The pump's one-permit wake-ups, the pump task and its watchdog.
#include "brindlet_app_host/run/pump.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <thread>
#include "support/run_one.hpp"

namespace {

using namespace brindlet_app_host::run;
using namespace std::chrono_literals;

// Runs `io` until `done` holds or `limit` passes.
bool pump_run_until(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  return brindlet_app_host::test_support::run_one_until(io, done, limit);
}

// A pass that counts itself and, the first time, raises the wake-up twice.
class CountingPass final : public PumpPass {
 public:
  explicit CountingPass(std::shared_ptr<WakeUp> wake) : wake_(std::move(wake)) {}
  void run_pass() override {
    if (++passes == 1) {
      wake_->raise();
      wake_->raise();
    }
  }
  int passes = 0;

 private:
  std::shared_ptr<WakeUp> wake_;
};

TEST(Pump, RaisesDuringAPassGiveExactlyOneMorePass) {
  boost::asio::io_context io;
  auto set = std::make_shared<TaskSet>(io.get_executor());
  auto wake = std::make_shared<WakeUp>(io.get_executor());
  auto watchdog = std::make_shared<WakeUp>(io.get_executor());
  auto progress = std::make_shared<PumpProgress>();
  auto pass = std::make_shared<CountingPass>(wake);
  set->raise_on_abort(wake);
  set->spawn([=] { return pump_task(set, wake, watchdog, progress, pass); });
  // Raised from another thread before the task first waits: stored once.
  std::thread([wake] {
    wake->raise();
    wake->raise();
  }).join();
  ASSERT_TRUE(pump_run_until(io, [&] { return pass->passes >= 2; }));
  pump_run_until(io, [] { return false; }, 200ms);
  EXPECT_EQ(pass->passes, 2);
  EXPECT_EQ(progress->passes.load(), 2u);

  // A raise from another thread while the pump waits wakes it.
  std::thread([wake] { wake->raise(); }).join();
  ASSERT_TRUE(pump_run_until(io, [&] { return pass->passes == 3; }));

  set->abort();
  bool emptied = false;
  boost::asio::co_spawn(io, set->until_empty(), [&](std::exception_ptr) { emptied = true; });
  EXPECT_TRUE(pump_run_until(io, [&] { return emptied; }));
  EXPECT_EQ(pass->passes, 3);
}

TEST(Pump, PhaseNames) {
  const std::pair<std::uint8_t, std::string_view> cases[] = {
      {0, "idle"},    {1, "effects"}, {2, "core"},          {5, "os.sources"},   {8, "os.sound_apps"},
      {9, "update"},  {11, "sign"},   {12, "facts.voice"},  {16, "facts.model"}, {17, "unknown"}};
  for (const auto& [phase, name] : cases) EXPECT_EQ(phase_name(phase), name) << int(phase);
}

// The watchdog over a pass that the test holds in a phase; the interval is
// shortened, and the pass is "held" simply by not starting another.
struct WatchdogRig {
  boost::asio::io_context io;
  std::shared_ptr<TaskSet> set = std::make_shared<TaskSet>(io.get_executor());
  std::shared_ptr<WakeUp> watchdog = std::make_shared<WakeUp>(io.get_executor());
  std::shared_ptr<PumpProgress> progress = std::make_shared<PumpProgress>();
  std::vector<std::string> warnings;

  explicit WatchdogRig(std::chrono::milliseconds interval) {
    WatchdogTexts texts;
    texts.model_outlets = [] { return std::string("m"); };
    texts.connections = [] { return std::string("s1 records 0/0 rtt 0 ms tcp"); };
    texts.warn = [this](const std::string& line) { warnings.push_back(line); };
    set->raise_on_abort(watchdog);
    set->spawn([this, texts, interval] { return watchdog_task(set, watchdog, progress, texts, interval); });
  }
  void start_pass(std::uint8_t phase) {
    progress->passes.fetch_add(1);
    progress->phase.store(phase);
    watchdog->raise();
  }
  void idle_for(std::chrono::milliseconds d) { pump_run_until(io, [] { return false; }, d); }
};

TEST(Pump, WatchdogWarnsOncePerStuckPass) {
  WatchdogRig rig(300ms);
  rig.start_pass(5);
  // Stuck for more than twice the interval: still one set of three lines.
  rig.idle_for(1000ms);
  const std::vector<std::string> expected = {"the pump has been in 'os.sources' for 0 s", "model outlets: m",
                                             "connections: s1 records 0/0 rtt 0 ms tcp"};
  EXPECT_EQ(rig.warnings, expected);

  // The next pass gets its own watch.
  rig.start_pass(16);
  ASSERT_TRUE(pump_run_until(rig.io, [&] { return rig.warnings.size() >= 6; }));
  EXPECT_EQ(rig.warnings[3], "the pump has been in 'facts.model' for 0 s");
}

TEST(Pump, WatchdogIsQuietForPassesThatEndOrMoveOn) {
  // A long interval against short steps, so that a slow machine cannot make a
  // pass look stuck.
  WatchdogRig rig(2000ms);
  // A pass that ends within the interval (phase back to 0).
  rig.start_pass(3);
  rig.idle_for(50ms);
  rig.progress->phase.store(0);
  rig.idle_for(2500ms);
  // A pass followed at once by another that is still in the same phase when
  // the first one's watch ends: the counter moved, so no warning; the second
  // pass then ends before its own watch does.
  rig.start_pass(7);
  rig.idle_for(50ms);
  rig.start_pass(7);
  rig.idle_for(2450ms);
  rig.progress->phase.store(0);
  rig.idle_for(2500ms);
  EXPECT_TRUE(rig.warnings.empty()) << rig.warnings.front();
}

TEST(Pump, SlowPhasesFromAHundredMilliseconds) {
  PumpProgress progress;
  const auto t0 = PhaseTimer::Clock::time_point{} + 1h;
  PhaseTimer timer(progress, t0);
  auto at = t0;
  // (phase, its milliseconds): 99 is not listed, 100 is, and so is a later phase.
  const std::pair<std::uint8_t, int> phases[] = {{1, 5}, {2, 99}, {3, 100}, {4, 0}, {6, 250}, {16, 104}};
  for (const auto& [phase, ms] : phases) {
    at += std::chrono::milliseconds(ms);
    timer.phase_done(phase, at);
    EXPECT_EQ(progress.phase.load(), phase == 16 ? 0 : phase + 1);
  }
  EXPECT_EQ(timer.slow_pass_line(at + 3ms),
            R"(a slow pump pass (561 ms): [("os.shape", 100), ("os.pictures", 250), ("facts.model", 104)])");

  PhaseTimer quick(progress, t0);
  quick.phase_done(1, t0 + 99ms);
  quick.phase_done(2, t0 - 1ms);  // a clock that reads earlier counts 0
  EXPECT_EQ(quick.slow_pass_line(t0 + 99ms), std::nullopt);
}

TEST(Pump, WatchdogSecondsAreTheInterval) {
  EXPECT_EQ(watchdog_lines(5, 5, {})[0], "the pump has been in 'os.sources' for 5 s");
}

}  // namespace
