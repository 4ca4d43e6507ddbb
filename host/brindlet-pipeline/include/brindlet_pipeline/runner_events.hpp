#pragma once
// How a runner tells the rest of the host how its pipeline is doing: its state,
// the cause of each state change, and the events it sends its family.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "brindlet_pipeline/stage.hpp"
#include "brindlet_pipeline/stage_error.hpp"

namespace brindlet_pipeline {

/// A runner's state (one byte). `Stopped` is final.
enum class RunnerState : std::uint8_t {
  Starting = 0,       ///< created; no worker has built its parts yet
  Running = 1,        ///< a worker delivers
  Degraded = 2,       ///< the worker keeps running through repeated transient failures
  Paused = 3,         ///< no subscriber is active and unpaused; the worker idles
  Reconfiguring = 4,  ///< the worker asked for new stages; a new one is starting
  Restarting = 5,     ///< a worker failed, stalled or crashed; a new one follows
  Stopped = 6,        ///< final
};

/// Number of `RunnerState` values.
inline constexpr std::size_t kRunnerStateCount = 7;

/// The state's name, e.g. "Reconfiguring".
std::string_view state_name(RunnerState state);

/// True when the runner may move from `from` to `to`: nothing goes to `Starting`,
/// `Stopped` leads nowhere, `Restarting`→`Restarting` is allowed (a failure while
/// waiting is recorded again) and `Running`→`Running` is not.
bool transition_allowed(RunnerState from, RunnerState to);

/// Why the state changed.
struct TransitionCause {
  struct StagesBuilt { std::uint32_t generation = 0; bool operator==(const StagesBuilt&) const = default; };
  struct TransientFailures {
    PipelineStage stage{};
    std::uint32_t streak = 0;
    bool operator==(const TransientFailures&) const = default;
  };
  struct FrameDelivered { bool operator==(const FrameDelivered&) const = default; };
  struct NoActiveSubscriber { bool operator==(const NoActiveSubscriber&) const = default; };
  struct SubscriberActive { bool operator==(const SubscriberActive&) const = default; };
  /// The reason names the chain's settings ("video settings", "capture settings").
  struct NeedsNewStages { std::string_view reason; bool operator==(const NeedsNewStages&) const = default; };
  struct StageFailed {
    PipelineStage stage{};
    Severity severity{};
    std::string message;
    bool operator==(const StageFailed&) const = default;
  };
  struct Panicked {
    PipelineStage stage{};
    std::string message;
    bool operator==(const Panicked&) const = default;
  };
  struct Stalled {
    PipelineStage stage{};
    Duration after{};
    bool operator==(const Stalled&) const = default;
  };
  struct WaitingForStale { std::uint32_t generation = 0; bool operator==(const WaitingForStale&) const = default; };
  struct Stopped { PipelineStop stop; bool operator==(const Stopped&) const = default; };

  using Value = std::variant<StagesBuilt, TransientFailures, FrameDelivered, NoActiveSubscriber, SubscriberActive,
                             NeedsNewStages, StageFailed, Panicked, Stalled, WaitingForStale, Stopped>;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  TransitionCause(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: alternatives convert
  bool operator==(const TransitionCause&) const = default;

  Value value;
};

/// Single-line text of a cause, e.g. `StagesBuilt { generation: 3 }`,
/// `NeedsNewStages("video settings")`, `Stopped(Requested)`,
/// `Stalled { stage: Encode, after: 1.2s }`, `FrameDelivered`.
std::string cause_text(const TransitionCause& cause, TextForm form = TextForm::Line);

/// What happened in a pipeline.
struct PipelineEventKind {
  /// An accepted state change.
  struct Transition {
    RunnerState from{};
    RunnerState to{};
    TransitionCause reason;
    bool operator==(const Transition&) const = default;
  };
  /// A subscriber was ended; `key` is its session id.
  struct OutletRemoved {
    std::uint64_t key = 0;
    std::string cause;
    bool operator==(const OutletRemoved&) const = default;
  };
  using Value = std::variant<Transition, OutletRemoved>;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  PipelineEventKind(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: alternatives convert
  bool operator==(const PipelineEventKind&) const = default;

  Value value;
};

/// `Transition { from: Running, to: Restarting, reason: ... }` or
/// `OutletRemoved { key: OutletKey(7), cause: "closed" }`.
std::string event_kind_text(const PipelineEventKind& kind, TextForm form = TextForm::Line);

/// The record a runner sends on its family's channel.
struct PipelineEvent {
  std::uint32_t pipeline = 0;    ///< the pipeline id
  std::uint32_t generation = 0;  ///< newest worker started (Transition) or the item's (OutletRemoved)
  std::uint64_t at = 0;          ///< media clock microseconds when the event was made
  PipelineEventKind kind;
  bool operator==(const PipelineEvent&) const = default;
};

/// `PipelineEvent { pipeline: PipelineId(4), generation: 2, at: HostInstant(1234), kind: ... }`.
std::string event_text(const PipelineEvent& event, TextForm form = TextForm::Line);

}  // namespace brindlet_pipeline

template <>
struct fmt::formatter<brindlet_pipeline::RunnerState> : fmt::formatter<std::string_view> {
  auto format(brindlet_pipeline::RunnerState s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(brindlet_pipeline::state_name(s), ctx);
  }
};
