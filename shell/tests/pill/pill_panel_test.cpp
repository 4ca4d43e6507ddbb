// The pill's panel on a private X display, in the test's own process: the
// model-link double brings the pill through the loop, and the window system's
// own tools (xprop, xwininfo) read back how the panel was made, placed,
// snapped, resized and hidden.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "brindlet_shell/app/page_messages.hpp"
#include "brindlet_shell/journey_ops.hpp"
#include "brindlet_shell/main.hpp"
#include "brindlet_shell/memory.hpp"
#include "brindlet_shell/pill.hpp"
#include "support/recording_steps.hpp"
#include "support/scripted_link.hpp"
#include "support/temp_folder.hpp"
#include "support/x_session.hpp"

// The web view's libraries keep caches for the life of the process, which the
// leak check would count: the same libraries the shell program sets aside.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libwebkit2gtk-4.1.so\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

namespace pill_panel_test {

using namespace brindlet_shell;
using namespace std::chrono_literals;
using nlohmann::json;

/// What a command prints on its standard output.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

/// Runs the toolkit until nothing is pending, then lets the server catch up.
void settle() {
  for (int round = 0; round < 5; ++round) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    gdk_display_sync(gdk_display_get_default());
    std::this_thread::sleep_for(20ms);
  }
}

/// The loop's steps for these tests: model states from the link double are
/// settled as the shell settles them, and the pill refreshes itself for real.
class PillSteps : public test_support::RecordingSteps {
 public:
  void refresh_pill(app::ShellApp& a) override {
    RecordingSteps::refresh_pill(a);
    pill::sync(a);
  }
  void reply(app::ShellApp&, const std::string& label, const std::string& call_id,
             const std::expected<json, std::string>& answer) override {
    replies.push_back(json{{"surface", label}, {"id", call_id},
                           {answer ? "value" : "error", answer ? *answer : json(answer.error())}});
  }
  void handle(app::ShellApp& a, app::ShellEvent& event) override {
    if (auto* state = std::get_if<app::ModelState>(&event)) {
      app::on_model_state(a, *this, *state, [](const app::ShellApp&) { return std::optional<std::uint64_t>{}; });
      // The pill is up once the state is settled: the loop has done its part.
      if (a.pill) a.exit_status = 0;
    }
  }
  std::vector<json> replies;
};

struct PillPanel : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    main::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      log.push_back(json::parse(line));
    });
    std::filesystem::create_directories(folder.path / "ui" / "next");
    std::ofstream(folder.path / "ui" / "next" / "index.html") << "<!doctype html><title>pill</title><p>pill</p>";
    app.started_at = app::Clock::now();
    main::set_start_instant(app.started_at);
    app.ui_folder = folder.path / "ui";
    app.shell_folder = folder.path / "shell";
    app.host_folder = folder.path / "host";
    app.door_read_at = app.started_at;
    app.login = true;  // no main window: the pill is the only surface
    app.host_state = app::HostState::running;
    app.loop_proxy = loop.proxy();
  }
  void TearDown() override {
    app.model_commands.reset();
    app.pill.reset();
    main::set_log_sink({});
  }

  /// Runs the loop with the link double posting a state that calls for the
  /// pill, until the pill is made (10 s at most).
  void bring_pill() {
    app::TrayState s;
    s.linked = true;
    s.scope = "everyone";
    s.sign_mode = "sharing";
    link.states = {s};
    auto spawned = app::spawn_model_link(loop.proxy(), link.body());
    ASSERT_TRUE(spawned.has_value());
    app.model_commands = std::move(*spawned);
    app.quit_after = app.started_at + 10s;
    EXPECT_EQ(loop.run(app, steps), 0);
    ASSERT_TRUE(app.pill);
    settle();
  }
  std::vector<json> logged(std::string_view event) {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    for (const auto& l : log) {
      if (l.value("event", "") == event) out.push_back(l);
    }
    return out;
  }
  std::uint64_t xid() const { return pill::sign_report(app).value()["windows"][0].get<std::uint64_t>(); }
  std::string xwininfo() const { return output_of("xwininfo -id " + std::to_string(xid())); }

  test_support::XSession session;
  test_support::TempFolder folder;
  std::mutex mutex;
  std::vector<json> log;
  app::EventLoop loop;
  app::ShellApp app;
  test_support::ScriptedLink link;
  PillSteps steps;
};

/// A number xwininfo prints after `label`, or -1.
long field(const std::string& text, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(label + R"(:\s+(-?\d+))"))) return -1;
  return std::stol(m[1]);
}

TEST_F(PillPanel, ThePanelFloatsOnEveryWorkspaceAndNeverTakesFocus) {
  bring_pill();
  ASSERT_NE(xid(), 0u);
  const std::string props = output_of("xprop -id " + std::to_string(xid()));
  for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                            "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_NE(props.find(state), std::string::npos) << state << "\n" << props;
  }
  EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos) << props;
  // Undecorated: the window asks for no title bar or borders.
  EXPECT_NE(props.find("_MOTIF_WM_HINTS"), std::string::npos) << props;

  const auto built = logged("page_built");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0]["surface"], "indicator");
  EXPECT_TRUE(logged("error").empty()) << logged("error").front();

  // On a 640 × 480 display without panels: centred 8 points below the top.
  const std::string info = xwininfo();
  EXPECT_EQ(field(info, "Absolute upper-left X"), 160) << info;
  EXPECT_EQ(field(info, "Absolute upper-left Y"), 8) << info;
  EXPECT_EQ(field(info, "Width"), 320) << info;
  EXPECT_EQ(field(info, "Height"), 44) << info;
  EXPECT_EQ(app.pill->edge, pill::PillEdge::top);
  EXPECT_EQ(screen::work_areas(), (std::vector<pill::Rect>{{0, 0, 640, 480}}));
  EXPECT_EQ(screen::primary_height(), 480u);
}

TEST_F(PillPanel, CaptureAnswersSayWhatX11CanKeepOutOfAPicture) {
  bring_pill();
  const auto window = xid();
  EXPECT_EQ(pill::sign_report(app), (json{{"kept_out_of_picture", "failed"}, {"windows", {window}}}));
  EXPECT_EQ(pill::window_capture(app, "indicator", pill::CaptureMode::shown),
            (json{{"window", window}, {"result", "supported"}}));
  EXPECT_EQ(pill::sign_report(app), (json{{"windows", {window}}})) << "shown is honoured, nothing kept out";
  for (auto mode : {pill::CaptureMode::blank, pill::CaptureMode::excluded}) {
    EXPECT_EQ(pill::window_capture(app, "indicator", mode), (json{{"window", window}, {"result", "failed"}}));
  }
  EXPECT_EQ(pill::sign_report(app), (json{{"kept_out_of_picture", "failed"}, {"windows", {window}}}));
  EXPECT_EQ(pill::window_capture(app, "main", pill::CaptureMode::shown), std::nullopt) << "no such window";
  app.pill.reset();
  EXPECT_EQ(pill::sign_report(app), std::nullopt);
  EXPECT_EQ(pill::window_capture(app, "indicator", pill::CaptureMode::shown), std::nullopt);
}

// The same answers through the page calls, as the pill's page makes them; the
// calls are the pill's own, so another surface gets none of them.
TEST_F(PillPanel, ThePillsPageCallsReachThePill) {
  bring_pill();
  const auto window = xid();
  const auto answer_to = [&](const std::string& label, const std::string& name, const json& args) {
    static std::uint64_t id = 0;
    steps.replies.clear();
    app::handle_call(app, steps, label, app::Call{++id, name, args});
    EXPECT_EQ(steps.replies.size(), 1u) << name;
    return steps.replies.empty() ? json() : steps.replies.back();
  };
  EXPECT_EQ(answer_to("indicator", "indicator.sign", json::object())["value"],
            (json{{"kept_out_of_picture", "failed"}, {"windows", {window}}}));
  EXPECT_EQ(answer_to("indicator", "window.capture", {{"mode", "shown"}})["value"],
            (json{{"window", window}, {"result", "supported"}}));
  EXPECT_EQ(answer_to("indicator", "window.capture", {{"mode", "excluded"}})["value"],
            (json{{"window", window}, {"result", "failed"}}));
  EXPECT_EQ(answer_to("indicator", "window.capture", {{"mode", "hidden"}})["error"], "bad_args");
  EXPECT_EQ(answer_to("main", "indicator.sign", json::object())["error"], "unknown_call");
  EXPECT_EQ(answer_to("main", "indicator.show", {{"on", false}})["error"], "bad_args");

  EXPECT_EQ(answer_to("indicator", "indicator.layout", {{"width", 200}, {"height", 40}})["value"], nullptr);
  settle();
  EXPECT_EQ(field(xwininfo(), "Width"), 200);
  EXPECT_EQ(field(xwininfo(), "Height"), 40);
  EXPECT_EQ(answer_to("indicator", "indicator.layout", {{"width", 2000}, {"height", 40}})["error"], "bad_args");

  EXPECT_EQ(answer_to("indicator", "indicator.show", {{"on", false}})["value"], nullptr);
  settle();
  EXPECT_FALSE(gtk_widget_get_visible(app.pill->panel));
  EXPECT_EQ(answer_to("indicator", "indicator.show", {{"on", true}})["value"], nullptr);
  settle();
  EXPECT_TRUE(gtk_widget_get_visible(app.pill->panel));

  app.pill.reset();
  EXPECT_EQ(answer_to("indicator", "indicator.sign", json::object())["error"], "no_pill");
  EXPECT_EQ(answer_to("indicator", "window.capture", {{"mode", "shown"}})["error"], "no_window");
}

TEST_F(PillPanel, ASnapTellsOnlyThePillsPageAndIsRememberedThenLayoutKeepsTheRightSide) {
  bring_pill();
  // Where a drag might leave it: half off the right of the display.
  gtk_window_move(GTK_WINDOW(app.pill->panel), 500, 300);
  app.pill->frame.x = 500;
  app.pill->frame.y = 300;
  settle();
  steps.calls.clear();
  pill::snap(app, steps);
  settle();
  EXPECT_EQ(steps.calls, (std::vector<std::string>{R"(page:indicator:indicator.edge:{"edge":"right"})"}));
  EXPECT_EQ(app.pill->edge, pill::PillEdge::right);
  std::string info = xwininfo();
  EXPECT_EQ(field(info, "Absolute upper-left X"), 640 - 320 - 8) << info;
  EXPECT_EQ(field(info, "Absolute upper-left Y"), 300) << info;
  const memory::Frame kept{312, 300, 320, 44};
  EXPECT_EQ(app.frames["pill"], kept);
  EXPECT_EQ(memory::load(app.shell_folder).frames["pill"], kept) << "written at once";

  pill::layout(app, 200, 100);
  settle();
  info = xwininfo();
  EXPECT_EQ(field(info, "Width"), 200) << info;
  EXPECT_EQ(field(info, "Height"), 100) << info;
  EXPECT_EQ(field(info, "Absolute upper-left X") + field(info, "Width"), 632) << info;
  EXPECT_EQ(field(info, "Absolute upper-left Y"), 272) << info;

  // A page asking for a size out of bounds gets the nearest allowed one.
  pill::layout(app, 5000, 1);
  settle();
  info = xwininfo();
  EXPECT_EQ(field(info, "Width"), 1200) << info;
  EXPECT_EQ(field(info, "Height"), 16) << info;

  // A drag asked for outside any pointer event has nothing to move with: it
  // only snaps, from where the wide pill now reaches (its centre near the left).
  steps.calls.clear();
  pill::drag(app, steps);
  EXPECT_EQ(steps.calls, (std::vector<std::string>{R"(page:indicator:indicator.edge:{"edge":"left"})"}));
  settle();
  info = xwininfo();
  EXPECT_EQ(field(info, "Absolute upper-left X"), 8) << info;
  EXPECT_EQ(field(info, "Absolute upper-left Y"), 314) << info;

  pill::show(app, false);
  settle();
  EXPECT_NE(xwininfo().find("IsUnMapped"), std::string::npos);
  EXPECT_TRUE(app.pill);
  pill::show(app, true);
  settle();
  EXPECT_NE(xwininfo().find("IsViewable"), std::string::npos);
}

TEST_F(PillPanel, ARememberedFrameIsWhereTheNextPillStarts) {
  // Only the corner counts: the pill keeps its own size.
  app.frames["pill"] = memory::Frame{2, 200, 999, 999};
  bring_pill();
  const std::string info = xwininfo();
  EXPECT_EQ(field(info, "Absolute upper-left X"), 2) << info;
  EXPECT_EQ(field(info, "Absolute upper-left Y"), 200) << info;
  EXPECT_EQ(field(info, "Width"), 320) << info;
  EXPECT_EQ(app.pill->edge, pill::PillEdge::left);
}

TEST_F(PillPanel, InAJourneyThePillIsOffTheDisplaysAndShowIsLoggedNotDone) {
  app.offscreen = true;
  bring_pill();
  EXPECT_EQ(journey::state_value(app)["pill"], true);
  const std::string info = xwininfo();
  EXPECT_EQ(field(info, "Absolute upper-left X"), -30000) << info;
  pill::show(app, false);
  settle();
  const auto shown = logged("indicator_show");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["on"], false);
  EXPECT_TRUE(shown[0]["ms"].is_number());
  EXPECT_NE(xwininfo().find("IsViewable"), std::string::npos) << "the panel is not touched";
}

}  // namespace pill_panel_test
