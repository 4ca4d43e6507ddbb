// The program's marks parts over one hub, with the two families and outlets that
// record: two admitted persons share a stroke and a pointer, a person whose Point
// and draw is taken away mid-stroke has it ended for the others on the media
// clock, and the executor's settings reach the overlay only when they change.
#include "brindlet_app_host/program/marks_wiring.hpp"
#include "brindlet_app_host/program/rewind_keeper.hpp"

#include "brindlet_marks/families.hpp"
#include "brindlet_media/clock.hpp"
#include "support/marks_fakes.hpp"

#include <gtest/gtest.h>

namespace {

namespace bah = brindlet_app_host;
namespace bmk = brindlet_marks;
namespace bp = brindlet_pipeline;
namespace bs = brindlet_app_host::session;

const bp::SessionId wiring_a{11}, wiring_b{12};

bp::SessionRights wiring_rights(bp::SessionId session) {
  bp::SessionRights rights;
  rights.session = session;
  return rights;
}

struct WiringViewer {
  std::shared_ptr<marks_test::OutletLog> marks = std::make_shared<marks_test::OutletLog>();
  std::shared_ptr<marks_test::OutletLog> pointers = std::make_shared<marks_test::OutletLog>();
};

class MarksWiring : public ::testing::Test {
 protected:
  std::shared_ptr<bmk::SharedMarksHub> hub =
      std::make_shared<bmk::SharedMarksHub>(bah::marks_settings(brindlet_model::Fade::Seconds4, true, false));
  std::shared_ptr<bah::ProgramMarks> program = std::make_shared<bah::ProgramMarks>(hub);
  bmk::MarksFamily marks{hub};
  bmk::PointersFamily pointers{hub};

  // A session admitted as the program admits it, then its two tracks opened.
  WiringViewer admit(bp::SessionId session, const std::string& key, bs::MarksMode mode) {
    bs::MarksEntry entry;
    entry.key = key;
    entry.face = key;
    entry.name = key + " Person";
    entry.colour = 3;
    entry.mode = mode;
    EXPECT_EQ(program->set_person(entry), std::nullopt) << "a new person had no mode";
    program->sync_peer(session, key);
    WiringViewer v;
    EXPECT_TRUE(marks.open(wiring_rights(session), *bp::TrackName::parse("marks"),
                           bp::Outlet(std::make_unique<marks_test::RecordingSender>(v.marks))));
    EXPECT_TRUE(pointers.open(wiring_rights(session), *bp::TrackName::parse("pointers"),
                              bp::Outlet(std::make_unique<marks_test::RecordingSender>(v.pointers))));
    return v;
  }
  void stroke(bp::SessionId session, std::uint32_t id, bool first, bool last) {
    const auto body = bmk::MarkMessage(marks_test::piece(id, 4, first, last, 0, brindlet_media::now_us())).encode();
    ASSERT_TRUE(marks.accept_records(session, *bp::TrackName::parse("marks"), {body, 1, 1, 0}));
  }
  std::uint8_t wiring_slot(const std::string& key) {
    return hub->with([&](bmk::MarksHub& h) { return h.persons.at(key).slot; });
  }
};

TEST_F(MarksWiring, AStrokeReachesTheOtherBehindItsChipAndAPointerOnlyOnPointers) {
  auto a = admit(wiring_a, "f:a", bs::MarksMode::may_draw);
  auto b = admit(wiring_b, "f:b", bs::MarksMode::may_draw);
  ASSERT_EQ(b.marks->messages().size(), 1u) << "B's own chip only";
  stroke(wiring_a, 1, true, true);
  const auto got = b.marks->messages();
  ASSERT_EQ(got.size(), 3u);
  const auto& chip = std::get<bmk::Chip>(got[1].value);
  EXPECT_EQ(chip.person, "f:a");
  EXPECT_EQ(chip.label, "f:a");
  EXPECT_EQ(chip.colour, 3);
  EXPECT_EQ(chip.keep_ms, 4000);
  EXPECT_FALSE(chip.mine);
  EXPECT_EQ(std::get<bmk::Stroke>(got[2].value).slot, wiring_slot("f:a"));

  const std::size_t a_marks = a.marks->sent.size();
  const auto pointer = bmk::PointerMessage{.slot = 0, .flags = 0, .x = 9, .y = 9, .time = brindlet_media::now_us()}.encode();
  ASSERT_TRUE(pointers.accept_records(wiring_b, *bp::TrackName::parse("pointers"), {pointer, 1, 1, 0}));
  ASSERT_EQ(a.pointers->sent.size(), 1u);
  EXPECT_EQ(a.pointers->sent[0].body[0], wiring_slot("f:b"));
  EXPECT_TRUE(b.pointers->sent.empty());
  // A learns B's chip on marks before B's pointer is any use; nothing else comes there.
  for (std::size_t i = a_marks; i < a.marks->sent.size(); ++i) EXPECT_EQ(a.marks->sent[i].kind, 3);
}

TEST_F(MarksWiring, PointAndDrawTakenAwayMidStrokeEndsItForOthersOnTheMediaClock) {
  admit(wiring_a, "f:a", bs::MarksMode::may_draw);
  auto b = admit(wiring_b, "f:b", bs::MarksMode::may_draw);
  stroke(wiring_a, 1, true, false);
  ASSERT_EQ(program->set_mode("f:a", 1), std::optional<std::uint8_t>(0));
  const std::uint64_t before = brindlet_media::now_us();
  program->end_strokes("f:a", before);
  const auto strokes = b.marks->messages();
  const auto& ended = std::get<bmk::Stroke>(strokes.back().value);
  EXPECT_TRUE(ended.last);
  EXPECT_TRUE(ended.points.empty());
  EXPECT_EQ(ended.start, before);
  EXPECT_EQ(program->set_mode("nobody", 1), std::nullopt);

  // Its next piece of that stroke is refused: the right is gone.
  stroke(wiring_a, 1, false, true);
  EXPECT_EQ(b.marks->messages().size(), strokes.size());

  // Admitted again without the right, the person's entry answers the right it
  // had: the session ends the person's open strokes on that answer.
  bs::MarksEntry again;
  again.key = "f:b";
  again.face = "f:b";
  again.mode = bs::MarksMode::drawing_off;
  EXPECT_EQ(program->set_person(again), bs::MarksMode::may_draw);
}

TEST_F(MarksWiring, TheExecutorsSettingsReachTheOverlayOnlyWhenTheyChange) {
  auto a = admit(wiring_a, "f:a", bs::MarksMode::may_draw);
  auto seen = std::make_shared<marks_test::ObserverLog>();
  hub->with([&](bmk::MarksHub& h) { h.set_observer(std::make_unique<marks_test::RecordingObserver>(seen)); });
  const auto now = program->display();
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, (bah::executor::MarksDisplay{4000, true, 0}));
  program->set_display(*now);
  EXPECT_TRUE(seen->settings.empty());
  program->set_display({8000, true, 0});
  ASSERT_EQ(seen->settings.size(), 1u);
  EXPECT_EQ(seen->settings[0].keep_ms, 8000);
  a.marks->sent.clear();
  program->resync_peers();
  const auto chips = a.marks->messages();
  ASSERT_EQ(chips.size(), 1u);
  EXPECT_TRUE(std::get<bmk::Chip>(chips[0].value).mine);
  EXPECT_EQ(std::get<bmk::Chip>(chips[0].value).keep_ms, 8000);
}

// What the hub relays is kept in the rewind keeper's records while keeping is on;
// a session that shifts to the past is sent the marks of that moment through the
// rewind shift.
class MarksWiringReplay : public MarksWiring {
 protected:
  // A stroke from A while the keeper keeps (or not), then B shifts to the past from
  // before it: what B had live, and what the shift sent B.
  std::pair<std::vector<bmk::MarkMessage>, std::vector<bmk::MarkMessage>> stroke_then_shift(bool keeping) {
    auto keeper = std::make_shared<brindlet_rewind::Rewind>(1'000'000'000);
    keeper->set_settings(bah::keeper_settings("video.main", 30, keeping, false, false));
    hub->with([&](bmk::MarksHub& h) { h.record_sink = std::make_shared<bah::KeeperMarksRecords>(keeper); });
    admit(wiring_a, "f:a", bs::MarksMode::may_draw);
    auto b = admit(wiring_b, "f:b", bs::MarksMode::may_draw);
    const std::uint64_t from = brindlet_media::now_us();
    stroke(wiring_a, 1, true, true);
    auto live = b.marks->messages();
    b.marks->sent.clear();

    bah::tasks::RewindShift shift(std::nullopt, wiring_b.value, nullptr, std::make_shared<bah::RewindMarks>(hub));
    brindlet_model::Map event{{"event", brindlet_model::Value("shift")},
                              {"track", brindlet_model::Value("video.main")},
                              {"from_us", brindlet_model::Value(static_cast<std::int64_t>(from))},
                              {"state", brindlet_model::Value("behind")}};
    shift(brindlet_model::Value(std::move(event)));
    return {std::move(live), b.marks->messages()};
  }
};

TEST_F(MarksWiringReplay, AShiftToThePastReplaysTheKeptMarksToThatSession) {
  const auto [live, replayed] = stroke_then_shift(true);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0], live.back()) << "the kept stroke, as it was relayed";
}

TEST_F(MarksWiringReplay, NothingIsReplayedOfWhatWasRelayedWhileKeepingWasOff) {
  const auto [live, replayed] = stroke_then_shift(false);
  ASSERT_FALSE(live.empty());
  EXPECT_TRUE(replayed.empty());
}

TEST(MarksWiringSettings, TheFadeGivesTheKeepTime) {
  using brindlet_model::Fade;
  const std::pair<Fade, std::uint16_t> cases[] = {
      {Fade::Seconds2, 2000}, {Fade::Seconds4, 4000}, {Fade::Seconds8, 8000}, {Fade::Never, 0}};
  for (const auto& [fade, keep] : cases) {
    EXPECT_EQ(bah::marks_settings(fade, false, true), (bmk::MarksSettings{keep, 0, 1})) << keep;
  }
}

}  // namespace
