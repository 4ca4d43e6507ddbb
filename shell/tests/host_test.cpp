// The host module without a real host: program path, process check, page
// calls, exit handling's choices, and the folder watch on a real folder.
#include "brindlet_shell/host.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "brindlet_shell/door.hpp"
#include "brindlet_shell/journey.hpp"
#include "support/recording_steps.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace brindlet_shell;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(HostProgram, ComesFromTheEnvironmentOrLiesBesideTheShell) {
  const auto env_with = [](std::optional<std::string> bin) {
    return [bin](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "BRINDLET_HOST_BIN") return bin;
      return std::nullopt;
    };
  };
  // The value is used as given: a relative path is not resolved against the shell's folder.
  EXPECT_EQ(host::program_path(env_with("relative/host")), "relative/host");
  EXPECT_EQ(host::program_path(env_with(std::nullopt)), host::shell_folder() / "brindlet");
  // The link names the running executable, here the test program, so the expected folder does not
  // depend on the working directory or on how the program was called.
  EXPECT_EQ(host::shell_folder(), fs::read_symlink("/proc/self/exe").parent_path());
}

TEST(HostStartPlan, OutsideAJourneyRunTheShellsArgumentsAfterTwoDashes) {
  // A precondition: the plan is taken from the shell's arguments only when no journey is active.
  ASSERT_FALSE(journey::current().has_value());
  EXPECT_TRUE(host::start_plan().args.empty());
  host::set_arguments({"--local", "--fixture"});
  const auto plan = host::start_plan();
  EXPECT_EQ(plan.args, (std::vector<std::string>{"--local", "--fixture"}));
  EXPECT_FALSE(plan.error_log.has_value());
  // The arguments outlive the call that set them, so they are cleared for the tests that run after
  // this one in the same process.
  host::set_arguments({});
}

// Starts from a process that satisfies both conditions and then changes one at a time: another
// program name, another lock file, and at last the lock released. A pid alone proves little, since
// the system can give it to a different process later.
TEST(HostProcess, NeedsTheNameAndTheLock) {
  test_support::TempFolder folder;
  const fs::path lock = folder.path / "host.lock";
  const pid_t self = ::getpid();
  const fs::path me = fs::read_symlink("/proc/self/exe");
  // This process runs a program of another name than "brindlet" and holds no lock.
  EXPECT_FALSE(host::is_host_process(self, me, lock));
  EXPECT_FALSE(host::is_host_process(0, me, lock));
  EXPECT_FALSE(host::is_host_process(-1, me, lock));
  const int fd = ::open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // A `flock` lock belongs to the open file, so closing this only descriptor releases it. With
  // LOCK_NB a lock held elsewhere fails the test at once and does not hang it.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(host::is_host_process(self, me, lock)) << "the same program name, holding the lock";
  EXPECT_FALSE(host::is_host_process(self, "/elsewhere/other-name", lock)) << "another name";
  EXPECT_FALSE(host::is_host_process(self, me, folder.path / "other.lock")) << "another data root's lock";
  ::close(fd);
  EXPECT_FALSE(host::is_host_process(self, me, lock)) << "the lock released";
}

struct Reply {
  std::string label, id;
  std::expected<json, std::string> answer;
};
// Keeps each answer whole, either a JSON value or an error word, so tests can compare both forms
// directly.
struct ReplySteps : test_support::RecordingSteps {
  void reply(app::ShellApp&, const std::string& label, const std::string& id,
             const std::expected<json, std::string>& answer) override {
    replies.push_back({label, id, answer});
  }
  std::vector<Reply> replies;
};

// Supplies an app in its initial state and a host program that does not exist, so a start or stop
// cannot launch anything real. No loop runs; the tests call the handlers themselves, in the order
// in which events would bring them.
struct HostCalls : ::testing::Test {
  void SetUp() override {
    main::set_log_sink([this](std::string_view line) { log.push_back(json::parse(line)); });
    ::setenv("BRINDLET_HOST_BIN", (folder.path / "no-such-host").c_str(), 1);
    app.started_at = app::Clock::now();
    app.host_folder = folder.path / "host";
    app.windows["main"] = nullptr;
  }
  void TearDown() override {
    main::set_log_sink({});
    ::unsetenv("BRINDLET_HOST_BIN");
  }
  test_support::TempFolder folder;
  std::vector<json> log;
  app::ShellApp app;
  ReplySteps steps;
};

// `page_call` returns whether it knows the command, while the answer itself travels through
// `steps.reply`. A known command that fails therefore still returns true.
TEST_F(HostCalls, StateStartRestartAndStop) {
  ASSERT_TRUE(host::page_call(app, steps, "host.state", "main", "1"));
  EXPECT_EQ(steps.replies.back().answer, (json{{"state", "absent"}, {"instance", nullptr}}));

  // A start: the state moves to starting and every page hears it.
  ASSERT_TRUE(host::page_call(app, steps, "host.start", "main", "2"));
  // A null value means success with nothing to tell. The start is acknowledged before anyone knows
  // whether the program runs.
  EXPECT_EQ(steps.replies.back().answer, json(nullptr));
  EXPECT_EQ(app.host_state, app::HostState::starting);
  // The event leaves `instance` out while none is known, whereas the answer to `host.state` spells
  // it as null.
  EXPECT_EQ(steps.calls.back(), R"(page:main:host:{"state":"starting"})");
  ASSERT_TRUE(host::page_call(app, steps, "host.state", "main", "3"));
  EXPECT_EQ(steps.replies.back().answer, (json{{"state", "starting"}, {"instance", nullptr}}));

  // A running door that names no process: a restart answers and does nothing.
  auto door = door::parse(json{{"v", 1},
                               {"url", "https://localhost/msp"},
                               {"cert_sha256", std::string(64, 'a')},
                               {"secret", "s"},
                               {"instance", "i-1"}}
                              .dump());
  ASSERT_TRUE(door);
  app.door = std::make_shared<const door::Door>(*door);
  app.host_state = app::HostState::running;
  // Counts taken before the restart; unchanged counts afterwards prove that it sent no page event
  // and wrote no log line.
  const auto calls = steps.calls.size();
  const auto lines = log.size();
  ASSERT_TRUE(host::page_call(app, steps, "host.restart", "main", "4"));
  EXPECT_EQ(steps.replies.back().answer, json(nullptr));
  EXPECT_EQ(steps.calls.size(), calls);
  EXPECT_EQ(log.size(), lines);

  // The stop command's program is missing: the call fails with its word.
  ASSERT_TRUE(host::page_call(app, steps, "host.stop", "main", "5"));
  // The page gets a short fixed word and not the system's message.
  EXPECT_EQ(steps.replies.back().answer, std::unexpected(std::string("host_stop")));
  EXPECT_EQ(steps.replies.back().id, "5");

  EXPECT_FALSE(host::page_call(app, steps, "host.other", "main", "6"));
}

TEST_F(HostCalls, AFailedStartIsLoggedWithTheProgramAndReadsTheFile) {
  // Set by hand, as if a start were under way, so that clearing it is seen to be the handler's
  // work.
  app.host_starting = true;
  host::on_started(app, steps, app::HostStarted{std::string("No such file or directory")});
  EXPECT_FALSE(app.host_starting);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], (json{{"event", "error"},
                          {"stage", "host_start"},
                          {"program", (folder.path / "no-such-host").string()},
                          {"message", "No such file or directory"}}));
  // A plain read without "+start": a failed start must not ask for another one, or a missing
  // program would be tried again and again.
  EXPECT_EQ(steps.calls.front(), "read_door");
}

// After an exit the next read may start a new host in two cases: a restart was asked for that pid,
// or the door named that pid and the shell is still young. The table puts ages of 1 and 16 seconds
// on either side of the limit.
TEST_F(HostCalls, AnExitReadsWithStartOnlyForARestartOrAYoungShell) {
  const auto door_for = [](std::uint32_t pid) {
    door::Door d;
    d.pid = pid;
    d.instance = "i";
    return std::make_shared<const door::Door>(d);
  };
  const struct {
    std::string name;
    // Whether the current door carries the pid that exits, 77, or a different one, 78.
    bool door_names;
    bool restart;
    std::chrono::seconds age;
    std::string read;
  } cases[] = {
      {"own host, young shell", true, false, 1s, "read_door+start"},
      {"own host, old shell", true, false, 16s, "read_door"},
      {"own host, old shell, restart", true, true, 16s, "read_door+start"},
      {"another process, restart", false, true, 16s, "read_door+start"},
      {"another process, young shell", false, false, 1s, "read_door"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    steps.calls.clear();
    // Ages the shell by moving its start back, so the 16-second rows need no waiting.
    app.started_at = app::Clock::now() - c.age;
    app.door = c.door_names ? door_for(77) : door_for(78);
    app.watched_pids = {77};
    app.restart_pid = c.restart ? std::optional<pid_t>(77) : std::nullopt;
    app.host_running = true;
    app.host_pid = 77;
    host::on_exited(app, steps, app::HostExited{77});
    // Exactly one call: the exit leads to a single read and nothing else.
    EXPECT_EQ(steps.calls, std::vector<std::string>{c.read});
    EXPECT_TRUE(app.watched_pids.empty());
    EXPECT_FALSE(app.host_running);
    EXPECT_FALSE(app.restart_pid);
    // The door is dropped only if it named the process that ended. In the rows with pid 78 it
    // still describes another host and has to stay.
    EXPECT_EQ(app.door == nullptr, c.door_names);
  }
}

// Uses the real SupervisingSteps with a small shell script as the host program, so the stop
// command is observed by what it leaves on disk.
TEST_F(HostCalls, AQuitFromTheTrayRunsTheStopCommand) {
  const fs::path marker = folder.path / "stop-asked";
  const fs::path program = folder.path / "stub-host";
  // Started without arguments (the shell finds no host) it does nothing.
  std::ofstream(program) << "#!/bin/sh\n[ $# -gt 0 ] && echo \"$@\" > '" << marker.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  ::setenv("BRINDLET_HOST_BIN", program.c_str(), 1);
  host::SupervisingSteps supervising;
  app::EventLoop loop;
  app.loop_proxy = loop.proxy();
  app.quit_at = app.started_at;
  // The loop ends without waiting for the stop command, so the marker may not exist yet when it
  // returns.
  EXPECT_EQ(loop.run(app, supervising), 0);
  // The stub makes its file before it writes the line: wait for the line.
  std::string args;
  // At most 500 waits of 10 ms, about 5 seconds. The error code keeps a missing file from
  // throwing, and an empty file counts as not ready.
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    const auto size = fs::file_size(marker, ec);
    if (!ec && size > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  std::getline(std::ifstream(marker), args);
  EXPECT_EQ(args, "--stop");
}

/// Runs a loop whose folder watch is real for `run_for`, doing `act` on
/// another thread once the watch is up; the events the loop passed on.
std::vector<std::string> watched(const std::function<void(const fs::path&)>& act) {
  test_support::TempFolder folder;
  main::set_log_sink([](std::string_view) {});
  struct WatchingSteps : test_support::RecordingSteps {
    std::expected<void, std::string> watch_host_folder(app::ShellApp& a) override {
      // The watch reports through the loop's proxy, so `app.loop_proxy` has to be set before the
      // loop runs. Storing the watcher in `app` keeps it alive and also tells the `after` hook
      // that it is up.
      auto w = door::watch_folder(a.host_folder, *a.loop_proxy);
      if (!w) return std::unexpected(w.error());
      a.watcher = *w;
      return {};
    }
  } steps;
  app::EventLoop loop;
  app::ShellApp app;
  app.started_at = app::Clock::now();
  app.host_folder = folder.path / "host";
  app.loop_proxy = loop.proxy();
  app.host_state = app::HostState::running;  // no periodic reading
  // The whole run lasts 700 ms. The action begins about 100 ms after the watch is seen, which
  // leaves the rest for its events to arrive.
  app.quit_after = app.started_at + 700ms;
  std::thread actor;
  steps.after = [&](app::ShellApp& a) {
    // The hook can run many times; a joinable thread means that the action has already been
    // started, so it happens once. The short sleep separates it from the loop's start-up work.
    if (!actor.joinable() && a.watcher) actor = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        act(a.host_folder);
      });
  };
  loop.run(app, steps);
  // The thread refers to `app` and `act`, so it must end before they do. It is not joinable if the
  // watch failed to start, hence the test.
  if (actor.joinable()) actor.join();
  app.watcher.reset();
  main::set_log_sink({});
  std::vector<std::string> events;
  for (const auto& c : steps.calls) {
    if (c.starts_with("event:")) events.push_back(c);
  }
  return events;
}

TEST(HostFolderWatch, TheHostsLogDoesNotWakeTheShell) {
  const auto events = watched([](const fs::path& host) {
    std::ofstream log(host / "host.log");
    // Flushing each line makes 20 separate writes instead of one at the end, so the log changes
    // repeatedly while it is watched.
    for (int i = 0; i < 20; ++i) log << "line " << i << "\n" << std::flush;
  });
  EXPECT_TRUE(events.empty()) << ::testing::PrintToString(events);
}

TEST(HostFolderWatch, ALaunchFileWrittenUnderItsTemporaryNameAndMovedWakesTheShell) {
  const auto events = watched([](const fs::path& host) {
    std::ofstream(host / ".shell.launch.tmp") << "{}";
    fs::rename(host / ".shell.launch.tmp", host / "shell.launch");
  });
  ASSERT_FALSE(events.empty());
  // The steps record an event by its index in the variant. Computing the index from the type keeps
  // the test right when alternatives are added or reordered.
  const std::string folder_changed = "event:" + std::to_string(app::ShellEvent(app::HostFolderChanged{}).index());
  // Writing the temporary file and renaming it may each be reported, so the number of events is
  // left open and only their kind is fixed.
  for (const auto& e : events) EXPECT_EQ(e, folder_changed);
}

}  // namespace
