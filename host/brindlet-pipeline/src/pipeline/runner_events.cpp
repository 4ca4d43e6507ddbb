/*
 * Decides which state changes a runner may make and writes states, causes and events as text. Text
 * is built from the inside out: event_text() asks event_kind_text() for the kind, which asks
 * cause_text() for a transition's cause, which asks stop_text() when the runner has stopped. The
 * same form is passed all the way down, because the record writers expect their values to be
 * written in it already.
 */
#include "brindlet_pipeline/runner_events.hpp"

#include <array>

#include <fmt/format.h>

#include "record_text.hpp"
#include "overload.hpp"

namespace brindlet_pipeline {
namespace {

// Rows: from; columns: to (Starting, Running, Degraded, Paused, Reconfiguring, Restarting, Stopped).
constexpr bool kAllowed[kRunnerStateCount][kRunnerStateCount] = {
    /* Starting      */ {false, true, false, false, false, true, true},
    /* Running       */ {false, false, true, true, true, true, true},
    /* Degraded      */ {false, true, false, true, true, true, true},
    /* Paused        */ {false, true, false, false, true, true, true},
    /* Reconfiguring */ {false, true, false, false, false, true, true},
    /* Restarting    */ {false, true, false, false, false, true, true},
    /* Stopped       */ {false, false, false, false, false, false, false},
};

}  // namespace

std::string_view state_name(RunnerState state) {
  // Indexed by the enum's value, so the order must follow the enum, as must the rows and columns
  // of the table above.
  static constexpr std::array<std::string_view, kRunnerStateCount> kNames = {
      "Starting", "Running", "Degraded", "Paused", "Reconfiguring", "Restarting", "Stopped"};
  const auto i = static_cast<std::size_t>(state);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

// Values outside the enum are refused before the table is read. Nothing leads out of Stopped or
// back to Starting. Restarting may follow itself, so repeated failures are each recorded, while
// Running to Running is refused and makes no event.
bool transition_allowed(RunnerState from, RunnerState to) {
  const auto f = static_cast<std::size_t>(from);
  const auto t = static_cast<std::size_t>(to);
  return f < kRunnerStateCount && t < kRunnerStateCount && kAllowed[f][t];
}

// There is no catch-all handler, so a new kind of cause does not compile until it gets its text
// here. Causes without data are just their name in both forms.
std::string cause_text(const TransitionCause& cause, TextForm form) {
  using C = TransitionCause;
  using record_text::named;
  using record_text::wrapped;
  // Field values are owned strings, so the name is copied out of its view.
  auto stage = [](PipelineStage s) { return std::string(stage_name(s)); };
  return std::visit(
      Overload{
          [&](const C::StagesBuilt& c) { return named(form, "StagesBuilt", {{"generation", std::to_string(c.generation)}}); },
          [&](const C::TransientFailures& c) {
            return named(form, "TransientFailures", {{"stage", stage(c.stage)}, {"streak", std::to_string(c.streak)}});
          },
          [](const C::FrameDelivered&) -> std::string { return "FrameDelivered"; },
          [](const C::NoActiveSubscriber&) -> std::string { return "NoActiveSubscriber"; },
          [](const C::SubscriberActive&) -> std::string { return "SubscriberActive"; },
          [&](const C::NeedsNewStages& c) {
            return wrapped(form, "NeedsNewStages", brindlet_pipeline::quoted(c.reason));
          },
          [&](const C::StageFailed& c) {
            return named(form, "StageFailed",
                         {{"stage", stage(c.stage)},
                          {"severity", std::string(severity_name(c.severity))},
                          {"message", brindlet_pipeline::quoted(c.message)}});
          },
          [&](const C::Panicked& c) {
            return named(form, "Panicked",
                         {{"stage", stage(c.stage)}, {"message", brindlet_pipeline::quoted(c.message)}});
          },
          [&](const C::Stalled& c) {
            // A stall of 2,500,000,000 ns in Encode gives `Stalled { stage: Encode, after: 2.5s }`
            // on one line.
            return named(form, "Stalled", {{"stage", stage(c.stage)}, {"after", duration_text(c.after)}});
          },
          [&](const C::WaitingForStale& c) {
            return named(form, "WaitingForStale", {{"generation", std::to_string(c.generation)}});
          },
          [&](const C::Stopped& c) { return wrapped(form, "Stopped", stop_text(c.stop, form)); },
      },
      cause.value);
}

// A first delivered frame can give `Transition { from: Starting, to: Running, reason:
// FrameDelivered }`.
std::string event_kind_text(const PipelineEventKind& kind, TextForm form) {
  using K = PipelineEventKind;
  using record_text::named;
  using record_text::wrapped;
  return std::visit(Overload{
                        [&](const K::Transition& t) {
                          return named(form, "Transition",
                                       {{"from", std::string(state_name(t.from))},
                                        {"to", std::string(state_name(t.to))},
                                        {"reason", cause_text(t.reason, form)}});
                        },
                        [&](const K::OutletRemoved& o) {
                          // The key is the session number the subscriber was attached with. The
                          // cause is free text, possibly from a sink's error or exception, and is
                          // therefore quoted.
                          return named(form, "OutletRemoved",
                                       {{"key", wrapped(form, "OutletKey", std::to_string(o.key))},
                                        {"cause", brindlet_pipeline::quoted(o.cause)}});
                        },
                    },
                    kind.value);
}

std::string event_text(const PipelineEvent& event, TextForm form) {
  using record_text::wrapped;
  // `at` is the microsecond clock reading taken in Runner::emit(), printed as a bare number.
  return record_text::named(form, "PipelineEvent",
                            {{"pipeline", wrapped(form, "PipelineId", std::to_string(event.pipeline))},
                             {"generation", std::to_string(event.generation)},
                             {"at", wrapped(form, "HostInstant", std::to_string(event.at))},
                             {"kind", event_kind_text(event.kind, form)}});
}

}  // namespace brindlet_pipeline
