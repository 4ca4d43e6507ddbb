/*
 * Checks the per-session budgets for input, subscribes and pauses, and the throttle that spaces
 * out key frame and range recoveries. Time is passed into each call, so the tests pick exact
 * instants and never sleep. The budgets count within one-second windows and refuse what goes over,
 * while the throttle remembers a refused request and hands it back later through take_due. State
 * builds up inside one object, so the order of calls within a test matters.
 */
#include "brindlet_msp_quic/session_limits.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brindlet_msp_quic::session {
namespace {

using std::chrono::milliseconds;

const Instant session_limits_t0 = Instant{} + std::chrono::hours(1);

// The allowance is a second budget that only records from a stream may draw on, once the input
// limit is used up.
DoorLimits input_limits(std::optional<std::uint32_t> limit, std::uint32_t allowance) {
  DoorLimits l;
  l.input_limit = limit;
  l.stream_allowance = allowance;
  return l;
}

// One admit_input call and the state expected after it. The dropped total runs on for the whole
// session, while the two counts belong to their current windows.
struct InputStep {
  int at_ms;
  std::uint32_t events;
  bool from_stream;
  bool admitted;
  std::uint64_t dropped;  // total so far
  std::uint32_t input_count;
  std::uint32_t stream_count;
};

// The same limits object goes through all the steps, so each one depends on those before it. Step
// times count from the common start, not from the previous step.
void run_steps(SessionLimits& limits, const std::vector<InputStep>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i << " at " << s.at_ms << " ms, " << s.events
                                      << (s.from_stream ? " from a stream" : " as a datagram"));
    EXPECT_EQ(limits.admit_input(s.events, s.from_stream, session_limits_t0 + milliseconds(s.at_ms)), s.admitted);
    EXPECT_EQ(limits.input_dropped, s.dropped);
    EXPECT_EQ(limits.input_count, s.input_count);
    EXPECT_EQ(limits.stream_count, s.stream_count);
  }
}

TEST(AdmitInput, LimitTenAllowanceFive) {
  SessionLimits limits(input_limits(10, 5));
  // A window restarts only when its own budget is next used. The datagram at 1000 ms renews the
  // input count, but the stream count still reads 5 until the stream record at 1001 ms spills over
  // and sets it to 1.
  run_steps(limits, {
                        // 10 from the input limit, 2 from the stream allowance
                        {0, 12, true, true, 0, 10, 2},
                        // a datagram record has no allowance: all 3 refused
                        {100, 3, false, false, 3, 10, 2},
                        // the 3 the allowance still has
                        {200, 3, true, true, 3, 10, 5},
                        // the allowance is used up as well
                        {300, 1, true, false, 4, 10, 5},
                        // 999 ms: still the same window
                        {999, 1, false, false, 5, 10, 5},
                        // a whole second later both windows start again
                        {1000, 10, false, true, 5, 10, 5},
                        {1001, 1, true, true, 5, 10, 1},
                    });
}

TEST(AdmitInput, RecordThatHalfFitsIsDroppedWholeButUsesTheBudget) {
  // With an allowance of 0 a stream record fares no better than a datagram, as the last step
  // shows.
  SessionLimits limits(input_limits(10, 0));
  run_steps(limits, {
                        {0, 7, false, true, 0, 7, 0},
                        // 3 fit, 2 do not: refused, 2 dropped, the 3 stay counted
                        {10, 5, false, false, 2, 10, 0},
                        {20, 1, true, false, 3, 10, 0},
                    });
}

TEST(AdmitInput, UnsetLimitAdmitsEverythingAndCountsNothing) {
  SessionLimits limits(DoorLimits::none());
  run_steps(limits, {{0, 255, false, true, 0, 0, 0}, {1, 255, true, true, 0, 0, 0}});
  // With no limit there is nothing to count, so a window is never started.
  EXPECT_FALSE(limits.input_window.has_value());
}

TEST(AdmitInput, WindowStartedLaterThanNowIsStillRunning) {
  SessionLimits limits(input_limits(1, 0));
  // This uses up the limit of 1, so a renewed window would show itself by admitting the next
  // event.
  EXPECT_TRUE(limits.admit_input(1, false, session_limits_t0 + milliseconds(5000)));
  // A clock reading before the window's start must not renew the window.
  EXPECT_FALSE(limits.admit_input(1, false, session_limits_t0));
}

TEST(SubscribeBudget, TwoPerSecond) {
  DoorLimits l;
  l.subscribe_limit = 2;
  SessionLimits limits(l);
  EXPECT_TRUE(limits.admit_subscribe(session_limits_t0));
  EXPECT_TRUE(limits.admit_subscribe(session_limits_t0 + milliseconds(10)));
  EXPECT_FALSE(limits.admit_subscribe(session_limits_t0 + milliseconds(20)));
  EXPECT_EQ(limits.subscribes_dropped, 1u);
  // A full 1000 ms after the first subscribe is already a new window.
  EXPECT_TRUE(limits.admit_subscribe(session_limits_t0 + milliseconds(1000)));
  // A limit of zero refuses even the first request, unlike an unset limit, which refuses none.
  l.subscribe_limit = 0;
  SessionLimits none(l);
  EXPECT_FALSE(none.admit_subscribe(session_limits_t0));
  SessionLimits unlimited(DoorLimits::none());
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(unlimited.admit_subscribe(session_limits_t0));
}

TEST(PauseGuard, PauseRightAfterResumeIsIgnored) {
  SessionLimits limits(DoorLimits::webtransport());
  EXPECT_TRUE(limits.admit_pause(session_limits_t0));
  limits.note_resume(session_limits_t0);
  // The guard lasts 500 ms from the resume and its end is exclusive: 499 is refused, 500 admitted.
  // A pause with no resume before it passes, as the first call shows.
  EXPECT_FALSE(limits.admit_pause(session_limits_t0 + milliseconds(499)));
  EXPECT_EQ(limits.pauses_ignored, 1u);
  EXPECT_TRUE(limits.admit_pause(session_limits_t0 + milliseconds(500)));
  SessionLimits native(DoorLimits::none());
  native.note_resume(session_limits_t0);
  EXPECT_TRUE(native.admit_pause(session_limits_t0));
}

RecoveryThrottle throttle(std::optional<int> keyframe_ms, std::optional<int> range_ms) {
  RecoveryThrottle t;
  if (keyframe_ms) t.keyframe_interval = milliseconds(*keyframe_ms);
  if (range_ms) t.range_interval = milliseconds(*range_ms);
  return t;
}

// The interval runs from the grant at 0, not from the refused request at 10, so the release is due
// at 100. It is handed out once: the later call finds nothing.
TEST(RecoveryThrottle, KeyframeTooSoonIsHeldBackAndReleasedAfterTheInterval) {
  auto t = throttle(100, 50);
  EXPECT_TRUE(t.request_keyframe(session_limits_t0));
  EXPECT_FALSE(t.request_keyframe(session_limits_t0 + milliseconds(10)));
  EXPECT_EQ(t.keyframes_suppressed, 1u);
  EXPECT_EQ(t.take_due(session_limits_t0 + milliseconds(99)), std::nullopt);
  EXPECT_EQ(t.take_due(session_limits_t0 + milliseconds(100)), Recovery{Keyframe{}});
  EXPECT_EQ(t.take_due(session_limits_t0 + milliseconds(500)), std::nullopt);
}

TEST(RecoveryThrottle, RangesMergeAndArePassedOverWhileAKeyframeIsPending) {
  auto t = throttle(100, 50);
  EXPECT_TRUE(t.request_range(session_limits_t0, 1, 2));
  // Held-back ranges become one that spans them: 5 to 9 and 7 to 12 give 5 to 12. The range 1 to 2
  // was granted already and takes no part.
  EXPECT_FALSE(t.request_range(session_limits_t0 + milliseconds(10), 5, 9));
  EXPECT_FALSE(t.request_range(session_limits_t0 + milliseconds(20), 7, 12));
  EXPECT_EQ(t.ranges_suppressed, 2u);
  EXPECT_EQ(t.take_due(session_limits_t0 + milliseconds(49)), std::nullopt);
  EXPECT_EQ(t.take_due(session_limits_t0 + milliseconds(50)), (Recovery{Range{5, 12}}));

  // A granted key frame, then one held back: ranges are dropped, not kept.
  EXPECT_TRUE(t.request_keyframe(session_limits_t0 + milliseconds(200)));
  EXPECT_FALSE(t.request_range(session_limits_t0 + milliseconds(210), 20, 30));  // within the key frame interval
  EXPECT_FALSE(t.request_keyframe(session_limits_t0 + milliseconds(220)));
  // By 400 ms both intervals have run out, so only the pending key frame can be the reason for
  // this refusal.
  EXPECT_FALSE(t.request_range(session_limits_t0 + milliseconds(400), 40, 41));  // a key frame is pending
  EXPECT_FALSE(t.pending_range);
}

TEST(RecoveryThrottle, PendingKeyframeWinsAndCancelsThePendingRange) {
  auto t = throttle(100, 50);
  t.pending_keyframe = true;
  t.pending_range = true;
  t.pending_first = 3;
  t.pending_last = 4;
  EXPECT_EQ(t.take_due(session_limits_t0), Recovery{Keyframe{}});
  EXPECT_FALSE(t.pending_range);
  // Both intervals are long past here, so an empty result means the range was cancelled and not
  // merely delayed.
  EXPECT_EQ(t.take_due(session_limits_t0 + milliseconds(1000)), std::nullopt);
}

TEST(RecoveryThrottle, UnsetIntervalsGrantAtOnceAndStillRecordTheTime) {
  auto t = throttle(std::nullopt, std::nullopt);
  EXPECT_TRUE(t.request_keyframe(session_limits_t0));
  EXPECT_TRUE(t.request_keyframe(session_limits_t0));
  EXPECT_TRUE(t.request_range(session_limits_t0, 1, 1));
  EXPECT_EQ(t.last_keyframe, session_limits_t0);
  EXPECT_EQ(t.last_range, session_limits_t0);
  t.pending_keyframe = true;
  // With no interval a pending key frame is due at once, even at the very instant of the last
  // grant.
  EXPECT_EQ(t.take_due(session_limits_t0), Recovery{Keyframe{}});
}

// Polling must not record a grant time when nothing is released, or it would hold back the next
// real request.
TEST(RecoveryThrottle, NothingPendingChangesNothing) {
  auto t = throttle(100, 50);
  EXPECT_EQ(t.take_due(session_limits_t0), std::nullopt);
  EXPECT_FALSE(t.last_keyframe.has_value());
  EXPECT_FALSE(t.last_range.has_value());
}

TEST(RecoveryThrottle, GrantInTheFutureCountsAsJustNow) {
  auto t = throttle(100, std::nullopt);
  EXPECT_TRUE(t.request_keyframe(session_limits_t0 + milliseconds(1000)));
  // A grant later than now counts as no time elapsed, so the full interval is still to run. The
  // same holds for the release at 500 ms.
  EXPECT_FALSE(t.request_keyframe(session_limits_t0));
  EXPECT_EQ(t.take_due(session_limits_t0 + milliseconds(500)), std::nullopt);
}

}  // namespace
}  // namespace brindlet_msp_quic::session
