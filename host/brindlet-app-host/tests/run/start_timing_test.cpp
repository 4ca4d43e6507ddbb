// The start's figures once the host serves, and the slow-start report.
#include "brindlet_app_host/run/start_timing.hpp"

#include <gtest/gtest.h>

namespace {

using namespace brindlet_app_host::run;

// Checks how noted steps and the ready time become one set of figures, and how the serving line
// and the slow-start report are made from it. The durations are given rather than measured, so the
// expected values are exact.
TEST(StartTiming, StepsAddUpAndReadyIsAlwaysThere) {
  // `data` is noted twice and summed, 20 + 5 = 25, so the total is 100 + 25 + 15 = 140. The line
  // lists the steps by word, not in the order noted.
  const auto t = start_timing({{"data", 20}, {"core", 100}, {"data", 5}}, 15);
  EXPECT_EQ(t.total_ms, 140u);
  EXPECT_EQ(serving_line(t), R"(serving 140 ms after the start: {"core": 100, "data": 25, "ready": 15})");
  EXPECT_EQ(serving_line(start_timing({}, 0)), R"(serving 0 ms after the start: {"ready": 0})");
}

TEST(StartTiming, SlowStartReportFromFiveSeconds) {
  struct Case {
    std::vector<std::pair<std::string, std::uint64_t>> noted;
    std::uint64_t ready;
    std::optional<std::string> step;  // none: no report
  };
  // The report names the longest step, and the ready time competes like the others: 7000 beats
  // `data` at 100.
  const Case cases[] = {
      {{{"core", 4000}, {"picture", 999}}, 0, std::nullopt},      // 4999 ms
      {{{"core", 4000}, {"picture", 999}}, 1, "core"},            // 5000 ms
      {{{"core", 2500}, {"picture", 2500}}, 0, "picture"},        // a tie goes to the later word
      {{{"Bad Word", 6000}}, 0, "other"},                        // cleaned for the report
      {{{"data", 100}}, 7000, "ready"},
  };
  for (const auto& c : cases) {
    const auto t = start_timing(c.noted, c.ready);
    SCOPED_TRACE(serving_line(t));
    const auto report = slow_start_report(t);
    ASSERT_EQ(report.has_value(), c.step.has_value());
    if (!report) continue;
    EXPECT_EQ(report->kind, "slow_start");
    EXPECT_EQ(report->reason, "over_5s");
    EXPECT_EQ(report->step, *c.step);
    EXPECT_EQ(report->durations.start_to_ready_ms, t.total_ms);
    // Cleaning may rename a step, as with `Bad Word`, but must not drop one.
    EXPECT_EQ(report->durations.steps.size(), t.steps.size());
    for (const auto& [word, ms] : report->durations.steps) EXPECT_TRUE(brindlet_reports::is_word(word)) << word;
  }
}

}  // namespace
