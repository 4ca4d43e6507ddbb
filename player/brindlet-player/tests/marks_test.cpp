// The Player's marks state: drawing mode, strokes, positions in the picture,
// clearing, what the host sends and the next redraw, with a clock and an event
// sink of the test's own and the records taken from the marks channel.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brindlet_marks/wire.hpp"
#include "brindlet_player/marks.hpp"

namespace brindlet_player {
namespace {

namespace bmk = brindlet_marks;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using MarksChannel = brindlet_msp_quic::BoundedChannel<MarksRecord>;

// Packs a message the way the host's marks reach the Player: the encoded body plus a kind the
// Player can switch on. Message kinds count from 1, so 1 (stroke) picks entry 0 and 4 (refusal)
// entry 3; the table must keep the order of the message kinds, and a fifth kind would read past
// its end. The reason is copied out separately because it is filled in for refusals alone.
HostMarks marks_from_host(const bmk::MarkMessage& message) {
  static constexpr HostMarks::Kind kinds[] = {HostMarks::Kind::Stroke, HostMarks::Kind::Clear, HostMarks::Kind::Chip,
                                              HostMarks::Kind::Refusal};
  HostMarks m;
  m.kind = kinds[message.kind() - 1];
  if (const auto* r = std::get_if<bmk::Refused>(&message.value)) m.refusal_reason = r->code;
  m.body = message.encode();
  return m;
}

// A finished stroke of another person: `count` points 10 ms apart from `start`.
bmk::Stroke marks_other_stroke(std::uint32_t id, std::uint64_t start, int count, std::uint16_t keep_ms,
                              std::uint8_t slot = 3) {
  // With `first` and `last` both set, the whole stroke arrives as one piece.
  bmk::Stroke s{.start = start, .id = id, .keep_ms = keep_ms, .first = true, .last = true, .slot = slot};
  // `start` is in microseconds and `dt` in milliseconds after the point before, so 3 points from
  // 500'000 lie at 500'000, 510'000 and 520'000. Positions step by 1000 in 16 bits, which holds up
  // to 66 points before x wraps.
  for (int i = 0; i < count; ++i)
    s.points.push_back(bmk::StrokePoint{.x = static_cast<std::uint16_t>(1000 * i), .y = 500, .pressure = 0,
                                       .dt = static_cast<std::uint8_t>(i == 0 ? 0 : 10)});
  return s;
}

class PlayerMarksTest : public ::testing::Test {
 protected:
  // The hooks capture the fixture itself: the state reads its time from `local`, so a test moves
  // time by changing that number, and events are kept as the text lines they are written as.
  PlayerMarksTest() {
    marks = std::make_unique<marks::State>(
        channel.first, shared,
        marks::MarksHooks{[this] { return local; }, [this](const Event& e) { events.push_back(e.line()); }});
  }

  // Host time = local + offset from now on.
  void know_offset(std::int64_t offset) {
    shared->clock_offset_us = offset;
    // The offset counts only while this flag is set; tests that leave it unset check what happens
    // before the host's clock is known.
    shared->clock_known = true;
  }

  // Empties the channel, so a second call returns only what was queued since the first.
  std::vector<MarksRecord> sent() {
    std::vector<MarksRecord> out;
    while (auto r = channel.second.try_recv()) out.push_back(std::move(*r));
    return out;
  }

  // Ids alone are not enough to find a stroke, since the Player's own numbering and that of
  // relayed strokes can both contain 1. The parameter `local` hides the clock of the same name
  // here. The pointer leads into the state's own list, so look it up again after anything that
  // changes the marks.
  const bmk::ViewStroke* stroke(std::uint32_t id, bool local) const {
    for (const auto& s : marks->view().strokes)
      if (s.id == id && s.local == local) return &s;
    return nullptr;
  }

  // Declared before the channel, which takes its executor while the members are initialised in
  // order.
  boost::asio::io_context io;
  std::pair<MarksChannel::Sender, MarksChannel::Receiver> channel = MarksChannel::make(io.get_executor(), 256);
  std::shared_ptr<StatsCounters> shared = std::make_shared<StatsCounters>();
  // The test's clock in microseconds, starting at 1 s.
  std::uint64_t local = 1'000'000;
  std::vector<std::string> events;
  // Declared last, so it is destroyed first, while the clock, event list and channel its hooks and
  // sender refer to still exist.
  std::unique_ptr<marks::State> marks;
};

// An event marks a change of mode, so repeating the current mode adds no line in either direction.
TEST_F(PlayerMarksTest, DrawingOnTwiceWritesOneEvent) {
  marks->set_drawing(true);
  marks->set_drawing(true);
  marks->set_drawing(false);
  marks->set_drawing(false);
  EXPECT_EQ(events, (std::vector<std::string>{R"({"event":"drawing","on":true})", R"({"event":"drawing","on":false})"}));
}

TEST_F(PlayerMarksTest, TurningDrawingOffEndsTheStrokeInProgress) {
  know_offset(5'000'000);
  marks->set_drawing(true);
  marks->start_stroke(0.2F, 0.2F, std::nullopt);
  // The stroke began at host time 1'000'000 + 5'000'000 = 6'000'000; this puts the next point at
  // 6'020'000.
  local += 20'000;
  marks->move_to(0.5F, 0.5F, 0.5F);
  ASSERT_TRUE(marks->stroking());
  // Drawing is switched off at 6'040'000, later than the last point, so that the two candidate end
  // times can be told apart below.
  local += 20'000;
  marks->set_drawing(false);
  EXPECT_FALSE(marks->stroking());
  EXPECT_FALSE(marks->pen().open);
  EXPECT_EQ(marks->position().state, 2);  // the pointer is gone
  const auto* s = stroke(1, true);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->points.size(), 2u);
  EXPECT_EQ(s->end, std::optional<std::uint64_t>(6'020'000));  // kept, ended at its last point
}

TEST_F(PlayerMarksTest, AStrokeStartsAtClampedPositionsWithNaNAsZero) {
  marks->set_drawing(true);
  marks->start_stroke(1.7F, std::nanf(""), std::nullopt);
  // 1.7 is held to 1.0, the right edge, which is 65535 on the 16-bit scale; the view keeps the
  // same point as the fraction 1.0.
  EXPECT_EQ(marks->position().x, 65535);
  EXPECT_EQ(marks->position().y, 0);
  EXPECT_TRUE(marks->position().changed);
  const auto* s = stroke(1, true);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->points.size(), 1u);
  EXPECT_EQ(s->points[0].x, 1.0F);
  EXPECT_EQ(s->points[0].y, 0.0F);
  ASSERT_TRUE(marks->current());
  EXPECT_EQ(marks->current()->id, 1u);
}

TEST_F(PlayerMarksTest, WindowPointsCountOnlyOnceThePictureIsPlaced) {
  // With no picture rectangle there is nothing to measure a window point against, so the position
  // stays untouched and unchanged.
  marks->add_point(500, 275, std::nullopt);
  EXPECT_FALSE(marks->position().changed);
  EXPECT_EQ(marks->position().x, 0);
  marks->set_picture_rect(marks::PictureRect{100, 50, 800, 450});
  marks->add_point(500, 275, std::nullopt);
  // (500 - 100) / 800 and (275 - 50) / 450 are both 0.5, and 0.5 * 65535 = 32767.5 rounds up to
  // 32768.
  EXPECT_EQ(marks->position().x, 32768);
  EXPECT_EQ(marks->position().y, 32768);
  EXPECT_EQ(marks->position().state, 0);  // hovering: no stroke
  EXPECT_TRUE(marks->view().strokes.empty());
  // A picture of no size counts as one point wide and high.
  marks->set_picture_rect(marks::PictureRect{100, 50, 0, 0});
  marks->add_point(100.5F, 49, std::nullopt);
  // With a width of 1, (100.5 - 100) / 1 = 0.5; vertically 49 lies above the top at 50 and is held
  // to 0.
  EXPECT_EQ(marks->position().x, 32768);
  EXPECT_EQ(marks->position().y, 0);
}

// Two sources of host time are kept apart: the measured offset and the anchor of the picture being
// shown. The event reports 0 until the offset is known, while the stroke can already be timed by
// the anchor: 50'000'000 + (1'000'000 - 900'000) = 50'100'000.
TEST_F(PlayerMarksTest, MarkDownCarriesTheOffsetClockOnly) {
  shared->anchor_host_us = 50'000'000;  // a picture behind live: the anchor alone
  shared->anchor_local_us = 900'000;
  marks->set_drawing(true);
  marks->start_stroke(0.5F, 0.5F, std::nullopt);
  EXPECT_EQ(events.back(), R"({"event":"mark_down","host_us":0})");
  EXPECT_EQ(marks->current()->start, 50'100'000u);  // the stroke's own time follows the anchor
  marks->end_stroke();

  know_offset(-400'000);
  marks->start_stroke(0.5F, 0.5F, std::nullopt);
  // 1'000'000 - 400'000 = 600'000, now that the offset is known.
  EXPECT_EQ(events.back(), R"({"event":"mark_down","host_us":600000})");
}

TEST_F(PlayerMarksTest, ClearingWithNoStrokesStillQueuesAClear) {
  know_offset(2'000'000);
  marks->clear_mine();
  const auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, 2);
  EXPECT_TRUE(out[0].reliable);  // strokes and clears travel on the `marks` stream
  auto decoded = bmk::MarkMessage::decode(out[0].kind, out[0].body);
  ASSERT_TRUE(decoded);
  // The time is the host's: 1'000'000 local plus the 2'000'000 offset.
  EXPECT_EQ(*decoded, bmk::MarkMessage(bmk::Clear{.time = 3'000'000, .slot = 0, .all = false}));
}

TEST_F(PlayerMarksTest, ClearingRemovesMineOnly) {
  know_offset(0);
  // This chip tells the Player that slot 2 is its own, which is how the relayed stroke 40 is
  // recognised as mine below.
  marks->receive(marks_from_host(bmk::Chip{.person = "me", .label = "Me", .keep_ms = 0, .mine = true, .slot = 2}));
  marks->receive(marks_from_host(marks_other_stroke(40, 500'000, 3, 0, 2)));  // mine, relayed back
  marks->receive(marks_from_host(marks_other_stroke(41, 500'000, 3, 0, 3)));  // someone else's
  marks->set_drawing(true);
  marks->start_stroke(0.1F, 0.1F, std::nullopt);
  marks->end_stroke();
  // Two relayed strokes and the one just drawn.
  ASSERT_EQ(marks->view().strokes.size(), 3u);
  marks->clear_mine();
  ASSERT_EQ(marks->view().strokes.size(), 1u);
  EXPECT_EQ(marks->view().strokes[0].id, 41u);
}

TEST_F(PlayerMarksTest, ARefusalRemovesTheRefusedStroke) {
  know_offset(0);
  marks->set_drawing(true);
  // Presetting the counter gives the two strokes ids 7 and 8, so the refusal has to match by id
  // and not by place in the list.
  marks->pen().next_id = 7;
  marks->start_stroke(0.1F, 0.1F, std::nullopt);
  marks->end_stroke();
  marks->start_stroke(0.3F, 0.3F, std::nullopt);
  marks->end_stroke();
  ASSERT_NE(stroke(7, true), nullptr);
  // Drops the drawing and mark_down lines, leaving the refusal's event to be compared alone.
  events.clear();
  marks->receive(marks_from_host(bmk::Refused{.code = "over_budget", .id = 7}));
  EXPECT_EQ(events, (std::vector<std::string>{R"({"event":"mark_refused","code":"over_budget"})"}));
  EXPECT_EQ(stroke(7, true), nullptr);
  EXPECT_NE(stroke(8, true), nullptr);
  ASSERT_EQ(marks->view().refusals.size(), 1u);
  EXPECT_EQ(marks->view().refusals[0].id, 7u);
  // A refusal of no stroke removes nothing.
  marks->receive(marks_from_host(bmk::Refused{.code = "point_and_draw_off", .id = 0}));
  EXPECT_NE(stroke(8, true), nullptr);
  EXPECT_EQ(marks->view().refusals.size(), 2u);
}

TEST_F(PlayerMarksTest, MyChipSetsTheKeepOfMyStrokes) {
  know_offset(0);
  marks->set_drawing(true);
  marks->start_stroke(0.1F, 0.1F, std::nullopt);
  marks->end_stroke();
  marks->receive(marks_from_host(bmk::Chip{.person = "p", .label = "Pat", .keep_ms = 9000, .mine = false, .slot = 4}));
  // Someone else's chip leaves my strokes at the keep they started with, 0.
  EXPECT_EQ(stroke(1, true)->keep_ms, 0);
  marks->receive(marks_from_host(bmk::Chip{.person = "me", .label = "Me", .keep_ms = 8000, .mine = true, .slot = 2}));
  // My own chip reaches back to strokes already drawn, not just later ones.
  EXPECT_EQ(stroke(1, true)->keep_ms, 8000);
  EXPECT_EQ(marks->view().own_keep_ms, 8000);
  // A second chip of the slot replaces the first.
  marks->receive(marks_from_host(bmk::Chip{.person = "p", .label = "Pat B", .keep_ms = 9000, .mine = false, .slot = 4}));
  // Chips are held by slot: slot 2 and slot 4, the latter now with the newer label.
  EXPECT_EQ(marks->view().chips.size(), 2u);
  EXPECT_EQ(marks->view().chips.at(4).label, "Pat B");
}

TEST_F(PlayerMarksTest, TheNextRedrawFollowsFadesPointsAndDrawing) {
  // Any fixed moment will do: host time comes from the `local` hook, and `now` is just the base
  // the wait is added to.
  const Clock::time_point now = Clock::time_point{} + 1h;
  EXPECT_EQ(marks->next_deadline(now), std::nullopt);  // no clock, nothing animating
  marks->set_drawing(true);
  EXPECT_EQ(marks->next_deadline(now), std::nullopt);  // no clock: nothing at all
  marks->set_drawing(false);

  const std::uint64_t T = 20'000'000;
  // Sets the offset so that host time is exactly T at this moment.
  know_offset(static_cast<std::int64_t>(T - local));
  EXPECT_EQ(marks->next_deadline(now), std::nullopt);  // nothing to show
  // A stroke that ended at T, kept 8 s: it starts to fade 7.6 s later.
  marks->receive(marks_from_host(marks_other_stroke(1, T - 20'000, 3, 8000)));
  // The fade takes the last 400 ms of the keep: 8000 - 400 = 7600.
  EXPECT_EQ(marks->next_deadline(now), now + 7600ms);
  marks->set_drawing(true);
  // While drawing is on, the redraw is one 16 ms frame away, sooner than the fade.
  EXPECT_EQ(marks->next_deadline(now), now + 16ms);
  marks->set_drawing(false);

  // Inside the fade: every frame.
  local += 7'700'000;
  // 7.7 s after the end lies between the fade's start at 7.6 s and its finish at 8 s.
  EXPECT_EQ(marks->next_deadline(now), now + 16ms);
  // Gone: nothing further.
  local += 400'000;
  // 8.1 s after the end, past the 8 s keep.
  EXPECT_EQ(marks->next_deadline(now), std::nullopt);
}

TEST_F(PlayerMarksTest, AStrokeStillToComeIsDueAtItsFirstPointButNeverSoonerThanAFrame) {
  const Clock::time_point now = Clock::time_point{} + 1h;
  know_offset(0);  // host now = 1 s
  marks->receive(marks_from_host(marks_other_stroke(1, 1'500'000, 2, 0)));
  // The stroke starts at 1'500'000 and host time is 1'000'000, so the wait is the 500 ms between.
  EXPECT_EQ(marks->next_deadline(now), now + 500ms);
  marks->receive(marks_from_host(marks_other_stroke(2, 1'005'000, 2, 0)));
  // The second stroke is due in 5 ms, which is raised to one 16 ms frame.
  EXPECT_EQ(marks->next_deadline(now), now + 16ms);
  // A clear due later counts too.
  PlayerMarksTest::local = 1'600'000;  // past every point of both strokes
  marks->receive(marks_from_host(bmk::Clear{.time = 2'600'000, .slot = 3, .all = false}));
  // 2'600'000 - 1'600'000 is 1 s. Both strokes have a keep of 0 and no points to come, so they set
  // no earlier deadline.
  EXPECT_EQ(marks->next_deadline(now), now + 1s);
}

TEST_F(PlayerMarksTest, ThePensPiecesGoOutAsStrokeRecords) {
  know_offset(0);
  marks->set_drawing(true);
  marks->start_stroke(0.1F, 0.1F, 0.5F);
  local += 10'000;
  marks->move_to(0.4F, 0.4F, 0.5F);
  // Sending while the pen is down takes the points gathered so far and leaves the stroke open; the
  // next piece must carry just the points added after this.
  marks->send_strokes();  // the open stroke so far
  local += 10'000;
  marks->move_to(0.8F, 0.8F, 0.5F);
  marks->end_stroke();
  marks->send_strokes();
  const auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  std::vector<bmk::Stroke> pieces;
  for (const auto& r : out) {
    EXPECT_EQ(r.kind, 1);
    EXPECT_TRUE(r.reliable);
    auto decoded = bmk::MarkMessage::decode(r.kind, r.body);
    ASSERT_TRUE(decoded);
    pieces.push_back(std::get<bmk::Stroke>(decoded->value));
  }
  EXPECT_TRUE(pieces[0].first);
  EXPECT_FALSE(pieces[0].last);
  // The start and the first move; the point at 0.8 comes later and is alone in the second piece.
  EXPECT_EQ(pieces[0].points.size(), 2u);
  EXPECT_EQ(pieces[0].start, 1'000'000u);
  EXPECT_FALSE(pieces[1].first);
  EXPECT_TRUE(pieces[1].last);
  EXPECT_EQ(pieces[1].points.size(), 1u);
  // The shared id is what lets a receiver join the pieces into one stroke.
  EXPECT_EQ(pieces[0].id, pieces[1].id);
  // Everything has gone out, so a further call queues no record.
  marks->send_strokes();
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace brindlet_player
