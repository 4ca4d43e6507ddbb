#pragma once
// The worker loop: the one generic loop a runner's worker thread runs around a
// chain. It waits its turn to build, builds the chain from the newest settings,
// reports the state changes a worker is responsible for, feeds the chain one
// request per tick, keeps the counters and stage timings, retries transient errors
// in place, notices paused subscribers and new settings, and ends with exactly one
// `Done` message to its supervisor.

#include <any>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <variant>

#include "brindlet_pipeline/runner.hpp"
#include "brindlet_pipeline/stage_error.hpp"

namespace brindlet_pipeline {

/// What one tick gets.
struct TickRequest {
  bool range_pending = false;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint32_t frame = 0;        ///< the frame counter
  std::uint32_t target_kbps = 0;
  bool key = false;               ///< the key-frame wish, taken for this tick
  std::uint8_t fec_share = 0;     ///< low byte of the FEC share
};

/// One stage's figures for one tick (filled by the chain for the stages it ran).
struct StageTiming {
  bool ran = false;
  std::uint32_t busy_us = 0;
  std::uint64_t cpu = 0;
  std::uint16_t runs = 0;  ///< times the stage ran in the tick, saturating
};

/// Per-stage figures of one tick, indexed by `PipelineStage`.
using TickTimings = std::array<StageTiming, kStageCount>;

/// A tick published a picture.
struct Published {
  bool struggling = false;
  bool key = false;
  std::uint64_t bytes = 0;
  std::uint64_t capture_us = 0;  ///< the picture's capture time (a repeat: the time of the repeat)
  /// Pictures published, numbered from the request's frame on: more than one when
  /// a picture of an earlier tick arrived late and went out before this tick's own.
  /// The frame counter moves on by this many.
  std::uint32_t pictures = 1;
};

/// A tick found nothing to publish.
struct NoFrame {};

/// The result of one tick.
using TickResult = std::variant<Published, NoFrame, StageError>;

/// A built chain. Runs on its worker thread only.
class Chain {
 public:
  /// Dropping the chain stops its source and encoder; it must not throw.
  virtual ~Chain() = default;
  /// One step: pace, capture, encode, publish. May throw (a crash).
  virtual TickResult tick(const TickRequest& request, TickTimings& timings) = 0;
  /// Stops the chain's parts before it is dropped; may throw (reported, see the loop).
  virtual void teardown() {}
};

/// What a build step may use.
struct BuildContext {
  Runner& runner;
  WorkerToken& token;
  std::uint32_t generation = 0;
  /// Marks `Build` again: a build made of several bounded steps calls it between
  /// them, so that a slow but healthy start is not taken for a stall.
  void still_building() const { token.mark(PipelineStage::Build, runner.clock().now_us()); }
};

/// A kind of chain: how to build it from settings, and the name of its settings.
class ChainKind {
 public:
  virtual ~ChainKind() = default;
  /// Builds a chain from `settings`, or says why not. May throw (a crash).
  virtual std::expected<std::unique_ptr<Chain>, StageError> build(const std::any& settings,
                                                                   BuildContext& context) = 0;
  /// The reason given when new settings need new stages ("video settings").
  virtual std::string_view settings_reason() const = 0;
};

/// Runs one worker to its end on the calling thread, then sends its `Done`.
void run_worker(WorkerStart start, ChainKind& chain);

/// The production launcher: one detached thread "{name}-g{generation}" per worker,
/// running `run_worker` with `chain`.
WorkerLauncher thread_launcher(std::shared_ptr<ChainKind> chain);

}  // namespace brindlet_pipeline
