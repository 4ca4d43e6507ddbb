// The timer kinds, fired through `InputCore::run_timers` at chosen instants.
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "brindlet_input/core.hpp"
#include "brindlet_input/log.hpp"
#include "support/doubles.hpp"
#include "support/log_lines.hpp"

namespace brindlet_input {
namespace {

using namespace std::chrono_literals;
using test_support::hold_key;
using test_support::key_line;
using test_support::log_core;
using test_support::LogLines;
using Lines = std::vector<std::string>;

// An arbitrary origin: these tests pass every instant in by hand, so nothing here waits or reads a
// clock.
constexpr Instant t0{};

// Member order matters: the loggers are replaced before the core is built, and the core's
// initializer uses pad_calls and probe, which must exist by then.
struct TimersTest : ::testing::Test {
  LogLines log{inject_target, core_target};
  std::shared_ptr<std::vector<std::string>> pad_calls = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<test_support::ScriptedProbe::Script> probe = std::make_shared<test_support::ScriptedProbe::Script>();
  InputCore core = log_core(std::make_unique<test_support::RecordingPadDriver>(pad_calls), probe);

  // Gives each session a distinct name from the core's own counter. The reference points into the
  // core, so it ends with the client or with a replaced core.
  Client& add(std::uint8_t bits) {
    return *core.client(core.register_client(fmt::format("session:{}", core.next_client + 1), bits,
                                             std::make_shared<EmptyFeedbackSink>(), false));
  }
  // Leaves out the sequence number, which the core hands out in add_timer. Client 0 is used for
  // nudges, which belong to no session.
  InputTimer timer(std::uint8_t kind, Instant due, std::uint64_t client = 0) {
    InputTimer t;
    t.kind = kind;
    t.due = due;
    t.client = client;
    return t;
  }
};

TEST_F(TimersTest, TimersDueTogetherFireInSeqOrderAndEarlierOnesFirst) {
  Client& c = add(0x18);
  core.add_timer(timer(InputTimer::DeferredRelease, t0 + 5ms, c.id));  // seq 1
  core.add_timer(timer(InputTimer::Nudge, t0 + 5ms));                  // seq 2
  core.add_timer(timer(InputTimer::Nudge, t0 + 3ms));                  // seq 3, earlier
  core.add_timer(timer(InputTimer::Nudge, t0 + 9ms));                  // not due
  // The 3 ms nudge comes first despite its later sequence number; then the two timers due at 5 ms
  // run in the order they were added, release before nudge. A timer due exactly at the given
  // instant counts as due.
  const auto next = core.run_timers(t0 + 5ms);
  EXPECT_EQ(log.lines(), (Lines{"info inject mouse_move 1 1", "info inject mouse_move -1 -1",
                                "info inject mouse_button Left false", "info inject mouse_move 1 1",
                                "info inject mouse_move -1 -1"}));
  // The result is the due time of the earliest timer left, which tells a caller how long it may
  // sleep.
  EXPECT_EQ(next, t0 + 9ms);
  EXPECT_EQ(core.timers.size(), 1u);
}

TEST_F(TimersTest, ArmingTwiceWithinTheDelayAddsOneNudge) {
  EXPECT_TRUE(core.arm_nudge(t0));
  // The refused call does not push the pending nudge back either: it stays due at 100 ms, not 150
  // ms.
  EXPECT_FALSE(core.arm_nudge(t0 + 50ms));
  EXPECT_EQ(core.run_timers(t0 + 99ms), t0 + 100ms);
  EXPECT_EQ(log.lines(), Lines{});
  // No timer left means no next instant.
  EXPECT_EQ(core.run_timers(t0 + 100ms), std::nullopt);
  EXPECT_EQ(log.lines(), (Lines{"info inject mouse_move 1 1", "info inject mouse_move -1 -1"}));
  EXPECT_TRUE(core.arm_nudge(t0 + 150ms));  // once fired, a new one may come
}

TEST_F(TimersTest, AHeldKeyRepeatsAfterTheDelayThenAtTheIntervalWithItsChord) {
  Client& c = add(0x08);
  hold_key(core, c, 'A');
  core.arm_repeat(c, 'A', 0, 0b001, t0);  // pressed with shift the client did not hold
  EXPECT_EQ(core.run_timers(t0 + 499ms), t0 + 500ms);
  EXPECT_EQ(log.lines(), Lines{});
  // The missing modifier is pressed just for the stroke and released after it, so each repeat
  // leaves the modifier as it found it.
  const Lines one_repeat{key_line(0x10, true), key_line('A', true), key_line(0x10, false)};
  const auto second = core.run_timers(t0 + 500ms);
  EXPECT_EQ(log.lines(), one_repeat);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second - (t0 + 500ms), std::chrono::nanoseconds(40'160'643));
  log.clear();
  const auto third = core.run_timers(*second);
  EXPECT_EQ(log.lines(), one_repeat);
  // The next repeat is counted from the previous one, so the same gap must appear again, now
  // without the longer first delay.
  EXPECT_EQ(*third - *second, std::chrono::nanoseconds(40'160'643));
  EXPECT_EQ(core.timers.size(), 1u);
  // A repeat re-arms as a new timer, and pending_repeat must follow to the new sequence number, or
  // a later press could not find the timer it has to replace.
  EXPECT_EQ(core.pending_repeat, core.timers.front().seq);
}

TEST_F(TimersTest, AGenericModifierRepeatsAsItsLeftKey) {
  Client& c = add(0x08);
  hold_key(core, c, 0x11);
  core.arm_repeat(c, 0x11, 0, 0, t0);
  core.run_timers(t0 + 500ms);
  // 0x11 is the virtual key for either Control and 0xA2 the one for left Control. The tables keep
  // the key under 0x11; only the posted stroke is translated.
  EXPECT_EQ(log.lines(), (Lines{key_line(0xA2, true)}));
}

// Each case arms a valid repeat, then changes one condition before it is due. The repeat must post
// nothing and must also not re-arm, so a condition that clears later does not bring it back.
TEST_F(TimersTest, ARepeatStopsWhenItsKeyOrClientIsGoneOrItIsHeldBack) {
  struct Case {
    const char* name;
    std::function<void(InputCore&, Client&, test_support::ScriptedProbe::Script&)> before;
  };
  // The "owner typed" instant of 200 ms lies between the press at 0 and the repeat at 500 ms, so
  // it counts as owner input newer than the press.
  const Case cases[] = {
      {"key released", [](InputCore& core, Client&, auto&) { core.held_keys[key_id('A', 0)].down = false; }},
      {"session closed", [](InputCore& core, Client& c, auto&) { core.close_client(c.id); }},
      {"owner busy", [](InputCore&, Client&, auto& probe) { probe.owner_busy = true; }},
      {"owner typed", [](InputCore& core, Client&, auto&) { core.owner_input_at = t0 + 200ms; }},
      {"confined, window not in front",
       [](InputCore& core, Client&, auto&) {
         // The reset script answers false for window_in_front, which together with these fields
         // makes the confined case.
         core.confined = true;
         core.shared_window = 42;
         core.confinement = Rect{0, 0, 100, 100};
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh core per case, because closing a client or confining the core would carry over. The
    // new probe shares the same script, so resetting and editing it reaches this core.
    core = log_core(std::make_unique<test_support::RecordingPadDriver>(pad_calls), probe);
    *probe = {};
    Client& c = add(0x08);
    hold_key(core, c, 'A');
    core.arm_repeat(c, 'A', 0, 0, t0);
    k.before(core, c, *probe);
    // Closing the session logs a key-up of its own, which is not what this test checks.
    log.clear();
    core.run_timers(t0 + 500ms);
    EXPECT_EQ(log.lines(), Lines{});
    EXPECT_TRUE(core.timers.empty());
    EXPECT_FALSE(core.pending_repeat);
  }
}

TEST_F(TimersTest, ARepeatGoesOnForAPriorityClientOrAGuestWhoseWindowIsInFront) {
  struct Case {
    const char* name;
    std::uint8_t rights;
    bool in_front;
  };
  // Rights 0x09 add the 0x01 bit to the guest's 0x08. With it the repeat passes although the owner
  // is busy and the window is not in front; the guest needs both conditions in its favour.
  for (const Case& k : {Case{"priority", 0x09, false}, Case{"guest, window in front", 0x08, true}}) {
    SCOPED_TRACE(k.name);
    core = log_core(std::make_unique<test_support::RecordingPadDriver>(pad_calls), probe);
    *probe = {};
    probe->owner_busy = true;
    probe->window_in_front = k.in_front;
    probe->window_frame = {WindowFrame::State::Known, Rect{50, 50, 100, 100}};
    // A busy owner would hold the guest back, as the previous test shows, so the flag stays set
    // for the priority case only.
    if (k.in_front) probe->owner_busy = false;
    core.confined = true;
    core.shared_window = 42;
    core.confinement = Rect{0, 0, 100, 100};
    Client& c = add(k.rights);
    hold_key(core, c, 'A');
    core.arm_repeat(c, 'A', 0, 0, t0);
    log.clear();
    core.run_timers(t0 + 500ms);
    EXPECT_EQ(log.lines(), (Lines{key_line('A', true)}));
  }
}

TEST_F(TimersTest, ANewPressReplacesThePendingRepeatAndAZeroDelayArmsNone) {
  Client& c = add(0x08);
  core.arm_repeat(c, 'A', 0, 0, t0);
  core.arm_repeat(c, 'B', 0, 0, t0 + 10ms);
  // The first timer is removed, not just ignored when due: one entry remains and it is for 'B'. No
  // key is held, since no timer is fired here.
  ASSERT_EQ(core.timers.size(), 1u);
  EXPECT_EQ(core.timers.front().key, 'B');
  core.config.repeat_delay = {};
  // Even when the delay is zero and nothing new is armed, the call first cancels the pending
  // repeat for 'B'.
  core.arm_repeat(c, 'C', 0, 0, t0 + 20ms);
  EXPECT_TRUE(core.timers.empty());
  EXPECT_FALSE(core.pending_repeat);
}

TEST_F(TimersTest, TheDeferredLeftReleaseIsPostedUnlessTheButtonWentDownAgain) {
  Client& c = add(0x10);
  // The client records the timer's sequence number beside the Pending state, so both the table and
  // the client know of the release.
  c.deferred_release = {DeferredRelease::State::Pending, core.add_timer(timer(InputTimer::DeferredRelease, t0 + 10ms, c.id))};
  core.run_timers(t0 + 10ms);
  EXPECT_EQ(log.lines(), (Lines{"info inject mouse_button Left false"}));
  EXPECT_EQ(c.deferred_release.state, DeferredRelease::State::Done);

  log.clear();
  // Index 0 is the left button. While it is down a late release would cut the new press short, so
  // the timer is used up without a line.
  core.buttons_down[0] = true;  // pressed again within the delay
  c.deferred_release = {DeferredRelease::State::Pending, core.add_timer(timer(InputTimer::DeferredRelease, t0 + 20ms, c.id))};
  core.run_timers(t0 + 20ms);
  EXPECT_EQ(log.lines(), Lines{});
  // Done is set only when the release was really posted; the skipped one leaves the state as it
  // was.
  EXPECT_EQ(c.deferred_release.state, DeferredRelease::State::Pending);
}

TEST_F(TimersTest, AGuidePulseClearsBackSetsGuideAndClearsIt100msLater) {
  Client& c = add(0x05);
  ControllerEntry& e = c.controllers[1];
  e.attached = true;
  e.slot = 6;
  // Buttons start as 0x21. The pulse first drops 0x20, giving 0x1, then adds 0x400, giving 0x401,
  // as two separate updates so that back is seen released before guide goes down.
  e.state.buttons = 0x20 | 0x1;  // back and A
  InputTimer pulse = timer(InputTimer::GuidePulse, t0 + 700ms, c.id);
  // For this kind aux selects the controller entry within the client, here controllers[1], whose
  // pad sits in slot 6.
  pulse.aux = 1;
  e.pulse_timer = core.add_timer(pulse);
  const auto off = core.run_timers(t0 + 700ms);
  EXPECT_EQ(*pad_calls, (Lines{"update 6 buttons=0x1", "update 6 buttons=0x401"}));
  EXPECT_TRUE(e.pulse);
  EXPECT_EQ(off, t0 + 800ms);
  // The switch-off is a second timer kept in the same field, so the field is empty only once the
  // whole pulse is over.
  ASSERT_TRUE(e.pulse_timer);
  pad_calls->clear();
  core.run_timers(t0 + 800ms);
  // Only 0x400 is taken away; back does not return, since the pulse removed it from the stored
  // state.
  EXPECT_EQ(*pad_calls, (Lines{"update 6 buttons=0x1"}));
  EXPECT_FALSE(e.pulse_timer);

  pad_calls->clear();
  ControllerEntry& bare = c.controllers[2];  // no pad: the pulse is forgotten
  pulse.aux = 2;
  bare.pulse_timer = core.add_timer(pulse);
  // The timer was due at 700 ms and is still handled in this later pass: overdue timers are not
  // dropped.
  core.run_timers(t0 + 900ms);
  EXPECT_EQ(*pad_calls, Lines{});
  EXPECT_FALSE(bare.pulse_timer);
}

TEST_F(TimersTest, ATimerReArmingWithNoDelayWaitsForTheNextPass) {
  Client& c = add(0x08);
  core.config.repeat_interval = {};
  hold_key(core, c, 'A');
  core.arm_repeat(c, 'A', 0, 0, t0);
  // With a zero interval the re-armed repeat is due at the very instant being run. It is returned
  // as the next due time instead of firing again, since otherwise the pass would never end.
  EXPECT_EQ(core.run_timers(t0 + 500ms), t0 + 500ms);
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace brindlet_input
