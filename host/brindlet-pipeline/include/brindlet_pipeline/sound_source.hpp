#pragma once
// Where the sound chain's blocks come from. Every source hands out one block of
// 480 frames of 48000 Hz stereo sound (10 ms, interleaved 32-bit floats) at a
// time, paced by itself: the chain calls `read` once per round and encodes what
// it gets into one packet.
//
// Threading: a source is made by the chain's build and used only by the chain's
// worker thread, which its `read` puts to sleep.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "brindlet_pipeline/media_format.hpp"
#include "brindlet_pipeline/runner_clock.hpp"
#include "brindlet_pipeline/stage_error.hpp"

namespace brindlet_pipeline {

/// The error of a sound source or of the sound encoder. Kinds and their classes:
/// `Timeout` "no audio within the timeout" (transient), `EndpointChanged` "audio
/// endpoint changed or was removed" (rebuild), `FormatNotSupported` "audio format
/// not supported: {}" and `Other` "{}" (the pipeline gives up).
using AudioError = AudioStageError;

/// The format every sound source of the chain delivers: 48000 Hz, 2 channels,
/// 480-frame blocks.
inline constexpr AudioFormat kChainFormat{48000, 2, 480};

/// One block handed from a source to the encoder.
struct AudioBlock {
  /// Interleaved samples, frames × channels; owned by the source and valid until
  /// its next `read`.
  std::span<const float> samples;
  /// The time of the block's first frame on the media clock (never 0).
  std::uint64_t timestamp_us = 0;
  AudioFormat format;
  /// The block is silence the source put in instead of captured sound.
  bool filled = false;
};

/// The interface of every sound source.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  /// The next block, waiting at most about `timeout` for it. Nothing (not an
  /// error) when no block became ready in that time; an error when the source
  /// failed (its kind tells whether to retry, rebuild or give up).
  virtual std::expected<std::optional<AudioBlock>, AudioError> read(std::chrono::nanoseconds timeout) = 0;
  /// The format of the blocks it delivers.
  virtual AudioFormat format() const = 0;
};

/// Paces blocks of `format` on `clock`: the first is due at once, each next one a
/// block's duration after the previous one, but never earlier than now: after a
/// block made late the next is a block's duration away, so a reader who comes
/// late gets one block, not a burst of catch-up blocks.
class BlockPacer {
 public:
  BlockPacer(std::shared_ptr<RunnerClock> clock, AudioFormat format);
  /// Waits until the next block is due and answers true; when it is due later
  /// than `timeout` from now, sleeps `timeout` and answers false.
  bool wait_due(std::chrono::nanoseconds timeout);
  /// After a block was made: moves the due time on by one block.
  void advance();
  /// When the block that `wait_due` found due was due: its stamp. A block read
  /// a little late stands for samples made on time, as a capture's buffered
  /// samples keep the time they were captured; stamps of the reading time
  /// would bunch under load, and the sound would seem to last longer than it
  /// did. Zero before the first `wait_due`.
  std::uint64_t due_us() const { return due_us_.value_or(0); }
  RunnerClock& clock() const { return *clock_; }

 private:
  std::shared_ptr<RunnerClock> clock_;
  std::uint64_t period_us_;
  std::optional<std::uint64_t> due_us_;
};

/// Silence every 10 ms: 960 zero samples, marked `filled`. The source of the
/// plan that sends no sound, and of every plan whose capture this build lacks.
class SilenceSource final : public AudioSource {
 public:
  explicit SilenceSource(std::shared_ptr<RunnerClock> clock = media_clock());
  std::expected<std::optional<AudioBlock>, AudioError> read(std::chrono::nanoseconds timeout) override;
  AudioFormat format() const override { return kChainFormat; }

 private:
  BlockPacer pacer_;
  std::array<float, 960> silence_{};
};

/// The test tone: 0.2 × sin at 440 Hz on channel 0, 660 Hz on channel 1 and
/// 550 Hz on channel 2 (any further channel silent), one block every
/// `block_frames` / `sample_rate` seconds. The phases run on from block to block
/// (kept modulo 2π), so the tone has no seams.
class ToneSource final : public AudioSource {
 public:
  static constexpr double kAmplitude = 0.2;
  static constexpr std::array<double, 3> kHertz{440.0, 660.0, 550.0};

  explicit ToneSource(std::shared_ptr<RunnerClock> clock = media_clock(), AudioFormat format = kChainFormat);
  std::expected<std::optional<AudioBlock>, AudioError> read(std::chrono::nanoseconds timeout) override;
  AudioFormat format() const override { return format_; }

 private:
  AudioFormat format_;
  BlockPacer pacer_;
  std::array<double, 3> phases_{};
  std::array<float, 960> samples_{};
};

}  // namespace brindlet_pipeline
