// Delivery of marks: relaying, syncing, back-pressure, refusals, pointers, ended
// strokes, session ends and rewind replays.
#include <gtest/gtest.h>

#include <string>

#include "brindlet_marks/hub.hpp"
#include "support/marks_fakes.hpp"

using namespace brindlet_marks;
using marks_test::attach_marks;
using marks_test::attach_pointers;
using marks_test::fake_clock;
using marks_test::fake_now;
using marks_test::OutletLog;
using marks_test::piece;
using brindlet_pipeline::OutletError;

namespace {

// Drives the hub directly and checks what fake outlets, a fake observer and an in-memory sink
// receive. A test usually gives a session a person and an outlet, clears the log of the opening
// chip, acts on the hub, then compares the decoded messages or the hub's own state. Setting a
// log's `answer` makes that outlet fail, which exercises queueing and failure reports. Time stands
// still at `fake_now`, so budgets do not refill during a test.
const SessionId s1{1}, s2{2}, s3{3}, s4{4};

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override { fake_now = 1'000'000; }
  MarksHub hub{{.keep_ms = 0, .show_others = 1, .drawing = 0}, fake_clock};

  /// A person who may draw, with a session that has a marks outlet.
  std::shared_ptr<OutletLog> drawer(SessionId session, const std::string& person) {
    hub.set_person(person, person, person);
    // A new person other than the owner starts without the right to point, so the right is raised
    // by hand.
    hub.persons.at(person).right = MarkRight::may_draw;
    auto log = attach_marks(hub, session);
    // The session needs its person before the sync, which queues that person's own chip. `at`
    // relies on `attach_marks` having made the peer entry.
    hub.peers.at(session).person = person;
    hub.sync_peer(session, false);
    hub.send_to(session);
    return log;
  }
  std::uint8_t slot(const std::string& person) { return hub.persons.at(person).slot; }
  // The hub owns the observer, while the log is shared so the test can still read it.
  std::shared_ptr<marks_test::ObserverLog> observe() {
    auto log = std::make_shared<marks_test::ObserverLog>();
    hub.set_observer(std::make_unique<marks_test::RecordingObserver>(log));
    return log;
  }
};

// `chip_for` leaves `mine` false, so the expected value is set here. The slot must be held,
// because the optional is dereferenced unchecked.
Chip chip_of(const MarksHub& hub, std::uint8_t slot, bool mine) {
  auto c = *hub.chip_for(slot);
  c.mine = mine;
  return c;
}

TEST_F(Delivery, ALatePeerGetsItsChipThenEveryPieceWithEachChipBeforeItsFirstPiece) {
  drawer(s1, "a");
  drawer(s2, "b");
  drawer(s3, "c");
  // Stroke 1 is split around stroke 2 on purpose: history groups pieces by stroke, not by arrival.
  hub.accept_stroke(piece(1, 2, true, false, slot("a")), s1);
  hub.accept_stroke(piece(2, 3, true, true, slot("b")), s2);
  hub.accept_stroke(piece(1, 4, false, true, slot("a")), s1);
  hub.accept_stroke(piece(3, 1, true, true, slot("c")), s3);

  hub.set_person("late", "late", "Late Comer");
  auto late = attach_marks(hub, s4);
  hub.peers.at(s4).person = "late";
  hub.sync_peer(s4, true);
  hub.send_to(s4);

  // Both pieces of stroke 1 come before stroke 2, although its second piece arrived later. The
  // late peer's own chip leads and is the one marked as its own.
  const std::vector<MarkMessage> want = {
      chip_of(hub, slot("late"), true),
      chip_of(hub, slot("a"), false), hub.history[0].pieces[0], hub.history[0].pieces[1],
      chip_of(hub, slot("b"), false), hub.history[1].pieces[0],
      chip_of(hub, slot("c"), false), hub.history[2].pieces[0],
  };
  EXPECT_EQ(late->messages(), want);
  EXPECT_EQ(late->sent.front().time, 1u);
  // The label is the first word of the display name "Late Comer".
  EXPECT_EQ(std::get<Chip>(late->messages().front().value).label, "Late");
}

TEST_F(Delivery, RelayedPiecesReachEveryoneButTheSenderWithTheirChipFirst) {
  auto a = drawer(s1, "a");
  auto b = drawer(s2, "b");
  // Drops the chips that `drawer` had sent, so what follows is the relay alone.
  a->sent.clear();
  b->sent.clear();
  const Stroke s = piece(7, 3, true, true, slot("a"), 4242);
  hub.accept_stroke(s, s1);
  EXPECT_TRUE(a->sent.empty());
  EXPECT_EQ(b->messages(), (std::vector<MarkMessage>{chip_of(hub, slot("a"), false), s}));
  // The frame carries the piece's start as its time, not the current clock.
  EXPECT_EQ(b->sent.back().time, 4242u);
  EXPECT_EQ(hub.counters.points_forwarded, 3u);
  hub.accept_stroke(piece(8, 1, true, true, slot("a")), s1);
  EXPECT_EQ(b->sent.size(), 3u);  // the chip is not sent twice
}

TEST_F(Delivery, MiddlePiecesPastTheDroppableBoundAreDroppedFirstAndLastKept) {
  drawer(s1, "a");
  auto stuck = attach_marks(hub, s2);
  // The outlet refuses from the start, so whatever is kept stays in the queue where it can be
  // counted.
  stuck->answer = OutletError::queue_full();
  const std::uint8_t a = slot("a");
  hub.accept_stroke(piece(1, 512, true, false, a), s1);
  std::size_t middles = 0;
  // A piece of 512 points takes 18 + 6 * 512 = 3090 bytes, so the loop ends after 100 middles, or
  // 309000 bytes. The bound of 262144 has room for 84 whole pieces, so some middles are kept and
  // some dropped.
  while (middles * (18 + 6 * 512) < 300 * 1024) {
    hub.accept_stroke(piece(1, 512, false, false, a), s1);
    ++middles;
  }
  hub.accept_stroke(piece(1, 512, false, true, a), s1);
  hub.accept_stroke(piece(2, 10, true, true, a), s1);

  const MarkPeer& peer = hub.peers.at(s2);
  std::size_t firsts = 0, lasts = 0, kept_middles = 0;
  std::uint64_t bytes = 0;
  for (const QueuedFrame& f : peer.queue) {
    bytes += f.body->size();
    // Chips share the queue and count towards its bytes, but they are not pieces.
    if (f.kind != 1) continue;
    const auto s = std::get<Stroke>(MarkMessage::decode(f.kind, *f.body)->value);
    firsts += s.first;
    lasts += s.last;
    kept_middles += !s.first && !s.last;
  }
  EXPECT_EQ(firsts, 2u);
  EXPECT_EQ(lasts, 2u);
  EXPECT_GT(kept_middles, 0u);
  EXPECT_LT(kept_middles, middles);
  EXPECT_EQ(hub.counters.queue_full_drops, middles - kept_middles);
  EXPECT_EQ(peer.queued_bytes, bytes);
  // Middles stop once one more would pass 262144 bytes; what follows them is kept.
  std::uint64_t before_last = 0;
  // Adds up what stands before the first last piece. That sum must fit the bound, while one more
  // middle of 3090 bytes would have passed it.
  for (const QueuedFrame& f : peer.queue) {
    if (f.kind == 1 && std::get<Stroke>(MarkMessage::decode(f.kind, *f.body)->value).last) break;
    before_last += f.body->size();
  }
  EXPECT_LE(before_last, droppable_queue_bytes);
  EXPECT_GT(before_last + 18 + 6 * 512, droppable_queue_bytes);
}

TEST_F(Delivery, AFullOutletKeepsTheFrameAndCallsTheWaker) {
  drawer(s1, "a");
  auto b = drawer(s2, "b");
  int woken = 0;
  hub.waker = [&] { ++woken; };
  b->answer = OutletError::queue_full();
  hub.accept_stroke(piece(1, 2, true, true, slot("a")), s1);
  // One wake is enough, though both a chip and a piece are left waiting.
  EXPECT_EQ(woken, 1);
  const std::size_t waiting = hub.peers.at(s2).queue.size();
  EXPECT_GE(waiting, 2u);
  ASSERT_EQ(b->sent.size(), 1u);  // its own chip went before the outlet filled
  // With the answer cleared the outlet accepts again, and `send_all` must deliver exactly the
  // frames that waited.
  b->answer.reset();
  const std::size_t before = b->sent.size();
  hub.send_all();
  EXPECT_EQ(b->sent.size(), before + waiting);
  EXPECT_TRUE(hub.peers.at(s2).queue.empty());
  EXPECT_EQ(hub.peers.at(s2).queued_bytes, 0u);
  EXPECT_TRUE(hub.failures.empty());
}

TEST_F(Delivery, AGonePeerIsReportedAndOthersGoOn) {
  struct Case {
    OutletError error;
    std::string text;
  };
  for (const Case& c : {Case{OutletError::peer_gone(), "peer gone"},
                        Case{OutletError::unsupported("records"), "not supported by this transport: records"}}) {
    SetUp();
    // Failures, peers and slots of the previous case would carry over, so each case gets a new
    // hub.
    hub = MarksHub({}, fake_clock);
    drawer(s1, "a");
    auto gone = drawer(s2, "b");
    auto other = drawer(s3, "c");
    // Set after `drawer`, so the first send to fail is the relayed stroke.
    gone->answer = c.error;
    hub.accept_stroke(piece(1, 2, true, true, slot("a")), s1);
    ASSERT_EQ(hub.failures.size(), 1u);
    EXPECT_EQ(hub.failures[0], (PeerFailure{"marks", s2, c.text}));
    EXPECT_FALSE(hub.peers.at(s2).marks_outlet.has_value());
    EXPECT_TRUE(hub.peers.at(s2).queue.empty());
    EXPECT_EQ(hub.peers.at(s2).queued_bytes, 0u);
    // The failure of one peer must not stop the delivery to the next.
    EXPECT_EQ(std::get<Stroke>(other->messages().back().value).id, 1u);
  }
}

TEST_F(Delivery, AQueuePastItsHardBoundFailsTheOutlet) {
  drawer(s1, "a");
  auto stuck = attach_marks(hub, s2);
  stuck->answer = OutletError::queue_full();
  // First and last pieces are never dropped: without a hard bound they would grow without end.
  std::uint32_t id = 1;
  while (hub.failures.empty() && id < 10'000) hub.accept_stroke(piece(id++, 512, true, true, slot("a")), s1);
  ASSERT_EQ(hub.failures.size(), 1u);
  EXPECT_EQ(hub.failures[0], (PeerFailure{"marks", s2, std::string(queue_over_bound_text)}));
  EXPECT_FALSE(hub.peers.at(s2).marks_outlet.has_value());
  EXPECT_EQ(hub.peers.at(s2).queued_bytes, 0u);
  // The outlet must not fail early: at least as many strokes as fit the bound were offered first.
  EXPECT_GT(id, peer_queue_bytes / (18 + 6 * 512));
}

TEST_F(Delivery, RefusedIdsKeepTheLatest64) {
  auto a = drawer(s1, "a");
  a->sent.clear();
  // One more than the list holds, so id 1 falls out and 2 to 65 remain. The viewer is still told
  // about all 65.
  for (std::uint32_t id = 1; id <= 65; ++id) hub.refuse(s1, id, "over_budget");
  const auto& refused = hub.peers.at(s1).refused;
  ASSERT_EQ(refused.size(), 64u);
  EXPECT_EQ(refused.front(), 2u);
  EXPECT_EQ(refused.back(), 65u);
  EXPECT_EQ(hub.counters.refusals_sent, 65u);
  ASSERT_EQ(a->sent.size(), 65u);
  EXPECT_EQ(a->messages().back(), MarkMessage(Refused{"over_budget", 65}));
  EXPECT_EQ(a->sent.back().time, fake_now);
  hub.refuse(s1, 0, "point_and_draw_off");
  EXPECT_EQ(refused.back(), 65u);  // id 0 is told but not remembered
}

TEST_F(Delivery, AChangedLabelReQueuesTheChipToPeersAndTheObserver) {
  auto seen = observe();
  auto a = drawer(s1, "a");
  auto b = drawer(s2, "b");
  hub.accept_stroke(piece(1, 1, true, true, slot("a")), s1);  // b learns a's chip
  a->sent.clear();
  b->sent.clear();
  seen->messages.clear();

  // The label goes from "a" to "Alice", so peers that already know the chip need it again.
  hub.set_person("a", "a", "Alice Smith");
  ASSERT_EQ(a->sent.size(), 1u);  // a knows its own chip from its sync
  ASSERT_EQ(b->sent.size(), 1u);
  const auto mine = std::get<Chip>(a->messages()[0].value);
  const auto theirs = std::get<Chip>(b->messages()[0].value);
  EXPECT_TRUE(mine.mine);
  EXPECT_FALSE(theirs.mine);
  EXPECT_EQ(theirs.label, "Alice");
  ASSERT_EQ(seen->messages.size(), 1u);
  EXPECT_EQ(std::get<Chip>(seen->messages[0].value).label, "Alice");
  // To the observer, `mine` marks the owner's chip, and this person is not the owner.
  EXPECT_FALSE(std::get<Chip>(seen->messages[0].value).mine);

  hub.set_person("a", "a", "Alice Jones");  // same label: nothing moves
  EXPECT_EQ(b->sent.size(), 1u);
  EXPECT_EQ(seen->messages.size(), 1u);
}

TEST_F(Delivery, TheObserverLearnsChipsBeforeStrokesAndOwnerChipsAreMine) {
  auto seen = observe();
  hub.set_person("owner", "owner", "Host User");
  // Setting the owner may already have sent a chip. Clearing the log and the known slots makes the
  // next message bring it again.
  seen->messages.clear();
  hub.observer_known.reset();
  const Stroke own = piece(1, 2, true, true, slot("owner"));
  // `add_stroke` just stores the stroke; `publish` is the step that reaches the observer.
  hub.add_stroke(own);
  hub.publish(own, false, SessionId{0});
  ASSERT_EQ(seen->messages.size(), 2u);
  EXPECT_EQ(seen->messages[0], MarkMessage(chip_of(hub, slot("owner"), true)));
  EXPECT_EQ(seen->messages[1], MarkMessage(own));
}

TEST_F(Delivery, PointersSkipTheBudgetWithFlagZeroAndDropThe61stSilently) {
  auto a = drawer(s1, "a");
  hub.peer_entry(s2).person = "b";
  auto b_marks = attach_marks(hub, s2);
  auto b = attach_pointers(hub, s2);
  auto own = attach_pointers(hub, s1);
  // Slot 99 is not the sender's; the relay must replace it with the slot of the person behind the
  // session.
  const PointerMessage m{.slot = 99, .flags = 0, .x = 10, .y = 20, .time = fake_now + 100};
  // The clock does not move between calls, so nothing refills: 60 pass and the last is refused
  // without a message to the sender.
  for (int i = 0; i < 61; ++i) hub.relay_pointer(true, s1, m, fake_now);
  EXPECT_EQ(b->sent.size(), 60u);
  EXPECT_TRUE(own->sent.empty());
  EXPECT_EQ(hub.counters.pointers_received, 61u);
  EXPECT_EQ(hub.counters.pointers_refused, 1u);

  PointerMessage exempt = m;
  // The budget is spent, yet this pointer still goes through because of its flags. The third bit
  // is gone from the relayed copy, which arrives as 0b11.
  exempt.flags = 0b111;
  hub.relay_pointer(true, s1, exempt, fake_now);
  ASSERT_EQ(b->sent.size(), 61u);
  const auto relayed = PointerMessage::decode(b->sent.back().body).value();
  EXPECT_EQ(relayed, (PointerMessage{.slot = slot("a"), .flags = 0b11, .x = 10, .y = 20, .time = fake_now + 100}));
  EXPECT_EQ(b->sent.back().kind, 1);
  // b's marks track learned a's chip once, before the first pointer.
  EXPECT_EQ(b_marks->messages(), (std::vector<MarkMessage>{chip_of(hub, slot("a"), false)}));
}

TEST_F(Delivery, PointersFromThoseWhoMayNotDrawAreDropped) {
  drawer(s1, "a");
  // Takes back the right that `drawer` gave, so the session has a known person who may not draw.
  hub.persons.at("a").right = MarkRight::no_point;
  auto b = attach_pointers(hub, s2);
  hub.relay_pointer(true, s1, {.time = 5}, fake_now);
  hub.relay_pointer(true, s3, {.time = 5}, fake_now);  // no peer, no person
  EXPECT_TRUE(b->sent.empty());
  EXPECT_EQ(hub.counters.pointers_refused, 2u);
}

TEST_F(Delivery, PointerTimesAheadOrZeroBecomeNowAndTheOwnerReachesEveryone) {
  hub.set_person("owner", "owner", "Host");
  auto seen = observe();
  auto p1 = attach_pointers(hub, s1);
  auto p2 = attach_pointers(hub, s2);
  struct Case {
    std::uint64_t t, want;
  };
  const std::uint64_t now = fake_now;
  // Zero and times far ahead turn into the current time: with now at 1'000'000, 6'000'000 becomes
  // 1'000'000. Half a second ahead is tolerated, so 1'500'000 stays.
  for (const Case& c : std::vector<Case>{{0, now},
                                         {~std::uint64_t{0}, now},
                                         {now + 5'000'000, now},
                                         {now + 500'000, now + 500'000}}) {
    // With `false` the pointer is the owner's, so s1 receives it even though its session is passed
    // in.
    hub.relay_pointer(false, s1, {.flags = 1, .time = c.t}, now);
    EXPECT_EQ(PointerMessage::decode(p1->sent.back().body)->time, c.want) << c.t;
    EXPECT_EQ(p2->sent.back().time, c.want);
    EXPECT_EQ(std::get<0>(seen->pointers.back()), c.want);
  }
  EXPECT_EQ(seen->messages.size(), 1u);  // the owner's chip, once
}

TEST_F(Delivery, AFailedPointersOutletIsReportedAndDropped) {
  hub.set_person("owner", "owner", "Host");
  auto p1 = attach_pointers(hub, s1);
  auto p2 = attach_pointers(hub, s2);
  // A full outlet loses the pointer but stays attached; a gone one is removed.
  p1->answer = OutletError::queue_full();
  p2->answer = OutletError::peer_gone();
  hub.relay_pointer(false, s3, {.flags = 1, .time = 5}, fake_now);
  // The second relay shows the removal: s2 is not tried again, so it has one attempt and one
  // failure.
  hub.relay_pointer(false, s3, {.flags = 1, .time = 6}, fake_now);
  EXPECT_EQ(hub.failures, (std::vector<PeerFailure>{{"pointers", s2, "peer gone"}}));
  EXPECT_TRUE(hub.peers.at(s1).pointers_outlet.has_value());
  EXPECT_FALSE(hub.peers.at(s2).pointers_outlet.has_value());
  EXPECT_EQ(p2->attempts, 1);
}

TEST_F(Delivery, EndingAPersonsStrokesSendsEmptyLastPiecesToTheOthers) {
  hub.settings.keep_ms = 4000;
  auto a = drawer(s1, "a");
  auto b = drawer(s2, "b");
  // Keys are the viewer's ids and values the host's, so strokes 100 and 101 are open without any
  // piece having been sent.
  hub.peers.at(s1).open = {{11, 100}, {12, 101}};
  hub.owner_open = {{1, 50}};
  a->sent.clear();
  b->sent.clear();
  // Time 0 is raised to 1, the start expected in the endings below.
  hub.end_open_strokes("a", 0);
  EXPECT_TRUE(hub.peers.at(s1).open.empty());
  EXPECT_TRUE(a->sent.empty());
  const auto got = b->messages();
  ASSERT_EQ(got.size(), 3u);  // a's chip, then the two endings
  // Index 0 is the chip, so 99 + i gives the host ids 100 and 101.
  for (std::size_t i = 1; i < 3; ++i) {
    const Stroke want{.points = {}, .start = 1, .id = static_cast<std::uint32_t>(99 + i), .keep_ms = 4000,
                      .first = false, .last = true, .slot = slot("a")};
    EXPECT_EQ(got[i], MarkMessage(want));
  }
  // The endings are stored too: neither stroke had a history entry before, and now both do.
  EXPECT_EQ(hub.history.size(), 2u);
  EXPECT_EQ(hub.owner_open.size(), 1u);

  b->sent.clear();
  // No owner was set in this hub, so there is no slot to send an ending for, but the open strokes
  // are still forgotten.
  hub.end_open_strokes("owner", 9);
  EXPECT_TRUE(hub.owner_open.empty());
  EXPECT_TRUE(b->sent.empty());
}

TEST_F(Delivery, RemovingAPeerEndsItsStrokesThenForgetsIt) {
  auto a = drawer(s1, "a");
  auto b = drawer(s2, "b");
  hub.peers.at(s1).open = {{11, 100}};
  b->sent.clear();
  // The ending has to go out while the session still has its person, before the entry is erased.
  hub.remove_peer(s1, 777);
  EXPECT_FALSE(hub.peers.contains(s1));
  const auto got = b->messages();
  ASSERT_FALSE(got.empty());
  const auto& ended = std::get<Stroke>(got.back().value);
  EXPECT_EQ(ended.id, 100u);
  // The ending starts at the time passed to `remove_peer`.
  EXPECT_EQ(ended.start, 777u);
  EXPECT_TRUE(ended.last);
  EXPECT_TRUE(ended.points.empty());
  hub.remove_peer(s1, 778);  // gone already: nothing happens
  EXPECT_EQ(b->messages().size(), got.size());
  // The person stays: another session of the same person keeps its slot.
  EXPECT_TRUE(hub.persons.contains("a"));
}

TEST_F(Delivery, ReplayWithoutASinkDoesNothing) {
  auto a = drawer(s1, "a");
  a->sent.clear();
  // The span covers the full range of times, so the missing sink is the sole reason for silence.
  hub.replay_rewind(s1, 0, ~std::uint64_t{0});
  EXPECT_TRUE(a->sent.empty());
}

TEST_F(Delivery, ReplaySendsKeptStrokesAndClearsWithChipsFirst) {
  auto sink = std::make_shared<marks_test::MemorySink>();
  hub.record_sink = sink;
  drawer(s1, "a");
  drawer(s2, "b");
  const Stroke sa = piece(1, 2, true, true, slot("a"), 2'000'000);
  const Stroke sb = piece(2, 2, true, true, slot("b"), 3'000'000);
  hub.accept_stroke(sa, s1);
  hub.accept_stroke(sb, s2);
  hub.clear("b", false, 4'000'000, true, s2);
  hub.accept_stroke(piece(3, 1, true, true, slot("a"), 9'000'000), s1);  // outside the span
  sink->kept.push_back({"marks", 1, 3'500'000, {1, 2, 3}});               // does not decode
  // The broken record was appended last but belongs at 3'500'000. Sorting places it between stroke
  // b and the clear, where a replay has to step over it.
  std::sort(sink->kept.begin(), sink->kept.end(), [](const auto& x, const auto& y) { return x.time < y.time; });
  ASSERT_EQ(sink->kept.size(), 5u);
  EXPECT_EQ(sink->kept[0].body, MarkMessage(sa).encode());

  hub.set_person("w", "w", "Watcher");
  auto w = attach_marks(hub, s4);
  // The span leaves out the stroke at 9'000'000. The watcher's session has no person set, so the
  // chips are not marked as its own.
  hub.replay_rewind(s4, 1'000'000, 5'000'000);
  const std::vector<MarkMessage> want = {chip_of(hub, slot("a"), false), sa, chip_of(hub, slot("b"), false), sb,
                                         Clear{.time = 4'000'000, .slot = slot("b"), .all = false}};
  EXPECT_EQ(w->messages(), want);
}

TEST_F(Delivery, ClearingRemovesOnePersonsStrokesOrAll) {
  auto seen = observe();
  drawer(s1, "a");
  auto b = drawer(s2, "b");
  hub.accept_stroke(piece(1, 5, true, true, slot("a")), s1);
  hub.accept_stroke(piece(2, 7, true, true, slot("b")), s2);
  // An unknown person clears nothing, even when asking for everyone's marks.
  hub.clear("nobody", true, 5, true, s1);
  EXPECT_EQ(hub.history.size(), 2u);
  hub.clear("a", false, 5, true, s1);
  ASSERT_EQ(hub.history.size(), 1u);
  // Stroke a had 5 points and stroke b 7, so 7 remain and the total follows the removal.
  EXPECT_EQ(hub.history_points, 7u);
  EXPECT_EQ(b->messages().back(), MarkMessage(Clear{.time = 5, .slot = slot("a"), .all = false}));
  EXPECT_EQ(seen->messages.back(), MarkMessage(Clear{.time = 5, .slot = slot("a"), .all = false}));
  hub.clear("owner", true, 6, false, s1);  // unknown person: nothing
  hub.set_person("owner", "owner", "Host");
  // Now that the owner is known, the same call also removes b's stroke.
  hub.clear("owner", true, 6, false, s1);
  EXPECT_TRUE(hub.history.empty());
  EXPECT_EQ(hub.history_points, 0u);
}

TEST_F(Delivery, ChangedSettingsReachTheObserverAndANewKeepTimeResendsOwnChips) {
  auto seen = observe();
  hub.set_person("owner", "owner", "Host");
  auto a = drawer(s1, "a");
  auto b = drawer(s2, "b");
  hub.accept_stroke(piece(1, 1, true, true, slot("a")), s1);  // b knows a's chip too
  a->sent.clear();
  b->sent.clear();
  seen->messages.clear();

  hub.set_settings(hub.settings);  // unchanged: nothing
  EXPECT_TRUE(seen->settings.empty());

  // Chips carry the keep time but neither flag, so the observer hears of the settings while no
  // chip is sent.
  hub.set_settings({.keep_ms = 0, .show_others = 0, .drawing = 1});  // flags only
  ASSERT_EQ(seen->settings.size(), 1u);
  EXPECT_TRUE(a->sent.empty());
  EXPECT_TRUE(seen->messages.empty());

  hub.set_settings({.keep_ms = 8000, .show_others = 0, .drawing = 1});
  ASSERT_EQ(seen->settings.size(), 2u);
  EXPECT_EQ(seen->settings.back().keep_ms, 8000);
  // Each peer gets its own chip alone, although b also knows a's chip.
  EXPECT_EQ(a->messages(), (std::vector<MarkMessage>{chip_of(hub, slot("a"), true)}));
  EXPECT_EQ(b->messages(), (std::vector<MarkMessage>{chip_of(hub, slot("b"), true)}));
  EXPECT_EQ(std::get<Chip>(a->messages()[0].value).keep_ms, 8000);
  // The observer likewise gets just the owner's chip, marked as its own.
  EXPECT_EQ(seen->messages, (std::vector<MarkMessage>{chip_of(hub, slot("owner"), true)}));
}

}  // namespace
