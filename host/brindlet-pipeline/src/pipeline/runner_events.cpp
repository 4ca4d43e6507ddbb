#include "brindlet_pipeline/runner_events.hpp"

#include <array>

#include <fmt/format.h>

namespace brindlet_pipeline {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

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
  static constexpr std::array<std::string_view, kRunnerStateCount> kNames = {
      "Starting", "Running", "Degraded", "Paused", "Reconfiguring", "Restarting", "Stopped"};
  const auto i = static_cast<std::size_t>(state);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

bool transition_allowed(RunnerState from, RunnerState to) {
  const auto f = static_cast<std::size_t>(from);
  const auto t = static_cast<std::size_t>(to);
  return f < kRunnerStateCount && t < kRunnerStateCount && kAllowed[f][t];
}

std::string cause_text(const TransitionCause& cause) {
  using C = TransitionCause;
  return std::visit(
      Overload{
          [](const C::StagesBuilt& c) { return fmt::format("StagesBuilt {{ generation: {} }}", c.generation); },
          [](const C::TransientFailures& c) {
            return fmt::format("TransientFailures {{ stage: {}, streak: {} }}", c.stage, c.streak);
          },
          [](const C::FrameDelivered&) -> std::string { return "FrameDelivered"; },
          [](const C::NoActiveSubscriber&) -> std::string { return "NoActiveSubscriber"; },
          [](const C::SubscriberActive&) -> std::string { return "SubscriberActive"; },
          [](const C::NeedsNewStages& c) { return fmt::format("NeedsNewStages({})", quoted(c.reason)); },
          [](const C::StageFailed& c) {
            return fmt::format("StageFailed {{ stage: {}, severity: {}, message: {} }}", c.stage,
                               severity_name(c.severity), quoted(c.message));
          },
          [](const C::Panicked& c) {
            return fmt::format("Panicked {{ stage: {}, message: {} }}", c.stage, quoted(c.message));
          },
          [](const C::Stalled& c) {
            return fmt::format("Stalled {{ stage: {}, after: {} }}", c.stage, duration_text(c.after));
          },
          [](const C::WaitingForStale& c) {
            return fmt::format("WaitingForStale {{ generation: {} }}", c.generation);
          },
          [](const C::Stopped& c) { return fmt::format("Stopped({})", stop_text(c.stop)); },
      },
      cause.value);
}

std::string event_kind_text(const PipelineEventKind& kind) {
  using K = PipelineEventKind;
  return std::visit(Overload{
                        [](const K::Transition& t) {
                          return fmt::format("Transition {{ from: {}, to: {}, reason: {} }}", t.from, t.to,
                                             cause_text(t.reason));
                        },
                        [](const K::OutletRemoved& o) {
                          return fmt::format("OutletRemoved {{ key: OutletKey({}), cause: {} }}", o.key,
                                             quoted(o.cause));
                        },
                    },
                    kind.value);
}

std::string event_text(const PipelineEvent& event) {
  return fmt::format("PipelineEvent {{ pipeline: PipelineId({}), generation: {}, at: HostInstant({}), kind: {} }}",
                     event.pipeline, event.generation, event.at, event_kind_text(event.kind));
}

}  // namespace brindlet_pipeline
