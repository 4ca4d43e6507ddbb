// The marks overlay's drawing loop, pass by pass, with the recorder panel and a
// clock the test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "overlay/overlay_rig.hpp"

namespace {

using namespace overlay_test;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using Move = bp::MarksPointerEvent::Move;
using Down = bp::MarksPointerEvent::Down;
using Up = bp::MarksPointerEvent::Up;


// Counts the strokes the loop holds in its view, whether or not the panel is up to show them.
std::size_t visible_strokes(Rig& rig) {
  return rig.state->with_loop([](ov::OverlayLoop& l) { return l.view.strokes.size(); });
}

struct LoopCase {
  const char* name;
  std::function<void(Rig&)> run;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class OverlayLoopTable : public ::testing::TestWithParam<LoopCase> {};

// A fresh rig for each case, so no marks, counts or clock carry over.
TEST_P(OverlayLoopTable, Behaves) {
  Rig rig;
  GetParam().run(rig);
}

// Draws one owner stroke: press at (100, 100), `moves` drags 40 px apart, release,
// one pass after each event. Returns the pass times.
void owner_stroke(Rig& rig, std::uint64_t& t, int moves) {
  // The caller's t moves on with the passes, so a second stroke follows the first in time and the
  // clock never runs back.
  rig.panel->point({Down{std::nullopt, 100, 100}});
  rig.pass(t += 16'000);
  for (int i = 1; i <= moves; ++i) {
    rig.panel->point({Move{0.5F, 100.0 + 40 * i, 100, true}});
    rig.pass(t += 16'000);
  }
  // The release is where the last drag ended (x = 220 after three moves), or at the press when
  // there were none.
  rig.panel->point({Up{100.0 + 40 * moves, 100}});
  rig.pass(t += 16'000);
}

// Shares, turns drawing on and paints once, so that owner input maps.
std::uint64_t ready_to_draw(Rig& rig) {
  rig.share();
  rig.drawing(1);
  // Owner input is mapped through the picture last painted, so this pass has to come before any
  // press.
  rig.pass(T0);
  EXPECT_TRUE(rig.panel->state().up);
  return T0;
}

// Pass times are in microseconds, while the gaps between points and the keep times of strokes are
// in milliseconds.
const LoopCase loop_cases[] = {
    {"NoSourceKeepsMarksButShowsNothing",
     [](Rig& rig) {
       rig.viewer_stroke(timed_piece(5, T0, 3, 10, true, true));
       rig.viewer_stroke(timed_piece(6, T0, 3, 10, true, true));
       // Ten passes over one second without a source: the strokes stay in the view, but the window
       // is not even asked where it is.
       for (std::uint64_t t = T0; t < T0 + 1'000'000; t += 100'000) rig.pass(t);
       EXPECT_EQ(visible_strokes(rig), 2u);
       EXPECT_EQ(rig.panel->state().shows, 0);
       EXPECT_EQ(rig.geometry_asks, 0);
       EXPECT_EQ(rig.state->counts().area_asks, 0u);
     }},
    {"FuturePointsAreRevealedPassByPass",
     [](Rig& rig) {
       rig.share();
       rig.pass(T0);
       // Four points at S, S+5, S+35, S+65 ms.
       const std::uint64_t S = T0 + 50'000;
       bm::Stroke s = timed_piece(5, S, 4, 30, true, true);
       // A point's dt is the gap from the point before it, so shortening this one moves the later
       // points too: 0, 5, 35, 65 instead of 0, 30, 60, 90.
       s.points[1].dt = 5;
       rig.viewer_stroke(s);
       auto d = rig.pass(T0 + 1);
       ASSERT_TRUE(d);
       // S is T0 + 50 ms and one microsecond has gone, so the sleep must be 49'999 microseconds.
       EXPECT_EQ(*d, microseconds(S - T0 - 1)) << "the pass waits for the first point";
       std::uint64_t t = T0 + 1;
       std::vector<std::uint64_t> passes;
       std::vector<int> paints;
       // Steps the clock by the sleep the last pass asked for, as the real thread would. The upper
       // bound ends the loop if the sleeps never grow beyond 16 ms.
       while (t < S + 1'000'000) {
         t += static_cast<std::uint64_t>(d->count());
         d = rig.pass(t);
         passes.push_back(t);
         paints.push_back(static_cast<int>(rig.state->counts().paints));
         ASSERT_TRUE(d);
         // A longer sleep means that the stroke is drawn out and nothing more is moving.
         if (*d > milliseconds(16)) break;
       }
       EXPECT_EQ(passes.front(), S);
       // Gaps of at least 16 ms, with sleeps of at most 16 ms, put the passes at S, S + 16, S + 32
       // and so on. The one at S + 32 reaches no new point, since the next is at S + 35, and still
       // has to paint.
       for (std::size_t i = 1; i < passes.size(); ++i) {
         EXPECT_GE(passes[i] - passes[i - 1], 16'000u);
         EXPECT_GT(paints[i], paints[i - 1]) << "each pass while drawing out paints";
       }
       EXPECT_GE(passes.back(), S + 65'000) << "passes go on until the stroke is whole";
       // The last point is due at S + 65 ms and the pass that shows it comes at S + 80 ms, less
       // than one step late.
       EXPECT_LT(passes.back(), S + 65'000 + 16'000 + 1);
       // The number of points revealed so far of the first stroke in the view.
       const auto seen = rig.state->with_loop([](ov::OverlayLoop& l) { return l.visible[0]; });
       EXPECT_EQ(seen, 4u);
     }},
    {"KeptStrokeFadesOnTimeAndGoes",
     [](Rig& rig) {
       rig.share();
       // The time of the last point: four points 10 ms apart end 30 ms after T0. The keep time of
       // 2000 ms counts from here, not from the first point.
       const std::uint64_t E = T0 + 30'000;
       rig.viewer_stroke(timed_piece(5, T0, 4, 10, true, true, 2000));
       std::uint64_t t = E;
       auto d = rig.pass(t);
       ASSERT_TRUE(rig.panel->state().up);
       while (t < E + 2'000'000) {
         ASSERT_TRUE(d);
         EXPECT_EQ(visible_strokes(rig), 1u) << "at " << t - E;
         // The fade takes the last 400 ms of the two seconds and needs a pass per 16 ms. Before it
         // nothing changes, so the sleeps must be longer, yet must not run past its start.
         if (t >= E + 1'600'000) {
           EXPECT_EQ(*d, milliseconds(16)) << "fading at " << t - E;
         } else {
           EXPECT_GT(*d, milliseconds(16)) << "still at " << t - E;
         }
         t += static_cast<std::uint64_t>(d->count());
         d = rig.pass(t);
       }
       // The stroke goes at the first pass at or after E + 2 s, and the panel comes down with it,
       // as nothing is left to show.
       EXPECT_LT(t, E + 2'000'000 + 16'000);
       EXPECT_EQ(visible_strokes(rig), 0u);
       EXPECT_FALSE(rig.panel->state().up);
     }},
    {"SilentPointerGoesAfterTwoSecondsAStillSentOneStays",
     [](Rig& rig) {
       rig.share();
       rig.state->on_pointer({T0, 1000, 1000, 3, false, 0});
       // The last pass is at T0 + 2 s. By then slot 3 has been silent for the full two seconds,
       // while slot 4 was sent again before each pass, at the same spot.
       for (std::uint64_t k = 0; k <= 4; ++k) {
         rig.state->on_pointer({T0 + k, 30000, 30000, 4, false, 0});
         rig.pass(T0 + k * 500'000);
       }
       const auto slots = rig.state->with_loop([](ov::OverlayLoop& l) {
         std::vector<int> out;
         for (const auto& [slot, p] : l.view.pointers) out.push_back(slot);
         return out;
       });
       EXPECT_EQ(slots, std::vector<int>{4});
     }},
    {"OwnerPressDragReleaseSendsOneStrokePieceByPiece",
     [](Rig& rig) {
       std::uint64_t t = ready_to_draw(rig);
       owner_stroke(rig, t, 3);
       const auto sent = rig.strokes_sent();
       // One press, three drags and one release, with a pass after each.
       ASSERT_EQ(sent.size(), 5u) << "one piece per pass";
       for (std::size_t i = 0; i < sent.size(); ++i) {
         EXPECT_EQ(sent[i].id, 1u);
         EXPECT_EQ(sent[i].slot, rig.owner_slot());
         EXPECT_EQ(sent[i].keep_ms, 2000);
         EXPECT_EQ(sent[i].first, i == 0);
         EXPECT_EQ(sent[i].last, i + 1 == sent.size());
       }
       const auto strokes = rig.state->with_loop([](ov::OverlayLoop& l) { return l.view.strokes; });
       ASSERT_EQ(strokes.size(), 1u) << "the owner's pieces do not come back to the overlay";
       EXPECT_TRUE(strokes[0].local);
       // The press and the three drags; the release is at the last drag's place and adds no point.
       EXPECT_EQ(strokes[0].points.size(), 4u);
     }},
    {"DragWithoutPressOnlyMovesThePointer",
     [](Rig& rig) {
       std::uint64_t t = ready_to_draw(rig);
       // The move says the button is down, but no press came before it, so no stroke may start.
       rig.panel->point({Move{std::nullopt, 960, 540, true}});
       rig.pass(t += 16'000);
       EXPECT_EQ(visible_strokes(rig), 0u);
       EXPECT_TRUE(rig.strokes_sent().empty());
       const auto p = rig.pointers_sent();
       ASSERT_EQ(p.size(), 1u);
       EXPECT_EQ(p[0].flags, 0) << "hovering";
       // 960 is half of 1920, and half of the range 0 to 65535 is 32767.5, which rounds to 32768.
       // The height works out the same from 540 of 1080.
       EXPECT_EQ(p[0].x, 32768);
       EXPECT_EQ(p[0].y, 32768);
     }},
    {"DrawingOffMidStrokeEndsItAndSendsThreeGonePointers",
     [](Rig& rig) {
       std::uint64_t t = ready_to_draw(rig);
       rig.panel->point({Down{std::nullopt, 100, 100}});
       rig.pass(t += 16'000);
       rig.panel->point({Move{std::nullopt, 300, 100, true}});
       rig.pass(t += 16'000);
       // The press and the drag may have sent pointers of their own, so only those after this
       // count are checked.
       const auto before = rig.pointers_sent().size();
       rig.drawing(0);
       // Five passes for three messages: the last two show that the sending stops. No release is
       // ever sent, so it is turning drawing off that must end the stroke.
       for (int i = 0; i < 5; ++i) rig.pass(t += 16'000);
       const auto sent = rig.strokes_sent();
       ASSERT_FALSE(sent.empty());
       EXPECT_TRUE(sent.back().last);
       const auto p = rig.pointers_sent();
       ASSERT_EQ(p.size(), before + 3);
       for (std::size_t i = before; i < p.size(); ++i) EXPECT_EQ(p[i].flags & 1, 1);
     }},
    {"TwoWakesMakeOneMorePassAtOnce",
     [](Rig& rig) {
       auto& wake = rig.state->wake();
       wake.raise();
       wake.raise();
       const auto a = std::chrono::steady_clock::now();
       // There is no time limit here, so a lost wake would hang the test rather than fail it.
       wake.wait(std::nullopt);  // the one kept wake: at once
       const auto b = std::chrono::steady_clock::now();
       wake.wait(milliseconds(40));  // nothing more is pending
       const auto c = std::chrono::steady_clock::now();
       // The 20 ms leave room for a busy machine; a wait that had taken the limit of the second
       // one would need 40 ms.
       EXPECT_LT(b - a, milliseconds(20));
       EXPECT_GE(c - b, milliseconds(40));
     }},
    {"OwnerStrokeIdsWrapToOne",
     [](Rig& rig) {
       std::uint64_t t = ready_to_draw(rig);
       // Starts at the largest 32-bit id. The next must be 1, as a plain increment would give 0.
       rig.state->with_loop([](ov::OverlayLoop& l) { l.pen.next_id = 0xFFFFFFFFu; });
       owner_stroke(rig, t, 0);
       owner_stroke(rig, t, 0);
       const auto sent = rig.strokes_sent();
       // Without drags a stroke is two pieces, the press and the release, so index 2 is the start
       // of the second stroke.
       ASSERT_EQ(sent.size(), 4u);
       EXPECT_EQ(sent[0].id, 0xFFFFFFFFu);
       EXPECT_EQ(sent[2].id, 1u);
     }},
    {"SleepsFollowTheState",
     [](Rig& rig) {
       // With nothing to show and no source there is no sleep length at all: the loop waits until
       // it is woken.
       EXPECT_EQ(rig.pass(T0), std::nullopt) << "idle";
       rig.share();
       rig.viewer_stroke(timed_piece(5, T0, 2, 10, true, true, 0));
       EXPECT_EQ(rig.pass(T0 + 1'000'000), milliseconds(250)) << "shown";
       rig.drawing(1);
       EXPECT_EQ(rig.pass(T0 + 1'100'000), milliseconds(16)) << "drawing";
       const std::string folder = ::testing::TempDir() + "overlay-sleeps-" + std::to_string(::getpid());
       // Switches evidence on in the loop itself, so the case does not depend on the environment
       // variable.
       rig.state->with_loop([&](ov::OverlayLoop& l) {
         l.evidence.state = ov::OverlayEvidence::State::on;
         l.evidence.folder = folder;
       });
       rig.drawing(0);
       rig.pass(T0 + 2'000'000);  // paints and writes a snapshot
       rig.viewer_stroke(timed_piece(6, T0, 2, 10, true, true, 0));
       // The new stroke paints 10 ms after the last snapshot, too soon for another, and the one
       // held back shortens the sleep from 250 ms to 100 ms.
       EXPECT_EQ(rig.pass(T0 + 2'010'000), milliseconds(100)) << "a snapshot waits";
       std::error_code ignored;
       std::filesystem::remove_all(folder, ignored);
     }},
};

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Overlay, OverlayLoopTable, ::testing::ValuesIn(loop_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OverlayLoop, FailingShowIsLoggedOnEveryPaintUntilOneSucceeds) {
  // Declared before the rig, so it outlives the panel that draws on it.
  bp::MainLoop loop;  // not running yet: the panel cannot draw
  Rig rig({2000, 1, 0}, 1920, 1080, &loop);
  account_test::LogLines warnings("marks");
  rig.share();
  rig.viewer_stroke(timed_piece(5, T0, 2, 10, true, true, 0));
  // Nothing new arrives between these passes. They paint again only because the show failed and
  // the picture still counts as not shown.
  for (int i = 0; i < 3; ++i) rig.pass(T0 + 20'000 * i);
  EXPECT_EQ(rig.state->counts().paints, 3u);
  std::thread runner([&] { loop.run(); });
  while (!loop.running()) std::this_thread::yield();
  // The first pass with the loop running paints and succeeds. The one after it must find nothing
  // to do, which makes four paints in all.
  rig.pass(T0 + 100'000);
  rig.pass(T0 + 120'000);
  loop.stop();
  runner.join();
  EXPECT_EQ(rig.state->counts().paints, 4u) << "shown at last: nothing more to paint";
  const auto lines = warnings.lines();
  // One warning per failed show, and none from the show that succeeded.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(line, "warning overlay: no AppKit main loop to draw on");
  EXPECT_TRUE(rig.panel->state().up);
}

TEST(OverlayLoop, HubPublishingWhileTheThreadPaintsDoesNotDeadlock) {
  // The real clock and the real thread.
  Rig rig({2000, 1, 1});
  rig.state = ov::start(rig.panel, rig.hub, 1920, 1080);
  rig.where = {0, 0, 320, 180};  // small pictures: many passes in the test's time
  rig.share();
  auto thread = ov::spawn_thread(rig.state);
  // Taken now because the handle is replaced below, and the flag has to be readable after that.
  const auto ended = thread.ended_flag();
  ASSERT_TRUE(thread.running());
  std::atomic<bool> done{false};
  std::thread viewer([&] {
    std::uint32_t id = 1;
    while (!done.load()) {
      // The hub is held while a stroke is published to the overlay observing it, and meanwhile the
      // drawing thread sends the owner's pieces to the same hub. A wrong order of locks between
      // the two would hang here.
      rig.hub->with([&](bm::MarksHub& h) {
        h.slot_for("ann", "ann");
        auto piece = timed_piece(id++, h.now(), 3, 5, true, true, 2000);
        piece.slot = h.persons.at("ann").slot;
        h.publish(bm::MarkMessage(piece), false, bm::SessionId{99});
      });
      std::this_thread::sleep_for(microseconds(300));
    }
  });
  // Owner input counts once a picture is up.
  while (!rig.panel->state().up) std::this_thread::sleep_for(milliseconds(1));
  // Drags every 2 ms come much faster than the passes, so input keeps arriving while the thread
  // paints.
  const auto until = std::chrono::steady_clock::now() + milliseconds(400);
  double x = 100;
  rig.panel->point({Down{std::nullopt, x, 100}});
  while (std::chrono::steady_clock::now() < until) {
    rig.panel->point({Move{std::nullopt, x += 20, 100, true}});
    std::this_thread::sleep_for(milliseconds(2));
  }
  rig.panel->point({Up{x, 100}});
  done = true;
  viewer.join();
  // Letting go of the handle waits for the thread, and the thread has given
  // the overlay back: the platform it draws through may go right after.
  thread = ov::OverlayThread{};
  EXPECT_TRUE(ended->load());
  // The rig's own reference is the last one left.
  EXPECT_EQ(rig.state.use_count(), 1);
  // Far fewer than 400 ms allow at 16 ms a pass, so that a slow machine does not fail the test.
  EXPECT_GT(rig.state->counts().paints, 5u);
  EXPECT_FALSE(rig.strokes_sent().empty());
}

TEST(OverlayLoop, InputSinkLetsAStoppedOverlayGo) {
  Rig rig;
  std::weak_ptr<ov::OverlayState> weak = rig.state;
  // The hub's observer is cleared first, so that the panel's input sink is what is being tested as
  // a possible owner.
  rig.hub->with([](bm::MarksHub& h) { h.set_observer(nullptr); });
  rig.state.reset();
  EXPECT_TRUE(weak.expired()) << "the panel's sink holds the state weakly";
  rig.panel->point({Move{std::nullopt, 1, 1, false}});  // nothing to reach: nothing happens
}

TEST(OverlayLoop, StartGivesTheObserverTheSettingsAndTheOwnersChip) {
  Rig rig({4000, 0, 1});
  // One pass lets the loop take in what the start gave the observer, before its state is looked
  // at.
  rig.pass(T0);
  rig.state->with_loop([&](ov::OverlayLoop& l) {
    EXPECT_EQ(l.settings, (bm::MarksSettings{4000, 0, 1}));
    EXPECT_TRUE(l.view.own_only);
    // Stops the lambda when the chip is missing, since at() below would throw.
    ASSERT_TRUE(l.view.chips.contains(rig.owner_slot()));
    EXPECT_TRUE(l.view.chips.at(rig.owner_slot()).mine);
  });
}

}  // namespace
