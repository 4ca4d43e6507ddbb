/*
 * Drives a Runner and its Supervisor through failures, stalls, stops and setting changes without
 * real worker threads. A test starts the supervisor, posts worker messages by hand or from the
 * start hook, then calls step() and reads the recorded starts, the record and the event channel.
 * Time comes from a manual clock that the supervisor's waits push forward, so delays can be
 * compared as exact numbers. Messages carry a generation, which decides whether they concern the
 * current worker or a retired one. Reading the events empties their channel, so the place of a
 * drain in a test matters.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "brindlet_pipeline/runner.hpp"
#include "support/manual_clock.hpp"

namespace {

using namespace brindlet_pipeline;
using namespace std::chrono_literals;
using brindlet_pipeline::testing::ManualClock;
using C = TransitionCause;

// A supervisor whose workers are scripted: starting a worker records its
// generation and start time and runs the test's action (which may post messages as
// the worker would), so every step is deterministic on an auto-advancing clock.
struct RunnerFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(true);
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>(1024);
  std::shared_ptr<Runner> runner;
  // A refused spawn adds no entry, so the size counts the workers that really started.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> starts;  // (generation, clock time)
  std::function<void(std::uint32_t)> on_start;
  std::string spawn_error;
  // As the last member it is destroyed first, while the clock, hooks and lists that its spawn
  // callback reaches through `this` still exist.
  std::optional<Supervisor> supervisor;

  explicit RunnerFixture(RunnerConfig cfg = RunnerConfig::video()) {
    cfg.clock = clock;
    cfg.events = events;
    cfg.pipeline_id = 4;
    runner = Runner::create(cfg);
    // The callback captures `this`, so a fixture must stay where it was built. An empty string
    // means the worker started; other text is the reason it could not.
    supervisor.emplace(runner, std::any(0), [this](WorkerStart start) {
      if (!spawn_error.empty()) return spawn_error;
      starts.emplace_back(start.generation, clock->now_us());
      // Runs inside the start itself, so a Done posted here is already queued when the supervisor
      // next steps and no idle tick passes in between.
      if (on_start) on_start(start.generation);
      return std::string();
    });
  }

  // The generation is passed in rather than looked up, so a test can also speak for a worker that
  // was retired long ago.
  void done(std::uint32_t g, WorkerOutcome outcome) {
    runner->channel().send({WorkerMessage::Done{g, std::move(outcome)}});
  }
  void fail(std::uint32_t g, Failure f) { done(g, {WorkerOutcome::Failed{std::move(f)}}); }
  // The current worker's generation (retiring a worker also advances the counter).
  std::uint32_t cur() const { return supervisor->current_generation().value_or(0); }

  // Steps until the supervisor ends (or `limit` steps); true when it ended.
  bool run(int limit = 100000) {
    // The limit turns a supervisor that never ends into a failed assertion instead of a hung test.
    for (int i = 0; i < limit; ++i)
      if (!supervisor->step()) return true;
    return false;
  }

  // Draining also removes the events, so a second call reports just what happened since the first.
  // Tests call it with the result ignored to discard their setup. Events of other kinds are lost
  // too.
  std::vector<std::string> causes() {
    std::vector<std::string> out;
    for (auto& e : events->drain())
      if (auto* t = std::get_if<PipelineEventKind::Transition>(&e.kind.value)) out.push_back(cause_text(t->reason));
    return out;
  }
};

Failure rebuild(PipelineStage stage = PipelineStage::Encode) { return {"x", false, Severity::Rebuild, stage}; }
// The `true` flag is what sets a crash apart from an ordinary rebuild: two close together end in
// RepeatedPanic, long before the restart budget is spent.
Failure crash() { return {"boom", true, Severity::Rebuild, PipelineStage::Encode}; }

// Each worker fails as it starts. The replacements come after 0, 100 and 200 ms, and the fourth
// failure finds three restarts within 30 s and stops the pipeline. The gaps are exact because the
// Done is queued before the step, so they hold the backoff and no 50 ms ticks.
TEST(Runner, RebuildFourTimesWithinTheWindowRestartsThreeTimesThenStops) {
  RunnerFixture f;
  f.on_start = [&](std::uint32_t g) { f.fail(g, rebuild()); };
  ASSERT_TRUE(f.supervisor->start());
  ASSERT_TRUE(f.run());
  ASSERT_EQ(f.starts.size(), 4u);
  const auto t0 = f.starts[0].second;
  EXPECT_EQ(f.starts[1].second - t0, 0u);
  EXPECT_EQ(f.starts[2].second - f.starts[1].second, 100'000u);
  EXPECT_EQ(f.starts[3].second - f.starts[2].second, 200'000u);
  const auto rec = f.runner->record();
  EXPECT_EQ(rec.state, RunnerState::Stopped);
  ASSERT_TRUE(rec.last_stop);
  EXPECT_EQ(stop_text(*rec.last_stop), "RestartBudgetExhausted { restarts: 3, window: 30s }");
  EXPECT_EQ(rec.restarts, 3u);
  EXPECT_TRUE(f.runner->exit_gate().is_open());
}

// Generations 1 to 3 fail and the fourth stays up, which spends the budget of three. After 30
// quiet seconds those restarts have left the window, so a fifth start is allowed and has no delay.
TEST(Runner, BudgetIsWholeAgainAfterAQuietWindow) {
  RunnerFixture f;
  int failures = 0;
  f.on_start = [&](std::uint32_t g) {
    if (failures < 3) {
      ++failures;
      f.fail(g, rebuild());
    }
  };
  ASSERT_TRUE(f.supervisor->start());
  // One step handles a failure, waits out its backoff and starts the replacement. Three of the 20
  // steps do that; the other 17 are idle ticks.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(f.supervisor->step());
  ASSERT_EQ(f.starts.size(), 4u);
  f.clock->advance(30s);
  // The literal 4 is right here because no worker was retired; after a stall the tests ask cur()
  // instead.
  f.fail(4, rebuild());
  ASSERT_TRUE(f.supervisor->step());
  ASSERT_EQ(f.starts.size(), 5u);
  EXPECT_EQ(f.starts[4].second, f.clock->now_us());  // first restart of a fresh window: no delay
  EXPECT_EQ(f.runner->state(), RunnerState::Restarting);
}

TEST(Runner, SecondCrashInsideTheCrashWindowStops) {
  // The first crash restarts without delay, so the gap is the time between the two crashes: 59 s
  // is inside the crash window, 61 s outside it.
  for (const auto gap : {59s, 61s}) {
    RunnerFixture f;
    ASSERT_TRUE(f.supervisor->start());
    f.fail(1, crash());
    ASSERT_TRUE(f.supervisor->step());
    ASSERT_EQ(f.starts.size(), 2u);
    f.clock->advance(gap);
    f.fail(2, crash());
    const bool goes_on = f.supervisor->step();
    const auto rec = f.runner->record();
    if (gap == 59s) {
      EXPECT_FALSE(goes_on);
      ASSERT_TRUE(rec.last_stop);
      EXPECT_EQ(stop_text(*rec.last_stop), "RepeatedPanic { stage: Encode }");
    } else {
      EXPECT_TRUE(goes_on);
      EXPECT_EQ(f.starts.size(), 3u);
      // The first restart is older than the 30 s budget window by now and is still counted, so
      // this number is a running total and not the budget in use.
      EXPECT_EQ(rec.restarts, 2u);
      EXPECT_EQ(rec.state, RunnerState::Restarting);
    }
  }
}

// A limit must be exceeded, not just reached: Encode at exactly 1 s and Build at exactly 5 s go
// on, while 1 µs more is enough for Capture. Idle has no stall even after 100 s.
TEST(Runner, WorkerWatchdogLimits) {
  struct Case {
    PipelineStage stage;
    std::chrono::microseconds elapsed;
    bool stall;
  };
  const Case cases[] = {
      {PipelineStage::Encode, 1'001'000us, true},  {PipelineStage::Encode, 1'000'000us, false},
      {PipelineStage::Capture, 1'000'001us, true}, {PipelineStage::Build, 5'000'000us, false},
      {PipelineStage::Build, 4'900'000us, false},  {PipelineStage::Build, 5'001'000us, true},
      {PipelineStage::Idle, 100'000'000us, false},
  };
  for (const auto& c : cases) {
    RunnerFixture f;
    ASSERT_TRUE(f.supervisor->start());
    // The mark is the zero point of the measurement. For 1'001'000 µs the clock is set 951'000
    // past it, and the 50'000 of the tick bring the watchdog to the exact value in the table.
    const auto marked = f.clock->now_us();
    f.supervisor->current_token()->mark(c.stage, marked);
    // One step waits one tick (50 ms) with nothing received, then runs the watchdog.
    f.clock->set(marked + static_cast<std::uint64_t>(c.elapsed.count()) - 50'000);
    ASSERT_TRUE(f.supervisor->step());
    const auto causes = f.causes();
    if (c.stall) {
      ASSERT_EQ(f.starts.size(), 2u) << stage_name(c.stage) << " " << c.elapsed.count();
      // The cause reports the time that really passed, not the limit that was broken.
      EXPECT_EQ(causes.back(), fmt::format("Stalled {{ stage: {}, after: {} }}", stage_name(c.stage),
                                           duration_text(c.elapsed)));
      // The stalled worker has not ended, it is just no longer current. Its generation stays
      // listed until its Done arrives.
      EXPECT_EQ(f.supervisor->retired_generations(), std::vector<std::uint32_t>{1});
    } else {
      EXPECT_EQ(f.starts.size(), 1u) << stage_name(c.stage) << " " << c.elapsed.count();
      EXPECT_TRUE(causes.empty());
    }
  }
}

// A slow start made of bounded steps that each show progress is not a stall, however
// long the whole build takes; a build silent for longer than the limit still is.
TEST(Runner, BuildCountsFromTheLastSignOfLife) {
  RunnerFixture f;
  ASSERT_TRUE(f.supervisor->start());
  auto token = f.supervisor->current_token();
  token->mark(PipelineStage::Build, f.clock->now_us());
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(f.supervisor->step());  // 4 s
  token->mark(PipelineStage::Build, f.clock->now_us());              // next bounded step begins
  // 160 ticks make 8 s in Build, but the second mark restarted the count, so the watchdog sees 4
  // s.
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(f.supervisor->step());  // 8 s in Build in all
  EXPECT_EQ(f.starts.size(), 1u);
  // The 5 s limit is passed on the 21st of these ticks: 80 + 21 = 101 ticks of 50 ms, hence the
  // 5.05s below. The remaining nine run with the new worker.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(f.supervisor->step());  // now 5.5 s silent
  EXPECT_EQ(f.starts.size(), 2u);
  EXPECT_EQ(f.causes().back(), "Stalled { stage: Build, after: 5.05s }");
}

TEST(Runner, LateDoneOfAStalledWorkerChangesNothing) {
  RunnerFixture f;
  ASSERT_TRUE(f.supervisor->start());
  f.supervisor->current_token()->mark(PipelineStage::Encode, f.clock->now_us());
  // 25 ticks are 1.25 s. The stall comes at the 21st, at 1.05 s, and the last four pass idle with
  // the replacement.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(f.supervisor->step());
  ASSERT_EQ(f.starts.size(), 2u);
  ASSERT_EQ(f.supervisor->retired_generations(), std::vector<std::uint32_t>{1});
  // The retired worker's own state change is refused: it is no longer current.
  EXPECT_FALSE(f.runner->set_state(true, 1, RunnerState::Running, C::StagesBuilt{1}));
  // Throws away the stall's own transition, so the empty check at the end speaks for the late Done
  // alone.
  f.causes();
  // The failure asks for a rebuild, but from a retired generation it just takes that worker off
  // the list.
  f.fail(1, rebuild());
  ASSERT_TRUE(f.supervisor->step());
  EXPECT_TRUE(f.supervisor->retired_generations().empty());
  EXPECT_EQ(f.starts.size(), 2u);
  EXPECT_TRUE(f.causes().empty());
}

// While a retired worker has not ended, a Build failure of its successor is put down to it: the
// restart waits 100 ms and leaves the budget alone. The stall and two later failures are the three
// charged restarts, so the last failure is the one that stops. Had the blamed failure been
// charged, the stop would come one failure sooner.
TEST(Runner, BuildFailureBlamedOnAStaleWorkerIsNotCharged) {
  RunnerFixture f;
  ASSERT_TRUE(f.supervisor->start());
  f.supervisor->current_token()->mark(PipelineStage::Encode, f.clock->now_us());
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(f.supervisor->step());  // g1 stalls, g2 runs (1 restart)
  ASSERT_EQ(f.starts.size(), 2u);
  f.clock->advance(3s);
  // Read before the step, because the step itself moves the clock through the backoff.
  const auto failed_at = f.clock->now_us();
  f.fail(f.cur(), rebuild(PipelineStage::Build));
  ASSERT_TRUE(f.supervisor->step());
  ASSERT_EQ(f.starts.size(), 3u);
  EXPECT_EQ(f.starts[2].second - failed_at, 100'000u);  // the backoff, though only the 2nd restart
  EXPECT_EQ(f.causes().back(), "WaitingForStale { generation: 1 }");
  // The stale worker ends; the next build failure is a normal, charged restart.
  f.done(1, {WorkerOutcome::Stopped{}});
  ASSERT_TRUE(f.supervisor->step());
  f.fail(f.cur(), rebuild(PipelineStage::Build));
  ASSERT_TRUE(f.supervisor->step());  // 2nd charged restart
  f.fail(f.cur(), rebuild());
  ASSERT_TRUE(f.supervisor->step());  // 3rd charged restart
  EXPECT_EQ(f.causes().back(), R"(StageFailed { stage: Encode, severity: Rebuild, message: "x" })");
  f.fail(f.cur(), rebuild());
  EXPECT_FALSE(f.supervisor->step());
  EXPECT_EQ(stop_text(*f.runner->record().last_stop), "RestartBudgetExhausted { restarts: 3, window: 30s }");
}

TEST(Runner, StaleGraceEndsAfterTenSeconds) {
  RunnerFixture f;
  ASSERT_TRUE(f.supervisor->start());
  f.supervisor->current_token()->mark(PipelineStage::Encode, f.clock->now_us());
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(f.supervisor->step());
  // Generation 1 has still not reported Done, but 11 s is past the grace, so the Build failure is
  // reported as the worker's own. In the test above 3 s was still within it.
  f.clock->advance(11s);
  f.fail(f.cur(), rebuild(PipelineStage::Build));
  ASSERT_TRUE(f.supervisor->step());
  EXPECT_EQ(f.causes().back(), R"(StageFailed { stage: Build, severity: Rebuild, message: "x" })");
}

TEST(Runner, FatalFailureStopsAtOnce) {
  RunnerFixture f;
  ASSERT_TRUE(f.supervisor->start());
  f.fail(1, {"encode: bad", false, Severity::Fatal, PipelineStage::Encode});
  EXPECT_FALSE(f.supervisor->step());
  // The list holds one entry, so the fatal failure leads straight to Stopped with no Restarting
  // before it. Starting the supervisor sends no transition either.
  EXPECT_EQ(f.causes(), std::vector<std::string>{R"(Stopped(Fatal { stage: Encode, message: "encode: bad" }))"});
  EXPECT_TRUE(f.runner->exit_gate().is_open());
}

// A failed spawn is treated as a fatal Build failure and not retried. The exit gate opens although
// no worker ever ran, so whoever waits on it is released.
TEST(Runner, WorkerThreadThatCannotStartStopsThePipeline) {
  RunnerFixture f;
  f.spawn_error = "Resource temporarily unavailable";
  EXPECT_FALSE(f.supervisor->start());
  EXPECT_EQ(f.causes(), std::vector<std::string>{
                            R"(Stopped(Fatal { stage: Build, message: "spawn worker thread: Resource temporarily unavailable" }))"});
  EXPECT_TRUE(f.runner->exit_gate().is_open());
}

TEST(Runner, StopWaitsForTheWorkerThenStops) {
  RunnerFixture f;
  ASSERT_TRUE(f.supervisor->start());
  const auto before = f.clock->now_us();
  f.runner->request_stop();
  EXPECT_FALSE(f.supervisor->step());
  // No Done came: the supervisor waited the larger limit (5 s) before stopping.
  EXPECT_GE(f.clock->now_us() - before, 5'000'000u);
  EXPECT_EQ(f.causes(), std::vector<std::string>{"Stopped(Requested)"});
  EXPECT_TRUE(f.runner->exit_gate().is_open());
}

TEST(Runner, NeedsNewStagesReconfiguresFromTheNewSettings) {
  RunnerFixture f;
  ASSERT_TRUE(f.supervisor->start());
  // The transition table below allows Reconfiguring from Running but not from Starting, so the
  // worker is first taken to Running.
  ASSERT_TRUE(f.runner->set_state(true, 1, RunnerState::Running, C::StagesBuilt{1}));
  f.causes();
  f.done(1, {WorkerOutcome::NeedsNewStages{std::any(7), "video settings"}});
  ASSERT_TRUE(f.supervisor->step());
  EXPECT_EQ(f.causes(), std::vector<std::string>{R"(NeedsNewStages("video settings"))"});
  // The fixture began with an int 0, so 7 shows that the worker's settings replaced the old ones.
  // any_cast throws if the stored type is not exactly int.
  EXPECT_EQ(std::any_cast<int>(f.supervisor->remembered_settings()), 7);
  EXPECT_EQ(f.starts.size(), 2u);
}

// Every cell of the table through `set_state`; a refused change sends nothing and
// leaves the last cause alone.
TEST(Runner, TransitionTableThroughSetState) {
  // This order gives the index of both the rows and the columns of the table.
  const RunnerState states[] = {RunnerState::Starting, RunnerState::Running,       RunnerState::Degraded,
                                RunnerState::Paused,   RunnerState::Reconfiguring, RunnerState::Restarting,
                                RunnerState::Stopped};
  // Rows are the state left, columns the state entered, '1' means allowed. The first row lets
  // Starting go to Running, Restarting or Stopped. Nothing returns to Starting, nothing leaves
  // Stopped, and Restarting is the one state that may follow itself.
  const char* table[] = {"0100011", "0011111", "0101111", "0100111", "0100011", "0100011", "0000000"};
  for (std::size_t fi = 0; fi < 7; ++fi) {
    for (std::size_t ti = 0; ti < 7; ++ti) {
      // A fresh runner for each cell, since an accepted change would alter the starting point of
      // the next one.
      auto events = std::make_shared<EventChannel>();
      auto cfg = RunnerConfig::video();
      cfg.events = events;
      auto runner = Runner::create(cfg);
      const auto from = states[fi];
      if (from != RunnerState::Starting) {
        // Degraded, Paused and Reconfiguring cannot be reached from Starting directly, so these go
        // through Running first.
        if (from != RunnerState::Running && from != RunnerState::Restarting && from != RunnerState::Stopped) {
          ASSERT_TRUE(runner->set_state(false, 0, RunnerState::Running, C::StagesBuilt{1}));
        }
        ASSERT_TRUE(runner->set_state(false, 0, from, C::SubscriberActive{}));
      }
      // Removes the events of the setup, so the count below belongs to the tested change.
      events->drain();
      const auto before = runner->record();
      const bool ok = runner->set_state(false, 0, states[ti], C::FrameDelivered{});
      EXPECT_EQ(ok, table[fi][ti] == '1') << state_name(from) << " -> " << state_name(states[ti]);
      const auto sent = events->drain();
      EXPECT_EQ(sent.size(), ok ? 1u : 0u);
      const auto after = runner->record();
      EXPECT_EQ(after.transitions, before.transitions + (ok ? 1 : 0));
      if (!ok) {
        EXPECT_EQ(after.last_cause, before.last_cause);
      }
    }
  }
}

TEST(Runner, EventsCarryPipelineGenerationAndTime) {
  RunnerFixture f;
  ASSERT_TRUE(f.supervisor->start());
  ASSERT_TRUE(f.runner->set_state(true, 1, RunnerState::Running, C::StagesBuilt{1}));
  auto sent = f.events->drain();
  ASSERT_EQ(sent.size(), 1u);
  // The pipeline number comes from the fixture's configuration. The clock moves when someone waits
  // on it, so reading it here still gives the time of the event.
  EXPECT_EQ(event_text(sent[0]), fmt::format("PipelineEvent {{ pipeline: PipelineId(4), generation: 1, at: "
                                             "HostInstant({}), kind: Transition {{ from: Starting, to: Running, "
                                             "reason: StagesBuilt {{ generation: 1 }} }} }}",
                                             f.clock->now_us()));
}

// The channel holds one event. The second change still succeeds, but its event is dropped and
// counted instead of blocking the caller.
TEST(Runner, FullFamilyChannelDropsAndCounts) {
  auto events = std::make_shared<EventChannel>(1);
  auto cfg = RunnerConfig::video();
  cfg.events = events;
  auto runner = Runner::create(cfg);
  ASSERT_TRUE(runner->set_state(false, 0, RunnerState::Running, C::StagesBuilt{1}));
  ASSERT_TRUE(runner->set_state(false, 0, RunnerState::Paused, C::NoActiveSubscriber{}));
  EXPECT_EQ(events->drain().size(), 1u);
  EXPECT_EQ(runner->counters().events_unsent.load(), 1u);
}

}  // namespace
