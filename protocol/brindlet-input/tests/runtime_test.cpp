// The "input-timers" thread, driven by a clock the test moves.
#include "brindlet_input/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brindlet_input/log.hpp"
#include "support/doubles.hpp"
#include "support/log_lines.hpp"

namespace brindlet_input {
namespace {

using namespace std::chrono_literals;
using test_support::hold_key;
using test_support::key_line;
using test_support::LogLines;
using Lines = std::vector<std::string>;

// A clock that stands still until the test moves it. The count is atomic because the runtime's
// timer thread reads it while the test thread advances it.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
  InputClock clock() const {
    // The closure holds its own reference to the counter, so the copy handed to the runtime sees
    // later advances and does not depend on this struct's lifetime.
    return [ns = ns] { return Instant{} + std::chrono::nanoseconds(ns->load()); };
  }
  // Moving the count wakes nobody, which is why the tests call kick() after it to make the timer
  // thread look at the time again.
  void advance(std::chrono::nanoseconds d) { *ns += d.count(); }
};

InputRuntime start(const FakeClock& clock) {
  auto rt = InputRuntime::start(InputConfig::defaults(), std::make_unique<LogInjector>(),
                                std::make_unique<LogPadDriver>(),
                                std::make_unique<test_support::ScriptedProbe>(
                                    std::make_shared<test_support::ScriptedProbe::Script>()),
                                clock.clock());
  // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and this
  // function must return a runtime.
  EXPECT_TRUE(rt);
  return std::move(*rt);
}

// Registers a client that holds 'A' with a repeat armed from the current clock time. The core is
// shared with the timer thread, so the whole setup happens under its mutex. The press is only
// entered in the tables, so no key line is logged for it.
std::uint64_t add_typist(InputShared& s) {
  std::lock_guard lock(s.core_mutex);
  InputCore& core = s.core;
  const auto id = core.register_client("session:1", 0x08, std::make_shared<EmptyFeedbackSink>(), false);
  hold_key(core, *core.client(id), 'A');
  core.arm_repeat(*core.client(id), 'A', 0, 0, s.now());
  return id;
}

TEST(InputRuntime, TheTimerThreadFiresARepeatWhenItsTimeComes) {
  LogLines log{inject_target, core_target};
  FakeClock clock;
  InputRuntime rt = start(clock);
  add_typist(rt.shared());
  rt.kick();
  // One millisecond short of the 500 ms default delay, so the kick must wake the thread without a
  // repeat being posted.
  clock.advance(499ms);
  rt.kick();
  // Real time, not the fake clock: it gives the thread a chance to post a wrong line before the
  // check.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log.lines(), Lines{});
  clock.advance(1ms);
  rt.kick();
  EXPECT_EQ(log.wait_for(1), (Lines{key_line('A', true)}));
}

TEST(InputRuntime, TheNudgeFiresOnceThroughTheThread) {
  LogLines log{inject_target, core_target};
  FakeClock clock;
  InputRuntime rt = start(clock);
  rt.arm_timer();
  // The second call falls within the pending nudge's delay and must add nothing; two nudges would
  // log four lines instead of two.
  rt.arm_timer();
  clock.advance(100ms);
  rt.kick();
  EXPECT_EQ(log.wait_for(2), (Lines{"info inject mouse_move 1 1", "info inject mouse_move -1 -1"}));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(InputRuntime, AClosedSessionsRepeatIsNotPosted) {
  LogLines log{inject_target, core_target};
  FakeClock clock;
  InputRuntime rt = start(clock);
  const auto id = add_typist(rt.shared());
  rt.shared().close_client(id);
  // Closing the session releases the key it held, so one key-up is expected and must remain the
  // only line after the clock passes the repeat's due time.
  EXPECT_EQ(log.wait_for(1), (Lines{key_line('A', false)}));
  clock.advance(1s);
  rt.kick();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log.lines(), (Lines{key_line('A', false)}));
}

TEST(InputRuntime, DroppingItWithARepeatPendingEndsTheThreadWithoutPosting) {
  LogLines log{inject_target, core_target};
  {
    // The real clock: the repeat would be due in 500 ms.
    auto rt = InputRuntime::start(InputConfig::defaults(), std::make_unique<LogInjector>(),
                                  std::make_unique<LogPadDriver>(),
                                  std::make_unique<test_support::ScriptedProbe>(
                                      std::make_shared<test_support::ScriptedProbe::Script>()));
    ASSERT_TRUE(rt);
    add_typist(rt->shared());
    rt->kick();
    // Moving the runtime into the inner scope destroys it there. The 400 ms bound is below the 500
    // ms repeat delay, so a destructor that slept until the pending timer was due would fail.
    const auto before = std::chrono::steady_clock::now();
    { InputRuntime gone = std::move(*rt); }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 400ms);
  }
  // Waits past the moment the repeat would have been due, to show that nothing is posted after the
  // thread has ended.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(log.lines(), Lines{});
}

// Runs three parties against one core: a thread arming nudges without pause, a thread opening and
// closing 200 sessions, and the runtime's timer thread. Only the end state is checked, since the
// interleaving differs from run to run.
TEST(InputRuntime, HostTasksAndTheTimerThreadShareTheCoreAndLeaveNoKeyDown) {
  InputConfig config = InputConfig::defaults();
  config.repeat_delay = 1ms;
  config.repeat_interval = 1ms;
  auto rt = InputRuntime::start(std::move(config), std::make_unique<LogInjector>(), std::make_unique<LogPadDriver>(),
                                std::make_unique<test_support::ScriptedProbe>(
                                    std::make_shared<test_support::ScriptedProbe::Script>()));
  ASSERT_TRUE(rt);
  InputShared& s = rt->shared();
  std::atomic<bool> done{false};
  std::thread nudger([&] {
    while (!done) rt->arm_timer();
  });
  std::thread sessions([&] {
    for (int round = 0; round < 200; ++round) {
      std::uint64_t id;
      {
        // The lock covers registering, pressing and arming as one step, and ends before the kick
        // and the sleep so that the timer thread can get at the core. The client reference stays
        // inside this scope; later calls go by id.
        std::lock_guard lock(s.core_mutex);
        id = s.core.register_client(fmt::format("session:{}", round), 0x18, std::make_shared<EmptyFeedbackSink>(),
                                    false);
        Client& c = *s.core.client(id);
        hold_key(s.core, c, static_cast<std::uint16_t>('A' + round % 26));
        s.core.arm_repeat(c, static_cast<std::uint16_t>('A' + round % 26), 0, 0b011, s.now());
      }
      s.kick();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      // Odd rounds take away the 0x08 bit while the key is still held and even rounds leave the
      // rights as they were, so both paths lead into the close.
      rt->set_rights(id, round % 2 ? 0x10 : 0x18);
      s.close_client(id);
    }
  });
  sessions.join();
  done = true;
  nudger.join();
  // The timer thread is still running until rt is destroyed, so reading the core needs the lock
  // even though both test threads have been joined.
  std::lock_guard lock(s.core_mutex);
  EXPECT_TRUE(s.core.clients.empty());
  for (const auto& [id, held] : s.core.held_keys) EXPECT_FALSE(held.down) << id;
}

TEST(InputRuntime, TheThreadIsNamedInputTimers) {
  FakeClock clock;
  // Declared before the runtime so that it is destroyed after it: the clock callback writes to it
  // from the timer thread.
  std::atomic<bool> named{false};
  auto rt = InputRuntime::start(
      InputConfig::defaults(), std::make_unique<LogInjector>(), std::make_unique<LogPadDriver>(),
      std::make_unique<test_support::ScriptedProbe>(std::make_shared<test_support::ScriptedProbe::Script>()),
      [&, c = clock.clock()] {
        // Linux limits a thread name to 16 bytes including the terminating null, so this buffer
        // holds any name. Other threads may call the clock too; only a call from the named thread
        // sets the flag.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        if (std::string(name) == "input-timers") named = true;
        return c();
      });
  ASSERT_TRUE(rt);
  rt->kick();
  for (int i = 0; i < 500 && !named; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace brindlet_input
