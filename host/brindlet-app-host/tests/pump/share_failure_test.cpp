// Failures of the shared picture: their reason word, the one report per stored
// failure, the retry back-off, and the share state they lead to.
#include "pump/doubles.hpp"

#include <brindlet_pipeline/runner_events.hpp>

#include <gtest/gtest.h>

namespace brindlet_app_host::pump {
namespace {

using namespace std::chrono_literals;
using test_doubles::Bench;
namespace te = brindlet_pipeline::track_event;
namespace fe = brindlet_pipeline::family_event;

// The parse result is dereferenced unchecked, so pass only names that TrackName::parse accepts.
brindlet_pipeline::TrackName share_failure_name(std::string_view text) { return *brindlet_pipeline::TrackName::parse(text); }

// Builds the table event for one failure of a track. An empty session list is a valid input: the
// failure then has no subscriber to close or to set aside, but the pump still stores and reports
// it.
brindlet_pipeline::TrackEvent failed(std::string_view track, std::vector<std::uint64_t> sessions,
                                     std::string reason) {
  fe::Failed f{share_failure_name(track), {}, std::move(reason)};
  for (auto s : sessions) f.sessions.push_back(brindlet_pipeline::SessionId{s});
  return te::Track{f};
}

// Only the state moved to is a parameter. The state left is fixed at Starting, so tests that pass
// Degraded and Running differ in nothing but the target state.
brindlet_pipeline::TrackEvent moved_to(std::string_view track, brindlet_pipeline::RunnerState to) {
  auto event = std::make_shared<brindlet_pipeline::PipelineEvent>(brindlet_pipeline::PipelineEvent{
      1, 1, 1,
      brindlet_pipeline::PipelineEventKind::Transition{brindlet_pipeline::RunnerState::Starting, to,
                                                       brindlet_pipeline::TransitionCause::FrameDelivered{}}});
  return te::Track{fe::Pipeline{share_failure_name(track), std::move(event)}};
}

// Fills in only the id and the kind and leaves the rest at its defaults. The tests below pair kind
// 0 with display ids and kind 1 with window ids, and the pair has to agree for the window check to
// be exercised.
platform::SourceInfo share_failure_source(std::string id, std::uint8_t kind) {
  platform::SourceInfo info;
  info.entry.id = std::move(id);
  info.entry.kind = kind;
  return info;
}

// The words "no encoder" count wherever they stand in the text, while "encode:" counts only at the
// very start and in lower case. That is why a leading space, a capital E and "encoder:" all fall
// through to capture_failed, as does the empty text. The hyphen in "no-encoder" breaks the first
// form too.
TEST(ShareFailureReason, NoEncoderOnlyForItsTwoForms) {
  const std::vector<std::pair<std::string, std::string_view>> cases{
      {"no encoder for hevc", "no_encoder"},
      {"the GPU has no encoder left", "no_encoder"},
      {"encode: session lost", "no_encoder"},
      {"encode:", "no_encoder"},
      {"Encode: x", "capture_failed"},
      {" encode: x", "capture_failed"},
      {"encoder: failed", "capture_failed"},
      {"no-encoder", "capture_failed"},
      {"", "capture_failed"},
      {"capture: window gone", "capture_failed"},
  };
  for (const auto& [text, word] : cases) EXPECT_EQ(failure_reason(text), word) << text;
}

// Each delay is twice the one before until the cap cuts in: 2000 ms doubled five times would be
// 64000 ms, so the sixth delay is 60000 ms and the later ones stay there.
TEST(ShareRetryBackOff, DoublesFromTheBaseUpToSixtySeconds) {
  ShareRetry retry;
  auto now = std::chrono::steady_clock::time_point{} + 10000s;
  std::vector<std::int64_t> delays;
  for (int i = 0; i < 8; ++i) {
    auto d = decide_retry(retry, now, 2000ms, kNotAWindow);
    ASSERT_TRUE(d);
    delays.push_back(d->count());
    // A pending retry makes decide_retry refuse, so without this the second round would already
    // fail the assertion.
    retry.pending = false;  // the retry ran
    // The step has to stay under the 300 s that reset the back-off; a longer one would make every
    // delay 2000 ms.
    now += 100s;
  }
  EXPECT_EQ(delays, (std::vector<std::int64_t>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
}

// The gap between two decisions settles the second delay. At 299.9 s the streak goes on and the
// delay doubles to 4000 ms; at exactly 300 s it starts over at 2000 ms, so the bound is inclusive.
// A time 5 s before the first decision counts as a short gap and not as a reset.
TEST(ShareRetryBackOff, ResetsAfterThreeHundredSeconds) {
  struct Case {
    std::chrono::steady_clock::duration gap;
    std::int64_t second_delay;
  };
  for (const Case c : {Case{299900ms, 4000}, Case{300s, 2000}, Case{400s, 2000}, Case{-5s, 4000}}) {
    ShareRetry retry;
    // Starting well above the clock's zero point keeps the -5 s case at a positive time, 9995 s.
    const auto first = std::chrono::steady_clock::time_point{} + 10000s;
    ASSERT_TRUE(decide_retry(retry, first, 2000ms, kNotAWindow));
    retry.pending = false;
    auto d = decide_retry(retry, first + c.gap, 2000ms, kNotAWindow);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->count(), c.second_delay);
  }
}

// The order of the calls matters, as they share one ShareRetry. The refusal for a gone window must
// leave pending unset, otherwise the next call could not be granted. That grant sets pending, and
// this alone makes the third call, with the same arguments, come back empty.
TEST(ShareRetryBackOff, NoRetryWhilePendingOrWhenTheWindowIsGone) {
  ShareRetry retry;
  const auto now = std::chrono::steady_clock::time_point{} + 10000s;
  EXPECT_FALSE(decide_retry(retry, now, 2000ms, kWindowGone));
  EXPECT_FALSE(retry.pending);
  EXPECT_TRUE(decide_retry(retry, now, 2000ms, kWindowThere));
  EXPECT_FALSE(decide_retry(retry, now, 2000ms, kWindowThere));
  // A base above the cap is the cap.
  ShareRetry slow;
  // The 60 s cap does not shorten a longer base: with 90 s the first delay is the full 90 s, so
  // the base itself acts as the cap.
  EXPECT_EQ(decide_retry(slow, now, 90s, kNotAWindow), std::chrono::milliseconds(90s));
}

// Both video.main failures are handled in the same pass, in the order queued. The first finds no
// stored failure and makes the report; the second replaces the stored text and reason but neither
// reports again nor plans a second retry.
TEST(PumpShareFailure, TwoFailuresInOnePassMakeOneReportAndOneRetry) {
  Bench b;
  test_doubles::LogCapture host("host");
  b.state.record.shared = share_failure_source("display:1", 0);
  b.state.record.sessions = {7, 9};
  b.tracks.events.push_back(failed("video.main", {7, 8}, "capture: lost"));
  b.tracks.events.push_back(failed("video.main", {9}, "encode: no session"));
  b.tracks.events.push_back(failed("audio", {7}, "capture: lost"));  // not the picture
  Pass pass(b.context());
  pass.run_pass();

  // The report carries the reason of the first failure, capture_failed, although the stored reason
  // is no_encoder by the end of the pass.
  EXPECT_EQ(b.reports.reports, std::vector<std::string>{"share_failed capture_failed video"});
  ASSERT_EQ(b.program.retries.size(), 1u);
  EXPECT_EQ(b.program.retries[0], 2000ms);
  ASSERT_TRUE(b.state.record.failure);
  // The last failure wins here. "encode: no session" starts with "encode:", hence no_encoder, and
  // a display gives kNotAWindow as its window check.
  EXPECT_EQ(*b.state.record.failure, (ShareFailure{"encode: no session", "no_encoder", kNotAWindow}));
  // Session 8 is not known to the program: nothing to close, but it waits too.
  EXPECT_EQ(b.program.closed, (std::vector<std::string>{"7 video.main the shared source failed",
                                                       "9 video.main the shared source failed"}));
  // Sessions of both failures are merged: 7 and 8 come from the first and 9 from the second.
  // Session 7 also lost its audio, but only the picture track is set aside for it.
  EXPECT_EQ(b.state.record.waiting,
            (std::map<std::uint64_t, std::vector<std::string>>{{7, {"video.main"}}, {8, {"video.main"}},
                                                               {9, {"video.main"}}}));
  EXPECT_EQ(host.count("share.retry in 2000 ms: video.main failed"), 1u);
  // The colon and space in the searched text keep the retry line out of this count, since that
  // line ends right after "failed".
  EXPECT_EQ(host.count("video.main failed: "), 2u);
  // The model shows the stored failure.
  EXPECT_EQ(b.model.facts_.share_state, ShareState::failed("no_encoder", "encode: no session"));
}

// The doors still hold a failed track live until it is closed there; left
// open, the retry's subscription to the same track is refused and the viewer
// keeps a frozen picture. Every session the table still knows is closed,
// whether or not the program has listed it; a session the table has ended
// (it had nothing else) is not, yet waits like the others.
TEST(PumpShareFailure, EverySessionTheTableStillKnowsIsClosedForTheRetry) {
  Bench b;
  b.state.record.shared = share_failure_source("display:1", 0);
  // The four sessions of the event cover the cases: 4 is listed by the program only, 2 and 3 are
  // known to the table only, and 5 is known to neither. So 2, 3 and 4 are closed and 5 is not.
  b.state.record.sessions = {4};
  b.tracks.known = {2, 3};
  b.tracks.events.push_back(failed("video.guests_360", {2, 3, 4, 5}, "capture: pattern size 450x360"));
  Pass pass(b.context());
  pass.run_pass();
  EXPECT_EQ(b.program.closed, (std::vector<std::string>{"2 video.guests_360 the shared source failed",
                                                       "3 video.guests_360 the shared source failed",
                                                       "4 video.guests_360 the shared source failed"}));
  EXPECT_EQ(b.state.record.waiting.size(), 4u);
  ASSERT_EQ(b.program.retries.size(), 1u);
}

// The stored failure is what holds back further reports, so this test walks through its whole
// life: stored by a failure, kept through Degraded, removed by Running, stored again by the next
// failure.
TEST(PumpShareFailure, RunningRemovesTheFailureAndTheNextFailureReportsAgain) {
  Bench b;
  b.state.record.shared = share_failure_source("display:1", 0);
  b.tracks.events.push_back(failed("video.main", {}, "capture: lost"));
  Pass pass(b.context());
  pass.run_pass();
  ASSERT_TRUE(b.state.record.failure);

  // Degraded must not count as recovery. If it cleared the failure, a track that swings between
  // failed and degraded would report each time.
  b.tracks.events.push_back(moved_to("video.main", brindlet_pipeline::RunnerState::Degraded));
  pass.run_pass();
  EXPECT_TRUE(b.state.record.failure);

  b.tracks.events.push_back(moved_to("video.main", brindlet_pipeline::RunnerState::Running));
  pass.run_pass();
  EXPECT_FALSE(b.state.record.failure);
  EXPECT_EQ(b.model.facts_.share_state, ShareState::live());

  // This makes a second report only because Running removed the first failure; with that failure
  // still stored the count would stay at one.
  b.tracks.events.push_back(failed("video.main", {}, "capture: lost again"));
  pass.run_pass();
  EXPECT_EQ(b.reports.reports.size(), 2u);
}

// A failed window share shows as paused and not as failed. A window that no longer exists gives
// app_closed and no retry; one that still exists gives not_capturable and one retry. The report
// goes out in both cases and names the source "window".
TEST(PumpShareFailure, AWindowThatIsGoneIsPausedWithoutRetry) {
  struct Case {
    bool window_exists;
    std::uint8_t check;
    std::size_t retries;
    ShareState state;
  };
  for (const Case& c : {Case{false, kWindowGone, 0, ShareState::paused(PauseReason::app_closed)},
                       Case{true, kWindowThere, 1, ShareState::paused(PauseReason::not_capturable)}}) {
    Bench b;
    b.state.record.shared = share_failure_source("window:42", 1);
    // The fake platform answers the existence check from this set, so leaving the id out is what
    // makes the window count as gone.
    if (c.window_exists) b.os.existing.insert("window:42");
    b.tracks.events.push_back(failed("video.main", {}, "capture: lost"));
    Pass pass(b.context());
    pass.run_pass();
    ASSERT_TRUE(b.state.record.failure);
    EXPECT_EQ(b.state.record.failure->window_check, c.check);
    EXPECT_EQ(b.program.retries.size(), c.retries);
    EXPECT_EQ(b.reports.reports, std::vector<std::string>{"share_failed capture_failed window"});
    EXPECT_EQ(b.model.facts_.share_state, c.state);
  }
}

// Callbacks placed in the fake platform, report sink and session closing look at both locks at the
// moment the pass calls them. Keep calls to these three outside the locked sections when changing
// the pass.
TEST(PumpShareFailure, ThePlatformTheReportAndTheSessionsAreReachedWithNeitherTheProgramStateNorTheModelHeld) {
  Bench b;
  b.state.record.shared = share_failure_source("window:42", 1);
  b.state.record.sessions = {7};
  b.os.existing.insert("window:42");
  std::vector<std::string> held;
  // Notes the caller's name together with the lock, so a failing comparison at the end tells which
  // call was made under which lock. A lock that could be taken is given back at once, as the pass
  // needs it afterwards.
  auto note_held = [&](const char* who) {
    if (!b.state.mutex.try_lock()) {
      held.push_back(std::string(who) + " under the program state");
    } else {
      b.state.mutex.unlock();
    }
    if (!b.model.mutex().try_lock()) {
      held.push_back(std::string(who) + " under the model");
    } else {
      b.model.mutex().unlock();
    }
  };
  b.os.on_source = [&] { note_held("platform"); };
  b.reports.on_report = [&] { note_held("report"); };
  b.program.on_close = [&] { note_held("close"); };
  b.tracks.events.push_back(failed("video.main", {7}, "capture: lost"));
  Pass pass(b.context());
  pass.run_pass();
  // This and the next two checks prove that all three callbacks ran. Without them an empty list of
  // held locks could also mean that nothing was called.
  EXPECT_EQ(b.reports.reports.size(), 1u);
  EXPECT_GE(b.os.source_asks, 1);
  EXPECT_EQ(b.program.closed, std::vector<std::string>{"7 video.main the shared source failed"});
  EXPECT_EQ(held, std::vector<std::string>{});
}

}  // namespace
}  // namespace brindlet_app_host::pump
