/*
 * Checks what the input core lets go of, and in what order, when a client closes, loses rights, is
 * held for a handover or is removed. The tests set up held keys, buttons, touches and pads
 * directly in the core and its clients, then compare the captured log lines and, where a recording
 * pad driver is used, its calls. Time is passed in as plain instants, so expiry is tested without
 * waiting. A test that swaps in another core does so before adding clients, since those belong to
 * the core that registered them.
 */
#include "brindlet_input/core.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brindlet_input/log.hpp"
#include "support/doubles.hpp"
#include "support/log_lines.hpp"

namespace brindlet_input {
namespace {

using test_support::hold_key;
using test_support::key_line;
using test_support::log_core;
using test_support::LogLines;
using Lines = std::vector<std::string>;

std::shared_ptr<FeedbackSink> no_sink() { return std::make_shared<EmptyFeedbackSink>(); }

struct CoreTest : ::testing::Test {
  // Declared before the core, so it is built first and destroyed last, and outlives everything the
  // core may log.
  LogLines log{inject_target, core_target};
  InputCore core = log_core();

  // Registers a client and hands back the entry inside the core. Closing the client may destroy
  // that entry, so tests that need the id afterwards copy it first.
  Client& add(std::string_view key, std::uint8_t bits, bool keep = false) {
    return *core.client(core.register_client(key, bits, no_sink(), keep));
  }
};

TEST_F(CoreTest, ClosingAHandleReleasesItsKeysInKeyIdOrderThroughTheAliases) {
  Client& c = add("session:1", 0x08);
  hold_key(core, c, 'A');
  hold_key(core, c, 0x10);  // shift, pressed as the generic code
  const auto id = c.id;
  core.close_client(id);
  // The order follows the ids of the keys as held, not the order of pressing or the codes sent:
  // 0x10 (16) comes before A (65), although it goes out as its left-hand alias 160.
  EXPECT_EQ(log.lines(), (Lines{key_line(160, false), key_line(65, false)}));
  EXPECT_EQ(core.client(id), nullptr);
  // The table entry outlives the release and is only marked up; at would throw if it were gone.
  EXPECT_FALSE(core.held_keys.at(key_id('A', 0)).down);
}

TEST_F(CoreTest, ReleasedKeysKeepTheirFlagsByteAndTheTablesExtendedBit) {
  Client& c = add("session:1", 0x08);
  hold_key(core, c, 0x25, 1, true);  // left arrow, flag byte 1, extended
  core.close_client(c.id);
  EXPECT_EQ(log.lines(), (Lines{key_line(0x25, false, 1, true)}));
}

TEST_F(CoreTest, AKeyTwoClientsHoldIsReleasedOnceForBoth) {
  Client& a = add("session:1", 0x08);
  Client& b = add("session:2", 0x08);
  hold_key(core, a, 'K');
  // Put straight into the second client's list, as if both had pressed K while the core's table
  // holds it down once.
  b.keys.emplace_back(key_id('K', 0), false);
  const auto b_id = b.id;
  core.close_client(a.id);
  EXPECT_EQ(log.lines(), (Lines{key_line('K', false)}));
  log.clear();
  core.close_client(b_id);
  // The first close already marked K as up in the shared table, so the second client's claim
  // releases nothing.
  EXPECT_EQ(log.lines(), Lines{});
}

TEST_F(CoreTest, ClosingReleasesHeldButtonsBeforeKeys) {
  Client& c = add("session:1", 0x18);
  hold_key(core, c, 'Q');
  c.buttons = Client::button_bit(0) | Client::button_bit(2);
  core.buttons_down[0] = true;
  core.buttons_down[2] = true;
  // Only the closing client's own bits are let go, so this button must survive the close.
  core.buttons_down[1] = true;  // another client's
  core.close_client(c.id);
  EXPECT_EQ(log.lines(), (Lines{"info inject mouse_button Left false", "info inject mouse_button Right false",
                                key_line('Q', false)}));
  EXPECT_TRUE(core.buttons_down[1]);
}

TEST_F(CoreTest, SetRightsWithTheSameBitsDoesNothing) {
  Client& c = add("session:1", 0x1C);
  hold_key(core, c, 'A');
  // 0x1C | 0x80 is 0x9C; the top bit is masked off before comparing, which leaves 0x1C, so neither
  // a change nor a release is logged.
  core.set_rights(c.id, 0x1C | 0x80);  // bits above the seven are not looked at
  EXPECT_EQ(log.lines(), Lines{});
  EXPECT_EQ(c.rights, 0x1C);
}

TEST_F(CoreTest, LosingPointerAndControllersReleasesThemButNotKeys) {
  auto calls = std::make_shared<std::vector<std::string>>();
  // Replaced before the first add, because the swap discards whatever clients the old core held.
  core = log_core(std::make_unique<test_support::RecordingPadDriver>(calls));
  Client& c = add("session:1", 0x1C);
  hold_key(core, c, 'A');
  c.buttons = Client::button_bit(0);
  core.buttons_down[0] = true;
  c.touches = {7};
  c.controllers[2].attached = true;
  // The controller's index and its slot differ on purpose, so a mix-up of the two would show in
  // the driver calls.
  c.controllers[2].slot = 5;
  core.slots[5] = true;
  // From 0x1C to 0x08 only the keyboard bit is left: the button, the touch and the pad go, and the
  // key stays down.
  core.set_rights(c.id, 0x08);
  EXPECT_EQ(log.lines(), (Lines{"info input permissions changed from 0x1c to 0x8", "info inject mouse_button Left false",
                                "info inject touch 1 Cancel(7)"}));
  // The pad is brought to rest before its slot is given back, so nothing is left pressed on it.
  EXPECT_EQ(*calls, (Lines{"update 5 buttons=0x0", "release 5"}));
  EXPECT_FALSE(core.slots[5]);
  EXPECT_FALSE(c.controllers[2].attached);
  EXPECT_TRUE(core.held_keys.at(key_id('A', 0)).down);
  EXPECT_EQ(c.keys.size(), 1u);
}

TEST_F(CoreTest, LosingTheKeyboardReleasesKeysAndLosingKeyboardAsControllerTheKeyboardGamepad) {
  auto calls = std::make_shared<std::vector<std::string>>();
  core = log_core(std::make_unique<test_support::RecordingPadDriver>(calls));
  Client& typist = add("session:1", 0x08);
  hold_key(core, typist, 'A');
  core.set_rights(typist.id, 0x10);
  EXPECT_EQ(log.lines(), (Lines{"info input permissions changed from 0x8 to 0x10", key_line('A', false)}));

  log.clear();
  Client& player = add("session:2", 0x28);  // keys go to the keyboard gamepad
  // With keyboard-as-controller on, W belongs to the keyboard gamepad, so the log below must show
  // no key release for it.
  hold_key(core, player, 'W');
  player.kbm_attached = true;
  player.kbm_slot = 1;
  core.slots[1] = true;
  core.set_rights(player.id, 0x08);
  EXPECT_EQ(log.lines(), (Lines{"info input permissions changed from 0x28 to 0x8"}));
  // The call list was not cleared between the two halves, so this also proves that the typist's
  // change never reached the pad driver.
  EXPECT_EQ(*calls, (Lines{"update 1 buttons=0x0", "release 1"}));
  EXPECT_FALSE(player.kbm_attached);
  EXPECT_FALSE(core.slots[1]);
}

TEST_F(CoreTest, ReleasingThePointerCancelsTouchesAndThePen) {
  Client& c = add("session:1", 0x10);
  c.touches = {1, 4};
  c.pen.active = true;
  // Bits 0 and 2 are set, which come out as the Primary and Tertiary releases.
  c.pen.buttons = 0b101;
  c.pen.x = 0.25f;
  c.pen.y = 0.5f;
  c.pen.viewport = Viewport{0, 0, 800, 600};
  core.release_pointer(c);
  // The pen's buttons are let go one by one before the tool is cancelled, and the cancel repeats
  // the last position and viewport.
  EXPECT_EQ(log.lines(),
            (Lines{"info inject touch 1 Cancel(1)", "info inject touch 1 Cancel(4)",
                   "info inject pen 1 Button { button: Primary, pressed: false }",
                   "info inject pen 1 Button { button: Tertiary, pressed: false }",
                   "info inject pen 1 Tool(PenToolState { tool: Unchanged, x: 0.25, y: 0.5, pressure: -1.0, distance: "
                   "0.0, tilt_x: 0.0, tilt_y: 0.0, transition: Cancel, viewport: Viewport { x: 0, y: 0, width: 800, "
                   "height: 600 } })"}));
  EXPECT_FALSE(c.pen.active);
  EXPECT_TRUE(c.touches.empty());
}

// A device's session whose controller 0 has a pad in slot 3, closed and held
// for 90 s after t0; the pad driver's calls so far are checked and cleared.
struct HandoverTest : CoreTest {
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  const Instant t0{};
  std::uint64_t id = 0;

  void SetUp() override {
    core = log_core(std::make_unique<test_support::RecordingPadDriver>(calls));
    // The client is registered with keep set, so closing its handle detaches it instead of
    // removing it, and its slot stays taken.
    Client& c = add("dev:9", 0x04, true);
    id = c.id;
    c.controllers[0].attached = true;
    c.controllers[0].slot = 3;
    core.slots[3] = true;
    // The close brings the pad to rest but must not release slot 3, which the returning session
    // will want.
    core.close_client(id);
    ASSERT_NE(core.client(id), nullptr);  // kept for the session's return
    EXPECT_FALSE(core.client(id)->attached);
    EXPECT_EQ(*calls, (Lines{"update 3 buttons=0x0", "touchpad 3 action=7"}));
    ASSERT_TRUE(core.hold_for_handover("dev:9", t0 + std::chrono::seconds(90)));
    calls->clear();
  }
};

TEST_F(HandoverTest, AHeldClientThatComesBackKeepsItsSlotsAndTheExpiryRemovesNothing) {
  // The same key finds the held client again, with the same id and slots; its pad is reattached
  // rather than created anew.
  const auto back = core.register_client("dev:9", 0x04, no_sink(), true);
  EXPECT_EQ(back, id);
  EXPECT_EQ(*calls, (Lines{"reattach 3 0"}));
  // Run at the very instant the hold would have ended, to show that coming back has cancelled its
  // effect.
  core.run_timers(t0 + std::chrono::seconds(90));
  ASSERT_NE(core.client(id), nullptr);
  EXPECT_TRUE(core.client(id)->controllers[0].attached);
  EXPECT_EQ(core.client(id)->controllers[0].slot, 3);
  EXPECT_TRUE(core.slots[3]);
  EXPECT_EQ(log.lines(), Lines{});
}

TEST_F(HandoverTest, AHeldClientThatNeverComesBackIsRemovedAtExpiry) {
  // One second early the client must still be there; at exactly 90 s the hold counts as expired.
  core.run_timers(t0 + std::chrono::seconds(89));
  EXPECT_NE(core.client(id), nullptr);
  core.run_timers(t0 + std::chrono::seconds(90));
  EXPECT_EQ(core.client(id), nullptr);
  EXPECT_FALSE(core.slots[3]);
  EXPECT_EQ(*calls, (Lines{"update 3 buttons=0x0", "release 3"}));
  EXPECT_EQ(log.lines(), (Lines{"info releasing the controllers of a session that did not come back"}));
  // A later session of the device is a new client.
  EXPECT_NE(core.register_client("dev:9", 0x04, no_sink(), true), id);
}

// The end of the run: what any viewer still holds down is let go, a device's
// kept controllers included, and no client is left.
TEST_F(HandoverTest, AtTheEndEverythingHeldIsReleasedAndEveryClientLeaves) {
  Client& a = add("session:1", 0x18);
  Client& b = add("session:2", 0x08);
  hold_key(core, a, 'Q');
  hold_key(core, b, 'A');
  // Q is now held by both clients, yet it must be released only once.
  b.keys.emplace_back(key_id('Q', 0), false);
  a.buttons = Client::button_bit(2);
  core.buttons_down[2] = true;
  const auto a_id = a.id;
  const auto b_id = b.id;
  core.release_all();
  // The keys of all clients are released together in key id order, A (65) before Q (81), after the
  // button, whichever client held them.
  EXPECT_EQ(log.lines(), (Lines{"info inject mouse_button Right false", key_line('A', false), key_line('Q', false)}));
  EXPECT_EQ(*calls, (Lines{"update 3 buttons=0x0", "release 3"}));
  EXPECT_FALSE(core.slots[3]);
  EXPECT_EQ(core.client(id), nullptr);
  // No key leads to a client any more, so a later session cannot pick up an old one; the two
  // clients with live handles stay until those close.
  EXPECT_TRUE(core.client_keys.empty());
  // Live handles finish their own clients, with nothing left to release.
  log.clear();
  core.close_client(a_id);
  core.close_client(b_id);
  EXPECT_EQ(log.lines(), Lines{});
  EXPECT_TRUE(core.clients.empty());
  // The expiry that was pending finds nothing.
  core.run_timers(t0 + std::chrono::seconds(90));
  EXPECT_EQ(log.lines(), Lines{});
}

TEST_F(CoreTest, RemovingAClientWithALiveHandleLeavesItToTheHandle) {
  Client& c = add("session:3", 0x08);
  const auto id = c.id;
  hold_key(core, c, 'A');
  core.remove_client("session:3");
  ASSERT_NE(core.client(id), nullptr);  // keys are not released here
  EXPECT_EQ(log.lines(), Lines{});
  core.close_client(id);
  EXPECT_EQ(core.client(id), nullptr);
  EXPECT_EQ(log.lines(), (Lines{key_line('A', false)}));
  core.remove_client("session:3");  // gone already: nothing happens
  core.remove_client("never");
}

// Refuses every key for want of a permission.
class DeniedInjector final : public LogInjector {
 public:
  InputResult key(const KeyStroke&) override {
    return std::unexpected(InputError(InputError::NeedsPermission{false, "X", "Y"}));
  }
};

TEST_F(CoreTest, AFailingReleaseIsLoggedAtDebugAndTheNextGoesOn) {
  core = InputCore(InputConfig::defaults(), std::make_unique<DeniedInjector>(), std::make_unique<LogPadDriver>(),
                   std::make_unique<UnknowingDesktopProbe>());
  Client& c = add("session:1", 0x18);
  hold_key(core, c, 'A');
  hold_key(core, c, 'B');
  c.buttons = Client::button_bit(1);
  core.buttons_down[1] = true;
  core.close_client(c.id);
  // The button is released normally, and the refusal of A does not keep B from being tried.
  EXPECT_EQ(log.lines(), (Lines{"info inject mouse_button Middle false",
                                "debug key: input injection needs X access (not requested yet); Y",
                                "debug key: input injection needs X access (not requested yet); Y"}));
  // The key is marked up even though the injector refused it, so the core does not count it as
  // held by a client that has gone.
  EXPECT_FALSE(core.held_keys.at(key_id('B', 0)).down);
}

TEST_F(CoreTest, ClientIdsAreTheGuestsAscending) {
  // Ids start at 1, so client i gets id i + 1. Every third one from the first has bit 0x01 set and
  // must be missing from the list: ids 1, 4, 7 and so on to 25 drop out, which leaves 16 of the
  // 25.
  for (int i = 0; i < 25; ++i) add(fmt::format("session:{}", i), i % 3 == 0 ? 0x09 : 0x08);
  const auto ids = core.client_ids();
  std::vector<std::uint64_t> expected;
  for (std::uint64_t id = 1; id <= 25; ++id) {
    if ((id - 1) % 3 != 0) expected.push_back(id);
  }
  EXPECT_EQ(ids, expected);
}

TEST_F(CoreTest, ClosingAHandleForgetsItsRepeatAndItsDeferredRelease) {
  Client& c = add("session:1", 0x18);
  hold_key(core, c, 'A');
  const Instant t0{};
  core.arm_repeat(c, 'A', 0, 0, t0);
  InputTimer release;
  release.kind = InputTimer::DeferredRelease;
  release.client = c.id;
  release.due = t0 + std::chrono::milliseconds(10);
  // The client keeps the timer's id, which ties the queued release to it when it closes.
  c.deferred_release = {DeferredRelease::State::Pending, core.add_timer(release)};
  core.close_client(c.id);
  // Neither timer has run here; both must be removed by the close itself, or they would fire later
  // for a client that no longer exists.
  EXPECT_TRUE(core.timers.empty());
  EXPECT_FALSE(core.pending_repeat);
}

}  // namespace
}  // namespace brindlet_input
