// The `marks` and `pointers` families over one hub, with outlets that record what
// they take: opening, the pointer rules, every step of a viewer's stroke, clears and
// the poll's failure reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlet_marks/families.hpp"
#include "support/marks_fakes.hpp"

namespace {

namespace bm = brindlet_marks;
namespace bp = brindlet_pipeline;
using marks_test::fake_now;
using marks_test::OutletLog;

// Most tests draw or point as `families_a` and read what arrives at `families_b`, so both the
// sender's own log and another viewer's log can be checked.
const bp::SessionId families_a{1}, families_b{2};

// The parse result is dereferenced unchecked, so `text` must be a name that parses; names with a
// variant such as `marks.x` do, and are left for the family to refuse.
bp::TrackName families_name(std::string_view text) { return *bp::TrackName::parse(text); }

// Only the session is filled in; the other rights keep their defaults, which is enough for opening
// either family here.
bp::SessionRights families_rights(bp::SessionId session) {
  bp::SessionRights rights;
  rights.session = session;
  return rights;
}

// A video sender: what a family that wants records must refuse.
class FamiliesVideoSender final : public bp::VideoSender {
 public:
  // Sending succeeds, so a refusal in the open test can only come from the family rejecting the
  // kind of outlet, not from an outlet that fails.
  std::expected<void, bp::OutletError> send(const bp::RingItem&, std::uint32_t) override { return {}; }
};

// A `start` of 0 stands for the fake clock's present time. A test that needs a literal 0 on the
// wire has to assign `start` after this call, as the test of starts too far ahead does.
bm::Stroke families_piece(std::uint32_t id, std::size_t count, bool first, bool last, std::uint64_t start = 0) {
  auto s = marks_test::piece(id, count, first, last, 0, start == 0 ? fake_now : start);
  return s;
}

// Both families are built on the same hub, so a person or peer set up once is seen by both. `hub`
// must stay declared above them: members are initialised in declaration order, and the families
// copy the pointer in their initialisers.
class MarksFamilies : public ::testing::Test {
 protected:
  // The clock is shared by the tests and some move it on, so each test sets it back before it
  // opens anything.
  void SetUp() override { fake_now = 10'000'000; }

  std::shared_ptr<bm::SharedMarksHub> hub =
      std::make_shared<bm::SharedMarksHub>(bm::MarksSettings{.keep_ms = 4000}, marks_test::fake_clock);
  bm::MarksFamily marks{hub};
  bm::PointersFamily pointers{hub};

  /// `person` with `right` on `session`, whose `marks` (and `pointers`) are open.
  std::shared_ptr<OutletLog> join(bp::SessionId session, const std::string& person, bm::MarkRight right,
                                  std::shared_ptr<OutletLog>* pointer_log = nullptr) {
    // The person, its right and its tie to the session are set before `open`, because opening
    // `marks` sends the session its own chip and needs to know whose it is. The right is written
    // after `set_person`, since a newly made person gets a right derived from its id. `peer_entry`
    // makes the peer if there is none yet.
    hub->with([&](bm::MarksHub& h) {
      h.set_person(person, person, person);
      h.persons.at(person).right = right;
      h.peer_entry(session).person = person;
    });
    auto log = std::make_shared<OutletLog>();
    // EXPECT is used since ASSERT returns without a value and cannot be used in a function that
    // returns a log.
    EXPECT_TRUE(marks.open(families_rights(session), families_name("marks"),
                           bp::Outlet(std::make_unique<marks_test::RecordingSender>(log))));
    // Without `pointer_log` the session has no pointers outlet at all, so a test that looks at
    // relayed pointers must pass one for each session it watches.
    if (pointer_log != nullptr) {
      *pointer_log = std::make_shared<OutletLog>();
      EXPECT_TRUE(pointers.open(families_rights(session), families_name("pointers"),
                                bp::Outlet(std::make_unique<marks_test::RecordingSender>(*pointer_log))));
    }
    return log;
  }
  // Messages go through their wire encoding and the family's decoder, so these tests cover the
  // same path as a viewer's record. Success means only that the record was well formed: a stroke
  // the hub turns down still returns success, and the reason arrives as a `Refused` message in the
  // sender's log.
  std::expected<void, bp::Refusal> send(bp::SessionId session, const bm::MarkMessage& m) {
    const auto body = m.encode();
    return marks.accept_records(session, families_name("marks"), {body, 1, m.kind(), 0});
  }
  std::uint8_t slot_of(const std::string& person) {
    // `at` throws for a person the hub does not hold, so call this only after `join` has added
    // them.
    return hub->with([&](bm::MarksHub& h) { return h.persons.at(person).slot; });
  }
};

/// The strokes in `log`, in order.
std::vector<bm::Stroke> families_strokes(const OutletLog& log) {
  // Chips, clears and refusals share the log and are skipped here. The log keeps growing, so
  // counts cover everything since the outlet was opened or `sent` was last cleared.
  std::vector<bm::Stroke> out;
  for (const auto& m : log.messages()) {
    if (const auto* s = std::get_if<bm::Stroke>(&m.value)) out.push_back(*s);
  }
  return out;
}
/// The refusal codes in `log`, with the refused ids.
std::vector<std::pair<std::uint32_t, std::string>> families_refusals(const OutletLog& log) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (const auto& m : log.messages()) {
    if (const auto* r = std::get_if<bm::Refused>(&m.value)) out.emplace_back(r->id, r->code);
  }
  return out;
}

// A track with a variant is refused as unknown, and an outlet for video as unfit, by both families
// alike. The outlet is moved into `open`, so each case builds its own.
TEST_F(MarksFamilies, OpenRefusesVariantsAndOutletsThatAreNotForRecords) {
  struct Case {
    bool pointers_family;
    std::string track;
    bool video;
    std::string_view code;
    std::string message;
  };
  const Case cases[] = {
      {false, "marks.x", false, "unknown_track", "marks.x has no variants"},
      {true, "pointers.x", false, "unknown_track", "pointers.x has no variants"},
      {false, "marks", true, "bad_outlet", "marks need a records outlet"},
      {true, "pointers", true, "bad_outlet", "marks need a records outlet"},
  };
  for (const Case& c : cases) {
    bp::Outlet outlet = c.video ? bp::Outlet(std::make_unique<FamiliesVideoSender>())
                                : bp::Outlet(std::make_unique<marks_test::RecordingSender>(std::make_shared<OutletLog>()));
    // The cast gives both arms of the conditional a common base type; without it the two unrelated
    // family types would not convert to each other.
    bp::TrackFamily& family = c.pointers_family ? static_cast<bp::TrackFamily&>(pointers) : marks;
    const auto opened = family.open(families_rights(families_a), families_name(c.track), std::move(outlet));
    ASSERT_FALSE(opened) << c.track;
    EXPECT_EQ(opened.error().code, c.code) << c.track;
    EXPECT_EQ(opened.error().message, c.message) << c.track;
  }
  hub->with([](bm::MarksHub& h) { EXPECT_TRUE(h.peers.empty()) << "a refused open keeps no peer"; });
}

TEST_F(MarksFamilies, OpeningMarksSendsTheOwnChipFirstAndReopeningSendsItAgain) {
  auto log = join(families_a, "owner", bm::MarkRight::may_draw);
  // `chip` below points into this vector, so the copy has to stay alive until the final
  // comparison, after the first outlet has been closed.
  const auto first = log->messages();
  ASSERT_FALSE(first.empty());
  const auto* chip = std::get_if<bm::Chip>(&first.front().value);
  ASSERT_NE(chip, nullptr);
  EXPECT_TRUE(chip->mine);
  EXPECT_EQ(chip->person, "owner");
  EXPECT_EQ(chip->keep_ms, 4000);

  marks.close(families_a, families_name("marks"));
  auto again = std::make_shared<OutletLog>();
  ASSERT_TRUE(marks.open(families_rights(families_a), families_name("marks"),
                         bp::Outlet(std::make_unique<marks_test::RecordingSender>(again))));
  // Exactly one message is expected: closing does not leave the chip marked as already sent, and
  // nobody else has drawn, so no other chip is due.
  ASSERT_EQ(again->messages().size(), 1u);
  EXPECT_EQ(std::get<bm::Chip>(again->messages()[0].value), *chip);
}

TEST_F(MarksFamilies, PointerRecordsByKindAndLength) {
  std::shared_ptr<OutletLog> a_pointers, b_pointers;
  join(families_a, "a", bm::MarkRight::may_draw, &a_pointers);
  join(families_b, "b", bm::MarkRight::may_draw, &b_pointers);
  struct Case {
    std::uint8_t kind;
    std::size_t length;
    bool refused;
    std::size_t relayed;  // pointers B holds afterwards
  };
  // `relayed` is a running total. 13 bytes are one too few and add nothing, 14 are just enough and
  // give 1, 20 show that extra bytes are tolerated and give 2, and kind 2 is accepted but passed
  // on to nobody, so the total stays 2.
  const Case cases[] = {{1, 13, true, 0}, {1, 14, false, 1}, {1, 20, false, 2}, {2, 14, false, 2}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> body(c.length, 0);
    body[6] = 1;  // a time that is not 0
    const auto taken = pointers.accept_records(families_a, families_name("pointers"), {body, 1, c.kind, 0});
    if (c.refused) {
      ASSERT_FALSE(taken) << c.length;
      EXPECT_EQ(taken.error().code, "malformed");
      EXPECT_EQ(taken.error().message, "record too short");
    } else {
      EXPECT_TRUE(taken) << int(c.kind) << " " << c.length;
    }
    EXPECT_EQ(b_pointers->sent.size(), c.relayed) << int(c.kind) << " " << c.length;
  }
  EXPECT_TRUE(a_pointers->sent.empty()) << "a pointer goes back to nobody who sent it";
  // The record was sent with 0 in its first byte, so the slot found there was written by the host.
  // A viewer cannot point under another person's slot.
  EXPECT_EQ(b_pointers->sent.back().body[0], slot_of("a"));
}

TEST_F(MarksFamilies, MarksBodiesThatDoNotDecodeAreRefusedWithTheirText) {
  join(families_a, "a", bm::MarkRight::may_draw);
  struct Case {
    std::uint8_t kind;
    std::vector<std::uint8_t> body;
    std::string message;  // empty: accepted
  };
  // The count is two bytes, low byte first: 0x01 + 0x02 × 256 = 513, one more than the 512 points
  // a piece may carry.
  std::vector<std::uint8_t> over(18, 0);
  over[16] = 0x01;
  over[17] = 0x02;  // count 513
  std::vector<std::uint8_t> short_points(18, 0);
  short_points[16] = 2;  // two points announced, none there
  // The order of checks shows in the texts. `over` carries no points either, yet is refused for
  // its count, so the bound is checked before the length; the same holds for the text length 97
  // with no text after it. 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue. Kinds 9
  // and 0 are accepted whatever their body holds, because an unknown kind is ignored rather than
  // refused.
  const Case cases[] = {
      {1, std::vector<std::uint8_t>(17, 0), "record too short"},
      {1, short_points, "record too short"},
      {1, over, "count above its bound"},
      {2, std::vector<std::uint8_t>(9, 0), "record too short"},
      {3, {1, 0, 0, 2, 0xC3, 0x28, 0, 0}, "text is not UTF-8"},
      {3, {1, 0, 0, 97}, "count above its bound"},
      {4, {1, 0, 0, 0}, "record too short"},
      {4, {1, 0, 0, 0, 1, 0xFF}, "text is not UTF-8"},
      {9, {}, ""},
      {0, {1, 2, 3}, ""},
  };
  for (const Case& c : cases) {
    const auto taken = marks.accept_records(families_a, families_name("marks"), {c.body, 1, c.kind, 0});
    if (c.message.empty()) {
      EXPECT_TRUE(taken) << int(c.kind);
      continue;
    }
    ASSERT_FALSE(taken) << int(c.kind) << " " << c.message;
    EXPECT_EQ(taken.error().code, "malformed");
    EXPECT_EQ(taken.error().message, c.message);
  }
}

TEST_F(MarksFamilies, APieceWithoutFirstStartsAHostStrokeRelayedWithFirstAndTheSendersSlot) {
  join(families_a, "a", bm::MarkRight::may_draw);
  auto b = join(families_b, "b", bm::MarkRight::may_draw);
  // Drops what B received on opening, so that the three messages counted below are A's chip and
  // A's two pieces.
  b->sent.clear();
  ASSERT_TRUE(send(families_a, families_piece(77, 3, false, false)));
  ASSERT_TRUE(send(families_a, families_piece(77, 2, false, true)));
  const auto msgs = b->messages();
  ASSERT_EQ(msgs.size(), 3u);
  const auto* chip = std::get_if<bm::Chip>(&msgs[0].value);
  ASSERT_NE(chip, nullptr) << "A's chip comes before A's first piece";
  EXPECT_EQ(chip->person, "a");
  EXPECT_FALSE(chip->mine);
  const auto strokes = families_strokes(*b);
  ASSERT_EQ(strokes.size(), 2u);
  // Neither piece was sent with `first`. The host sets it on the piece that opens its own stroke
  // and leaves it off the next, so a receiver always gets a proper beginning.
  EXPECT_TRUE(strokes[0].first);
  EXPECT_FALSE(strokes[1].first);
  EXPECT_TRUE(strokes[1].last);
  EXPECT_EQ(strokes[0].id, strokes[1].id);
  EXPECT_NE(strokes[0].id, 77u) << "the host numbers strokes itself";
  EXPECT_EQ(strokes[0].slot, slot_of("a"));
  EXPECT_EQ(strokes[0].keep_ms, 4000) << "the host's keep time, not the viewer's";
}

TEST_F(MarksFamilies, TheNinthOpenStrokeIsRefusedAndTheEightGoOn) {
  auto a = join(families_a, "a", bm::MarkRight::may_draw);
  auto b = join(families_b, "b", bm::MarkRight::may_draw);
  // All nine sends succeed, the ninth included, since running over the limit is answered by a
  // message and not by an error from `accept_records`.
  for (std::uint32_t id = 1; id <= 9; ++id) ASSERT_TRUE(send(families_a, families_piece(id, 1, true, false)));
  EXPECT_EQ(families_refusals(*a), (std::vector<std::pair<std::uint32_t, std::string>>{{9, "over_budget"}}));
  EXPECT_TRUE(families_refusals(*b).empty()) << "a refusal goes to the sender only";
  for (std::uint32_t id = 1; id <= 8; ++id) ASSERT_TRUE(send(families_a, families_piece(id, 1, false, true)));
  const auto strokes = families_strokes(*b);
  // Eight opening pieces and eight closing ones: 8 + 8 = 16. The ninth stroke adds nothing, and
  // its refusal does not disturb the strokes already open.
  EXPECT_EQ(strokes.size(), 16u);
  EXPECT_EQ(std::ranges::count_if(strokes, [](const bm::Stroke& s) { return s.last; }), 8);
}

TEST_F(MarksFamilies, PointsRunningOutMidStrokeEndItForOthersAndDropTheRestSilently) {
  auto a = join(families_a, "a", bm::MarkRight::may_draw);
  auto b = join(families_b, "b", bm::MarkRight::may_draw);
  // The bucket holds 1000 points: 512 and 480 fit, the next 512 do not.
  ASSERT_TRUE(send(families_a, families_piece(5, 512, true, false)));
  // The clock stands still between these sends, so nothing refills: 1000 - 512 - 480 leaves 8
  // points, and the next piece of 512 cannot be paid.
  ASSERT_TRUE(send(families_a, families_piece(5, 480, false, false)));
  ASSERT_TRUE(send(families_a, families_piece(5, 512, false, false)));
  const auto strokes = families_strokes(*b);
  // The third stroke message is made by the host: an empty piece with `last` and the same host id,
  // stamped with the present time. Without it the other viewers would hold a stroke that never
  // ends.
  ASSERT_EQ(strokes.size(), 3u);
  EXPECT_TRUE(strokes[2].points.empty());
  EXPECT_TRUE(strokes[2].last);
  EXPECT_EQ(strokes[2].id, strokes[0].id);
  EXPECT_EQ(strokes[2].start, fake_now);
  EXPECT_EQ(families_refusals(*a), (std::vector<std::pair<std::uint32_t, std::string>>{{5, "over_budget"}}));

  // Later pieces go nowhere and draw no second refusal; the last one ends the memory.
  fake_now += 10'000'000;  // the buckets are full again
  // These ten points could now be paid for, so it is the remembered id, not the budget, that keeps
  // them back. The piece with `last` removes the id from `refused`; otherwise the set would keep
  // it and a later stroke with this id would be swallowed.
  ASSERT_TRUE(send(families_a, families_piece(5, 10, false, false)));
  ASSERT_TRUE(send(families_a, families_piece(5, 10, false, true)));
  EXPECT_EQ(families_strokes(*b).size(), 3u);
  EXPECT_EQ(families_refusals(*a).size(), 1u);
  hub->with([](bm::MarksHub& h) { EXPECT_TRUE(h.peers.at(families_a).refused.empty()); });
  // The id is free again: a new stroke with it is drawn.
  ASSERT_TRUE(send(families_a, families_piece(5, 10, true, true)));
  EXPECT_EQ(families_strokes(*b).size(), 4u);
}

TEST_F(MarksFamilies, StartsTooFarAheadBecomeNowAndCloseOnesAreKept) {
  join(families_a, "a", bm::MarkRight::may_draw);
  auto b = join(families_b, "b", bm::MarkRight::may_draw);
  const struct {
    std::uint64_t start;
    std::uint64_t relayed;
  } cases[] = {{fake_now + 5'000'000, fake_now}, {fake_now + 500'000, fake_now + 500'000}, {0, fake_now}};
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    b->sent.clear();
    auto p = families_piece(id++, 1, true, true);
    // Assigned here and not passed to `families_piece`, which would turn the 0 of the third case
    // into the present time before it was sent.
    p.start = c.start;
    ASSERT_TRUE(send(families_a, p));
    const auto strokes = families_strokes(*b);
    ASSERT_EQ(strokes.size(), 1u);
    EXPECT_EQ(strokes[0].start, c.relayed) << c.start;
  }
}

TEST_F(MarksFamilies, AViewersClearOfAllClearsItsOwnSlotOnlyAndTheOwnersClearsAll) {
  auto a = join(families_a, "a", bm::MarkRight::may_draw);
  // Both persons hold `may_draw`, so the different reach of their clears comes from being the
  // owner and not from the drawing right.
  auto b = join(families_b, "owner", bm::MarkRight::may_draw);
  ASSERT_TRUE(send(families_a, families_piece(1, 1, true, true)));
  ASSERT_TRUE(send(families_b, families_piece(1, 1, true, true)));
  // Both fields ask for more than a viewer may have. The host drops `all` and replaces slot 200
  // with the sender's own, so a viewer cannot wipe another person's marks by naming their slot.
  ASSERT_TRUE(send(families_a, bm::Clear{.time = fake_now, .slot = 200, .all = true}));
  auto clears = [](const OutletLog& log) {
    std::vector<bm::Clear> out;
    for (const auto& m : log.messages()) {
      if (const auto* c = std::get_if<bm::Clear>(&m.value)) out.push_back(*c);
    }
    return out;
  };
  ASSERT_EQ(clears(*b).size(), 1u);
  EXPECT_FALSE(clears(*b)[0].all);
  EXPECT_EQ(clears(*b)[0].slot, slot_of("a"));
  EXPECT_TRUE(clears(*a).empty()) << "the sender is skipped";
  const std::uint8_t owner_slot = slot_of("owner");
  hub->with([&](bm::MarksHub& h) {
    // The history must follow what was relayed: A's stroke is gone and the owner's remains, so a
    // viewer who joins later sees the same marks as those already here.
    ASSERT_EQ(h.history.size(), 1u);
    EXPECT_EQ(h.history[0].slot, owner_slot);
  });
  ASSERT_TRUE(send(families_b, bm::Clear{.time = fake_now, .slot = 0, .all = true}));
  ASSERT_EQ(clears(*a).size(), 1u);
  EXPECT_TRUE(clears(*a)[0].all);
  hub->with([](bm::MarksHub& h) { EXPECT_TRUE(h.history.empty()); });
}

TEST_F(MarksFamilies, StrokesOfThoseWhoMayNotDrawAreAnsweredByTheirRight) {
  struct Case {
    std::optional<bm::MarkRight> right;  // none: the session has no person
    std::vector<std::pair<std::uint32_t, std::string>> refusals;
  };
  // Four pieces are sent. The one-piece stroke 3 is refused, and because it was also the last, its
  // id is forgotten, so the second stroke 3 is refused anew. Its closing piece draws no further
  // answer. Stroke 4 arrives without `first` and is answered only when the session has a person,
  // hence three refusals against two.
  const Case cases[] = {
      // Without a person only first pieces are answered.
      {std::nullopt, {{3, "point_and_draw_off"}, {3, "point_and_draw_off"}}},
      {bm::MarkRight::no_point, {{3, "point_and_draw_off"}, {3, "point_and_draw_off"}, {4, "point_and_draw_off"}}},
      {bm::MarkRight::squad, {{3, "not_for_squad"}, {3, "not_for_squad"}, {4, "not_for_squad"}}},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh hub, and `marks` has to be rebuilt with it or it would go on
    // using the old one. `pointers` still holds the old hub, which does no harm as no pointers are
    // opened here.
    hub = std::make_shared<bm::SharedMarksHub>(bm::MarksSettings{.keep_ms = 4000}, marks_test::fake_clock);
    marks = bm::MarksFamily{hub};
    std::shared_ptr<OutletLog> a;
    if (c.right) {
      a = join(families_a, "a", *c.right);
    } else {
      // `join` would tie a person to the session, so the case without one opens the track
      // directly.
      a = std::make_shared<OutletLog>();
      ASSERT_TRUE(marks.open(families_rights(families_a), families_name("marks"),
                             bp::Outlet(std::make_unique<marks_test::RecordingSender>(a))));
    }
    auto b = join(families_b, "b", bm::MarkRight::may_draw);
    // A one-piece stroke, then a two-piece one with the same id.
    ASSERT_TRUE(send(families_a, families_piece(3, 1, true, true)));
    ASSERT_TRUE(send(families_a, families_piece(3, 1, true, false)));
    ASSERT_TRUE(send(families_a, families_piece(3, 1, false, true)));
    // A piece without `first` of a stroke never seen.
    ASSERT_TRUE(send(families_a, families_piece(4, 1, false, true)));
    EXPECT_EQ(families_refusals(*a), c.refusals);
    EXPECT_TRUE(families_strokes(*b).empty());
  }
}

TEST_F(MarksFamilies, HostStrokeIdsWrapPastTheLargestToOne) {
  join(families_a, "a", bm::MarkRight::may_draw);
  auto b = join(families_b, "b", bm::MarkRight::may_draw);
  // Placed at the largest id so that the next two strokes cross the wrap: 0xFFFFFFFF is still
  // given out, then 1, with 0 left out.
  hub->with([](bm::MarksHub& h) { h.next_stroke_id = 0xFFFFFFFFu; });
  ASSERT_TRUE(send(families_a, families_piece(1, 1, true, true)));
  ASSERT_TRUE(send(families_a, families_piece(2, 1, true, true)));
  const auto strokes = families_strokes(*b);
  ASSERT_EQ(strokes.size(), 2u);
  EXPECT_EQ(strokes[0].id, 0xFFFFFFFFu);
  EXPECT_EQ(strokes[1].id, 1u);
}

TEST_F(MarksFamilies, EachFamilysPollReportsOnlyItsOwnFailures) {
  std::shared_ptr<OutletLog> a_pointers, b_pointers;
  auto a = join(families_a, "a", bm::MarkRight::may_draw, &a_pointers);
  join(families_b, "b", bm::MarkRight::may_draw, &b_pointers);
  b_pointers->answer = bp::OutletError::peer_gone();
  std::vector<std::uint8_t> body(14, 0);
  // The sender's record is accepted even though B's outlet fails; the failure is kept in the hub
  // until a poll collects it.
  ASSERT_TRUE(pointers.accept_records(families_a, families_name("pointers"), {body, 1, 1, 0}));

  std::vector<bp::FamilyEvent> events;
  // The family that does not own the failure is polled first. Were it to take or discard failures
  // of the other track, the `pointers` poll after it would find nothing.
  marks.poll(events);
  EXPECT_TRUE(events.empty()) << "the marks family leaves the pointers failure alone";
  pointers.poll(events);
  ASSERT_EQ(events.size(), 1u);
  const auto* failed = std::get_if<bp::family_event::Failed>(&events[0]);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->track, "pointers");
  EXPECT_EQ(failed->sessions, std::vector<bp::SessionId>{families_b});
  EXPECT_EQ(failed->reason, bp::OutletError::peer_gone().display());

  // A marks outlet that fails is the marks family's to report, after its sending.
  a->answer = bp::OutletError::peer_gone();
  hub->with([](bm::MarksHub& h) { h.queue_to(families_a, bm::Refused{"over_budget", 1}); });
  events.clear();
  pointers.poll(events);
  EXPECT_TRUE(events.empty());
  marks.poll(events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<bp::family_event::Failed>(events[0]).track, "marks");
}

}  // namespace
