// The idle-leg supervisor's timing rules in virtual time.
#include <gtest/gtest.h>

#include <vector>

#include "brindlet_msp_quic/relay_leg.hpp"

using namespace brindlet_msp_quic::relay_leg;
using namespace std::chrono_literals;

namespace {
// The plan is handed the time with each call, so the tests move through minutes without sleeping.
const AttachPlan::Clock::time_point relay_plan_t0{std::chrono::hours(1)};
}

// The doubling would give 32 s at the sixth failure, which the cap turns into 30. An attach starts
// the row again at 1 s.
TEST(AttachPlan, PausesDoubleToThirtySecondsAndRestartAfterAnAttach) {
  AttachPlan plan;
  std::vector<std::chrono::seconds> pauses;
  for (int i = 0; i < 7; ++i) pauses.push_back(plan.failed());
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  plan.attached(false, true, relay_plan_t0);
  EXPECT_EQ(plan.failed(), 1s);
  EXPECT_EQ(plan.failed(), 2s);
}

// The limit is inclusive: QUIC is still skipped at 299.999 s and tried again at exactly 300 s.
TEST(AttachPlan, QuicIsSkippedForThreeHundredSecondsAfterItFailed) {
  AttachPlan plan;
  EXPECT_TRUE(plan.quic_this_attempt(relay_plan_t0));
  plan.attached(/*over_tcp=*/true, /*quic_tried=*/true, relay_plan_t0);
  const std::pair<std::chrono::milliseconds, bool> cases[] = {
      {0ms, false}, {299'999ms, false}, {300'000ms, true}, {400'000ms, true}};
  for (const auto& [after, quic] : cases) EXPECT_EQ(plan.quic_this_attempt(relay_plan_t0 + after), quic) << after.count();
}

TEST(AttachPlan, AnAttemptStraightToTcpDoesNotMoveTheLastQuicFailure) {
  AttachPlan plan;
  plan.attached(true, true, relay_plan_t0);
  // If this attach counted as a new QUIC failure, the skip would last until t0 + 500 s and the
  // check at 300 s would fail.
  plan.attached(true, /*quic_tried=*/false, relay_plan_t0 + 200s);
  EXPECT_TRUE(plan.quic_this_attempt(relay_plan_t0 + 300s));
}

// Without the clearing, both plans would be judged one second after t0, well inside the 300 s
// skip.
TEST(AttachPlan, QuicAttachOrProbeClearsTheFailure) {
  AttachPlan over_quic;
  over_quic.attached(false, true, relay_plan_t0);
  EXPECT_TRUE(over_quic.quic_this_attempt(relay_plan_t0 + 1s));
  AttachPlan probed;
  probed.attached(true, true, relay_plan_t0);
  probed.quic_again();
  EXPECT_TRUE(probed.quic_this_attempt(relay_plan_t0 + 1s));
}
