// The pill's rules without a display: the snapping and layout geometry, the
// starting place, the show rule, and `sync` on a clock of the test's own with
// a maker that makes no panel.
#include <gtest/gtest.h>

#include <algorithm>

#include "brindlet_shell/app/page_messages.hpp"
#include "brindlet_shell/app/shell_app.hpp"
#include "brindlet_shell/main.hpp"
#include "brindlet_shell/pill.hpp"
#include "support/recording_steps.hpp"
#include "support/temp_folder.hpp"

namespace pill_test {

using namespace brindlet_shell;
using namespace std::chrono_literals;
using pill::PillEdge;
using pill::Rect;
using nlohmann::json;

// Reaches from x 0 to 1440 and y 25 to 900, so with the margin of 8 a 320 × 44 pill sits at y 33
// on top, y 848 at the bottom and x 1112 on the right.
const Rect kLaptop{0, 25, 1440, 875};

TEST(PillSnapRect, SnapsToTheNearestEdgeWithTheMargin) {
  struct Case {
    const char* name;
    Rect r;
    std::vector<Rect> areas;
    pill::Snapped want;
  };
  // The pill's centre chooses the area and the edge, by signed distance: a centre past an edge
  // counts as less than zero. In the last row the centre (165, 27) is 65 beyond the right side,
  // which beats the 27 to the top, and x becomes 100 - 320 - 8 = -228. The other coordinate is
  // only moved as far as the margins require.
  const std::vector<Case> cases{
      {"the starting place stays on top", {560, 33, 320, 44}, {kLaptop}, {{560, 33, 320, 44}, PillEdge::top}},
      {"dragged right, its centre off the area", {1300, 400, 320, 44}, {kLaptop}, {{1112, 400, 320, 44}, PillEdge::right}},
      {"near the top, x kept within the margins", {-50, 60, 320, 44}, {kLaptop}, {{8, 33, 320, 44}, PillEdge::top}},
      {"near the bottom", {700, 850, 320, 44}, {kLaptop}, {{700, 848, 320, 44}, PillEdge::bottom}},
      {"near the left, y kept", {-100, 400, 320, 44}, {kLaptop}, {{8, 400, 320, 44}, PillEdge::left}},
      {"left, y brought into the margins", {10, 700, 44, 320}, {{0, 0, 1000, 1000}}, {{8, 672, 44, 320}, PillEdge::left}},
      {"right of a second display", {2950, 300, 320, 44}, {kLaptop, {1440, 0, 1920, 1080}},
       {{3032, 300, 320, 44}, PillEdge::right}},
      // Centre (1900, 900) is below both: 940 + 475 from the first's centre (960, 425), 1000 + 475 from the second's.
      {"outside every area: the nearest centre", {1740, 878, 320, 44}, {{0, 0, 1920, 850}, {1920, 0, 1960, 850}},
       {{1592, 798, 320, 44}, PillEdge::bottom}},
      // Centre (500, 300) lies in the gap, 200 from both centres: the first wins (the second would give top).
      {"outside every area: the first of equals", {340, 278, 320, 44}, {{0, 0, 1000, 200}, {0, 400, 1000, 200}},
       {{340, 148, 320, 44}, PillEdge::bottom}},
      {"a pill wider than its area", {5, 5, 320, 44}, {{0, 0, 100, 100}}, {{-228, 8, 320, 44}, PillEdge::right}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pill::snap_rect(c.r, c.areas), c.want) << c.name;
  }
}

// With the rectangle as its own area, the margins would leave x a range from 108 to 420 - 320 - 8
// = 92, which is empty; the left margin wins, giving 108.
TEST(PillSnapRect, WithoutAreasTheRectangleItselfIsTheArea) {
  // Its own centre sits equally far from top and bottom: the top edge, 8 in from its corner.
  EXPECT_EQ(pill::snap_rect({100, 100, 320, 44}, {}), (pill::Snapped{{108, 108, 320, 44}, PillEdge::top}));
  // An empty rectangle is taken as 1 × 1 and keeps its own size.
  EXPECT_EQ(pill::snap_rect({-5, 7, 0, 0}, {}), (pill::Snapped{{3, 15, 0, 0}, PillEdge::top}));
}

// The edge's own side stays put and the size changes evenly along the other axis. A top pill
// centred on 560 + 160 = 720 goes to 720 - 100 = 620 at width 200; at the odd width 401 the half
// point is dropped and x is 520. No display areas are passed, so the result is not fitted to one.
TEST(PillLayout, KeepsTheAnchorOfItsEdge) {
  struct Case {
    PillEdge edge;
    Rect frame;
    std::uint32_t w, h;
    Rect want;
  };
  const std::vector<Case> cases{
      {PillEdge::top, {560, 33, 320, 44}, 200, 44, {620, 33, 200, 44}},
      {PillEdge::top, {560, 33, 320, 44}, 401, 60, {520, 33, 401, 60}},
      {PillEdge::right, {1112, 400, 320, 44}, 200, 100, {1232, 372, 200, 100}},
      {PillEdge::bottom, {700, 848, 320, 44}, 100, 80, {810, 812, 100, 80}},
      {PillEdge::left, {8, 400, 320, 44}, 100, 20, {8, 412, 100, 20}},
  };
  for (const auto& c : cases) {
    const Rect got = pill::layout_rect(c.frame, c.edge, c.w, c.h);
    EXPECT_EQ(got, c.want) << pill::edge_word(c.edge);
    // The anchor in words: a right pill keeps its right side, a bottom one its bottom.
    if (c.edge == PillEdge::right) {
      EXPECT_EQ(got.x + std::int64_t(got.w), c.frame.x + std::int64_t(c.frame.w));
    }
    if (c.edge == PillEdge::bottom) {
      EXPECT_EQ(got.y + std::int64_t(got.h), c.frame.y + std::int64_t(c.frame.h));
    }
  }
}

// A journey beats a remembered frame, which beats the first area. The remembered corner is used as
// it is, even with a negative y, and its size is ignored. For the first area x is (1440 - 320) / 2
// = 560 and y is 25 + 8 = 33; the second display plays no part.
TEST(PillStart, JourneyRememberedFirstAreaOrNoDisplay) {
  using P = std::pair<std::int32_t, std::int32_t>;
  const std::vector<Rect> areas{kLaptop, {1440, 0, 1920, 1080}};
  EXPECT_EQ(pill::start_position(false, std::nullopt, areas), P(560, 33));
  EXPECT_EQ(pill::start_position(false, Rect{17, -4, 999, 999}, areas), P(17, -4));
  EXPECT_EQ(pill::start_position(true, Rect{17, -4, 999, 999}, areas), P(-30000, -30000));
  EXPECT_EQ(pill::start_position(false, std::nullopt, {}), P(560, 8));
}

app::TrayState tray(std::optional<std::string> scope, std::optional<std::string> sign, int people,
                    bool linked = true) {
  app::TrayState s;
  s.linked = linked;
  s.scope = std::move(scope);
  s.sign_mode = std::move(sign);
  for (int i = 0; i < people; ++i) {
    app::TrayPerson person;
    person.id = "p" + std::to_string(i);
    person.name = "Ann";
    s.people.push_back(person);
  }
  return s;
}

// A pill needs a linked state, a scope other than "off" and a sign mode. Under "only_me" with
// "sharing" it also needs a person, while "always" or "everyone" shows it with nobody there.
TEST(PillShowRule, Table) {
  struct Case {
    app::TrayState state;
    bool want;
  };
  const std::vector<Case> cases{
      {tray("only_me", "sharing", 0), false},
      {tray("only_me", "sharing", 1), true},
      {tray("only_me", "always", 0), true},
      {tray("everyone", "sharing", 0), true},
      {tray("everyone", std::nullopt, 3), false},
      {tray("off", "always", 2), false},
      {tray(std::nullopt, "always", 2), false},
      {tray("everyone", "always", 2, false), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(pill::should_show(cases[i].state), cases[i].want) << i;
  EXPECT_FALSE(pill::should_show(std::nullopt));
}

// Runs pill::sync on times given as offsets from t0, so thirty seconds pass without waiting. State
// lives in app between calls: tray_state says what is wanted, pill what exists, pill_timer when it
// is to go.
class PillSync : public ::testing::Test {
 protected:
  void SetUp() override {
    main::set_log_sink([this](std::string_view line) { log.push_back(json::parse(line)); });
  }
  void TearDown() override { main::set_log_sink({}); }

  void sync(app::Instant now) { pill::sync(app, now, make); }
  std::vector<std::string> events() const {
    std::vector<std::string> names;
    for (const auto& l : log) names.push_back(l.value("event", ""));
    return names;
  }

  app::ShellApp app;
  int made = 0;
  pill::Maker make = [this](app::ShellApp&) {
    ++made;
    return std::make_shared<app::Pill>();
  };
  std::vector<json> log;
  const app::Instant t0 = app::Clock::now();
};

TEST_F(PillSync, APersonBringsThePillAndItGoesThirtySecondsAfterTheyLeave) {
  app.tray_state = tray("only_me", "sharing", 0);
  sync(t0);
  EXPECT_FALSE(app.pill);

  app.tray_state = tray("only_me", "sharing", 1);
  sync(t0 + 1s);
  ASSERT_TRUE(app.pill);
  EXPECT_EQ(made, 1);
  sync(t0 + 2s);
  EXPECT_EQ(made, 1) << "an existing pill is kept, not made again";

  app.tray_state = tray("only_me", "sharing", 0);
  sync(t0 + 10s);
  ASSERT_TRUE(app.pill);
  // The first sync after the person left, at 10 s, sets the timer to 10 + 30 = 40 s. The pill is
  // still there at 39 s and closes at 40 s itself, not after it.
  ASSERT_EQ(app.pill_timer, t0 + 40s);
  sync(t0 + 39s);
  EXPECT_TRUE(app.pill);
  EXPECT_EQ(app.pill_timer, t0 + 40s) << "a later sync does not push the hide time back";
  EXPECT_TRUE(log.empty());
  sync(t0 + 40s);
  EXPECT_FALSE(app.pill);
  EXPECT_FALSE(app.pill_timer);
  EXPECT_EQ(events(), std::vector<std::string>{"pill_closed"});
  EXPECT_TRUE(log[0]["ms"].is_number());
  EXPECT_EQ(log[0].size(), 2u);
}

TEST_F(PillSync, ReturningBeforeTheHideTimeKeepsThePill) {
  app.tray_state = tray("only_me", "sharing", 1);
  sync(t0);
  const auto* first = app.pill.get();
  app.tray_state = tray("only_me", "sharing", 0);
  sync(t0 + 1s);
  ASSERT_TRUE(app.pill_timer);
  app.tray_state = tray("only_me", "sharing", 1);
  // The first leave at 1 s set the hide time to 31 s, so a return at 30 s is just in time and
  // clears it. The next leave starts again at 31 + 30 = 61 s; with the old time kept, the pill
  // would already be gone at 60 s.
  sync(t0 + 30s);
  EXPECT_FALSE(app.pill_timer);
  EXPECT_EQ(app.pill.get(), first);
  app.tray_state = tray("only_me", "sharing", 0);
  sync(t0 + 31s);
  sync(t0 + 60s);
  EXPECT_TRUE(app.pill) << "the hide time counts from the second leave";
  sync(t0 + 61s);
  EXPECT_FALSE(app.pill);
  EXPECT_EQ(made, 1);
}

TEST_F(PillSync, EveryoneShowsWithNobodyAndNoSignModeNever) {
  app.tray_state = tray("everyone", "sharing", 0);
  sync(t0);
  EXPECT_TRUE(app.pill);
  app.pill.reset();
  app.tray_state = tray("everyone", std::nullopt, 4);
  sync(t0);
  EXPECT_FALSE(app.pill);
  EXPECT_FALSE(app.pill_timer);
}

TEST_F(PillSync, TheStartHoldKeepsThePillBackAndAFailedMakeIsTriedAgain) {
  app.tray_state = tray("everyone", "always", 0);
  app.pill_wait = t0 + 3s;
  sync(t0);
  EXPECT_FALSE(app.pill);
  EXPECT_EQ(made, 0);
  app.pill_wait.reset();  // the main page painted, or 3 s passed
  // This maker fails by returning an empty pointer. app.pill then stays empty, so the sync a
  // second later calls the maker again.
  make = [this](app::ShellApp&) {
    ++made;
    return std::shared_ptr<app::Pill>{};
  };
  sync(t0 + 1s);
  EXPECT_FALSE(app.pill);
  EXPECT_EQ(made, 1);
  sync(t0 + 2s);
  EXPECT_EQ(made, 2);
}

/// The loop with the pill's own refresh: a pill whose hide time passes is
/// closed when the loop wakes for that time.
class SyncingSteps : public test_support::RecordingSteps {
 public:
  // Uses the real clock, unlike the fixture's sync, since a refresh is handed no time of the
  // test's own; the base call still records it.
  void refresh_pill(app::ShellApp& a) override {
    RecordingSteps::refresh_pill(a);
    pill::sync(a, app::Clock::now(), [](app::ShellApp&) { return std::make_shared<app::Pill>(); });
  }
};

TEST_F(PillSync, TheLoopClosesThePillWhenItsHideTimePasses) {
  test_support::TempFolder folder;
  app.started_at = app::Clock::now();
  main::set_start_instant(app.started_at);
  app.host_folder = folder.path / "host";
  app.ui_folder = folder.path / "ui";
  app.door_read_at = app.started_at;
  app.login = true;  // no main window, so no start hold
  app.pill = std::make_shared<app::Pill>();
  // No tray state is set, so nothing calls for the pill, and its hide time is already running: due
  // at 100 ms, well before quit_after ends the run at 400 ms.
  app.pill_timer = app.started_at + 100ms;
  app.quit_after = app.started_at + 400ms;
  SyncingSteps steps;
  app::EventLoop loop;
  EXPECT_EQ(loop.run(app, steps), 0);
  EXPECT_FALSE(app.pill);
  EXPECT_FALSE(app.pill_timer);
  const auto names = events();
  EXPECT_EQ(std::count(names.begin(), names.end(), "pill_closed"), 1) << ::testing::PrintToString(names);
}

TEST_F(PillSync, TheMainPagesFirstPaintEndsTheStartHold) {
  app.tray_state = tray("everyone", "always", 0);
  app.pill_wait = t0 + 3s;
  SyncingSteps steps;
  steps.refresh_pill(app);
  EXPECT_FALSE(app.pill) << "held until the main page paints";
  // Another surface painting does not end the hold.
  app::on_ui_call(app, steps, {"squad:1", R"({"id":1,"name":"painted"})", "brindlet-ui://localhost/next/index.html", t0});
  EXPECT_FALSE(app.pill);
  // The pill exists when this call returns, so the hold has to be dropped before refresh_pill runs
  // its sync; in the other order the refresh would still be held back.
  app::on_ui_call(app, steps, {"main", R"({"id":2,"name":"painted"})", "brindlet-ui://localhost/next/index.html", t0});
  EXPECT_TRUE(app.pill);
  EXPECT_FALSE(app.pill_wait);
}

}  // namespace pill_test
