// The runner's promise that no process of a test outlives it holds when the
// test dies before its destructors run: the programs it started, and the
// helper processes it was told of, are killed on the way out, whatever ended
// it.
#include "support/program.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace brindlet_system_test {
namespace {

// Whether `pid` still runs: a zombie left for its new parent to reap counts as
// ended.
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A helper as other test support starts one: a plain child, in the test's
// own process group, `sleep 60`. It keeps none of the test's descriptors, so
// that it cannot hold a death test's result pipe open.
pid_t spawn_helper() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t helper = -1;
  char sleep_path[] = "/bin/sleep";
  char sixty[] = "60";
  char* argv[] = {sleep_path, sixty, nullptr};
  const int rc = ::posix_spawn(&helper, sleep_path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? helper : -1;
}

// The folder a death test shares with its dying statement. The statement is
// this binary started again, which runs the test from its start: it finds the
// folder in its environment.
fs::path shared_folder(const char* name) {
  const char* given = std::getenv("BRINDLET_RUNNER_FOLDER");
  const fs::path folder = given != nullptr ? fs::path(given) : run_folder(name);
  ::setenv("BRINDLET_RUNNER_FOLDER", folder.c_str(), 1);
  return folder;
}

struct SuddenEnd {
  const char* how;
  void (*die)();
};

void PrintTo(const SuddenEnd& end, std::ostream* out) { *out << end.how; }

class SystemRunner : public ::testing::TestWithParam<SuddenEnd> {};

TEST_P(SystemRunner, AProgramEndsWithATestThatDiesSuddenly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path folder = shared_folder("runner");
  const auto pid_file = folder / "pid";
  const auto helper_file = folder / "helper";
  // A sleeper left running would also hold the statement's result pipe open
  // until it ends: the test then fails on its time instead of hanging.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        Program sleeper({"sleeper", {"/bin/sleep", "60"}, folder, {}});
        std::ofstream(pid_file) << sleeper.pid() << "\n" << std::flush;
        const pid_t helper = spawn_helper();
        if (helper <= 0) std::exit(0);
        const EndsWithTheTest helper_ends(helper);
        std::ofstream(helper_file) << helper << "\n" << std::flush;
        GetParam().die();
        std::exit(0);  // not dying is a failure: the status below is not 0
      },
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the program outlived the test";
  ::unsetenv("BRINDLET_RUNNER_FOLDER");
  pid_t pid = 0;
  pid_t helper = 0;
  std::ifstream(pid_file) >> pid;
  std::ifstream(helper_file) >> helper;
  fs::remove_all(folder);
  ASSERT_GT(pid, 0);
  ASSERT_GT(helper, 0);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((running(pid) || running(helper)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(running(pid)) << "the program outlived the test";
  EXPECT_FALSE(running(helper)) << "the helper outlived the test";
  if (running(pid)) ::kill(pid, SIGKILL);
  if (running(helper)) ::kill(helper, SIGKILL);
}

// A helper let go of is not killed later: its pid may name another process by
// then.
TEST(SystemRunner, AHelperLetGoIsNotKilledWhenTheTestDiesLater) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path folder = shared_folder("runner-let-go");
  const auto helper_file = folder / "helper";
  EXPECT_EXIT(
      {
        const pid_t helper = spawn_helper();
        if (helper <= 0) std::exit(0);
        { const EndsWithTheTest helper_ends(helper); }
        std::ofstream(helper_file) << helper << "\n" << std::flush;
        std::abort();
      },
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
  ::unsetenv("BRINDLET_RUNNER_FOLDER");
  pid_t helper = 0;
  std::ifstream(helper_file) >> helper;
  fs::remove_all(folder);
  ASSERT_GT(helper, 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(running(helper)) << "a helper let go of was killed";
  ::kill(helper, SIGKILL);
}

TEST(SystemRunner, ALineToAProgramThatHasEndedIsRefusedWithoutEndingTheTest) {
  const fs::path folder = run_folder("runner-ended-input");
  Program ended(ProgramStart{"true", {"/bin/true"}, folder, {}});
  ASSERT_TRUE(ended.wait(10s).has_value());
  // Its input's reader is gone: the write's SIGPIPE would end this binary.
  EXPECT_FALSE(ended.send_line("quit"));
  EXPECT_FALSE(ended.send_line("quit"));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "the held-back signal is taken off";
  fs::remove_all(folder);
}

const SuddenEnd sudden_ends[] = {
    {"Abort", [] { std::abort(); }},
    {"UncaughtException", [] { std::terminate(); }},
    {"SegmentationFault", [] { std::raise(SIGSEGV); }},
    {"TerminationSignal", [] { std::raise(SIGTERM); }},
#if defined(__SANITIZE_ADDRESS__)
    {"SanitizerReport",
     [] {
       auto* bytes = new char[4];
       volatile char* past = bytes + 8;
       *past = 1;
       delete[] bytes;
     }},
#endif
};

INSTANTIATE_TEST_SUITE_P(Ends, SystemRunner, ::testing::ValuesIn(sudden_ends),
                         [](const auto& info) { return std::string(info.param.how); });

}  // namespace
}  // namespace brindlet_system_test
