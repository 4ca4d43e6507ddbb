/*
 * Pins the exact text of durations, stop reasons, causes and events, and the table of allowed
 * state changes. The texts nest: an event prints its cause, a cause can print a stop reason, and
 * both can print durations, so a change to an inner form shows up in the outer tests too. Tables
 * of cases drive the one-line forms, and a separate test covers the form spread over several
 * lines. The cases share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "brindlet_pipeline/runner_events.hpp"
#include "brindlet_pipeline/stage.hpp"

namespace {

using namespace brindlet_pipeline;
using namespace std::chrono_literals;
using C = TransitionCause;

// The unit is the largest one in which the value is at least 1, and trailing zeros of the fraction
// are dropped: 1200ms becomes 1.2s, while 999us stays below a millisecond and prints as 999µs. A
// fraction can run to nine digits, as 1s + 1ns shows. Zero has no such unit and prints in
// nanoseconds.
TEST(Records, DurationTexts) {
  struct Case {
    Duration d;
    const char* text;
  };
  const Case cases[] = {
      {60s, "60s"},       {1500ms, "1.5s"},   {1200ms, "1.2s"},         {1001ms, "1.001s"},
      {250ms, "250ms"},   {1ms, "1ms"},        {1500us, "1.5ms"},        {999us, "999µs"},
      {1500ns, "1.5µs"}, {999ns, "999ns"},    {0ns, "0ns"},             {30s, "30s"},
      {1s + 1ns, "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.text) << c.text;
}

// Messages are quoted and escaped, so a quote, newline, backslash or tab inside one cannot break
// the single-line form. The raw strings show the escapes as they appear in the output.
TEST(Records, StopTexts) {
  struct Case {
    PipelineStop stop;
    const char* text;
  };
  const Case cases[] = {
      {PipelineStop::Requested{}, "Requested"},
      {PipelineStop::RestartBudgetExhausted{5, 60s}, "RestartBudgetExhausted { restarts: 5, window: 60s }"},
      {PipelineStop::RestartBudgetExhausted{3, 250ms}, "RestartBudgetExhausted { restarts: 3, window: 250ms }"},
      {PipelineStop::RepeatedPanic{PipelineStage::Capture}, "RepeatedPanic { stage: Capture }"},
      {PipelineStop::Fatal{PipelineStage::Encode, "a\"b\nc"}, R"(Fatal { stage: Encode, message: "a\"b\nc" })"},
      {PipelineStop::Fatal{PipelineStage::Build, "back\\slash\ttab"},
       R"(Fatal { stage: Build, message: "back\\slash\ttab" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(stop_text(c.stop), c.text);
}

TEST(Records, StageNames) {
  // The position in this list is the stage's numeric value. A new stage needs its name here at the
  // same position, because the loop runs to kStageCount.
  const char* names[] = {"Idle",       "Build",     "Capture",      "Convert",    "Encode",
                         "EncodeWait", "Packetize", "AudioCapture", "AudioEncode"};
  for (std::size_t i = 0; i < kStageCount; ++i)
    EXPECT_EQ(stage_name(static_cast<PipelineStage>(i)), names[i]);
}

// Causes with named fields print them in braces, those without fields print the bare word, and
// NeedsNewStages and Stopped wrap their one value in parentheses.
TEST(Records, CauseTexts) {
  struct Case {
    TransitionCause cause;
    const char* text;
  };
  const Case cases[] = {
      {C::StagesBuilt{3}, "StagesBuilt { generation: 3 }"},
      {C::TransientFailures{PipelineStage::Capture, 3}, "TransientFailures { stage: Capture, streak: 3 }"},
      {C::FrameDelivered{}, "FrameDelivered"},
      {C::NoActiveSubscriber{}, "NoActiveSubscriber"},
      {C::SubscriberActive{}, "SubscriberActive"},
      {C::NeedsNewStages{"video settings"}, R"(NeedsNewStages("video settings"))"},
      {C::StageFailed{PipelineStage::Encode, Severity::Rebuild, "say \"hi\""},
       R"(StageFailed { stage: Encode, severity: Rebuild, message: "say \"hi\"" })"},
      {C::Panicked{PipelineStage::Build, "boom"}, R"(Panicked { stage: Build, message: "boom" })"},
      {C::Stalled{PipelineStage::Encode, 1200ms}, "Stalled { stage: Encode, after: 1.2s }"},
      {C::WaitingForStale{2}, "WaitingForStale { generation: 2 }"},
      {C::Stopped{PipelineStop::Requested{}}, "Stopped(Requested)"},
      {C::Stopped{PipelineStop::RepeatedPanic{PipelineStage::Encode}}, "Stopped(RepeatedPanic { stage: Encode })"},
  };
  for (const auto& c : cases) EXPECT_EQ(cause_text(c.cause), c.text);
}

// Identifiers and the instant carry their type name, as in PipelineId(4), while the generation
// prints as a bare number.
TEST(Records, EventTexts) {
  PipelineEvent transition{4, 2, 1234,
                           PipelineEventKind::Transition{RunnerState::Running, RunnerState::Restarting,
                                                         C::Stalled{PipelineStage::Encode, 1200ms}}};
  EXPECT_EQ(event_text(transition),
            "PipelineEvent { pipeline: PipelineId(4), generation: 2, at: HostInstant(1234), kind: Transition { "
            "from: Running, to: Restarting, reason: Stalled { stage: Encode, after: 1.2s } } }");
  PipelineEvent removed{4, 2, 1234, PipelineEventKind::OutletRemoved{7, "stalled: 1200 ms inside send"}};
  EXPECT_EQ(event_text(removed),
            "PipelineEvent { pipeline: PipelineId(4), generation: 2, at: HostInstant(1234), kind: OutletRemoved { "
            "key: OutletKey(7), cause: \"stalled: 1200 ms inside send\" } }");
}

// Each nesting level indents by four more spaces, and each field or wrapped value ends with a
// comma, the last one included. A reason without fields stays a single word with no braces or line
// breaks.
TEST(Records, AlternateFormPutsEachFieldOnItsOwnLine) {
  EXPECT_EQ(stop_text(PipelineStop::RestartBudgetExhausted{5, 60s}, TextForm::Lines),
            "RestartBudgetExhausted {\n    restarts: 5,\n    window: 60s,\n}");
  EXPECT_EQ(stop_text(PipelineStop::Requested{}, TextForm::Lines), "Requested");
  EXPECT_EQ(cause_text(C::Stopped{PipelineStop::RepeatedPanic{PipelineStage::Encode}}, TextForm::Lines),
            "Stopped(\n    RepeatedPanic {\n        stage: Encode,\n    },\n)");
  PipelineEvent e{4, 2, 1234, PipelineEventKind::Transition{RunnerState::Running, RunnerState::Restarting,
                                                            C::Stalled{PipelineStage::Encode, 1200ms}}};
  EXPECT_EQ(event_text(e, TextForm::Lines),
            "PipelineEvent {\n"
            "    pipeline: PipelineId(\n        4,\n    ),\n"
            "    generation: 2,\n"
            "    at: HostInstant(\n        1234,\n    ),\n"
            "    kind: Transition {\n"
            "        from: Running,\n"
            "        to: Restarting,\n"
            "        reason: Stalled {\n            stage: Encode,\n            after: 1.2s,\n        },\n"
            "    },\n"
            "}");
}

// The full table: rows from, columns to, in state order.
TEST(Records, TransitionTable) {
  // Row and column numbers are the numeric state values, so both follow the enum order. Row
  // Starting, 0100011, allows Running, Restarting and Stopped. Column 0 is empty, so no state goes
  // back to Starting, and the last row is empty, so Stopped is final. The diagonal is 0 except for
  // Restarting, which may follow itself.
  const char* table[kRunnerStateCount] = {
      // Starting → Starting ... Stopped
      "0100011",  // Starting
      "0011111",  // Running
      "0101111",  // Degraded
      "0100111",  // Paused
      "0100011",  // Reconfiguring
      "0100011",  // Restarting
      "0000000",  // Stopped
  };
  for (std::size_t f = 0; f < kRunnerStateCount; ++f)
    for (std::size_t t = 0; t < kRunnerStateCount; ++t)
      EXPECT_EQ(transition_allowed(static_cast<RunnerState>(f), static_cast<RunnerState>(t)), table[f][t] == '1')
          << state_name(static_cast<RunnerState>(f)) << " -> " << state_name(static_cast<RunnerState>(t));
}

}  // namespace
