// Whole runs of the main loop, each in a process of its own (the run ends the
// way the program does: SDL quit, `ended` written, the status returned, and a
// teardown watchdog that may end the process). SDL's dummy video driver stands
// in for a display; a scripted net thread plays the session.
#include <gtest/gtest.h>

#include <SDL.h>

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "brindlet_player/app.hpp"
#include "brindlet_player/main_loop.hpp"
#include "brindlet_player/session_key_flags.hpp"
#include "brindlet_player/stand_ins.hpp"
#include "support/forked.hpp"

namespace brindlet_player {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A value easy to find in output: `expect_last_line` checks that it shows up in neither stream.
constexpr const char* ticket = "tk_SECRET_TICKET_0123456789";

StreamArgs main_loop_default_args() {
  StreamArgs args;
  args.host = "198.51.100.7";
  args.msp_port = 9000;
  args.identity_dir = "/nonexistent-identity";
  args.ticket = ticket;
  return args;
}

/// The net thread's side of a scripted session.
struct NetSide {
  // The receiving end of the loop's commands. A script that does not read it lets the channel fill
  // up, which one test relies on.
  Rx<NetCommand> commands;
  LoopSender to_loop;
  std::shared_ptr<StatsCounters> shared;
  // Set when `run_scenario` builds this object, shortly before the loop starts, so times measured
  // from it include a little of the start-up.
  Clock::time_point started = Clock::now();

  void send(LoopMessage message) { to_loop.send(std::move(message)); }
  // Grants every kind of input and then names the video format, in the order a session that came
  // up would report them.
  void connect() {
    brindlet_msp::Welcome welcome;
    welcome.permissions = {.gamepad = true, .keyboard = true, .mouse = true};
    send(LoopMessage{loop::Connected{welcome, "lan"}});
    send(LoopMessage{loop::VideoConfigured{{1280, 720, 60, "H264"}}});
  }
  /// Waits for the next `Leave` (other commands are passed over).
  bool wait_leave(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      // Stops at the first `Leave` and keeps later commands in the channel, so a second call waits
      // for a second `Leave`.
      while (auto c = commands.try_recv()) {
        if (std::holds_alternative<NetCommand::Leave>(c->what)) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Watches a shared flag instead of the command channel, so it works even when that channel is
  // full, and it takes no command away from a later `wait_leave`.
  bool wait_finish(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (shared->finish.load()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  long long ms_since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  }
};

// The prefix is what `noted_number` and the checks look for. The line is flushed at once because
// the watchdog may end the process without any further clean-up.
void note(const std::string& text) {
  const std::string line = "test: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

/// One whole run in this (forked) process: SDL with the dummy driver, a
/// hidden window, the net thread running `script`; `after` may note what the
/// App kept once the run returned.
int run_scenario(const StreamArgs& args, std::function<void(NetSide&)> script,
                 const std::function<void(App&)>& after = {}) {
  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  // The driver variables have to be set before this call, as SDL picks its drivers here. The
  // results 99 and 98 tell a failed set-up from a status the run itself returned.
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return 99;
  auto [to_loop, from_net] = make_loop_channel();
  boost::asio::io_context io;
  auto channels = make_net_channels(io.get_executor());
  App app = App::with_stand_ins(args, StatsCounters::create(args));
  app.net_tx = channels.senders.net;
  app.model_tx = channels.senders.model;
  app.input_tx = channels.senders.input;
  app.voice_tx = channels.senders.voice;
  app.window = SDL_CreateWindow("brindlet", 0, 0, 320, 200, SDL_WINDOW_HIDDEN);
  if (app.window == nullptr) return 98;
  // Shared with the thread, and also kept here: the command channel stays open after the script
  // has returned, until the whole run is over.
  auto side = std::make_shared<NetSide>(NetSide{std::move(channels.receivers.net), to_loop, app.shared});
  app.net_thread = std::thread([side, script = std::move(script)] { script(*side); });
  // The status is narrowed to eight bits, the range a process can pass on when it exits.
  const std::uint8_t status = run_main_loop(app, from_net, args);
  // The loop has returned but the App still exists, so its reports and last phase can be read.
  if (after) after(app);
  return status;
}

void note_end_facts(App& app) {
  for (const auto& r : static_cast<RecordingReportFiler&>(*app.reports).filed) {
    note(fmt::format("report {} {} {} {}", r.kind, r.reason, r.step.value_or("-"), r.path.value_or("-")));
  }
  const auto& phase = app.session_view.own_phase;
  // An empty code leaves a space before the line break, which the expected text of the unreachable
  // case includes.
  note(fmt::format("phase {} {}", word(phase.kind), phase.code));
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Returns -1 when the note is missing, so a lower bound of 0 or more in a test also proves that
// the script got that far.
long long noted_number(const std::string& err, const std::string& key) {
  const auto at = err.find("test: " + key + " ");
  if (at == std::string::npos) return -1;
  // Skips the six characters of the prefix, the key and one space: for "test: sleeps 12" that is 6
  // + 6 + 1 = 13, where the number starts.
  return std::stoll(err.substr(at + key.size() + 7));
}

// Used as the closing check of a run, and the place where both streams are searched for the
// ticket.
void expect_last_line(const testing::Forked& run, const std::string& line) {
  const auto lines = run.out_lines();
  ASSERT_FALSE(lines.empty()) << run.err;
  EXPECT_EQ(lines.back(), line) << run.out << run.err;
  EXPECT_FALSE(contains(run.out, ticket));
  EXPECT_FALSE(contains(run.err, ticket));
}

/// How many times this process's main thread gave the processor up by itself.
long long main_thread_sleeps() {
  // On Linux the main thread's id equals the process id, so the net thread can read the main
  // thread's counters this way.
  std::ifstream status(fmt::format("/proc/self/task/{}/status", ::getpid()));
  std::string line;
  while (std::getline(status, line)) {
    // The name with its colon is 24 characters long, and `stoll` skips the blanks that follow.
    // Matching from the start of the line leaves out the counter of involuntary switches, whose
    // name ends the same way.
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stoll(line.substr(24));
  }
  return -1;
}

TEST(MainLoopRun, AnIdleLoopSleepsUntilItsDeadlinesWhereSdlCannotWait) {
  // SDL's dummy driver (as its off-screen one, which evidence runs use) cannot
  // block in its wait for events: it polls every millisecond. Connected and
  // idle for a second, the loop wakes for its own deadlines (at most every
  // 50 ms, more while the interface moves) and the net thread's messages,
  // not a thousand times; the quit that follows still ends the run.
  const auto run = testing::run_forked([] {
    return run_scenario(main_loop_default_args(), [](NetSide& net) {
      net.connect();
      // Lets the connection and the first drawing settle, so that only idle time is counted.
      std::this_thread::sleep_for(300ms);
      const long long before = main_thread_sleeps();
      std::this_thread::sleep_for(1s);
      note(fmt::format("sleeps {}", main_thread_sleeps() - before));
      net.send(LoopMessage{loop::Control{ControlCommand{ControlCommand::Quit{}}}});
      net.wait_finish(10s);
      net.wait_leave(10s);
    });
  });
  EXPECT_EQ(run.status, 0) << run.err;
  const long long sleeps = noted_number(run.err, "sleeps");
  EXPECT_GE(sleeps, 0) << run.err;
  // Waking every 50 ms makes about 20 sleeps in the second and polling every millisecond about
  // 1000. The limit lies well between, with room for a moving interface.
  EXPECT_LT(sleeps, 250) << run.err;
  expect_last_line(run, R"({"event":"ended","reason":"quit_requested"})");
}

TEST(MainLoopRun, QuitWhileConnectedEndsAfterTheNetThreadLeft) {
  const auto run = testing::run_forked([] {
    return run_scenario(main_loop_default_args(), [](NetSide& net) {
      net.connect();
      std::this_thread::sleep_for(100ms);
      net.send(LoopMessage{loop::Control{ControlCommand{ControlCommand::Quit{}}}});
      // The flag comes first and the `Leave` after it; the note is written only if both arrived.
      if (net.wait_finish(10s) && net.wait_leave(10s)) {
        std::this_thread::sleep_for(200ms);  // a net thread that takes its time to close
        note("net left");
      }
    });
  });
  EXPECT_EQ(run.status, 0) << run.err;
  // The note comes 200 ms after the `Leave`, so it can be in the output only if the loop waited
  // for the net thread before the process ended.
  EXPECT_TRUE(contains(run.err, "test: net left\n")) << run.err;
  const auto lines = run.out_lines();
  ASSERT_EQ(lines.size(), 2U) << run.out;
  EXPECT_TRUE(contains(lines[0], R"("event":"connected")"));
  expect_last_line(run, R"({"event":"ended","reason":"quit_requested"})");
}

TEST(MainLoopRun, HostEndedClosesByItselfAfterCloseAfterEnd) {
  StreamArgs args = main_loop_default_args();
  // The time an ended session stays on screen before the run closes by itself.
  args.close_after_end_ms = 3000;
  const auto run = testing::run_forked([&] {
    return run_scenario(args, [](NetSide& net) {
      net.connect();
      std::this_thread::sleep_for(100ms);
      // Taken before the message is sent, so the measured time covers its way to the loop as well.
      const auto sent = Clock::now();
      net.send(LoopMessage{loop::Ended{{"host_ended", std::nullopt, std::nullopt, 0}}});
      if (net.wait_finish(10s)) {
        note(fmt::format("teardown after {}",
                         std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()));
      }
    });
  });
  EXPECT_EQ(run.status, 0) << run.err;
  const auto after = noted_number(run.err, "teardown after");
  // The bounds allow 50 ms below the 3000 for timer granularity and 600 ms above it for a busy
  // machine.
  EXPECT_GE(after, 2950) << run.err;
  EXPECT_LE(after, 3600) << run.err;
  expect_last_line(run, R"({"event":"ended","reason":"host_ended"})");
}

// One way a join can fail, with the texts it must leave: the error event, the filed report and the
// phase the view ends in.
struct RefusalCase {
  const char* name;
  NetEnd end;
  std::string error_line;
  std::string report;
  std::string phase;
};

// The scripts never call `connect`, so the end counts as a failed join. With a code from the host,
// the report and the phase name it; without one, the report says unreachable and the phase is
// timed out with an empty code.
TEST(MainLoopRun, AJoinThatNeverCameUpIsReportedAndEndsWithItsStatus) {
  const RefusalCase cases[] = {
      {"refused", {"host_ended", "You were not let in.", "not_admitted", 5},
       R"({"event":"error","code":"host_ended","message":"You were not let in."})",
       "test: report join_failed not_admitted door doors\n", "test: phase denied not_admitted\n"},
      {"unreachable", {"connection_lost", "no path after 10s: timeout", std::nullopt, 4},
       R"({"event":"error","code":"connection_lost","message":"no path after 10s: timeout"})",
       "test: report join_failed unreachable connect doors\n", "test: phase timed_out \n"},
  };
  for (const auto& c : cases) {
    StreamArgs args = main_loop_default_args();
    // No waiting on the end screen, so the run closes as soon as the end has been handled.
    args.close_after_end_ms = 0;
    const auto run = testing::run_forked([&] {
      return run_scenario(
          args,
          [end = c.end](NetSide& net) {
            net.send(LoopMessage{loop::Ended{end}});
            net.wait_finish(10s);
          },
          note_end_facts);
    });
    // The exit status is the one the net thread put into its end message, 5 or 4 here.
    EXPECT_EQ(run.status, c.end.status) << c.name << run.err;
    const auto lines = run.out_lines();
    ASSERT_EQ(lines.size(), 2U) << c.name << run.out;
    EXPECT_EQ(lines[0], c.error_line) << c.name;
    // Doubled braces stand for single ones in a format string; only the inner pair is filled in.
    expect_last_line(run, fmt::format(R"({{"event":"ended","reason":"{}"}})", c.end.reason));
    EXPECT_TRUE(contains(run.err, c.report)) << c.name << run.err;
    EXPECT_TRUE(contains(run.err, c.phase)) << c.name << run.err;
  }
}

TEST(MainLoopRun, CloseAfterMsFinishesThenEndsFourSecondsLater) {
  StreamArgs args = main_loop_default_args();
  // Counts from the start of the run, not from a connection: this script never connects.
  args.close_after_ms = 5000;
  const auto run = testing::run_forked([&] {
    return run_scenario(args, [](NetSide& net) {
      // A host that never answers: no `Ended` ever comes from here.
      if (net.wait_leave(15s)) note(fmt::format("finished at {}", net.ms_since_start()));
      // Since the host never confirms the end, the loop gives up on it after four more seconds and
      // sends a second `Leave` for the teardown, at about 5000 + 4000 = 9000 ms.
      if (net.wait_leave(15s)) note(fmt::format("teardown at {}", net.ms_since_start()));
    });
  });
  EXPECT_EQ(run.status, 0) << run.err;
  const auto finished = noted_number(run.err, "finished at");
  const auto teardown = noted_number(run.err, "teardown at");
  EXPECT_GE(finished, 4950) << run.err;
  EXPECT_LE(finished, 5600) << run.err;
  EXPECT_GE(teardown, 8950) << run.err;
  EXPECT_LE(teardown, 9700) << run.err;
  // Running into the time limit counts as a requested quit, with status 0, even though the host
  // stayed silent.
  expect_last_line(run, R"({"event":"ended","reason":"quit_requested"})");
}

TEST(MainLoopRun, ATeardownThatHangsIsCutShortWithTheRunsStatus) {
  StreamArgs args = main_loop_default_args();
  args.close_after_end_ms = 0;
  const auto run = testing::run_forked([&] {
    return run_scenario(args, [](NetSide& net) {
      net.send(LoopMessage{loop::Ended{{"host_ended", "You were not let in.", "not_admitted", 5}}});
      net.wait_finish(10s);
      // Noted before the endless sleep, so the test can measure the watchdog's five seconds from
      // here.
      note(fmt::format("teardown began at {}", net.ms_since_start()));
      for (;;) std::this_thread::sleep_for(1s);  // never returns
    });
  });
  // The watchdog exits with the status the run had already settled on, 5, and not with one of its
  // own.
  EXPECT_EQ(run.status, 5) << run.err;
  EXPECT_TRUE(contains(run.err, "brindlet-player: the teardown did not finish within 5 s; exiting\n")) << run.err;
  const auto began = noted_number(run.err, "teardown began at");
  ASSERT_GE(began, 0) << run.err;
  // Five seconds after the noted start, less 100 ms of tolerance. The upper bound leaves 1.5 s for
  // starting and ending the process.
  EXPECT_GE(run.elapsed.count(), began + 4900);
  EXPECT_LE(run.elapsed.count(), began + 6500);
  // The ended event comes after the teardown, so a run that is cut short never writes it.
  EXPECT_FALSE(contains(run.out, R"("event":"ended")")) << run.out;
}

TEST(MainLoopRun, ANetThreadThatStoppedReadingNeverHoldsTheLoop) {
  const auto run = testing::run_forked([] {
    return run_scenario(main_loop_default_args(), [](NetSide& net) {
      net.connect();
      // Forty view changes, each a `Subscribe` for a command channel of eight
      // that nobody reads, then a quit.
      for (int i = 0; i < 40; ++i) {
        // The value flips each time, so every message is a real change of the view and none can be
        // skipped as a repeat.
        net.send(LoopMessage{loop::Control{ControlCommand{ControlCommand::ViewCmd{i % 2 == 0}}}});
      }
      net.send(LoopMessage{loop::Control{ControlCommand{ControlCommand::Quit{}}}});
      // Only the flag is watched. Reading commands here would empty the channel and defeat the
      // test.
      net.wait_finish(10s);
    });
  });
  EXPECT_EQ(run.status, 0) << run.err;
  // Less than the watchdog's five seconds, so a loop stuck on the full channel and cut short
  // cannot pass.
  EXPECT_LE(run.elapsed.count(), 4000);
  const auto lines = run.out_lines();
  EXPECT_EQ(lines.size(), 42U) << run.out;  // connected, forty repeats with the view, ended
  expect_last_line(run, R"({"event":"ended","reason":"quit_requested"})");
}

TEST(MainLoopRun, ANewLaunchTakesAnEndedSessionOver) {
  const auto run = testing::run_forked([] {
    return run_scenario(main_loop_default_args(), [](NetSide& net) {
      net.connect();
      net.send(LoopMessage{loop::Ended{{"host_ended", std::nullopt, std::nullopt, 0}}});
      // Gives the loop time to handle the end and mark the session as over before the flag is
      // looked at.
      std::this_thread::sleep_for(300ms);
      // Acts as the new launch would: it takes the session only once that is marked as over. The
      // run is a forked process, so the flag set here does not reach the other tests.
      if (session_key::session_over_flag().load()) session_key::taken_over_flag() = true;
      net.wait_finish(10s);
    });
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.err, "brindlet-player: a new launch took this ended session; closing\n")) << run.err;
  // The takeover only closes the run sooner; the reason given is still the one the session ended
  // with.
  expect_last_line(run, R"({"event":"ended","reason":"host_ended"})");
}

}  // namespace
}  // namespace brindlet_player
