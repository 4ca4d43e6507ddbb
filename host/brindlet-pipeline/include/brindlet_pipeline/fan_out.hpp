#pragma once
// Fan-out: how a pipeline's worker puts each unit it produced into the rings of its
// subscribers. A subscriber that cannot take a picture loses the whole picture, never
// a part of it, and is flagged as wanting a key frame; the worker never waits for a
// slow subscriber and copies no bytes (each ring gets a clone of the unit's lease).

#include <array>
#include <cstdint>
#include <functional>

#include "brindlet_pipeline/runner.hpp"
#include "brindlet_pipeline/worker_loop.hpp"

namespace brindlet_pipeline {

/// Unit flag bits: first unit of a picture, the completion byte (bits 8-15, 1 = last
/// unit of the picture) and refresh (the picture answers a key wish or refresh range).
inline constexpr std::uint32_t kFirstUnit = 0x1;
inline constexpr std::uint32_t kRefresh = 0x10000;
inline constexpr std::uint32_t completion_bits(std::uint8_t completion) { return std::uint32_t{completion} << 8; }

/// The fan-out context of one worker: its runner's subscriber table, the worker's
/// generation and token, and the per-tick figures. Lives on the worker thread.
class FanOut {
 public:
  FanOut(Runner& runner, WorkerToken& token, std::uint32_t generation)
      : runner_(runner), token_(token), generation_(generation) {}

  /// Clears the per-tick fields and sets the reserve (units the last picture needed,
  /// at least 1). The loop calls it before every tick.
  void begin_tick();
  /// After a tick that published: remembers its unit count as the next reserve.
  void end_published_tick();

  /// Puts one unit into every eligible ring. `item` holds the unit (its lease is
  /// cloned per ring; the caller keeps its own), `flags` its unit flags. Rings of
  /// running, unpaused slots only. A picture start is skipped for a ring whose
  /// picture starts reached `ring_pictures` or that has no room for `reserve` units;
  /// the rest of a skipped picture is skipped too; a full ring drops the unit. Every
  /// drop counts in the slot's `dropped` and sets its `wants_key`. A worker whose
  /// generation is no longer current publishes nothing. Never fails.
  void publish(const RingItem& item, std::uint32_t flags, std::uint64_t length);

  std::uint32_t generation() const { return generation_; }
  std::uint64_t units() const { return units_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint32_t reserve() const { return reserve_; }
  /// Whether the current picture is being dropped for ring `i`.
  bool dropping(std::size_t i) const { return dropping_[i]; }
  /// The Packetize stage's figures of this tick.
  const StageTiming& packetize() const { return packetize_; }

 private:
  Runner& runner_;
  WorkerToken& token_;
  std::uint32_t generation_;
  std::uint32_t reserve_ = 1;
  std::uint64_t last_units_ = 0;
  std::array<bool, kSubscriberSlots> dropping_{};
  std::uint64_t units_ = 0;
  std::uint64_t bytes_ = 0;
  StageTiming packetize_{};
};

/// Times one stage of a tick: marks the worker's token with the stage on entry and
/// `Idle` on exit, and adds its busy time (and the cost clock's growth) to `timing`.
class StageTimer {
 public:
  StageTimer(Runner& runner, WorkerToken& token, PipelineStage stage, StageTiming& timing);
  ~StageTimer();
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  Runner& runner_;
  WorkerToken& token_;
  StageTiming& timing_;
  std::uint64_t began_us_;
  std::uint64_t cost_before_;
};

}  // namespace brindlet_pipeline
