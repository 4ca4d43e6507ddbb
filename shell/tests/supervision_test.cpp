// Supervision of the real host program: the shell's loop runs in this process
// with its real steps, and `BRINDLET_HOST_BIN` names a wrapper that execs the
// built `brindlet` on loopback with ports of the system's choosing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "brindlet_shell/app/shell_app.hpp"
#include "brindlet_shell/door.hpp"
#include "brindlet_shell/host.hpp"
#include "brindlet_shell/main.hpp"
#include "support/temp_folder.hpp"

#include <boost/asio/io_context.hpp>

#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp/welcome.hpp"
#include "support/door_client.hpp"

namespace {

using namespace brindlet_shell;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

/// The real steps, with a condition checked after every reading and event
/// that ends the loop once it holds, and the page events kept.
struct TestSteps : host::SupervisingSteps {
  // May act on the app as well as look at it. An empty function never ends the loop.
  std::function<bool(app::ShellApp&)> until;
  std::vector<json> page_events;
  // Latches: once true, the condition is not asked again and nothing here sets it back, so a
  // fixture serves one successful `run`.
  bool satisfied = false;

  void read_door(app::ShellApp& a, bool start_host) override {
    // The real step goes first, so the condition sees the state this reading left behind.
    SupervisingSteps::read_door(a, start_host);
    check(a);
  }
  void handle(app::ShellApp& a, app::ShellEvent& event) override {
    SupervisingSteps::handle(a, event);
    check(a);
  }
  // Replaces the real step instead of adding to it, since the fixture's `main` window is a null
  // pointer and there is no page to receive the event.
  void send_page_event(app::ShellApp&, const std::string& label, const std::string& name,
                       const json& body) override {
    page_events.push_back({{"label", label}, {"name", name}, {"body", body}});
  }

 private:
  void check(app::ShellApp& a) {
    if (!satisfied && until && until(a)) {
      satisfied = true;
      a.exit_status = 0;
    }
  }
};

// Gives each test its own data folder, wrapper and log. The loop runs on the test's own thread
// inside `run`, and the conditions passed to it often kill, restart or stop the host themselves,
// then return false until a later reading or event shows the effect.
struct Supervision : ::testing::Test {
  void SetUp() override {
    // Each log line must be one JSON text: `parse` throws on anything else.
    main::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      log.push_back(json::parse(line));
    });
    root = folder.path / "root";
    wrapper = folder.path / "host-wrapper";
    // With arguments (the stop command) the wrapper passes them on unchanged.
    std::ofstream(wrapper) << "#!/bin/sh\nif [ $# -gt 0 ]; then exec '" << BRINDLET_HOST_PROGRAM << "' \"$@\"; fi\n"
                           << "exec '" << BRINDLET_HOST_PROGRAM
                           << "' --local --fixture --no-netcheck --native-port 0 --wt-port 0\n";
    // The wrapper is started as a program, so it needs the execute bit, which a freshly written
    // file lacks.
    fs::permissions(wrapper, fs::perms::owner_all);
    ::setenv("BRINDLET_DATA_DIR", root.c_str(), 1);
    ::setenv("BRINDLET_HOST_BIN", wrapper.c_str(), 1);
    app.started_at = app::Clock::now();
    main::set_start_instant(app.started_at);
    app.host_folder = root / "host";
    app.door_read_at = app.started_at;
    app.loop_proxy = loop.proxy();
    // The key must exist for page events to be labelled `main`, even though no window stands
    // behind it.
    app.windows["main"] = nullptr;
  }

  void TearDown() override {
    // Every host this test started ends with it.
    for (const pid_t pid : started_pids()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, WNOHANG);
    }
    // The watcher goes while the sink is still in place. The sink captures `this`, so it must be
    // replaced before the fixture's members are destroyed.
    app.watcher.reset();
    main::set_log_sink({});
    ::unsetenv("BRINDLET_DATA_DIR");
    ::unsetenv("BRINDLET_HOST_BIN");
  }

  /// Runs the loop until the condition holds (true) or 60 s have passed.
  bool run(std::function<bool(app::ShellApp&)> until) {
    steps.until = std::move(until);
    app.quit_after = app::Clock::now() + 60s;
    loop.run(app, steps);
    return steps.satisfied;
  }

  // Returns copies in order of arrival, so callers can read them without the lock. The mutex is
  // not recursive: don't call this while holding it.
  std::vector<json> records(std::string_view event) {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    for (const auto& l : log) {
      if (l.value("event", "") == event) out.push_back(l);
    }
    return out;
  }
  // Pids in starting order, ended hosts included, so the size is the number of starts so far.
  std::vector<pid_t> started_pids() {
    std::vector<pid_t> out;
    for (const auto& r : records("host_started")) out.push_back(r["pid"].get<pid_t>());
    return out;
  }
  // After a kill the state may still say `running` with the old pid until the next reading, so the
  // state alone does not prove a replacement. The door's pid is optional and is checked before
  // use.
  static bool running_other_than(const app::ShellApp& a, pid_t pid) {
    return a.host_state == app::HostState::running && a.door && a.door->pid &&
           static_cast<pid_t>(*a.door->pid) != pid;
  }

  test_support::TempFolder folder;
  fs::path root, wrapper;
  // Guards `log`, which the sink fills and `records` reads.
  std::mutex mutex;
  std::vector<json> log;
  app::EventLoop loop;
  app::ShellApp app;
  TestSteps steps;
};

TEST_F(Supervision, StartsAHostThatLeadsItsOwnSessionWithNothingOfTheShell) {
  // A descriptor of the shell that is not close-on-exec must not reach the host.
  const fs::path marker = folder.path / "marker";
  const int fd = ::open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(run([](app::ShellApp& a) { return a.host_state == app::HostState::running; }));
  ::close(fd);

  const auto started = records("host_started");
  ASSERT_EQ(started.size(), 1u);
  const pid_t pid = started[0]["pid"].get<pid_t>();
  EXPECT_EQ(started[0]["program"], wrapper.string());
  EXPECT_TRUE(started[0]["ms"].is_number_float());
  ASSERT_TRUE(app.door && app.door->pid);
  // `exec` keeps the process id, so the pid recorded at the start of the wrapper is also the one
  // the host itself gives in its door.
  EXPECT_EQ(static_cast<pid_t>(*app.door->pid), pid);

  const auto hosts = records("host");
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0], (json{{"event", "host"}, {"state", "starting"}, {"instance", nullptr}}));
  EXPECT_EQ(hosts[1], (json{{"event", "host"}, {"state", "running"}, {"instance", app.door->instance}}));
  ASSERT_FALSE(steps.page_events.empty());
  // The page gets the same state and instance as the log record, without the `event` field.
  EXPECT_EQ(steps.page_events.back(),
            (json{{"label", "main"},
                  {"name", "host"},
                  {"body", {{"state", "running"}, {"instance", app.door->instance}}}}));

  // A session's id is the pid of its leader, so equality means that the host leads a session of
  // its own and does not share the shell's.
  EXPECT_EQ(::getsid(pid), pid);
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fs::read_symlink(fds / std::to_string(i)), "/dev/null") << i;
  for (const auto& entry : fs::directory_iterator(fds)) {
    // A descriptor can close between the listing and this read. The error code form then yields an
    // empty path, which differs from the marker, where the other form would throw.
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(entry.path(), ec), marker) << entry.path();
  }
  // The host folder holds the launch file's secret: it is its user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(app.host_folder.c_str(), &st), 0);
  // The mask keeps the group and other bits: 0700 gives 0, while 0750 would give 050 and fail.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(Supervision, AHostKilledInTheFirstFifteenSecondsIsReplaced) {
  pid_t first = 0;
  ASSERT_TRUE(run([&](app::ShellApp& a) {
    if (first == 0 && a.host_state == app::HostState::running) {
      first = static_cast<pid_t>(*a.door->pid);
      ::kill(first, SIGKILL);
      // This call only did the killing. The pid is taken once, so the replacement is not killed in
      // its turn.
      return false;
    }
    return first != 0 && running_other_than(a, first);
  }));
  EXPECT_EQ(started_pids().size(), 2u);
  EXPECT_EQ(records("host").back()["state"], "running");
}

TEST_F(Supervision, AHostThatEndsLaterIsNotReplaced) {
  // Moving the start back makes the shell 16 s old at once, without a wait. The first host still
  // starts at that age, so the limit bears on replacements only.
  app.started_at -= 16s;  // the shell has been up for longer than fifteen seconds
  pid_t first = 0;
  std::optional<app::Instant> absent_at;
  ASSERT_TRUE(run([&](app::ShellApp& a) {
    if (first == 0 && a.host_state == app::HostState::running) {
      first = static_cast<pid_t>(*a.door->pid);
      ::kill(first, SIGKILL);
      return false;
    }
    if (first == 0) return false;
    // The pause counts from the first time the host is seen absent. The condition is asked only
    // after a reading or an event, so the run ends at the first of these past 1500 ms.
    if (!absent_at && a.host_state == app::HostState::absent) absent_at = app::Clock::now();
    // Stay a while: nothing starts by itself.
    return absent_at && app::Clock::now() - *absent_at > 1500ms;
  }));
  EXPECT_EQ(started_pids().size(), 1u);
  EXPECT_EQ(app.host_state, app::HostState::absent);
  EXPECT_EQ(records("host").back(), (json{{"event", "host"}, {"state", "absent"}, {"instance", nullptr}}));
}

TEST_F(Supervision, ARestartKillsTheHostAndStartsANewOneWhateverTheShellsAge) {
  app.started_at -= 16s;
  pid_t first = 0;
  ASSERT_TRUE(run([&](app::ShellApp& a) {
    if (first == 0 && a.host_state == app::HostState::running) {
      first = static_cast<pid_t>(*a.door->pid);
      // Runs inside a step of the loop, on the same thread and with the same `steps`, so the loop
      // goes on afterwards and brings up the new host.
      host::restart(a, steps);
      return false;
    }
    return first != 0 && running_other_than(a, first);
  }));
  const auto restarts = records("host_restart");
  ASSERT_EQ(restarts.size(), 1u);
  // The record carries the pid of the host that was ended, not of the one that follows.
  EXPECT_EQ(restarts[0], (json{{"event", "host_restart"}, {"pid", first}, {"ended", true}}));
  EXPECT_EQ(started_pids().size(), 2u);
  EXPECT_FALSE(app.restart_pid);
}

TEST_F(Supervision, StopEndsTheHost) {
  // Past the fifteen seconds an ended host is not replaced. A younger shell could start another
  // one and spoil both the wait for `absent` and the count of one start.
  app.started_at -= 16s;
  pid_t first = 0;
  ASSERT_TRUE(run([&](app::ShellApp& a) {
    if (first == 0 && a.host_state == app::HostState::running) {
      first = static_cast<pid_t>(*a.door->pid);
      EXPECT_TRUE(host::stop());
      return false;
    }
    // `stop` is not given the app, so its effect shows only through later readings and events.
    // Waiting for the watched pids to empty as well covers the end of the process, not just the
    // loss of its door.
    return first != 0 && a.host_state == app::HostState::absent && a.watched_pids.empty();
  }));
  // Signal 0 only asks whether the pid exists. A zombie still counts as existing, so ESRCH shows
  // that the process has been reaped too.
  EXPECT_TRUE(::kill(first, 0) != 0 && errno == ESRCH) << "the host still runs";
  EXPECT_EQ(started_pids().size(), 1u);
}

TEST_F(Supervision, AMissingProgramIsReportedAndLeavesTheHostAbsent) {
  const fs::path missing = folder.path / "no-such-host";
  ::setenv("BRINDLET_HOST_BIN", missing.c_str(), 1);
  // The host is also absent before any start, so the state alone would prove nothing. The error
  // record shows that the start was tried, and `host_starting` that it is over.
  ASSERT_TRUE(run([&](app::ShellApp& a) { return !a.host_starting && !records("error").empty(); }));
  EXPECT_EQ(records("error")[0], (json{{"event", "error"},
                                       {"stage", "host_start"},
                                       {"program", missing.string()},
                                       {"message", "No such file or directory"}}));
  EXPECT_EQ(app.host_state, app::HostState::absent);
}

TEST_F(Supervision, TwoStartsAtOnceStartOneHost) {
  host::start(app);
  host::start(app);
  // The state changes inside `start` itself, before the loop has run at all, which lets the second
  // call see the first.
  EXPECT_EQ(app.host_state, app::HostState::starting);
  ASSERT_TRUE(run([](app::ShellApp& a) { return a.host_state == app::HostState::running; }));
  // The first reading, with start-if-absent on, found the start under way too.
  EXPECT_EQ(started_pids().size(), 1u);
  EXPECT_EQ(app.watched_pids.size(), 1u);
}

// The proof `door::shell_auth` makes over the running host's launch file
// admits a native viewer of the host's door as the owner.
TEST_F(Supervision, TheShellsProofOverTheRealLaunchFileAdmitsTheOwner) {
  namespace mq = brindlet_msp_quic;
  ASSERT_TRUE(run([](app::ShellApp& a) { return a.host_state == app::HostState::running; }));
  const door::Door d = *app.door;
  ASSERT_TRUE(d.native && d.native_cert_sha256);
  // The port follows the last colon, so colons within the address do no harm: `[::1]:4433` gives
  // 4433.
  const auto port = static_cast<std::uint16_t>(std::stoi(d.native->substr(d.native->rfind(':') + 1)));

  boost::asio::io_context io;
  mq::test_support::DoorClient client(io, port, *d.native_cert_sha256);
  // Drives the client's I/O on this thread until `done` holds, or gives false after 60 s. A
  // context that has run out of work stays stopped, so each turn needs `restart` before `poll`.
  const auto pump = [&](const std::function<bool()>& done) {
    const auto end = app::Clock::now() + 60s;
    while (!done()) {
      if (app::Clock::now() >= end) return false;
      io.restart();
      io.poll();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  // Takes frames in order and drops those of other kinds, so wait for kinds in the order the host
  // sends them. The result is empty when the connection closes or the time runs out.
  const auto next_frame = [&](brindlet_msp::ControlKind kind) {
    std::optional<mq::test_support::ReceivedFrame> found;
    pump([&] {
      while (auto f = client.take_frame()) {
        if (f->kind == static_cast<std::uint8_t>(kind)) {
          found = std::move(*f);
          return true;
        }
      }
      return client.closed().has_value();
    });
    return found;
  };
  // Waiting for either outcome lets a refused connection fail at once at the next check, not after
  // the full 60 s.
  ASSERT_TRUE(pump([&] { return client.up() || client.closed().has_value(); }));
  ASSERT_TRUE(client.up());
  client.open();
  client.offer();
  const auto answer = next_frame(brindlet_msp::ControlKind::key_answer);
  ASSERT_TRUE(answer);
  // The key exchange has to be complete before the hello is sent. The answer is checked with the
  // same certificate hash the client connected with.
  ASSERT_TRUE(client.accept_answer(*answer, *d.native_cert_sha256));

  const auto auth = door::shell_auth(d);
  ASSERT_TRUE(auth) << auth.error().text();
  auto hello = mq::test_support::test_hello({brindlet_msp::MediaMode::datagram});
  // All three values come from the one `shell_auth` call, since a proof belongs to the instance
  // and nonce it was made with.
  hello.auth.value = brindlet_msp::AuthShell{(*auth)["instance"], (*auth)["nonce"], (*auth)["proof"]};
  client.send_frame(0x01, hello.serialize());
  const auto welcome_frame = next_frame(brindlet_msp::ControlKind::welcome);
  ASSERT_TRUE(welcome_frame) << (client.closed() ? client.closed()->reason : "no answer");
  const auto welcome = brindlet_msp::Welcome::deserialize(welcome_frame->text());
  ASSERT_TRUE(welcome) << welcome_frame->text();
  // A welcome alone is not enough: the role shows that the proof was taken as the owner's.
  EXPECT_EQ(welcome->role, brindlet_msp::Role::owner);
}

}  // namespace
