#pragma once
// The host clock (capture times onto the media clock) and the resampler that
// brings captured sound to 48 000 Hz.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

struct SwrContext;

namespace brindlet_audio_mac {

/// Puts CLOCK_MONOTONIC times on the media clock (microseconds, never 0): the
/// offset between the two is read once, when the clock is made.
class HostClock {
 public:
  HostClock();
  /// A CLOCK_MONOTONIC time in nanoseconds on the media clock.
  std::uint64_t from_ns(std::uint64_t nanoseconds) const;
  /// The media-clock time of CLOCK_MONOTONIC's now.
  std::uint64_t now() const;
  /// The process's one host clock.
  static const HostClock& shared();

 private:
  std::int64_t offset_us_ = 0;
};

/// Interleaved 32-bit float sound of `channels` channels from one rate to
/// 48 000 Hz, on libswresample, which keeps its own history between calls.
class Resampler {
 public:
  static constexpr std::uint32_t kOutputRate = 48000;
  /// A resampler from `input_rate`, or "swr_init {}" with FFmpeg's text.
  static std::expected<Resampler, std::string> create(std::uint32_t input_rate, std::uint32_t channels);
  Resampler(Resampler&& other) noexcept;
  Resampler& operator=(Resampler&& other) noexcept;
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler();

  /// Appends the 48 000 Hz sound of `input` to `output`; a failing conversion
  /// appends nothing.
  void resample(std::span<const float> input, std::vector<float>& output);
  std::uint32_t channels() const { return channels_; }
  double ratio() const { return ratio_; }

 private:
  Resampler(SwrContext* context, std::uint32_t channels, double ratio)
      : context_(context), channels_(channels), ratio_(ratio) {}
  SwrContext* context_ = nullptr;
  std::uint32_t channels_ = 2;
  double ratio_ = 1.0;
};

}  // namespace brindlet_audio_mac
