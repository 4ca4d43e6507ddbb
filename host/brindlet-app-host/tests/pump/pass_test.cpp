// The pass frame: phase order and names, slow-phase timing, wake-ups, and the
// `effects` phase (the sign's Stop, the marks toggle, commands and jobs).
#include "pump/doubles.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brindlet_app_host::pump {
namespace {

using namespace std::chrono_literals;
using test_doubles::Bench;

// An index in this list is also the value of the indicator: 0 means idle and 1 to 16 are the
// phases in running order. A phase added in the middle shifts the numbers after it, and with them
// the literal 6, 7 and 16 in the tests below.
TEST(PumpPhases, NamesFollowThePassOrder) {
  const std::vector<std::string_view> names{
      "idle",        "effects",       "core",          "os.shape",       "os.screen_name", "os.sources",
      "os.pictures", "os.front_app",  "os.sound_apps", "update",         "social",         "sign",
      "facts.voice", "facts.receiving", "facts.encoder", "facts.health", "facts.model"};
  for (std::uint8_t i = 0; i < names.size(); ++i) EXPECT_EQ(phase_name(i), names[i]) << int(i);
  // 17 is the first value past the last phase and 255 the largest a byte can hold; both must fall
  // back to the idle name.
  EXPECT_EQ(phase_name(17), "idle");
  EXPECT_EQ(phase_name(255), "idle");
}

TEST(PumpPhases, PhaseDoneRecordsOnlyPhasesOfAHundredMillisecondsOrMore) {
  struct Case {
    Clock::duration elapsed;
    std::optional<std::uint64_t> recorded;
  };
  // The limit is inclusive: 100 ms is recorded, while 99999 us, one microsecond short, must not be
  // rounded up to it. A clock that reads 5 ms before the start records nothing, since the unsigned
  // count of milliseconds cannot hold a negative value.
  const std::vector<Case> cases{
      {99ms, std::nullopt}, {99999us, std::nullopt}, {100ms, 100}, {250ms, 250}, {-5ms, std::nullopt}};
  for (const Case& c : cases) {
    std::vector<SlowPhase> slow;
    const Clock::time_point start{std::chrono::seconds(1000)};
    Clock::time_point clock = start;
    // The indicator starts at the phase that is ending, 6 for os.pictures, so that the step to 7
    // below can be seen.
    std::atomic<std::uint8_t> indicator{6};
    phase_done(slow, clock, indicator, PumpPhase::os_pictures, start + c.elapsed);
    if (c.recorded) {
      ASSERT_EQ(slow.size(), 1u);
      EXPECT_EQ(slow[0], (SlowPhase{"os.pictures", *c.recorded}));
    } else {
      EXPECT_TRUE(slow.empty());
    }
    // The clock moves to the end of this phase whether or not it was slow, because the next phase
    // is measured from there. Left at the start, it would charge this phase's time to the next one
    // as well.
    EXPECT_EQ(clock, start + c.elapsed);
    EXPECT_EQ(indicator.load(), 7);
  }
}

// After phase 16 the indicator returns to 0 instead of counting on to 17, so between passes no
// phase appears to be running.
TEST(PumpPhases, TheLastPhaseSetsTheIndicatorIdle) {
  std::vector<SlowPhase> slow;
  Clock::time_point clock = Clock::now();
  std::atomic<std::uint8_t> indicator{16};
  phase_done(slow, clock, indicator, PumpPhase::facts_model, clock);
  EXPECT_EQ(indicator.load(), 0);
}

TEST(PumpPhases, SlowPassTextListsNamesAndMilliseconds) {
  EXPECT_EQ(slow_pass_text(360, {{"os.pictures", 250}, {"facts.voice", 104}}),
            "a slow pump pass (360 ms): [(\"os.pictures\", 250), (\"facts.voice\", 104)]");
}

// The callback sees the indicator after it has moved on: at the end of phase 1 it reads 2, at the
// end of phase 15 it reads 16, and at the end of phase 16 it reads 0.
TEST(PumpPass, RunsTheSixteenPhasesInOrderAndEndsIdle) {
  Bench b;
  Pass pass(b.context(), &b.watchdog);
  std::vector<int> ended;
  std::vector<int> indicator_after;
  pass.on_phase_end([&](PumpPhase p) {
    ended.push_back(static_cast<int>(p));
    indicator_after.push_back(pass.phase().load());
  });
  pass.run_pass();
  std::vector<int> expected(16);
  for (int i = 0; i < 16; ++i) expected[i] = i + 1;
  EXPECT_EQ(ended, expected);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(indicator_after[i], i == 15 ? 0 : i + 2);
  EXPECT_EQ(pass.pass_count().load(), 1u);
  // A finished pass leaves a permit for the watchdog, which is how the watchdog can tell that the
  // pump still moves.
  EXPECT_TRUE(b.watchdog.try_take());
}

// Wake-ups are stored as one permit, not counted. The first notify gives pass one, and the two
// raised in the middle of it merge into a single permit that gives pass two.
TEST(PumpPass, TwoRaisesDuringAPassGiveExactlyOneMorePass) {
  Bench b;
  Pass pass(b.context());
  OnePermit wake;
  bool raised = false;
  pass.on_phase_end([&](PumpPhase p) {
    // Without the raised flag the second pass would wake the pump again, and so would each pass
    // after it, so the loop below would not end.
    if (p == PumpPhase::os_pictures && !raised) {
      raised = true;
      wake.notify();
      wake.notify();
    }
  });
  // The pump task's loop, without its waiting: one pass per stored wake-up.
  wake.notify();
  while (wake.try_take()) pass.run_pass();
  EXPECT_EQ(pass.pass_count().load(), 2u);
}

// It does not matter which thread gets there first: a notify before the wait is kept as the
// permit, and a later one wakes the waiter.
TEST(PumpPass, OnePermitWakesAWaiterOnAnotherThread) {
  OnePermit wake;
  std::atomic<int> woken{0};
  std::thread waiter([&] {
    wake.wait();
    woken = 1;
  });
  wake.notify();
  waiter.join();
  EXPECT_EQ(woken.load(), 1);
  // The waiter used up the permit, so a second wait finds nothing and runs into its timeout.
  EXPECT_FALSE(wake.wait_for(10ms));
}

// The sign's Stop steps the scope down through the same scope change a command
// makes, then cuts the people it no longer admits.
TEST(PumpEffects, SignStopStepsTheScopeDown) {
  struct Case {
    Scope from;
    Scope to;
  };
  // Each Stop goes down one step, and Off stays Off. Even then the scope change is still made once
  // and the people are still cut.
  for (const Case c : {Case{Scope::Everyone, Scope::OnlyMe}, Case{Scope::OnlyMe, Scope::Off},
                       Case{Scope::Off, Scope::Off}}) {
    Bench b;
    b.model.facts_.scope = c.from;
    b.program.cut_people = {"f:ann", "q:bob"};
    b.stop = true;
    Pass pass(b.context());
    pass.run_pass();
    ASSERT_EQ(b.program.scopes.size(), 1u);
    EXPECT_EQ(b.program.scopes[0], c.to);
    ASSERT_EQ(b.program.cuts.size(), 1u);
    EXPECT_EQ(b.program.cuts[0], b.program.cut_people);
    EXPECT_GT(b.program.cut_at, 1'600'000'000'000);
    // The pass must take the flag down as it acts on it. If it stayed up, the next pass would go
    // on from OnlyMe to Off after a single Stop.
    EXPECT_FALSE(b.stop.load());
    // A later pass without a new Stop changes nothing.
    pass.run_pass();
    EXPECT_EQ(b.program.scopes.size(), 1u);
  }
}

// The toggle is turned into a MarksSettings command before the commands are carried out, so the
// new setting does not wait for another wake-up.
TEST(PumpEffects, MarksToggleFlipsDrawingAndIsCarriedOutInTheSamePass) {
  Bench b;
  b.model.facts_.marks = brindlet_model::MarksSettings{};
  b.marks = true;
  Pass pass(b.context());
  pass.run_pass();
  ASSERT_TRUE(b.model.facts_.marks);
  EXPECT_TRUE(b.model.facts_.marks->drawing);
  EXPECT_EQ(b.program.executed, std::vector<std::string>{"MarksSettings"});

  // Without marks on this computer nothing is queued.
  Bench none;
  none.marks = true;
  Pass other(none.context());
  other.run_pass();
  EXPECT_TRUE(none.program.executed.empty());
  // The flag is cleared even though there was nothing to toggle; otherwise an old press would take
  // effect once marks became available.
  EXPECT_FALSE(none.marks.load());
}

// Running RetryShare puts ClearMarks on the queue, so effects has to look at the queue again after
// a command instead of working through a copy taken at the start. The carried mark ends at 2, the
// mark of the later command.
TEST(PumpEffects, CommandsQueuedWhileCommandsRunAreDrainedInTheSamePass) {
  Bench b;
  b.model.queue.push_back(brindlet_model::outcome::RetryShare{});
  b.model.queued_mark = 1;
  b.program.on_execute = [&](const ProgramCommand& c) {
    if (c.get_if<brindlet_model::outcome::RetryShare>() != nullptr) {
      b.model.queue.push_back(brindlet_model::outcome::ClearMarks{});
      b.model.queued_mark = 2;
    }
  };
  Pass pass(b.context());
  pass.run_pass();
  EXPECT_EQ(b.program.executed, (std::vector<std::string>{"RetryShare", "ClearMarks"}));
  EXPECT_EQ(b.model.carried_mark, 2u);
}

// The jobs are queued as report, sign in, report, sign out. Both account jobs go first in their
// queued order, then the reports. Only names are recorded, so this does not show which of the two
// reports ran first.
TEST(PumpEffects, AccountJobsStartBeforeAskedReports) {
  Bench b;
  b.model.jobs = {{"computer.report", "", 1, {}, {}}, {"account.sign_in", "", 2, {}, {}},
                  {"computer.report", "", 3, {}, {}}, {"account.sign_out", "", 4, {}, {}}};
  Pass pass(b.context());
  pass.run_pass();
  EXPECT_EQ(b.program.jobs, (std::vector<std::string>{"account.sign_in", "account.sign_out", "computer.report",
                                                      "computer.report"}));
}

}  // namespace
}  // namespace brindlet_app_host::pump

namespace brindlet_app_host::pump {
namespace {

// Builds a visit admitted by a pass. The issue time is what a revocation is compared with, and the
// person is the name it has to match.
brindlet_admission::VisitRecord passed(std::string person, std::int64_t issued_at) {
  brindlet_admission::VisitRecord r;
  r.admission.kind = brindlet_admission::PassKind{"pass", "k", issued_at};
  r.admission.person = brindlet_admission::AdmissionPerson{person, "n", std::nullopt};
  r.person_key = "f:" + person;
  return r;
}

TEST(PumpSocial, ThePresenceIsReportedWhenTheViewOfItChanged) {
  test_doubles::Bench b;
  PumpContext c = b.context();
  Pass pass(c);
  brindlet_host::Presence den;
  den.computer = "Den";
  den.doors = {brindlet_model::Door{brindlet_model::DoorKind::Lan, brindlet_model::DoorProtocol::Quic, "10.0.0.2",
                                    4433, "ab"}};
  // Differs from den in the scope alone, so the fourth step shows that one changed field is enough
  // for a new report.
  brindlet_host::Presence everyone = den;
  everyone.scope = brindlet_model::Scope::Everyone;
  const struct {
    const char* what;
    std::optional<brindlet_host::Presence> view;
    std::size_t reported;
  } steps[] = {
      {"no presence yet", std::nullopt, 0},
      {"a first view", den, 1},
      {"the same view", den, 1},
      {"the scope changed", everyone, 2},
      {"the same again", everyone, 2},
  };
  for (const auto& step : steps) {
    b.model.presence_view = step.view;
    pass.run_pass();
    // The steps share one Pass and the count is a running total, so a step that repeats a view
    // must leave it where it was.
    ASSERT_EQ(b.model.reported.size(), step.reported) << step.what;
    if (step.view) {
      EXPECT_EQ(b.model.reported.back(), *step.view) << step.what;
    }
  }
}

TEST(PumpSocial, ARevocationKicksTheSessionsOfTheAdmissionsItEndsOnceWithTheProgramStateFree) {
  test_doubles::Bench b;
  brindlet_admission::SharedGate gate{brindlet_admission::GateConfig{}};
  gate.gate.hold_visit("v1", passed("abc", 100));
  gate.gate.hold_visit("v2", passed("abc", 900));  // issued after the revocation
  gate.gate.hold_visit("v3", passed("bob", 100));
  gate.gate.hold_visit("v4", passed("abc", 200));
  auto cell = std::make_shared<SocialCell>();
  std::vector<std::string> kicked;
  bool state_held = false;
  PumpContext c = b.context();
  c.social_cell = cell;
  c.gate = &gate;
  c.end_visit = [&](std::string_view visit) {
    if (b.state.mutex.try_lock()) {
      b.state.mutex.unlock();
    } else {
      state_held = true;
    }
    kicked.emplace_back(visit);
  };
  Pass pass(c);

  brindlet_admission::SocialSnapshot facts;
  // The revocation names abc at time 500. That ends v1, issued at 100, and v4, issued at 200. It
  // spares v2, issued at 900, and v3, which belongs to bob.
  facts.revocations = {{false, "abc", "r1", 500}};
  const struct {
    const char* what;
    std::optional<brindlet_admission::SocialSnapshot> left;
    std::vector<std::string> kicked;
  } cases[] = {
      {"nothing left", std::nullopt, {}},
      {"a revocation", facts, {"v1", "v4"}},
      {"the same revocation again", facts, {}},
  };
  for (const auto& step : cases) {
    kicked.clear();
    {
      // The lock is released before the pass runs, because the pass empties the same cell on this
      // thread.
      std::lock_guard lock(cell->mutex);
      cell->facts = step.left;
    }
    pass.run_pass();
    EXPECT_EQ(kicked, step.kicked) << step.what;
    std::lock_guard lock(cell->mutex);
    // The pass takes the facts out of the cell, so one delivery is handled once.
    EXPECT_FALSE(cell->facts.has_value()) << step.what;
  }
  EXPECT_FALSE(state_held);
  EXPECT_EQ(gate.gate.visits().size(), 2u);
  EXPECT_TRUE(b.state.social.revocation_ids.contains("r1"));
}

// The updater leaves a state in the shared cell, and the pass takes it, hands it to
// set_update_state and flushes the model. A failure also files a report.
TEST(PumpUpdate, EachUpdaterStateReachesTheModelOnceAndAFailureFilesOneReport) {
  namespace bm = brindlet_model;
  Bench b;
  auto cell = std::make_shared<UpdateCell>();
  std::vector<bm::Update> shown;
  PumpContext context = b.context();
  context.update_cell = cell;
  context.set_update_state = [&](bm::Update update) {
    shown.push_back(std::move(update));
  };
  Pass pass(std::move(context));

  bm::Update failed;
  failed.stage = bm::UpdateStage::Failed;
  failed.code = "bad_signature";
  failed.version = "2.4.0";
  bm::Update checking;
  checking.stage = bm::UpdateStage::Checking;
  bm::Update odd = failed;
  // This code is not a plain word, so the report carries "other" in its place, while the model
  // still receives the update unaltered.
  odd.code = "Not A Word!";

  struct Step {
    std::optional<bm::Update> left;  // what the updater left before the pass
    std::vector<std::string> reports;
  };
  const std::vector<Step> steps{
      {failed, {"update_failed bad_signature update"}},
      {std::nullopt, {}},  // the same failure is not reported again
      {checking, {}},
      {odd, {"update_failed other update"}},
  };
  std::size_t expected_shown = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].left) {
      std::lock_guard lock(cell->mutex);
      cell->state = steps[i].left;
    }
    // Cleared at each step so that the comparison sees only what this pass filed, unlike shown,
    // which keeps growing.
    b.reports.reports.clear();
    const int flushes = b.model.flushes;
    pass.run_pass();
    EXPECT_EQ(b.reports.reports, steps[i].reports) << i;
    if (steps[i].left) {
      ++expected_shown;
      ASSERT_EQ(shown.size(), expected_shown) << i;
      EXPECT_EQ(shown.back(), *steps[i].left) << i;
      EXPECT_GT(b.model.flushes, flushes) << i;
    }
    EXPECT_EQ(shown.size(), expected_shown) << i;
    std::lock_guard lock(cell->mutex);
    EXPECT_FALSE(cell->state) << i;
  }
}

}  // namespace
}  // namespace brindlet_app_host::pump
