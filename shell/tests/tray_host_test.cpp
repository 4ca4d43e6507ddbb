// The tray over the real host program, with the model link's stand-in (which
// never reaches the host's model): the one automatic restart of a host that
// does not answer, and the tray's start after the host was stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "brindlet_shell/app/shell_app.hpp"
#include "brindlet_shell/door.hpp"
#include "brindlet_shell/host.hpp"
#include "brindlet_shell/main.hpp"
#include "brindlet_shell/tray.hpp"
#include "support/temp_folder.hpp"

#ifdef BRINDLET_HOST_PROGRAM

namespace tray_host_test {

using namespace brindlet_shell;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

/// The shell's real steps with the tray, offscreen; a condition checked after
/// every reading, event and refresh ends the loop once it holds.
struct Steps : tray::TraySteps {
  std::function<bool(app::ShellApp&)> until;
  std::vector<json> page_events;
  bool satisfied = false;

  void read_door(app::ShellApp& a, bool start_host) override {
    TraySteps::read_door(a, start_host);
    check(a);
  }
  void handle(app::ShellApp& a, app::ShellEvent& event) override {
    TraySteps::handle(a, event);
    check(a);
  }
  void refresh_tray(app::ShellApp& a) override {
    TraySteps::refresh_tray(a);
    check(a);
  }
  void send_page_event(app::ShellApp&, const std::string& label, const std::string& name,
                       const json& body) override {
    page_events.push_back({{"label", label}, {"name", name}, {"body", body}});
  }
  // Ending a test's loop leaves the host to the test's own clean-up.
  void quit_from_tray(app::ShellApp& a) override { app::Steps::quit_from_tray(a); }

  void check(app::ShellApp& a) {
    if (!satisfied && until && until(a)) {
      satisfied = true;
      a.exit_status = 0;
    }
  }
};

struct TrayHost : ::testing::Test {
  void SetUp() override {
    main::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      log.push_back({json::parse(line), app::Clock::now()});
    });
    root = folder.path / "root";
    wrapper = folder.path / "host-wrapper";
    std::ofstream(wrapper) << "#!/bin/sh\nif [ $# -gt 0 ]; then exec '" << BRINDLET_HOST_PROGRAM << "' \"$@\"; fi\n"
                           << "exec '" << BRINDLET_HOST_PROGRAM
                           << "' --local --fixture --no-netcheck --native-port 0 --wt-port 0\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    ::setenv("BRINDLET_DATA_DIR", root.c_str(), 1);
    ::setenv("BRINDLET_HOST_BIN", wrapper.c_str(), 1);
    app.started_at = app::Clock::now();
    main::set_start_instant(app.started_at);
    app.host_folder = root / "host";
    app.door_read_at = app.started_at;
    app.loop_proxy = loop.proxy();
    app.offscreen = true;
    app.windows["main"] = nullptr;
    auto link = app::spawn_model_link(loop.proxy());
    ASSERT_TRUE(link.has_value());
    app.model_commands = std::move(*link);
  }

  void TearDown() override {
    for (const pid_t pid : started_pids()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, WNOHANG);
    }
    app.model_commands.reset();
    app.watcher.reset();
    main::set_log_sink({});
    ::unsetenv("BRINDLET_DATA_DIR");
    ::unsetenv("BRINDLET_HOST_BIN");
  }

  bool run(std::function<bool(app::ShellApp&)> until, std::chrono::seconds limit = 60s) {
    steps.until = std::move(until);
    app.quit_after = app::Clock::now() + limit;
    loop.run(app, steps);
    return steps.satisfied;
  }

  struct Line {
    json record;
    app::Instant at;
  };
  std::vector<Line> records(std::string_view event) {
    std::lock_guard lock(mutex);
    std::vector<Line> out;
    for (const auto& l : log) {
      if (l.record.value("event", "") == event) out.push_back(l);
    }
    return out;
  }
  std::vector<pid_t> started_pids() {
    std::vector<pid_t> out;
    for (const auto& r : records("host_started")) out.push_back(r.record["pid"].get<pid_t>());
    return out;
  }
  static std::string heading(const app::ShellApp& a) {
    return a.tray_model && !a.tray_model->items.empty() ? a.tray_model->items[0].label : "";
  }

  test_support::TempFolder folder;
  fs::path root, wrapper;
  std::mutex mutex;
  std::vector<Line> log;
  app::EventLoop loop;
  app::ShellApp app;
  Steps steps;
};

TEST_F(TrayHost, AHostThatNeverAnswersIsRestartedOnceAfterEightSecondsThenShownSilent) {
  // Done once the second host, too, is shown silent.
  ASSERT_TRUE(run([this](app::ShellApp& a) {
    const auto pids = started_pids();
    return a.auto_restarted && pids.size() == 2 && a.host_state == app::HostState::running && a.door &&
           a.door->pid && static_cast<pid_t>(*a.door->pid) == pids[1] && heading(a) == "brindlet isn't responding.";
  }, 90s));

  const auto restarts = records("host_auto_restart_unresponsive");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].record, (json{{"event", "host_auto_restart_unresponsive"}}));
  // Measured from the first reading that found the host running.
  std::optional<app::Instant> running_at;
  for (const auto& h : records("host")) {
    if (h.record["state"] == "running") {
      running_at = h.at;
      break;
    }
  }
  ASSERT_TRUE(running_at.has_value());
  const auto after = restarts[0].at - *running_at;
  EXPECT_GE(after, 8s);
  EXPECT_LT(after, 9s);
  // One kill of the first host, one new host, and the second host's own
  // eight seconds have passed without another restart.
  const auto kills = records("host_restart");
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(started_pids().size(), 2u);
  EXPECT_EQ(kills[0].record["pid"], started_pids().at(0));
  ASSERT_NE(app.tray_model, nullptr);
  EXPECT_EQ(app.tray_model->items.at(1).id, "restart");
  const auto shown = records("tray_set");
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().record["tray"]["items"][0]["heading"], "brindlet isn't responding.");
}

TEST_F(TrayHost, AfterTheHostStopsTheTrayOffersAStartThatStartsOne) {
  // Older than fifteen seconds: a host that ends is not replaced by itself.
  app.started_at -= 16s;
  app.auto_restarted = true;  // this test is about the start, not the restart
  int stage = 0;
  std::optional<json> absent_tray, after_start;
  ASSERT_TRUE(run([&](app::ShellApp& a) {
    if (stage == 0 && a.host_state == app::HostState::running) {
      stage = host::stop() ? 1 : 3;
    } else if (stage == 1 && a.host_state == app::HostState::absent) {
      absent_tray = tray::journey_op(a, steps, "tray", json::object());
      steps.page_events.clear();
      after_start = tray::journey_op(a, steps, "tray_item", json{{"item", "start"}});
      stage = 2;
    } else if (stage == 2 && a.host_state == app::HostState::running) {
      return true;
    }
    return stage == 3;
  }));
  ASSERT_EQ(stage, 2);
  ASSERT_TRUE(absent_tray.has_value());
  EXPECT_EQ((*absent_tray)["ok"], true);
  EXPECT_EQ((*absent_tray)["value"]["items"][0], (json{{"heading", "brindlet is not running on this computer."}}));
  EXPECT_EQ((*absent_tray)["value"]["items"][1], (json{{"enabled", true}, {"id", "start"}, {"label", "Start brindlet"}}));
  ASSERT_TRUE(after_start.has_value());
  EXPECT_EQ((*after_start)["value"]["items"][0], (json{{"heading", "Starting"}}));
  ASSERT_FALSE(steps.page_events.empty());
  EXPECT_EQ(steps.page_events.front(), (json{{"label", "main"}, {"name", "host"}, {"body", {{"state", "starting"}}}}));
  EXPECT_EQ(started_pids().size(), 2u);
  EXPECT_EQ(heading(app), "Checking brindlet.");
}

}  // namespace tray_host_test

#endif
