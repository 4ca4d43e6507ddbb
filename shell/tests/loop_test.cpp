/*
 * Runs the shell's event loop in-process with recorded steps in place of the desktop and checks
 * what it calls, logs and returns. The fixture sets the start instant, a temporary folder and a
 * log sink; a test then sets deadlines or posts events through a proxy, and compares the recorded
 * calls and parsed log lines once run() has come back. The last tests call the deadline arithmetic
 * directly, without a loop.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "brindlet_shell/app/shell_app.hpp"
#include "brindlet_shell/main.hpp"
#include "support/recording_steps.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace brindlet_shell;
using namespace std::chrono_literals;
using test_support::RecordingSteps;

struct LoopTest : ::testing::Test {
  void SetUp() override {
    // Each line is parsed as it arrives, so a line that is not valid JSON throws here instead of
    // being stored.
    main::set_log_sink([this](std::string_view line) { log.push_back(nlohmann::json::parse(line)); });
    app.started_at = app::Clock::now();
    // The log's "ms" values count from this instant. It equals app.started_at, so they can be
    // compared with deadlines set relative to the start.
    main::set_start_instant(app.started_at);
    app.host_folder = folder.path / "host";
    app.ui_folder = folder.path / "ui";
    app.door_read_at = app.started_at;
  }
  // The sink holds a pointer to this fixture, so it has to go before the fixture does.
  void TearDown() override { main::set_log_sink({}); }

  std::vector<std::string> events_logged() const {
    std::vector<std::string> names;
    for (const auto& line : log) names.push_back(line.value("event", ""));
    return names;
  }

  test_support::TempFolder folder;
  std::vector<nlohmann::json> log;
  app::ShellApp app;
  RecordingSteps steps;
};

// The quit deadline has already passed when run() is called, yet the start-up steps and both links
// are still carried out before the loop ends.
TEST_F(LoopTest, StartsUpInOrderAndQuitAfterZeroEndsAtTheFirstTimerWake) {
  app.quit_after = app.started_at;
  app.start_links = {"brindlet:one", "brindlet:two"};
  app::EventLoop loop;
  EXPECT_EQ(loop.run(app, steps), 0);
  // The first show_main belongs to the start itself; after it each link brings its own show_main
  // followed by a page message.
  const std::vector<std::string> want{
      "journey_door", "watch", "read_door+start", "make_tray", "refresh_tray", "show_main",
      "show_main", R"(page:main:link:{"url":"brindlet:one"})",
      "show_main", R"(page:main:link:{"url":"brindlet:two"})",
      "remember_main",  // the quit path
      "remember_main",  // the end of the loop
  };
  EXPECT_EQ(steps.calls, want);
  EXPECT_TRUE(std::filesystem::is_directory(app.host_folder));
  // The start links are handled before "started" is written. Only the length of a link is logged:
  // "brindlet:one" has 12 characters.
  EXPECT_EQ(events_logged(), (std::vector<std::string>{"link", "link", "started", "quit_after"}));
  EXPECT_EQ(log[0], (nlohmann::json{{"event", "link"}, {"chars", 12}}));
  const auto& started = log[2];
  // The three keys are event, ms and ui, so a key added to this line fails here.
  EXPECT_EQ(started.size(), 3u);
  EXPECT_TRUE(started["ms"].is_number_float());
  EXPECT_EQ(started["ui"], app.ui_folder.string());
  EXPECT_TRUE(log[3]["ms"].is_number_float());
  ASSERT_TRUE(app.pill_wait);
  EXPECT_EQ(*app.pill_wait, app.started_at + 3s);
}

// A login start without links leaves out show_main, and offscreen leaves out make_tray, though
// refresh_tray is still called. The failed watch is logged and does not stop the loop or change
// its exit status.
TEST_F(LoopTest, LoginWithoutLinksShowsNoWindowAndOffscreenMakesNoTray) {
  app.login = true;
  app.offscreen = true;
  app.quit_after = app.started_at;
  steps.watch_error = "no watching here";
  app::EventLoop loop;
  EXPECT_EQ(loop.run(app, steps), 0);
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"journey_door", "watch", "read_door+start", "refresh_tray",
                                                   "remember_main", "remember_main"}));
  EXPECT_FALSE(app.pill_wait);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], (nlohmann::json{{"event", "error"}, {"stage", "watch"}, {"message", "no watching here"}}));
}

TEST_F(LoopTest, QuitAfterDeadlineIsKeptNotAnticipated) {
  app.quit_after = app.started_at + 300ms;
  app::EventLoop loop;
  EXPECT_EQ(loop.run(app, steps), 0);
  const double ms = log.back()["ms"].get<double>();
  EXPECT_EQ(log.back()["event"], "quit_after");
  // The lower bound is the rule under test: waking early must not end the loop. The upper bound is
  // loose to allow for a slow machine.
  EXPECT_GE(ms, 300.0);
  EXPECT_LT(ms, 2000.0);
}

TEST_F(LoopTest, PostsFromOtherThreadsArriveInOrderAndFailAfterTheEnd) {
  app::EventLoop loop;
  auto proxy = loop.proxy();
  // Posted before the loop runs: handled on its first pass, in order.
  ASSERT_TRUE(proxy.post(app::Instance{{}}));
  ASSERT_TRUE(proxy.post(app::HostExited{7}));
  std::thread poster([proxy] {
    std::this_thread::sleep_for(200ms);
    proxy.post(app::Instance{{"  brindlet:Later "}});
    proxy.post(app::TrayIconClick{});
    proxy.post(app::Instance{{"brindlet:x", "--quit", "--no-focus"}});
    proxy.post(app::Instance{{"brindlet:never"}});
  });
  EXPECT_EQ(loop.run(app, steps), 0);
  poster.join();
  // Skips the six start-up calls, from journey_door to the first show_main.
  const std::vector<std::string> tail(steps.calls.begin() + 6, steps.calls.end());
  // The empty instance gives show_main and the host's exit gives event:4. The padded link arrives
  // trimmed with its capital kept, and the tray click adds no call. The instance with --quit ends
  // the loop without delivering its own link, so brindlet:never is not seen either.
  EXPECT_EQ(tail, (std::vector<std::string>{"show_main", "event:4", "show_main",
                                            R"(page:main:link:{"url":"brindlet:Later"})", "remember_main",
                                            "remember_main"}));
  EXPECT_EQ(log.back(), (nlohmann::json{{"event", "quit_asked"}}));
  EXPECT_FALSE(proxy.post(app::TrayIconClick{}));
}

TEST_F(LoopTest, TrayQuitDeadlineEndsTheLoopAfterAnEvent) {
  app.quit_at = app.started_at + 100ms;
  app::EventLoop loop;
  auto proxy = loop.proxy();
  std::thread poster([proxy] {
    std::this_thread::sleep_for(150ms);
    proxy.post(app::TrayIconClick{});
  });
  EXPECT_EQ(loop.run(app, steps), 0);
  poster.join();
  EXPECT_EQ(log.back(), (nlohmann::json{{"event", "quit_asked"}, {"by", "tray"}}));
  // The deadline is cleared once it has been acted on.
  EXPECT_FALSE(app.quit_at);
}

TEST_F(LoopTest, TrayQuitDeadlineEndsTheLoopWithoutAnyEvent) {
  app.quit_at = app.started_at + 100ms;
  app::EventLoop loop;
  EXPECT_EQ(loop.run(app, steps), 0);
  EXPECT_GE(app::Clock::now() - app.started_at, 100ms);
  EXPECT_EQ(log.back(), (nlohmann::json{{"event", "quit_asked"}, {"by", "tray"}}));
}

// Each deadline added to the first app is earlier than those before it, so each expectation can
// only hold if the new one is taken into account.
TEST(NextWakeup, EarliestOfEveryDeadline) {
  const auto t = app::Clock::now();
  app::ShellApp a;
  a.host_state = app::HostState::running;
  EXPECT_EQ(app::next_wakeup(a, t), std::nullopt);
  a.door_read_at = t;
  a.host_state = app::HostState::absent;
  EXPECT_EQ(app::next_wakeup(a, t), t + 1s);
  a.host_state = app::HostState::starting;
  EXPECT_EQ(app::next_wakeup(a, t), t + 250ms);
  a.pill_timer = t + 100ms;
  EXPECT_EQ(app::next_wakeup(a, t), t + 100ms);
  a.closing.push_back({nullptr, t + 50ms, 1});
  EXPECT_EQ(app::next_wakeup(a, t), t + 50ms);
  a.quit_after = t + 10ms;
  EXPECT_EQ(app::next_wakeup(a, t), t + 10ms);

  app::ShellApp u;
  u.host_state = app::HostState::running;
  u.unanswered_since = t;
  // The wake-up counts from unanswered_since and not from the time passed in: asked at t + 1s, it
  // is still t + 8s.
  EXPECT_EQ(app::next_wakeup(u, t + 1s), t + 8s);
  EXPECT_EQ(app::next_wakeup(u, t + 8s), std::nullopt);  // counted out: no more wake-ups for it
}

TEST(DeadlineAfter, UnrepresentableDeadlinesAreNone) {
  const auto t = app::Clock::now();
  EXPECT_EQ(app::deadline_after(t, 5), t + 5s);
  // So many seconds do not fit the clock. A wrapped sum could land in the past and end the loop at
  // once, so the result is no deadline.
  EXPECT_EQ(app::deadline_after(t, std::numeric_limits<std::uint64_t>::max()), std::nullopt);
}

}  // namespace
