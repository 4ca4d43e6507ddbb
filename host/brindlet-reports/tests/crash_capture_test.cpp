// Crash capture with real signals: a child process sets up crash capture in a
// temporary folder and crashes on purpose; the test reads its crash file back
// and checks build ids and offsets against readelf and addr2line.
#include "brindlet_reports/crash.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace brindlet_reports::crash {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;

const char* const kChild = BRINDLET_CRASH_CHILD;

struct Crash {
  int status = 0;
  pid_t pid = 0;
  std::string text;
};

// Runs the child and gives how it ended and the crash file it left. The
// sanitizers keep out of the way of the signals, as they would otherwise end
// the child themselves before its handler's previous course is taken.
Crash crash_child(const fs::path& folder, const std::string& how, const fs::path& err = "/dev/null") {
  std::vector<std::string> env_text = {
      "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:"
      "detect_leaks=0:use_sigaltstack=0",
      "UBSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0",
      "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string folder_text = folder.string(), program = kChild;
  std::vector<char*> argv = {program.data(), folder_text.data(), const_cast<char*>(how.c_str()), nullptr};
  Crash crash;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(::posix_spawn(&crash.pid, kChild, &actions, nullptr, argv.data(), env.data()), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(::waitpid(crash.pid, &crash.status, 0), crash.pid);
  crash.text = read_file(folder / ("crash-host-" + std::to_string(crash.pid) + ".txt"));
  return crash;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  ::pclose(pipe);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The build id as readelf prints it for the child's file.
std::string readelf_build_id() {
  for (const auto& line : lines_of(run(std::string("readelf -n ") + kChild))) {
    const auto at = line.find("Build ID: ");
    if (at != std::string::npos) return line.substr(at + 10);
  }
  return {};
}

std::string function_at(std::uint64_t offset) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(offset));
  const auto lines = lines_of(run(std::string("addr2line -f -e ") + kChild + " " + hex));
  return lines.empty() ? std::string() : lines[0];
}

struct SignalRow {
  const char* how;
  int signal;
  const char* function;
};

class CrashBySignal : public ::testing::TestWithParam<SignalRow> {};

TEST_P(CrashBySignal, TheChildDiesByItsSignalAndLeavesItsCrashFile) {
  const SignalRow row = GetParam();
  TempFolder dir;
  const std::uint64_t before = static_cast<std::uint64_t>(std::time(nullptr));
  const Crash crash = crash_child(dir.path(), row.how);
  ASSERT_TRUE(WIFSIGNALED(crash.status)) << "status " << crash.status;
  EXPECT_EQ(WTERMSIG(crash.status), row.signal);

  const auto lines = lines_of(crash.text);
  ASSERT_GE(lines.size(), 4u) << crash.text;
  EXPECT_EQ(lines[0], "brindlet-crash 1");
  EXPECT_EQ(lines[1], "p host 0.3.8 release");
  ASSERT_TRUE(lines[2].starts_with("t "));
  const std::uint64_t t = std::stoull(lines[2].substr(2));
  EXPECT_GE(t + 5, before);
  EXPECT_LE(t, static_cast<std::uint64_t>(std::time(nullptr)) + 5);
  EXPECT_EQ(lines[3], "r signal_" + std::to_string(row.signal));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / ("crash-host-" + std::to_string(crash.pid) + ".txt")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a crash file is the user's alone";

  const auto file = parse_crash_file(crash.text);
  ASSERT_TRUE(file) << crash.text;
  ASSERT_FALSE(file->frames.empty());
  if (row.function == nullptr) {
    // Raised inside the C library, which keeps no frame pointers: frame 0 lies
    // there and the walk cannot be relied on to reach the child's own frames.
    EXPECT_EQ(file->modules[file->frames[0].m].name, "libc.so.6") << crash.text;
    return;
  }
  std::optional<std::uint16_t> child;
  for (std::size_t i = 0; i < file->modules.size(); ++i) {
    if (file->modules[i].name == "brindlet-reports-crash-child") child = static_cast<std::uint16_t>(i);
  }
  ASSERT_TRUE(child) << crash.text;
  EXPECT_EQ(file->modules[*child].id, readelf_build_id());
  for (std::size_t i = 0; i < file->frames.size(); ++i) {
    if (file->frames[i].m != *child) continue;
    // Frame 0 is the faulting instruction itself; later frames are return
    // addresses, which may point just past a call at a function's end.
    const std::uint64_t offset = i == 0 ? file->frames[i].o : file->frames[i].o - 1;
    EXPECT_EQ(function_at(offset), row.function) << crash.text;
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CrashBySignal,
    ::testing::Values(SignalRow{"segv", SIGSEGV, "child_null_write"}, SignalRow{"bus", SIGBUS, "child_bus_read"},
                      SignalRow{"ill", SIGILL, "child_undefined_instruction"},
                      SignalRow{"fpe", SIGFPE, "child_divide_by_zero"}, SignalRow{"abrt", SIGABRT, nullptr},
                      SignalRow{"trap", SIGTRAP, nullptr}),
    [](const auto& info) { return std::string(info.param.how); });

std::size_t count_prefix(const std::string& text, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& line : lines_of(text)) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

TEST(CrashCapture, DeepStacksGiveSixtyFourFrames) {
  TempFolder dir;
  const Crash crash = crash_child(dir.path(), "deep");
  ASSERT_TRUE(WIFSIGNALED(crash.status));
  EXPECT_EQ(WTERMSIG(crash.status), SIGSEGV);
  EXPECT_EQ(count_prefix(crash.text, "f "), 64u) << crash.text;
  const auto file = parse_crash_file(crash.text);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->frames.size(), 64u);
}

TEST(CrashCapture, AStackOverflowStillLeavesTheFile) {
  TempFolder dir;
  const Crash crash = crash_child(dir.path(), "overflow");
  ASSERT_TRUE(WIFSIGNALED(crash.status));
  EXPECT_EQ(WTERMSIG(crash.status), SIGSEGV);
  const auto file = parse_crash_file(crash.text);
  ASSERT_TRUE(file) << crash.text;
  EXPECT_EQ(file->reason, "signal_11");
  EXPECT_FALSE(file->frames.empty());
}

// The handler neither allocates nor locks: a thread busy in malloc at the
// moment of the crash does not keep it from writing the whole file.
TEST(CrashCapture, AThreadInMallocDoesNotSpoilTheFile) {
  TempFolder dir;
  const Crash crash = crash_child(dir.path(), "busy");
  ASSERT_TRUE(WIFSIGNALED(crash.status));
  EXPECT_EQ(WTERMSIG(crash.status), SIGSEGV);
  ASSERT_FALSE(crash.text.empty());
  EXPECT_EQ(crash.text.back(), '\n');
  const auto file = parse_crash_file(crash.text);
  ASSERT_TRUE(file) << crash.text;
  EXPECT_EQ(file->frames.size(), count_prefix(crash.text, "f "));
}

// An uncaught exception in a program without a panic chain of its own: one
// crash report of reason "panic" is filed, the earlier terminate handler still
// says what was thrown, and the abort that ends the process leaves no crash file.
TEST(CrashCapture, AnUncaughtExceptionFilesOnePanicReportAndRunsTheEarlierHandler) {
  TempFolder dir;
  const fs::path err = dir.path() / "stderr.txt";
  const Crash crash = crash_child(dir.path() / "reports", "throw", err);
  ASSERT_TRUE(WIFSIGNALED(crash.status));
  EXPECT_EQ(WTERMSIG(crash.status), SIGABRT);
  EXPECT_FALSE(fs::exists(dir.path() / "reports" / ("crash-host-" + std::to_string(crash.pid) + ".txt")))
      << crash.text;
  EXPECT_NE(read_file(err).find("the child gave up"), std::string::npos) << read_file(err);
  std::vector<std::string> reports;
  for (const auto& entry : fs::directory_iterator(dir.path() / "reports" / "queue")) {
    reports.push_back(read_file(entry.path()));
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a crash report is the user's alone";
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("\"kind\":\"crash\""), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("\"reason\":\"panic\""), std::string::npos) << reports[0];
}

}  // namespace
}  // namespace brindlet_reports::crash
