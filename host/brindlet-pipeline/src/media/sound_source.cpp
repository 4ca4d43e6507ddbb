// The silent and the tone sources, and the pacing they share.
#include "brindlet_pipeline/sound_source.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brindlet_pipeline {

BlockPacer::BlockPacer(std::shared_ptr<RunnerClock> clock, AudioFormat format)
    : clock_(std::move(clock)),
      period_us_(format.sample_rate == 0 ? 10'000
                                         : std::uint64_t{format.block_frames} * 1'000'000 / format.sample_rate) {}

bool BlockPacer::wait_due(std::chrono::nanoseconds timeout) {
  const auto now = clock_->now_us();
  if (!due_us_) {
    due_us_ = now;
    return true;
  }
  if (*due_us_ <= now) return true;
  const auto wait = std::chrono::microseconds(*due_us_ - now);
  if (wait > timeout) {
    clock_->sleep(timeout);
    return false;
  }
  // The media clock's sleep goes on after a signal cuts it short.
  clock_->sleep(wait);
  return true;
}

void BlockPacer::advance() {
  // A block made late stands for every block missed since: the next one is a
  // whole block away from now, so a late reader gets one block, not a burst.
  const auto now = clock_->now_us();
  *due_us_ += period_us_;
  if (*due_us_ <= now) *due_us_ = now + period_us_;
}

SilenceSource::SilenceSource(std::shared_ptr<RunnerClock> clock) : pacer_(std::move(clock), kChainFormat) {}

std::expected<std::optional<AudioBlock>, AudioError> SilenceSource::read(std::chrono::nanoseconds timeout) {
  if (!pacer_.wait_due(timeout)) return std::nullopt;
  const auto stamp = pacer_.due_us();
  pacer_.advance();
  return AudioBlock{silence_, stamp, kChainFormat, true};
}

ToneSource::ToneSource(std::shared_ptr<RunnerClock> clock, AudioFormat format)
    : format_(format), pacer_(std::move(clock), format) {}

std::expected<std::optional<AudioBlock>, AudioError> ToneSource::read(std::chrono::nanoseconds timeout) {
  const std::size_t channels = format_.channels;
  const std::size_t count = std::size_t{format_.block_frames} * channels;
  if (count > samples_.size() || channels == 0 || format_.sample_rate == 0) {
    return std::unexpected(AudioError{AudioError::FormatNotSupported{"the tone fills blocks of up to 960 samples"}});
  }
  if (!pacer_.wait_due(timeout)) return std::nullopt;
  constexpr double two_pi = 2.0 * std::numbers::pi;
  std::fill(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count), 0.0f);
  for (std::size_t c = 0; c < std::min(channels, phases_.size()); ++c) {
    const double step = two_pi * kHertz[c] / format_.sample_rate;
    // The sine is carried from frame to frame by rotating (sin, cos) by the step,
    // started afresh from the phase at every block: exact to far below a float's
    // resolution, without a sine a sample.
    const double step_sin = std::sin(step), step_cos = std::cos(step);
    double sin_now = std::sin(phases_[c]), cos_now = std::cos(phases_[c]);
    double phase = phases_[c];
    float* out = samples_.data() + c;
    for (std::size_t frame = 0; frame < format_.block_frames; ++frame, out += channels) {
      *out = static_cast<float>(kAmplitude * sin_now);
      const double next_sin = sin_now * step_cos + cos_now * step_sin;
      cos_now = cos_now * step_cos - sin_now * step_sin;
      sin_now = next_sin;
      phase += step;
      if (phase >= two_pi) phase -= two_pi;
    }
    phases_[c] = phase;
  }
  const auto stamp = pacer_.due_us();
  pacer_.advance();
  return AudioBlock{std::span<const float>(samples_.data(), count), stamp, format_, false};
}

}  // namespace brindlet_pipeline
