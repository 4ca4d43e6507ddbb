// The injector task's passes over a client's queue and the input policy, with
// the log injector, a recording pad driver, a scripted probe and a fake
// clock: event sequences in, log lines and pad-driver calls out.
#include "brindlet_input/dispatch.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brindlet_input/log.hpp"
#include "brindlet_input/task.hpp"
#include "support/doubles.hpp"
#include "support/log_lines.hpp"

namespace brindlet_input {
namespace {

using test_support::key_line;
using test_support::LogLines;
using Lines = std::vector<std::string>;

// Records pad-driver calls with the values the policy decides on; refuses
// `create` when asked to, the way a host without virtual pads does.
class PadRecorder final : public PadDriver {
 public:
  // The list is shared with the test, which still reads it after the driver has been moved into
  // the core.
  PadRecorder(std::shared_ptr<Lines> calls, bool refuse) : calls_(std::move(calls)), refuse_(refuse) {}
  InputResult create(std::uint8_t slot, std::uint8_t n, const PadDescription& d, std::shared_ptr<FeedbackSink>) override {
    // Returns before recording, so a refused attempt leaves nothing in the pad calls and shows up
    // just as a warning in the log.
    if (refuse_) return std::unexpected(InputError(InputError::Unavailable{"virtual gamepads need write access to /dev/uinput"}));
    calls_->push_back(fmt::format("create {} {} family={} mask={:#x}", slot, n, d.family, d.button_mask));
    return {};
  }
  // No row of the table expects this line, so an unexpected reattach makes the comparison of pad
  // calls fail.
  InputResult reattach(std::uint8_t slot, std::uint8_t n, std::shared_ptr<FeedbackSink>) override {
    calls_->push_back(fmt::format("reattach {} {}", slot, n));
    return {};
  }
  void release(std::uint8_t slot) override { calls_->push_back(fmt::format("release {}", slot)); }
  // Prints the buttons and the left stick; a change in the triggers or the right stick alone gives
  // the same line again.
  InputResult update(std::uint8_t slot, const PadState& s) override {
    calls_->push_back(fmt::format("update {} {:#x} {} {}", slot, s.buttons, s.left_x, s.left_y));
    return {};
  }
  // x is printed as the driver receives it, after the policy has limited it: the 1.5 sent in the
  // table arrives as 1.
  InputResult touchpad(std::uint8_t slot, const TouchpadSample& t) override {
    calls_->push_back(fmt::format("touchpad {} {} {} {}", slot, t.finger, t.x, t.action));
    return {};
  }
  InputResult motion(std::uint8_t slot, const SensorSample& m) override {
    calls_->push_back(fmt::format("motion {} {}", slot, m.sensor));
    return {};
  }
  InputResult battery(std::uint8_t slot, std::uint8_t percent, std::uint8_t state) override {
    calls_->push_back(fmt::format("battery {} {} {}", slot, percent, state));
    return {};
  }

 private:
  // Filled in call order, which the table compares exactly.
  std::shared_ptr<Lines> calls_;
  bool refuse_;
};

// mods is what the client says is held, apart from the keys it has really pressed: 0x01 is shift,
// 0x02 control and 0x04 alt. Many rows turn on the difference between the two.
InputEvent key(std::uint16_t vk, bool down, std::uint8_t mods = 0) {
  return event::Key{mods, 0, down, false, vk};
}
InputEvent move(std::int16_t dx, std::int16_t dy) { return event::MouseMove{dx, dy}; }
// Kind 0 with no features and an empty mask, hence "family=0 mask=0x0" in the expected create
// lines.
InputEvent added(std::uint8_t n) { return event::PadAdded{n, 0, PadFeatures{}, 0}; }
// present sets the controller's own bit in the active mask. The & 15 keeps the shift within 16
// bits, so the out-of-range numbers 16 and 17 set bits 0 and 1 and can still be sent to the
// policy.
InputEvent pad(std::uint8_t n, std::uint32_t buttons, std::int16_t lx = 0, bool present = true) {
  PadState s;
  s.buttons = buttons;
  s.left_x = lx;
  return event::PadInput{n, static_cast<std::uint16_t>(present ? 1u << (n & 15) : 0u), s};
}
// A pad event whose active bit is clear tells the policy that the controller is gone.
InputEvent removed(std::uint8_t n) { return pad(n, 0, 0, false); }
InputEvent battery(std::uint8_t n) { return event::PadBattery{n, 50, 2}; }

// Registers a session with no feedback to answer; returns its client number.
std::uint64_t join(InputCore& core, std::string_view key, std::uint8_t bits) {
  // The number returned is chosen by the core and is not the client's index in a table row.
  return core.register_client(key, bits, std::make_shared<EmptyFeedbackSink>(), false);
}

std::string inject_key(std::uint16_t vk, bool down) { return key_line(vk, down); }
std::string warning(std::string_view text) { return "warning " + std::string(text); }
// The code is printed in decimal: 0x5B appears as 91, 0x2E as 46 and 0x1B as 27.
std::string blocked(int code) { return fmt::format("debug blocked guest system key {}", code); }

// Guest and owner sets differ in the priority right alone, so a difference between such rows comes
// from priority.
constexpr std::uint8_t guest_keys = rights::keyboard;
constexpr std::uint8_t owner_keys = rights::priority | rights::keyboard;
constexpr std::uint8_t guest_pads = rights::controllers;
constexpr std::uint8_t owner_pads = rights::priority | rights::controllers;

// One step: these events of client `client` are queued together, then the
// client's task drains its queue.
struct Step {
  // An index into DispatchCase::clients, not the number the core hands out.
  std::size_t client = 0;
  std::vector<InputEvent> events;
};

// One scenario with its full expected output. Log lines and pad calls are held in separate lists,
// so a row fixes the order within each list but not between the two.
struct DispatchCase {
  std::string name;
  std::vector<std::uint8_t> clients;  // rights; keys "dev:0", "dev:1", ...
  std::vector<Step> steps;
  Lines log = {};
  Lines pads = {};
  // Makes PadRecorder refuse each create.
  bool refusing = false;
  // Changes the default settings before the core is built from them.
  std::function<void(InputConfig&)> configure = nullptr;
  // Runs after the last step, for state that leaves no line behind, such as an armed timer.
  std::function<void(const InputCore&)> check = nullptr;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of a dump of the
// object's bytes.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

// Gives each event a step of its own, so the queue is drained between events and none can merge.
// Rows about merging list several events in one Step instead.
std::vector<Step> each(std::size_t client, std::vector<InputEvent> events) {
  std::vector<Step> steps;
  for (auto& e : events) steps.push_back(Step{client, {std::move(e)}});
  return steps;
}

// Slot and controller number are equal here because add_all announces the controllers in rising
// order to a core with no pads.
Lines create_lines(int count) {
  Lines l;
  for (int n = 0; n < count; ++n) l.push_back(fmt::format("create {} {} family=0 mask=0x0", n, n));
  return l;
}

std::vector<InputEvent> add_all(int count) {
  std::vector<InputEvent> v;
  for (int n = 0; n < count; ++n) v.push_back(added(static_cast<std::uint8_t>(n)));
  return v;
}

// The InputError prefix followed by the text PadRecorder::create refuses with; the two have to
// change together.
const std::string refusal = "input injection unavailable: virtual gamepads need write access to /dev/uinput";

// The first row shows the merge limit: 10 + 20000 = 20010 fits in 16 signed bits, but adding 20000
// more gives 40010, above 32767, so the third move gets its own line. In the second row the pad
// events with buttons 0x1000 collapse into the latest one, stick 2, even with slot 16 queued
// between them, while buttons 0x2000 start a new update.
std::vector<DispatchCase> cases() {
  // A modifier the client claims but has not pressed is pressed around the key and let go
  // afterwards, as in 16 down, 65 down, 16 up. In the remembered-slot row controllers 3 and 4 hold
  // slots 0 and 1; when 4 comes back alone it gets slot 1 again although 0 is free. The guide row
  // sends 0x21400 and the pad sees just 0x1000.
  return {
      {"QueuedMovesMergeUntilTheSumWouldOverflow",
       {rights::pointer},
       {{0, {move(10, 0), move(20000, 0), move(20000, 5)}}},
       {"info inject mouse_move 20010 0", "info inject mouse_move 20000 5"}},
      {"PadInputMergesOverAnotherSlotAndStopsAtOtherButtons",
       {owner_pads},
       {{0, {added(0)}}, {0, {pad(0, 0x1000, 1), pad(16, 0x1000, 9), pad(0, 0x1000, 2), pad(0, 0x2000, 3)}}},
       {warning("controller number out of range [16]")},
       {"create 0 0 family=0 mask=0x0", "update 0 0x1000 2 0", "update 0 0x2000 3 0"}},
      {"GuestAltTabIsBlockedTabAlonePasses",
       {guest_keys},
       each(0, {key(0x09, true, 0x04), key(0x09, true), key(0x09, false)}),
       {blocked(9), inject_key(9, true), inject_key(9, false)}},
      {"GuestGenericAltThenTabIsBlocked",
       {guest_keys},
       each(0, {key(0x12, true), key(0x09, true)}),
       {inject_key(0x12, true), blocked(9)}},
      {"GuestWindowsKeysAndControlAltDeleteAreBlocked",
       {guest_keys},
       each(0, {key(0x5B, true), key(0x5C, true), key(0x2E, true, 0x06), key(0x2E, true, 0x02), key(0x1B, true, 0x02)}),
       {blocked(91), blocked(92), blocked(46), inject_key(0x11, true), inject_key(0x2E, true),
        inject_key(0x11, false), blocked(27)}},
      {"PriorityPassesSystemKeys",
       {owner_keys},
       each(0, {key(0x09, true, 0x04), key(0x5B, true), key(0x2E, true, 0x06)}),
       {inject_key(0x12, true), inject_key(9, true), inject_key(0x12, false), inject_key(91, true),
        inject_key(0x11, true), inject_key(0x12, true), inject_key(0x2E, true), inject_key(0x11, false),
        inject_key(0x12, false)}},
      {"ShiftAFromAClientHoldingNothingIsWrappedInShift",
       {guest_keys},
       each(0, {key('A', true, 0x01)}),
       {inject_key(16, true), inject_key(65, true), inject_key(16, false)}},
      {"ShiftAFromAClientHoldingLeftShiftIsAAlone",
       {guest_keys},
       each(0, {key(0xA0, true, 0x01), key('A', true, 0x01), key(0xA0, false), key('B', true, 0x01)}),
       {inject_key(0xA0, true), inject_key(65, true), inject_key(0xA0, false), inject_key(16, true),
        inject_key(66, true), inject_key(16, false)}},
      {"GuestReleasingAKeyItNeverPressedPostsNothing", {guest_keys}, each(0, {key('Q', false)}), {}},
      {"OnlyTheHolderOrPriorityReleasesAHeldKey",
       {guest_keys, guest_keys, owner_keys},
       {{0, {key('K', true)}}, {1, {key('K', true)}}, {1, {key('K', false)}}, {2, {key('K', false)}},
        {0, {key('K', false)}}},
       {inject_key('K', true), inject_key('K', false)}},
      {"PriorityHoldingShiftControlAltHoldsBackFKeysAndN",
       {owner_keys},
       each(0, {key(0xA0, true), key(0xA2, true), key(0xA4, true), key(0x74, true), key(0x4E, true)}),
       {inject_key(0xA0, true), inject_key(0xA2, true), inject_key(0xA4, true)},
       {},
       false,
       nullptr,
       [](const InputCore& core) {
         // Neither key reaches the injector; both are kept here as shortcuts instead. The F key is
         // stored by its distance from F1: 0x74 - 0x70 = 4.
         EXPECT_EQ(core.shortcuts, (std::vector<std::pair<bool, std::uint8_t>>{{false, 4}, {true, 0xDE}}));
       }},
      {"ZeroRepeatDelayArmsNoRepeat",
       {guest_keys},
       each(0, {key('A', true)}),
       {inject_key('A', true)},
       {},
       false,
       [](InputConfig& c) { c.repeat_delay = InputConfig::Duration::zero(); },
       [](const InputCore& core) {
         // Checked together with pending_repeat, since that value refers to a timer in this list.
         EXPECT_TRUE(core.timers.empty());
         EXPECT_FALSE(core.pending_repeat);
       }},
      {"ASecondKeysPressReplacesThePendingRepeat",
       {guest_keys},
       each(0, {key('A', true), key('B', true), key('A', false)}),
       {inject_key('A', true), inject_key('B', true), inject_key('A', false)},
       {},
       false,
       nullptr,
       [](const InputCore& core) {
         // The single timer belongs to B: its press replaced A's, and the later release of A
         // leaves it armed. ASSERT guards the indexing below.
         ASSERT_EQ(core.timers.size(), 1u);
         EXPECT_EQ(core.timers[0].key, 'B');
         // The pending repeat is tied to its timer by sequence number, so both have to change when
         // another key takes over.
         EXPECT_EQ(core.pending_repeat, core.timers[0].seq);
       }},
      {"ControllerNumberOutOfRange", {owner_pads}, each(0, {added(16), pad(17, 0x1000)}),
       {warning("controller number out of range [16]"), warning("controller number out of range [17]")}},
      {"GuestWithTwoPadsIsRefusedAThird",
       {guest_pads},
       each(0, add_all(3)),
       {warning("guest already has 2 virtual gamepads; ignoring controller [2]")},
       create_lines(2)},
      {"PriorityGetsSixteenPads", {owner_pads}, each(0, add_all(16)), {}, create_lines(16)},
      {"AReturningControllerGetsItsRememberedSlot",
       {owner_pads},
       each(0, {added(3), added(4), removed(3), removed(4), added(4)}),
       {},
       {"create 0 3 family=0 mask=0x0", "create 1 4 family=0 mask=0x0", "update 0 0x0 0 0", "release 0",
        "update 1 0x0 0 0", "release 1", "create 1 4 family=0 mask=0x0"}},
      {"RemovalOfANeverPaddedControllerDoesNothing", {owner_pads}, each(0, {removed(5)}), {}, {}},
      {"PadInputCreatesAPadAndAGuestsGuideNeverReachesIt",
       {guest_pads},
       each(0, {pad(0, 0x1400 | 0x20000)}),
       {},
       {"create 0 0 family=0 mask=0x0", "update 0 0x1000 0 0"}},
      {"BatteryWithoutAPadWarnsAndOutOfRangeIsSilent",
       {owner_pads},
       each(0, {battery(3), battery(20), added(3), battery(3)}),
       {warning("controller number [3] not allocated")},
       {"create 0 3 family=0 mask=0x0", "battery 0 50 2"}},
      {"RefusedPadsAreRetriedOnEveryPadInput",
       {owner_pads},
       each(0, {added(0), pad(0, 0x1000), pad(0, 0x2000)}),
       {warning("failed to create gamepad [0]: " + refusal), warning("failed to create gamepad [0]: " + refusal),
        warning("failed to create gamepad [0]: " + refusal)},
       {},
       true},
      {"ARefusedKeyboardGamepadWarnsOnce",
       {rights::kbm},
       each(0, {key('W', true), key('A', true), key('W', false)}),
       {warning("failed to create the keyboard gamepad: " + refusal)},
       {},
       true},
      {"TheKeyboardGamepadTakesTheLowestFreeSlot",
       {owner_pads, rights::kbm},
       {{0, {added(0)}}, {1, {key('W', true)}}, {1, {key('W', false)}}},
       {},
       {"create 0 0 family=0 mask=0x0", "create 1 0 family=1 mask=0x0", "update 1 0x0 0 32767",
        "update 1 0x0 0 0"}},
      {"HoldingBackArmsAGuidePulseForPriorityOnlyAndLettingGoDisarmsIt",
       {owner_pads, guest_pads},
       {{0, {pad(0, 0x20)}}, {1, {pad(0, 0x20)}}, {0, {pad(0, 0x20, 5)}}, {0, {pad(1, 0x20)}}, {0, {pad(1, 0)}}},
       {},
       {"create 0 0 family=0 mask=0x0", "update 0 0x20 0 0", "create 1 0 family=0 mask=0x0", "update 1 0x20 0 0",
        "update 0 0x20 5 0", "create 2 1 family=0 mask=0x0", "update 2 0x20 0 0", "update 2 0x0 0 0"},
       false,
       [](InputConfig& c) { c.back_to_guide_hold = std::chrono::milliseconds(700); },
       [](const InputCore& core) {
         // Only the priority client's controller 0 still holds back.
         ASSERT_EQ(core.timers.size(), 1u);
         EXPECT_EQ(core.timers[0].kind, InputTimer::GuidePulse);
         EXPECT_EQ(core.timers[0].aux, 0u);
         // Counted from the first press, at the clock's starting value. The same client sends the
         // held button again two steps, or 10 ms, later with the stick moved; re-arming then would
         // give 710 ms.
         EXPECT_EQ(core.timers[0].due, Instant{} + std::chrono::hours(1) + std::chrono::milliseconds(700));
       }},
      {"TouchpadAndMotionReachTheirPadClamped",
       {owner_pads},
       each(0, {added(2), event::PadTouchpad{2, stage::move, 3, 1.5f, -1.0f, 0.5f},
                event::PadMotion{2, 2, 0.1f, 0.2f, 0.3f}, event::PadMotion{4, 1, 0, 0, 0}}),
       {warning("controller number [4] not allocated")},
       {"create 0 2 family=0 mask=0x0", "touchpad 0 3 1 3", "motion 0 2"}},
      {"ControllerSwitchOffDropsPadsAndTheKeyboardGamepad",
       {owner_pads, rights::kbm},
       {{0, {added(0)}}, {1, {key('W', true)}}},
       {},
       {},
       false,
       [](InputConfig& c) { c.controller = false; }},
  };
}

// Adds no state; it exists to carry the row as the test's parameter.
class DispatchTable : public ::testing::TestWithParam<DispatchCase> {};

// Builds a fresh core for each row, so held keys, remembered slots and timers do not carry over
// from one row to the next.
TEST_P(DispatchTable, EventsBecomeLogLinesAndPadCalls) {
  const DispatchCase& tc = GetParam();
  LogLines log{inject_target, core_target};
  auto calls = std::make_shared<Lines>();
  InputConfig config = InputConfig::defaults();
  // Has to run before config is moved into the core below.
  if (tc.configure) tc.configure(config);
  // The due time expected in the guide pulse row is written from this starting value.
  Instant clock = Instant{} + std::chrono::hours(1);
  // The clock callback captures by reference, so advancing the local clock moves the core's time.
  // clock is declared first and therefore outlives shared.
  InputShared shared(InputCore(std::move(config), std::make_unique<LogInjector>(),
                               std::make_unique<PadRecorder>(calls, tc.refusing),
                               std::make_unique<test_support::ScriptedProbe>(
                                   std::make_shared<test_support::ScriptedProbe::Script>())),
                     [&clock] { return clock; });
  std::vector<std::uint64_t> ids;
  // One queue per client, at the same index as its number in ids.
  std::vector<InjectorQueue> queues(tc.clients.size());
  for (std::size_t i = 0; i < tc.clients.size(); ++i) {
    ids.push_back(join(shared.core, fmt::format("dev:{}", i), tc.clients[i]));
  }
  TaskWake wake;
  for (const Step& step : tc.steps) {
    // The whole step is queued before the first pass; this is what gives neighbouring events the
    // chance to merge.
    for (const InputEvent& e : step.events) queues[step.client].push(e);
    // One pass handles a limited number of events, so it is repeated until it reports that none
    // were left.
    while (InjectorTask::pass(ids[step.client], queues[step.client], wake, shared) != 0) {
    }
    // Steps lie 5 ms apart, while passes within a step share one time.
    clock += std::chrono::milliseconds(5);
  }
  EXPECT_EQ(log.lines(), tc.log);
  EXPECT_EQ(*calls, tc.pads);
  if (tc.check) tc.check(shared.core);
}

// The row's name becomes part of the test's name, so it must be unique and consist of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Sequences, DispatchTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<DispatchCase>& info) { return info.param.name; });

TEST(PadIdentity, MatchesTheHashComputedIndependently) {
  // Computed apart from this code (FNV-1a over "dev:7\0", then the number).
  EXPECT_EQ(pad_identity("dev:7", 0), 0x31c28004b36f4c79ULL);
  // 0 and 15 are the two ends of the range of controller numbers the policy accepts.
  EXPECT_EQ(pad_identity("dev:7", 15), 0x31c28904b36f5bc4ULL);
}

TEST(InjectorTaskPass, StopsAfterThirtyTwoEventsAndWakesItselfForTheRest) {
  LogLines log{inject_target, core_target};
  InputShared shared(test_support::log_core(), [] { return Instant{}; });
  const auto id = join(shared.core, "dev:0", owner_keys);
  InjectorQueue queue;
  // Twenty presses and twenty releases make 40 events, which split into passes of 32 and 8.
  for (int i = 0; i < 20; ++i) {
    queue.push(key('A', true));
    queue.push(key('A', false));
  }
  TaskWake wake;
  EXPECT_EQ(InjectorTask::pass(id, queue, wake, shared), 32);
  // If the full pass had not set the wake, this call would block and the test would hang.
  wake.wait();  // set by the full pass: returns at once
  EXPECT_EQ(InjectorTask::pass(id, queue, wake, shared), 8);
  // push returns true when the consumer has to be woken. The pass of 8 emptied the queue, so the
  // next push must ask for a wake.
  EXPECT_TRUE(queue.push(key('B', true)));  // the consumer was marked idle
}

TEST(InjectorTaskPass, AnEventOfAClientThatIsGoneIsDropped) {
  LogLines log{inject_target, core_target};
  InputShared shared(test_support::log_core(), [] { return Instant{}; });
  InjectorQueue queue;
  queue.push(key('A', true));
  TaskWake wake;
  // No client 42 was ever registered. The event is still taken off the queue and counted, so a
  // queue left behind by a departed client drains.
  EXPECT_EQ(InjectorTask::pass(42, queue, wake, shared), 1);
  EXPECT_EQ(log.lines(), Lines{});
}

// The one test here that runs the real thread, so it uses the steady clock and waits for results
// instead of calling pass itself.
TEST(InjectorTaskThread, HandlesWhatIsPushedAndStops) {
  LogLines log{inject_target, core_target};
  auto shared = std::make_shared<InputShared>(test_support::log_core(), [] { return std::chrono::steady_clock::now(); });
  const auto id = join(shared->core, "dev:0", guest_keys);
  auto queue = std::make_shared<InjectorQueue>();
  // The queue and the shared state are passed as shared pointers, so the thread's side can hold
  // them as well.
  auto task = InjectorTask::start(id, queue, shared);
  ASSERT_TRUE(task);
  bool named = false;
  // The thread may not have taken its name yet when start returns, so look up to 100 times with 2
  // ms between tries.
  for (int i = 0; i < 100 && !named; ++i) {
    // Linux lists each thread of the process as a directory here, with the thread's name in its
    // comm file.
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(t.path() / "comm");
      std::string name;
      std::getline(comm, name);
      named = named || name == fmt::format("input-{}", id);
    }
    if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(named);
  // Wake the task just when push asks for it; a consumer that is still busy finds the event by
  // itself.
  if (queue->push(key('A', true))) task->wake();
  if (queue->push(key('A', false))) task->wake();
  // Injection happens on the other thread, so wait for two lines before comparing.
  EXPECT_EQ(log.wait_for(2), (Lines{inject_key('A', true), inject_key('A', false)}));
  task->stop();
  // Queued after stop, so nothing consumes it and the log keeps its two lines.
  queue->push(key('B', true));
  EXPECT_EQ(log.lines().size(), 2u);
}

// Calls dispatch directly with a chosen time, without queue or task, and lifts one hold at a time.
// Three of the eight events get through, and the final comparison lists them in order.
TEST(GuestTyping, ABusyOwnerTheOwnerGateAndTheFocusHoldGuestsBack) {
  LogLines log{inject_target, core_target};
  // Shared with the probe inside the core, so changing a field here changes the probe's next
  // answer.
  auto script = std::make_shared<test_support::ScriptedProbe::Script>();
  InputCore core = test_support::log_core(nullptr, script);
  const auto guest = join(core, "dev:0", guest_keys);
  const auto owner = join(core, "dev:1", owner_keys);
  const Instant now = Instant{} + std::chrono::hours(1);
  const InputEvent ch = event::Character{0x263A};

  script->owner_busy = true;
  dispatch(core, guest, key('A', true), now);
  dispatch(core, guest, ch, now);
  // The owner's own character passes while the guest's key and character just before it are
  // dropped; it is the first of the two text lines.
  dispatch(core, owner, ch, now);
  script->owner_busy = false;

  core.owner_input_at = now - std::chrono::milliseconds(999);  // the gate is still shut
  dispatch(core, guest, key('A', true), now);
  // The gate lasts one second after the owner's input and is open again at exactly 1000 ms.
  core.owner_input_at = now - std::chrono::milliseconds(1000);
  dispatch(core, guest, ch, now);

  // From here on a guest's key also needs the centre of the front window to lie inside this
  // rectangle.
  core.confined = true;
  core.confinement = Rect{0, 0, 100, 100};
  script->front = FrontWindow{FrontWindow::State::Known, Rect{150, 0, 10, 10}};  // in front, outside the share
  dispatch(core, guest, key('B', true), now);
  script->front = FrontWindow{FrontWindow::State::Known, Rect{80, 0, 40, 10}};  // its centre (100, 5) is outside too
  dispatch(core, guest, key('B', true), now);
  // The centre is now 79 + 40 / 2 = 99, the last whole position inside, since the right edge at
  // 100 is excluded. This is the one B that is injected.
  script->front = FrontWindow{FrontWindow::State::Known, Rect{79, 0, 40, 10}};
  dispatch(core, guest, key('B', true), now);

  EXPECT_EQ(log.lines(), (Lines{"info inject text \u263A", "info inject text \u263A", inject_key('B', true)}));
}

// Four events that must leave no line: two stopped by the keyboard switch and two by the clients'
// rights.
TEST(KeysAndCharacters, RoutingFollowsRightsAndSwitches) {
  LogLines log{inject_target, core_target};
  InputConfig config = InputConfig::defaults();
  // The switch stops characters as well as keys, even for a client with priority.
  config.keyboard = false;
  InputCore off = test_support::log_core(nullptr, nullptr, config);
  const auto a = join(off, "dev:0", owner_keys);
  dispatch(off, a, key('A', true), Instant{});
  dispatch(off, a, event::Character{'x'}, Instant{});

  InputCore core = test_support::log_core();
  // Priority does not stand in for the keyboard right: this client's key is dropped.
  const auto pointer_only = join(core, "dev:0", rights::priority | rights::pointer);
  // With the kbm right held as well, the typed character is not injected, although the keyboard
  // right is there.
  const auto player = join(core, "dev:1", rights::keyboard | rights::kbm);
  dispatch(core, pointer_only, key('A', true), Instant{});
  dispatch(core, player, event::Character{'x'}, Instant{});
  EXPECT_EQ(log.lines(), Lines{});
}

TEST(AltChord, RightAltAloneIsNotPressedAgainAroundAKey) {
  LogLines log{inject_target, core_target};
  InputConfig config = InputConfig::defaults();
  config.alt_chord = true;
  InputCore core = test_support::log_core(nullptr, nullptr, config);
  const auto id = join(core, "dev:0", owner_keys);
  dispatch(core, id, key(0xA5, true, 0x04), Instant{});
  // Of the claimed modifiers, control is not held and gets pressed around Q, while the right Alt
  // already down satisfies alt. Without it 0x12 would be pressed too, as in the table's
  // control-alt-delete row for priority.
  dispatch(core, id, key('Q', true, 0x06), Instant{});  // control and alt: AltGr as the owner's layout makes it
  EXPECT_EQ(log.lines(), (Lines{inject_key(0xA5, true), inject_key(0x11, true), inject_key('Q', true),
                                inject_key(0x11, false)}));
}

}  // namespace
}  // namespace brindlet_input
