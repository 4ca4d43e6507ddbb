// The input queue and its sender, read back from the records on the channel.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "brindlet_player/input/queue.hpp"
#include "sent_records.hpp"

namespace brindlet_player {
namespace {

using testing::drain;
using testing::items_of;
using V = std::vector<std::string>;

// One sender turn per call: whatever the queue holds is sent, then read straight back from the
// channel. The channel is declared before the references into it, because members are initialised
// in the order of their declaration.
struct Sender {
  // `now` is the time stamped on the records of this turn. Draining right after sending leaves the
  // channel empty, so each call returns only what its own turn produced.
  std::vector<testing::SentRecord> send(std::uint64_t now = 1000) {
    InputSender::send_pending(queue, tx, now);
    return drain(rx);
  }
  V items(std::uint64_t now = 1000) { return items_of(send(now)); }

  testing::InputChannel channel;
  Tx<InputPacketOut>& tx = channel.tx;
  Rx<InputPacketOut>& rx = channel.rx;
  InputQueue queue;
};

// Key numbers as the queue takes them. In the records they come out as PC codes: 4 as 41/1e and 5
// as 42/30.
constexpr std::uint32_t key_a = 4, key_b = 5;

TEST(InputSender, MotionSendsItsWholePartAndKeepsTheFraction) {
  Sender s;
  // The whole part is cut towards zero, not rounded: 2.7 sends 2 and keeps 0.7, while -0.4 sends 0
  // and stays whole.
  s.queue.add_motion(2.7F, -0.4F);
  EXPECT_EQ(s.items(), V{"move 2 0"});
  EXPECT_NEAR(s.queue.pending_motion().first, 0.7F, 1e-5);
  EXPECT_NEAR(s.queue.pending_motion().second, -0.4F, 1e-5);
  // The kept fractions count: 0.7 + 0.5 = 1.2 sends 1, and -0.4 - 0.7 = -1.1 sends -1.
  s.queue.add_motion(0.5F, -0.7F);
  EXPECT_EQ(s.items(), V{"move 1 -1"});
  EXPECT_EQ(s.items(), V{});  // (0.2, −0.1) left: nothing to send
}

TEST(InputSender, MotionBeyondTheRangeIsSentOverTurns) {
  Sender s;
  s.queue.add_motion(40000.0F, -40000.0F);
  EXPECT_EQ(s.items(), V{"move 32767 -32768"});
  // A move item holds signed 16-bit values, so the first turn takes the limit and leaves 40000 -
  // 32767 = 7233 and -40000 + 32768 = -7232. Floats hold whole numbers of this size exactly, hence
  // the plain comparison.
  EXPECT_EQ(s.queue.pending_motion(), std::make_pair(7233.0F, -7232.0F));
  EXPECT_EQ(s.items(), V{"move 7233 -7232"});
}

TEST(InputQueue, WheelAmountsAre120ANotchRoundedAndClamped) {
  struct Case {
    float x, y;
    const char* sent;
  };
  // At 120 a notch, -1.5 gives -180, and 400 gives 48000, which is clamped to 32767. The 0.004
  // gives 0.48 and rounds to 0. A NaN axis counts as 0 and does not spoil the other one.
  for (const Case& c : {Case{0, -1.5F, "scroll 0 -180"}, Case{0, 400, "scroll 0 32767"}, Case{-400, 0.004F, "scroll -32768 0"},
                        Case{2.5F, 0, "scroll 300 0"}, Case{std::nanf(""), 1, "scroll 0 120"}}) {
    Sender s;
    s.queue.scroll(c.x, c.y);
    EXPECT_EQ(s.items(), V{c.sent}) << c.x << " " << c.y;
  }
}

TEST(InputQueue, AReleaseOfAKeyNotHeldSendsNothing) {
  Sender s;
  s.queue.key(key_a, false, {});
  s.queue.key(102, true, {});  // Power has no PC key: neither sent nor held
  s.queue.key(102, false, {});
  EXPECT_TRUE(s.send().empty());
  EXPECT_FALSE(s.queue.key_held(102));
}

TEST(InputQueue, ARepeatIsAnotherPressAndOneReleaseEndsIt) {
  Sender s;
  s.queue.key_repeat(key_a, KeyMods{KeyMods::alt});  // a repeat whose press the host never saw still holds it
  s.queue.key_repeat(key_a, KeyMods{KeyMods::alt});
  s.queue.key_repeat(102, {});
  s.queue.key(key_a, false, {});
  s.queue.key(key_a, false, {});
  // Each repeat carries the modifiers it was given (alt is 4), and the release carries its own
  // empty ones. The second release finds nothing held and adds no item.
  EXPECT_EQ(s.items(), (V{"key v m4 41/1e", "key v m4 41/1e", "key ^ m0 41/1e"}));
}

TEST(InputQueue, FlushLetsGoOfHeldKeysWithModsZeroThenButtons) {
  Sender s;
  s.queue.key(key_b, true, KeyMods{KeyMods::shift});
  s.queue.key(key_a, true, KeyMods{KeyMods::shift});
  s.queue.button(2, true);
  s.queue.add_motion(3, 0);
  s.queue.flush();
  // The pending motion goes out ahead of the releases, so the host sees the pointer arrive before
  // anything is let go. Queue button 2 is 3 on the wire, which counts from 1.
  EXPECT_EQ(s.items(), (V{"key v m1 42/30", "key v m1 41/1e", "button v 3", "move 3 0", "key ^ m0 41/1e",
                          "key ^ m0 42/30", "button ^ 3"}));
  // The first flush also cleared the held state, so there is nothing left to release.
  s.queue.flush();
  EXPECT_TRUE(s.send().empty());
}

TEST(InputQueue, AButtonFollowsMotionOnlyWhenMotionIsPending) {
  Sender s;
  // Half a unit has no whole part, so no move is put before the first click. The fraction stays
  // and makes 0.5 + 1.5 = 2 ahead of the last press.
  s.queue.add_motion(0.5F, 0);
  s.queue.button(0, true);
  s.queue.button(0, false);
  s.queue.add_motion(1.5F, 0);
  // A position is scaled to 0..65535 and rounded: 0.25 × 65535 = 16383.75 becomes 16384.
  s.queue.set_position(0.25F, 1.0F);
  s.queue.button(0, true);
  EXPECT_EQ(s.items(), (V{"button v 1", "button ^ 1", "move 2 0", "abs 16384 65535", "button v 1"}));
}

TEST(InputQueue, AFullLaneDropsAPressButTheKeyStaysHeldAndItsReleaseGoesLater) {
  Sender s;
  // Each round adds two items, a press and a release, so 24 rounds fill the lane's 48 places.
  for (int i = 0; i < 24; ++i) {
    s.queue.key(key_a, true, {});
    s.queue.key(key_a, false, {});
  }
  ASSERT_EQ(s.queue.reliable().size(), InputLane::capacity);
  s.queue.key(key_b, true, {});
  // The press found no room, yet the key counts as held. That is what lets the later flush send a
  // release for it.
  EXPECT_TRUE(s.queue.key_held(key_b));
  const auto full = items_of(s.send());
  ASSERT_EQ(full.size(), 48U);
  EXPECT_EQ(std::count(full.begin(), full.end(), "key v m0 42/30"), 0);
  s.queue.flush();
  EXPECT_EQ(s.items(), V{"key ^ m0 42/30"});
}

// Both lanes draw on one sequence count, which carries on over turns: the key record gets 1, the
// motion record 2 and the next turn's record 3.
TEST(InputSender, SequencesStartAtOneAndTheReliableRecordGoesFirst) {
  Sender s;
  s.queue.key(key_a, true, {});
  s.queue.add_motion(5, 5);
  const auto first = s.send(777);
  ASSERT_EQ(first.size(), 2U);
  EXPECT_TRUE(first[0].reliable);
  EXPECT_EQ(first[0].sequence, 1U);
  EXPECT_EQ(first[0].time, 777U);
  EXPECT_EQ(first[0].items, V{"key v m0 41/1e"});
  EXPECT_FALSE(first[1].reliable);
  EXPECT_EQ(first[1].sequence, 2U);
  EXPECT_EQ(first[1].items, V{"move 5 5"});
  s.queue.key(key_a, false, {});
  const auto second = s.send();
  ASSERT_EQ(second.size(), 1U);
  EXPECT_EQ(second[0].sequence, 3U);
}

// A packet's bytes go back to the sender as the packet is dropped: the next
// turns write into the same buffers, and a packet still held keeps its own.
TEST(InputSender, DroppedPacketsHandTheirBuffersBackForTheNextTurns) {
  Sender s;
  s.queue.key(key_a, true, {});
  s.queue.add_motion(1, 1);
  InputSender::send_pending(s.queue, s.tx, 1);
  // The addresses are only compared later, never read through. Each packet is dropped at the end
  // of its round, which gives its buffer back.
  std::vector<const std::uint8_t*> first;
  while (auto packet = s.rx.try_recv()) first.push_back(packet->bytes.data());
  ASSERT_EQ(first.size(), 2U);

  s.queue.key(key_a, false, {});
  s.queue.add_motion(2, 2);
  InputSender::send_pending(s.queue, s.tx, 2);
  auto held = s.rx.try_recv();
  ASSERT_TRUE(held);
  // Either of the two first buffers will do, as the order of their reuse is left open.
  EXPECT_NE(std::ranges::find(first, held->bytes.data()), first.end()) << "a buffer of the first turn";
  auto second = s.rx.try_recv();
  ASSERT_TRUE(second);
  EXPECT_NE(std::ranges::find(first, second->bytes.data()), first.end());
  // A copy of the bytes, taken before the third turn, to compare with once that turn has written.
  const std::vector<std::uint8_t> kept = held->bytes;
  // Dropping this packet frees one buffer while `held` keeps the other, so the third turn has a
  // free one to take.
  second.reset();

  // While `held` is still in use, a new turn never writes into its bytes.
  s.queue.key(key_b, true, {});
  InputSender::send_pending(s.queue, s.tx, 3);
  auto third = s.rx.try_recv();
  ASSERT_TRUE(third);
  EXPECT_NE(third->bytes.data(), held->bytes.data());
  EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>(held->bytes), kept);
}

TEST(InputQueue, PasteChordPressesWhatIsNotHeldAndReleasesItInReverse) {
  Sender s;
  s.queue.paste_chord(KeyMods{KeyMods::shift});
  // The presses all carry the full chord, control 2 + shift 1 = 3. Each release carries what is
  // still down after it: 3 after V, 2 after Shift, 0 after Control.
  EXPECT_EQ(s.items(), (V{"key v m3 a2/1d", "key v m3 a0/2a", "key v m3 56/2f", "key ^ m3 56/2f", "key ^ m2 a0/2a",
                          "key ^ m0 a2/1d"}));
  // Right Control and V already held: no Control of its own, and V is not let go.
  s.queue.key(228, true, {});
  s.queue.key(25, true, {});
  (void)s.send();
  s.queue.paste_chord(KeyMods{KeyMods::alt});
  // Alt 4 and the held Control 2 make 6. V is pressed once more although it is held, or nothing
  // would be pasted, but its release is left to the user's own key. Control's bit remains after
  // Alt goes up.
  EXPECT_EQ(s.items(), (V{"key v m6 a4/38", "key v m6 56/2f", "key ^ m2 a4/38"}));
  EXPECT_TRUE(s.queue.key_held(25));
  EXPECT_FALSE(s.queue.key_held(226));
}

TEST(InputQueue, SensorsAndTouchesGoLatestEverythingElseReliable) {
  Sender s;
  s.queue.push(brindlet_msp::input::PadMotion{0, 2, 1, 2, 3});
  s.queue.push(brindlet_msp::input::PadTouch{1, {1, 0, 0.5F, 0.5F, 1}});
  // Pushed last but sent first, because the reliable record goes ahead of the one with sensors and
  // touches.
  s.queue.push(brindlet_msp::input::PadRemoved{3});
  const auto sent = s.send();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].items, V{"removed 3"});
  EXPECT_EQ(sent[1].items, (V{"motion 0 2 1.000", "touch 1 f1 a1"}));
}

TEST(InputState, StdinInputNeedsTheGateASessionAndEachKindItsRight) {
  const InputCommand key{InputCommand::Key{4}};
  const InputCommand click{InputCommand::Click{2}};
  const InputCommand move{InputCommand::Mouse{3, -2}};
  const InputCommand wheel{InputCommand::Scroll{-1.5F}};
  struct Case {
    InputState state;
    V sent;
  };
  // A key or click command gives a press and its release. Click 2 stays button 2 on the wire,
  // unlike `queue.button`, which counts from 0.
  const V all{"key v m0 41/1e", "key ^ m0 41/1e", "button v 2", "button ^ 2", "scroll 0 -180", "move 3 -2"};
  // The first two flags each block everything when false. The third lets keys through, the fourth
  // clicks, wheel and motion, so the expected items are slices of `all`: the first two for keys,
  // the rest for the mouse.
  for (const Case& c : {Case{{true, true, true, true}, all},
                        Case{{false, true, true, true}, {}},
                        Case{{true, false, true, true}, {}},
                        Case{{true, true, false, true}, V(all.begin() + 2, all.end())},
                        Case{{true, true, true, false}, V(all.begin(), all.begin() + 2)}}) {
    Sender s;
    for (const auto* command : {&key, &click, &wheel, &move}) c.state.on_stdin_input(s.queue, *command);
    EXPECT_EQ(s.items(), c.sent);
  }
}

// A tap needs a PC key for its press and its release alike. 70000 does not even fit in 16 bits and
// is ignored in the same way.
TEST(InputQueue, AStdinKeyTapOfAKeyWithoutPcKeySendsNothing) {
  Sender s;
  InputState{true, true, true, true}.on_stdin_input(s.queue, InputCommand{InputCommand::Key{102}});
  InputState{true, true, true, true}.on_stdin_input(s.queue, InputCommand{InputCommand::Key{70000}});
  EXPECT_TRUE(s.send().empty());
}

}  // namespace
}  // namespace brindlet_player
