/*
 * Checks what the host does once a panic strikes: which successor it may start, with which
 * arguments and environment, and which exit status it leaves. The first tests call the decision
 * and launch functions directly with tables of cases. The death tests let a child process install
 * the triggers and a hook, fail on purpose, and judge it by its exit status and standard error.
 * The hook is shared by the whole process, so the containment test, which replaces it in the test
 * process itself, puts the earlier one back.
 */
#include "brindlet_app_host/panics.hpp"

#include "entry/scratch.hpp"

#include <stdexcept>

namespace panics = brindlet_app_host::panics;
using namespace entry_test;

namespace {

// The successor's arguments are the host's own without any --after-panic, which is then added once
// at the end if a panic is the cause. So two copies in the second case still give one. The relay
// token, whether joined with = or given as the next argument, moves into the environment, which
// keeps it off the successor's command line.
TEST(Panics, SuccessorLaunch) {
  using V = std::vector<std::string>;
  struct Case {
    V own;
    bool after_panic;
    V args;
    V env;
  };
  const Case cases[] = {
      {{"--after-panic", "--data", "/f"}, true, {"--data", "/f", "--after-panic"}, {}},
      {{"--after-panic", "--data", "/f", "--after-panic"}, true, {"--data", "/f", "--after-panic"}, {}},
      {{"--after-panic", "--data", "/f"}, false, {"--data", "/f"}, {}},
      {{"--relay", "r:1", "--relay-token", "sekret", "--slug", "s"}, false,
       {"--relay", "r:1", "--slug", "s"}, {"BRINDLET_RELAY_TOKEN=sekret"}},
      {{"--relay-token=sekret", "--local"}, true, {"--local", "--after-panic"},
       {"BRINDLET_RELAY_TOKEN=sekret"}},
      {{}, true, {"--after-panic"}, {}},
  };
  for (const auto& c : cases) {
    auto launch = panics::successor_launch(c.own, c.after_panic);
    EXPECT_EQ(launch.arguments, c.args);
    EXPECT_EQ(launch.environment, c.env);
  }
}

// The limit is exclusive: after a panic start, 59 s refuses a successor and 60 s allows one. The
// limit binds only a host that was itself started after a panic, so the last case starts one even
// at 0 s. A missing program path rules out a successor whatever the times say.
TEST(Panics, QuickRepeatRule) {
  using namespace std::chrono;
  struct Case {
    bool program;
    bool after_panic;
    seconds since;
    panics::SuccessorChoice want;
  };
  const Case cases[] = {
      {false, false, seconds(100), panics::SuccessorChoice::none_no_program},
      {true, true, seconds(59), panics::SuccessorChoice::none_quick_repeat},
      {true, true, seconds(60), panics::SuccessorChoice::start},
      {true, true, seconds(61), panics::SuccessorChoice::start},
      {false, true, seconds(61), panics::SuccessorChoice::none_no_program},
      {true, false, seconds(0), panics::SuccessorChoice::start},
  };
  for (const auto& c : cases) {
    panics::PanicHook hook;
    if (c.program) hook.program = "/bin/true";
    hook.after_panic = c.after_panic;
    EXPECT_EQ(panics::choose_successor(hook, c.since), c.want);
  }
}

TEST(Panics, StartSuccessorUsesNullDevicesAndExtraEnvironment) {
  fs::path dir = make_scratch("brindlet-successor");
  fs::path out = dir / "env";
  // Only printf goes to the file; the echo writes to the successor's own standard output, and the
  // status of 0 checked below shows that this write worked.
  auto pid = panics::start_successor(
      "/bin/sh", {"-c", "printf '%s' \"$BRINDLET_RELAY_TOKEN\" > " + out.string() + "; echo x"},
      {"BRINDLET_RELAY_TOKEN=tok"});
  ASSERT_TRUE(pid);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(out), "tok");
  // A program that cannot be run is reported to the caller as an empty result, not as a child that
  // fails later.
  auto missing = panics::start_successor(dir / "no-such-program", {});
  EXPECT_FALSE(missing);
  fs::remove_all(dir);
}

}  // namespace

namespace {

// Fatal signals and std::terminate reach the hook chain; the host's hook ends
// the process with status 101 whether or not a successor may start.
TEST(PanicsDeathTest, TriggersRunTheChainAndTheHookExits101) {
  // This style runs the test program afresh for each child, so a child does not inherit a fork of
  // a process with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Status 7 can only come from the replaced hook, which tells a trigger that reached the chain
  // from a plain death by signal or the host's own 101.
  auto chain_exit = [](auto trigger) {
    panics::install_triggers();
    panics::replace_hook([](std::string_view) { std::_Exit(7); });
    trigger();
  };
  EXPECT_EXIT(chain_exit([] { std::terminate(); }), ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(chain_exit([] { ::raise(SIGSEGV); }), ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(chain_exit([] { std::abort(); }), ::testing::ExitedWithCode(7), "");

  // The start time is now, so the host has run for about 0 s: only after_panic decides whether the
  // 60 s limit applies.
  auto end = [](bool after_panic) {
    panics::PanicHook hook;
    hook.program = "/bin/true";
    hook.after_panic = after_panic;
    hook.started = std::chrono::steady_clock::now();
    panics::end_after_panic(hook, "test");
  };
  EXPECT_EXIT(end(false), ::testing::ExitedWithCode(101), "host [0-9]+ starts in its place");
  EXPECT_EXIT(end(true), ::testing::ExitedWithCode(101),
              "a successor that panicked 0 s after its start");
  // Without the program's path there is no successor either, and the same line says so.
  auto no_program = [] {
    panics::PanicHook hook;
    hook.started = std::chrono::steady_clock::now();
    panics::end_after_panic(hook, "test");
  };
  EXPECT_EXIT(no_program(), ::testing::ExitedWithCode(101), "a successor that panicked 0 s after its start");
}

TEST(Panics, ContainedPanicIsReportedAndTheHostGoesOn) {
  std::vector<std::string> reported;
  panics::PanicHook hook;
  hook.program = "/bin/true";
  hook.started = std::chrono::steady_clock::now();
  hook.earlier = [&](std::string_view info) { reported.emplace_back(info); };
  // Both hooks capture locals by reference, so the earlier hook must be back in place before this
  // test returns. Were the panic not contained, end_after_panic would end the whole test process
  // here.
  auto before = panics::replace_hook([&](std::string_view info) { panics::end_after_panic(hook, info); });
  EXPECT_EQ(panics::containment_count(), 0u);
  unsigned inside = 0;
  auto failure = panics::contain([&] {
    inside = panics::containment_count();
    throw std::runtime_error("stage broke");
  });
  EXPECT_EQ(inside, 1u);
  EXPECT_EQ(failure, "stage broke");
  EXPECT_EQ(reported, std::vector<std::string>{"contained: stage broke"});
  EXPECT_EQ(panics::containment_count(), 0u);
  // Work that ends well reports nothing.
  EXPECT_EQ(panics::contain([] {}), std::nullopt);
  EXPECT_EQ(reported.size(), 1u);
  panics::replace_hook(std::move(before));
}

}  // namespace

#include "brindlet_app_host/services.hpp"

#include <brindlet_reports/report.hpp>

namespace {

namespace fs = std::filesystem;

// A folder that cannot be opened gives an empty list instead of an exception, so a queue that was
// never created counts as empty. An empty prefix matches every entry.
std::vector<fs::path> entries_starting(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
  }
  return found;
}

// With crash capture set up after the host's triggers (as the host's entry
// does), a fatal signal leaves the crash file and still runs the host's chain
// (here ending with status 7 where the host's own hook would write its restart
// record and start a successor), and files no panic report beside it. A panic
// of the host's code files one crash report with its location.
TEST(PanicsDeathTest, CrashCaptureWritesItsFileAndTheChainStillRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* name;
    void (*trigger)();
  };
  const Row rows[] = {{"segv", [] { ::raise(SIGSEGV); }},
                      {"abort", [] { std::abort(); }},
                      {"panic", [] { panics::panic("broken state"); }}};
  for (const Row& row : rows) {
    // The death test's child runs this body again: both name the folder after the parent.
    const pid_t parent = ::testing::internal::InDeathTestChild() ? ::getppid() : ::getpid();
    const fs::path dir = fs::temp_directory_path() /
                         (std::string("brindlet-crash-") + row.name + "-" + std::to_string(parent));
    // Runs only in the child, so the parent learns of it through the exit status and the files
    // left in the folder.
    auto crash = [&] {
      panics::install_triggers();
      panics::replace_hook([](std::string_view) { std::_Exit(7); });
      brindlet_app_host::crash::install(dir);
      row.trigger();
    };
    EXPECT_EXIT(crash(), ::testing::ExitedWithCode(7), "") << row.name;
    // A child started for the "abort" row also passes the "segv" row, where EXPECT_EXIT runs
    // nothing. Without this line it would fail the file checks there and return before reaching
    // its own row.
    if (::testing::internal::InDeathTestChild()) continue;  // the parent looks at the folder
    const auto files = entries_starting(dir, "crash-host-");
    const auto queued = entries_starting(dir / "queue", "");
    if (std::string_view(row.name) == "panic") {
      EXPECT_TRUE(files.empty());
      ASSERT_EQ(queued.size(), 1u);
      auto report = brindlet_reports::Report::from_json(slurp(queued[0]));
      ASSERT_TRUE(report);
      EXPECT_EQ(report->kind, "crash");
      EXPECT_EQ(report->reason, "panic");
      EXPECT_EQ(report->check(), std::nullopt);
      ASSERT_TRUE(report->stack);
      EXPECT_TRUE(report->stack->at && report->stack->at->starts_with("tests/entry/panics_test.cpp:"))
          << report->stack->at.value_or("none");
      EXPECT_FALSE(report->stack->frames.empty());
    } else {
      ASSERT_EQ(files.size(), 1u) << row.name;
      const std::string text = slurp(files[0]);
      // For "segv" this gives "r signal_11" and for "abort" "r signal_6", the Linux signal
      // numbers. The line break at the end keeps 6 from matching a longer number.
      const std::string reason = std::string("r signal_") + (row.name[0] == 's' ? "11" : "6") + "\n";
      EXPECT_TRUE(text.starts_with("brindlet-crash 1\np host 0.3.8 release\nt ")) << text;
      EXPECT_NE(text.find(reason), std::string::npos) << text;
      EXPECT_TRUE(queued.empty()) << row.name;
    }
    fs::remove_all(dir);
  }
}

}  // namespace
