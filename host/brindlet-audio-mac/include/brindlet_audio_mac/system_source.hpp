#pragma once
// The system source: the sound chain's `AudioSource` for the plan `System`. It
// drains the capture ring, brings the sound to 2 channels at 48 000 Hz, cuts it
// into blocks of 480 frames and, once sound has been heard, fills silence when
// the capture falls silent, so viewers keep getting a steady stream.
//
// Threading: the ring's producer is the capture's thread; everything else here
// belongs to the sound chain's worker.

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "brindlet_audio_mac/capture_ring.hpp"
#include "brindlet_audio_mac/resampler.hpp"
#include "brindlet_pipeline/sound_source.hpp"

namespace brindlet_audio_mac {

/// A running capture; dropping it stops the capture.
class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;
};

/// Cuts 48 000 Hz stereo sound into 480-frame blocks with their times, keeping
/// at most 15 complete blocks (the oldest goes).
class BlockFramer {
 public:
  static constexpr std::size_t kBlocks = 16;
  static constexpr std::size_t kFrames = 480;
  static constexpr std::size_t kChannels = 2;
  static constexpr std::uint32_t kRate = 48000;
  static constexpr std::size_t kMaxReady = kBlocks - 1;
  /// How long the capture may stay silent before silence is filled in.
  static constexpr std::uint64_t kSilenceAfterUs = 30'000;

  /// Writes `frames` frames (`samples`, or silence when empty) starting at `time_us`.
  void write(std::span<const float> samples, std::size_t frames, std::uint64_t time_us, bool filled);
  /// Captured stereo sound captured at `capture_us` that arrived at `arrival_us`;
  /// frames that fall before the end of what is already written are dropped.
  void push(std::span<const float> samples, std::uint64_t capture_us, std::uint64_t arrival_us);
  /// Silence up to 30 ms plus the lag behind `now_us`, once sound has been heard
  /// and nothing arrived for 30 ms.
  void fill_silence(std::uint64_t now_us);
  /// The oldest ready block, which stays valid until the next write.
  std::optional<brindlet_pipeline::AudioBlock> take();
  std::size_t ready() const { return ready_; }
  std::optional<std::uint64_t> end() const { return end_; }

 private:
  std::array<float, kBlocks * kFrames * kChannels> samples_{};
  std::array<std::uint64_t, kBlocks> times_{};
  std::array<bool, kBlocks> filled_{};
  std::size_t head_ = 0;
  std::size_t ready_ = 0;
  std::size_t filling_ = 0;  ///< samples already in the block being filled
  std::optional<std::uint64_t> end_;
  bool heard_ = false;
  std::uint64_t last_arrival_ = 0;
  std::uint64_t lag_ = 0;
};

class SystemAudioSource final : public brindlet_pipeline::AudioSource {
 public:
  /// The longest a read parks before looking again, which bounds the cost of a
  /// missed wake-up.
  static constexpr std::chrono::microseconds kPark{10'000};

  /// `capture` stops the producer of `ring` when dropped; `resampler` is there
  /// when the ring's rate is not 48 000 Hz.
  SystemAudioSource(std::shared_ptr<CaptureRing> ring, std::unique_ptr<CaptureHandle> capture,
                    std::optional<Resampler> resampler);
  ~SystemAudioSource() override;

  /// The next block: `EndpointChanged` as soon as the capture changed or stopped
  /// (before any waiting block, and on every later read); else a ready block;
  /// else what the ring holds; else silence if due; else it parks for at most
  /// 10 ms at a time until `timeout` passed, and answers nothing.
  std::expected<std::optional<brindlet_pipeline::AudioBlock>, brindlet_pipeline::AudioError> read(
      std::chrono::nanoseconds timeout) override;
  brindlet_pipeline::AudioFormat format() const override { return brindlet_pipeline::kChainFormat; }

 private:
  void drain();

  // Declared in reverse of the drop order: the capture stops first, the
  // resampler goes last.
  std::optional<Resampler> resampler_;
  std::vector<float> resampled_;
  std::array<float, CaptureRing::kSlotFrames * 2> converted_{};
  BlockFramer framer_;
  ReaderWake wake_;
  bool registered_ = false;
  bool ended_ = false;
  std::shared_ptr<CaptureRing> ring_;
  std::unique_ptr<CaptureHandle> capture_;
};

}  // namespace brindlet_audio_mac
