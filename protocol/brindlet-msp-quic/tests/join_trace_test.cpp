// The join trace: the switch read once per process, an empty value turning it
// on, and the lines as written on standard error.
#include "brindlet_msp_quic/join_trace.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

namespace brindlet_msp_quic {
namespace {

TEST(JoinTraceSwitch, AbsentIsOffAndTheEnvironmentIsReadOnce) {
  int lookups = 0;
  JoinTraceSwitch absent([&](const char*) -> const char* {
    ++lookups;
    return nullptr;
  });
  EXPECT_FALSE(absent.on());
  EXPECT_FALSE(absent.on());
  EXPECT_FALSE(absent.on());
  EXPECT_EQ(lookups, 1);
}

// A child forked after the parent decided asks its own environment once,
// whatever the parent's answer was; the parent keeps its own.
TEST(JoinTraceSwitch, AForkedChildDecidesAgainFromItsOwnEnvironment) {
  int lookups = 0;
  bool set = false;
  JoinTraceSwitch trace([&](const char*) -> const char* {
    ++lookups;
    return set ? "" : nullptr;
  });
  ASSERT_FALSE(trace.on());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    set = true;  // the child's environment holds the variable
    const bool first = trace.on();
    const bool again = trace.on();
    ::_exit(first && again && lookups == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child kept its parent's answer";
  set = true;
  EXPECT_FALSE(trace.on()) << "the parent's answer is kept for its life";
  EXPECT_EQ(lookups, 1);
}

TEST(JoinTraceSwitch, AnyValueEvenAnEmptyOneTurnsItOn) {
  for (const char* value : {"", "0", "1"}) {
    std::string asked;
    JoinTraceSwitch present([&](const char* name) -> const char* {
      asked = name;
      return value;
    });
    EXPECT_TRUE(present.on()) << '"' << value << '"';
    EXPECT_EQ(asked, "BRINDLET_JOIN_TRACE");
  }
}

TEST(JoinTrace, LinesCarryTheStageAndWallClockMicroseconds) {
  EXPECT_EQ(join_trace_line("encoder_open", 1700000000123456), "join_trace stage=encoder_open unix_us=1700000000123456\n");

  // The only test in this program that reaches the process's own switch.
  ::setenv("BRINDLET_JOIN_TRACE", "", 1);
  ::testing::internal::CaptureStderr();
  join_trace("first_keyframe_packetizing");
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  join_trace("first_frame_sent");
  ::unsetenv("BRINDLET_JOIN_TRACE");  // read once: the trace stays on
  join_trace("encoder_open");
  const std::string out = ::testing::internal::GetCapturedStderr();
  const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();

  const std::regex line(R"(join_trace stage=([a-z_]+) unix_us=([0-9]+)\n)");
  std::vector<std::string> stages;
  std::vector<long long> times;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    stages.push_back((*it)[1]);
    times.push_back(std::stoll((*it)[2]));
  }
  ASSERT_EQ(stages, (std::vector<std::string>{"first_keyframe_packetizing", "first_frame_sent", "encoder_open"}))
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << "nothing else was written";
  EXPECT_GE(times[1] - times[0], 1000);
  EXPECT_LT(times[1] - times[0], 1'000'000) << "a loaded machine may sleep long, not a second";
  EXPECT_LE(times[2], now_us);
  EXPECT_GT(times[0], now_us - 60'000'000);
}

}  // namespace
}  // namespace brindlet_msp_quic
