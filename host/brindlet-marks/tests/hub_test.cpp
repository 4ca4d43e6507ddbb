// Persons, slots, budgets and history of the marks hub.
#include <gtest/gtest.h>

#include <string>

#include "brindlet_marks/hub.hpp"
#include "support/marks_fakes.hpp"

using namespace brindlet_marks;
using marks_test::fake_clock;
using marks_test::fake_now;
using marks_test::piece;

namespace {

// The hub is used directly, without the lock of `SharedMarksHub`, as each test runs on one thread.
// It reads the time through `fake_clock`, so changing `fake_now` takes effect at its next call.
class Hub : public ::testing::Test {
 protected:
  void SetUp() override { fake_now = 1; }
  MarksHub hub{{}, fake_clock};

  /// Fills slots 1..254 with persons p1..p254; with `connected`, each has a peer.
  void fill_slots(bool connected) {
    // Slot, person and session share one number, so session 7 is p7 in slot 7; the tests below
    // rely on that. A failing ASSERT leaves only this helper, not the test that called it.
    for (unsigned i = 1; i <= 254; ++i) {
      const std::string id = "p" + std::to_string(i);
      ASSERT_EQ(hub.slot_for(id, id).slot, i);
      if (connected) hub.peer_entry(SessionId{i}).person = id;
    }
  }
};

TEST_F(Hub, SlotsAreGivenFromOneAndKeptPerPerson) {
  EXPECT_EQ(hub.slot_for("a", "A").slot, 1);
  EXPECT_EQ(hub.slot_for("b", "B").slot, 2);
  EXPECT_EQ(hub.slot_for("a", "other name").slot, 1);
  EXPECT_EQ(hub.slots.size(), 2u);
}

TEST_F(Hub, WithEverySlotHeldByConnectedPersonsANewcomerTakes254) {
  fill_slots(true);
  // No slot is free and no holder has left, so the last slot is taken from p254 although they are
  // connected. The number of persons stays 254: one goes, one comes.
  EXPECT_EQ(hub.slot_for("late", "late").slot, 254);
  EXPECT_FALSE(hub.persons.contains("p254"));
  EXPECT_EQ(hub.slots.at(254), "late");
  EXPECT_EQ(hub.persons.size(), 254u);
}

TEST_F(Hub, ANewcomerTakesTheLowestSlotWhoseHolderLeft) {
  fill_slots(true);
  // Erasing the peer leaves p7's person and slot in place. Having no peer is what makes the slot
  // available, and p7 is dropped only when somebody needs it.
  hub.peers.erase(SessionId{7});
  // A label that must not pass to the newcomer, whose entry has to start afresh.
  hub.persons.at("p7").label = "Old";
  EXPECT_EQ(hub.slot_for("late", "late").slot, 7);
  EXPECT_FALSE(hub.persons.contains("p7"));
  EXPECT_EQ(hub.chip_for(7)->person, "late");
  EXPECT_EQ(hub.chip_for(7)->label, "");
}

TEST_F(Hub, WithNoPeersAFullTableReusesTheFirstSlot) {
  fill_slots(false);
  EXPECT_EQ(hub.slot_for("late", "late").slot, 1);
  EXPECT_FALSE(hub.persons.contains("p1"));
}

TEST_F(Hub, AReusedSlotIsAnnouncedAgainToPeersThatKnewIt) {
  fill_slots(false);
  auto log = marks_test::attach_marks(hub, SessionId{900});
  // `known` marks the slots whose chip this peer already has. When slot 1 changes hands the bit
  // must be cleared, or the peer would go on showing p1's chip for the newcomer's strokes.
  hub.peers.at(SessionId{900}).known.set(1);
  hub.slot_for("late", "late");
  EXPECT_FALSE(hub.peers.at(SessionId{900}).known.test(1));
}

TEST_F(Hub, OwnerMayDrawOthersMayNot) {
  EXPECT_EQ(hub.slot_for("owner", "owner").right, MarkRight::may_draw);
  EXPECT_EQ(hub.slot_for("f:p1", "f:p1").right, MarkRight::no_point);
}

TEST_F(Hub, ColourDependsOnlyOnTheName) {
  EXPECT_EQ(name_hash("owner"), 106164915u);
  EXPECT_EQ(name_colour("owner"), 0);
  EXPECT_EQ(name_colour(""), 0);
  EXPECT_EQ(name_hash("é"), 0xE9u);  // code points, not bytes
  // Each step multiplies the hash by 31 and adds the next code point: 97 × 31 + 98 = 3105. The
  // colour is the hash modulo 5, here 0, and comes from the name `ab`, not from the id `x`.
  EXPECT_EQ(name_hash("ab"), 97u * 31 + 98);
  EXPECT_EQ(hub.slot_for("x", "ab").colour, (97 * 31 + 98) % 5);
}

TEST_F(Hub, ALoneOversizedStrokeIsKeptUntilTheNextAdd) {
  // This is above the limit of 50000, yet trimming never removes the only stroke. The next add
  // makes 60001 points, the oldest stroke goes, and 1 point is left.
  hub.add_stroke(piece(1, 60000, true, false));
  ASSERT_EQ(hub.history.size(), 1u);
  EXPECT_EQ(hub.history_points, 60000u);
  hub.add_stroke(piece(2, 1, true, true));
  ASSERT_EQ(hub.history.size(), 1u);
  EXPECT_EQ(hub.history.front().id, 2u);
  EXPECT_EQ(hub.history_points, 1u);
}

TEST_F(Hub, TrimDropsOldestStrokesPast50000Points) {
  for (std::uint32_t id = 1; id <= 6; ++id) hub.add_stroke(piece(id, 10000, true, true));
  // Six strokes make 60000 points; dropping the first leaves 50000. Exactly the limit is allowed,
  // so trimming stops there.
  EXPECT_EQ(hub.history_points, 50000u);
  ASSERT_EQ(hub.history.size(), 5u);
  EXPECT_EQ(hub.history.front().id, 2u);
}

TEST_F(Hub, PiecesOfOneIdJoinOneStrokeAndTheLastSetsItsEnd) {
  auto a = piece(5, 3, true, false, 1, 10'000);
  auto b = piece(5, 2, false, true, 1, 20'000);
  b.points[0].dt = 7;
  b.points[1].dt = 3;
  hub.add_stroke(a);
  EXPECT_FALSE(hub.history.front().end.has_value());
  hub.add_stroke(b);
  ASSERT_EQ(hub.history.size(), 1u);
  EXPECT_EQ(hub.history.front().pieces.size(), 2u);
  EXPECT_EQ(hub.history.front().points, 5u);
  // The end is the last piece's start plus its own point delays, milliseconds turned into
  // microseconds: 20,000 + (7 + 3) × 1000 = 30,000.
  EXPECT_EQ(hub.history.front().end, 20'000u + 10 * 1000);
}

TEST_F(Hub, AKeptStrokeLeavesAtTheFirstAddAtOrAfterItsFade) {
  const std::uint64_t end = 5'000'000;
  auto kept = piece(1, 2, true, true, 1, end);
  // With no delays the stroke ends at its start, 5,000,000, so a keep time of 2000 ms puts its
  // fade at 7,000,000.
  kept.points[0].dt = 0;
  kept.points[1].dt = 0;
  kept.keep_ms = 2000;
  hub.add_stroke(kept);
  hub.add_stroke(piece(2, 1, true, false));  // never ends: never expires
  // One microsecond short of the fade, so the stroke survives this add. Moving the clock alone
  // removes nothing; expiry happens while a stroke is added.
  fake_now = end + 1'999'999;
  hub.add_stroke(piece(3, 1, true, true));
  EXPECT_EQ(hub.history.size(), 3u);
  fake_now = end + 2'000'000;
  hub.add_stroke(piece(4, 1, true, true));
  ASSERT_EQ(hub.history.size(), 3u);
  EXPECT_EQ(hub.history.front().id, 2u);
  EXPECT_EQ(hub.history_points, 3u);
}

TEST(TokenBucket, TakesRefillsAndCaps) {
  struct Case {
    const char* name;
    TokenBucket bucket;
    double cost;
    std::uint64_t now;
    bool taken;
    double tokens_after;
    std::uint64_t last_after;
  };
  // The bucket's values are tokens, refill per second, capacity and last time. In the fourth case
  // ten seconds at 30 would give 300, the cap keeps 30, and paying 1 leaves 29. In the last case
  // `last` stays at 5,000,000; moving it back would let the same span refill twice.
  const std::vector<Case> cases = {
      {"full bucket pays", {1000, 2000, 1000, 0}, 1000, 0, true, 0, 0},
      {"short bucket keeps what it has", {10, 2000, 1000, 0}, 11, 0, false, 10, 0},
      {"half a second refills 1000", {0, 2000, 1000, 1'000'000}, 1000, 1'500'000, true, 0, 1'500'000},
      {"refill stops at capacity", {0, 30, 30, 0}, 1, 10'000'000, true, 29, 10'000'000},
      {"a time before last refills nothing", {0, 120, 60, 5'000'000}, 1, 1'000'000, false, 0, 5'000'000},
  };
  // Taken by copy because `take` changes the bucket and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bucket.take(c.cost, c.now), c.taken);
    EXPECT_DOUBLE_EQ(c.bucket.tokens, c.tokens_after);
    EXPECT_EQ(c.bucket.last, c.last_after);
  }
}

TEST_F(Hub, ChipAndPersonOfAPeer) {
  EXPECT_FALSE(hub.chip_for(1).has_value());
  hub.settings.keep_ms = 4000;
  hub.set_person("f:p1", "Sam Lee", "Sam Lee");
  // The label is only the first word of the name, while the colour comes from the whole of it.
  const Chip want{.person = "f:p1", .label = "Sam", .keep_ms = 4000, .mine = false, .slot = 1,
                  .colour = name_colour("Sam Lee")};
  EXPECT_EQ(hub.chip_for(1), want);

  // A peer has no person in three states: the session is unknown, the peer has no person set, or
  // it names one the hub does not hold.
  EXPECT_FALSE(hub.peer_person(SessionId{3}).has_value());
  hub.peer_entry(SessionId{3});
  EXPECT_FALSE(hub.peer_person(SessionId{3}).has_value());
  hub.peer_entry(SessionId{3}).person = "nobody";
  EXPECT_FALSE(hub.peer_person(SessionId{3}).has_value());
  hub.peer_entry(SessionId{3}).person = "f:p1";
  EXPECT_EQ(hub.peer_person(SessionId{3}), (PeerPerson{"f:p1", MarkRight::no_point}));
}

TEST(FirstWord, TakesTheFirstWordOfADisplayName) {
  struct Case {
    std::string_view in, out;
  };
  // Unicode spaces separate words as ASCII ones do: U+3000 is skipped at the front, U+00A0 ends
  // the word, and U+2003 alone gives an empty result.
  for (const Case& c : std::vector<Case>{{"Sam Lee", "Sam"},
                                         {"  \t Ana", "Ana"},
                                         {"\u3000Kō\u00A0Tanaka", "Kō"},
                                         {"", ""},
                                         {" \u2003 ", ""},
                                         {"one", "one"}}) {
    EXPECT_EQ(first_word(c.in), c.out) << c.in;
  }
}

TEST_F(Hub, StrokeIdsSkipZeroWhenTheyWrap) {
  hub.next_stroke_id = 0xFFFFFFFF;
  EXPECT_EQ(hub.take_stroke_id(), 0xFFFFFFFFu);
  EXPECT_EQ(hub.take_stroke_id(), 1u);
  EXPECT_EQ(hub.take_stroke_id(), 2u);
}

TEST(ViewerTime, ZeroAndFarAheadBecomeNow) {
  struct Case {
    std::uint64_t t, now, want;
  };
  constexpr std::uint64_t max = ~std::uint64_t{0};
  // The limit is one second ahead, inclusive: at 1000, a time of 1,001,000 is kept and 1,001,001
  // becomes 1000. Past times stay as they are. With both values 0 the result is 1, so a relayed
  // time is never 0.
  for (const Case& c : std::vector<Case>{{0, 1000, 1000},
                                         {max, 1000, 1000},
                                         {5'001'000, 1000, 1000},
                                         {1'001'001, 1000, 1000},
                                         {1'001'000, 1000, 1'001'000},
                                         {500'000, 1000, 500'000},
                                         {1, 1000, 1},
                                         {0, 0, 1}}) {
    EXPECT_EQ(viewer_time(c.t, c.now), c.want) << c.t << " at " << c.now;
  }
}

TEST(SharedHub, RunsUnderTheLock) {
  SharedMarksHub shared({.keep_ms = 2000, .show_others = 1, .drawing = 0}, fake_clock);
  // `with` hands back what the callback returns, and the second call below shows that the lock was
  // released after the first.
  const auto slot = shared.with([](MarksHub& hub) { return hub.slot_for("owner", "owner").slot; });
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(shared.with([](MarksHub& hub) { return hub.settings.keep_ms; }), 2000);
}

}  // namespace
