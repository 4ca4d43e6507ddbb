#include "brindlet_voice/resample.hpp"

#include <algorithm>
#include <cmath>

#include "brindlet_voice/hub.hpp"

namespace brindlet_voice {
namespace {

constexpr double ring_rate = 48000.0;
constexpr double max_dt_s = 0.1;
constexpr double integral_band_ms = 5.0;
constexpr double integral_gain = 0.00002;
constexpr double integral_limit = 0.005;
constexpr double proportional_gain = 0.0002;
constexpr double ratio_low = 0.995, ratio_high = 1.005;
constexpr std::uint64_t period_window_us = 10'000'000;

}  // namespace

float catmull_rom(float s0, float s1, float s2, float s3, float f) noexcept {
  const float c1 = 0.5f * (s2 - s0);
  const float c2 = s0 - 2.5f * s1 + 2.0f * s2 - 0.5f * s3;
  const float c3 = 0.5f * (s3 - s0) + 1.5f * (s1 - s2);
  return s1 + ((c3 * f + c2) * f + c1) * f;
}

void adopt_rates(SessionVoice& v, std::uint32_t nominal_hz, double used_hz) noexcept {
  if (v.nominal_rate != nominal_hz) {
    v.s0 = v.s1 = v.s2 = v.s3 = 0.0f;
    v.in_rate = ring_rate;
    v.step = ring_rate / std::max(static_cast<double>(nominal_hz), 1.0);
    v.ratio = 1.0;
    v.frac = 0.0;
    v.used_rate = nominal_hz;
    v.nominal_rate = nominal_hz;
  }
  // The rate comes from the device layer; one that is not a number is read as the
  // slowest, which the producer then treats as more than the ring can feed.
  const double u = used_hz >= 1.0 ? used_hz : 1.0;
  if (v.used_rate != u) {
    v.step = v.in_rate / u;
    v.used_rate = u;
  }
}

void steer(SessionVoice& v, std::uint64_t now_us) noexcept {
  double dt = 0.0;
  if (v.has_render && now_us > v.last_render) {
    dt = std::min(static_cast<double>(now_us - v.last_render) / 1'000'000.0, max_dt_s);
  }
  double depth = static_cast<double>(v.buffered_ms()) +
                 (static_cast<double>(v.ring_fill) + 3.0 - v.frac) * 1000.0 / ring_rate;
  if (v.has_depth) depth = v.depth_ms + std::min(2.0 * dt, 1.0) * (depth - v.depth_ms);
  v.has_depth = true;
  v.depth_ms = depth;
  const double err = depth - static_cast<double>(v.target_ms);
  if (std::abs(err) <= integral_band_ms) {
    v.integral = std::clamp(v.integral + dt * err * integral_gain, -integral_limit, integral_limit);
  }
  v.ratio = std::clamp(1.0 + err * proportional_gain + v.integral, ratio_low, ratio_high);
}

void produce(SessionVoice& v, std::size_t frames) noexcept {
  frames = std::min(frames, v.out.size());
  // The state lives in locals for the loop: the stores into `out` could otherwise
  // alias the history and force it back to memory at every sample. It goes back
  // into the session around every pull, which reads and fills the ring.
  float s0 = v.s0, s1 = v.s1, s2 = v.s2, s3 = v.s3;
  double frac = v.frac;
  std::size_t read = v.ring_read, fill = v.ring_fill;
  const double advance = v.step * v.ratio;
  float* const out = v.out.data();
  const float* const ring = v.ring.data();
  std::size_t i = 0;
  while (i < frames) {
    const double pos = frac + advance;
    // A step the ring can never supply (a device rate far below any real one) is
    // answered with silence rather than pulling for ever.
    if (!(pos < static_cast<double>(ring_samples))) break;
    // floor(pos) by subtraction: exact, and the loop-carried fraction then waits
    // for one subtraction instead of two conversions (the step is near 1).
    std::size_t n = 0;
    double rest = pos;
    while (rest >= 1.0) {
      rest -= 1.0;
      ++n;
    }
    if (fill < n) {
      v.ring_read = read;
      v.ring_fill = fill;
      if (!v.pull()) break;
      fill = v.ring_fill;
      continue;
    }
    out[i++] = catmull_rom(s0, s1, s2, s3, static_cast<float>(frac));
    for (std::size_t k = 0; k < n; ++k) {
      s0 = s1;
      s1 = s2;
      s2 = s3;
      s3 = ring[read];
      // A compare instead of a division: this runs once per input sample.
      if (++read == ring_samples) read = 0;
    }
    fill -= n;
    frac = rest;
  }
  v.s0 = s0;
  v.s1 = s1;
  v.s2 = s2;
  v.s3 = s3;
  v.frac = frac;
  v.ring_read = read;
  v.ring_fill = fill;
  if (i < frames) {
    std::fill(out + i, out + frames, 0.0f);
    v.reset_resampler();
  }
}

void VoiceHub::track_period_locked(std::uint32_t frames, std::uint32_t nominal_hz, std::uint64_t now_us) {
  const std::uint64_t rate = std::max<std::uint32_t>(nominal_hz, 1);
  const auto p = static_cast<std::uint32_t>(
      std::min<std::uint64_t>((std::uint64_t{frames} * 1000 + rate - 1) / rate, 0xffffffffu));
  if (now_us < period_window_start_ || now_us - period_window_start_ >= period_window_us) {
    period_ms_before_ = period_ms_;
    period_window_start_ = now_us;
    period_ms_ = p;
  } else {
    period_ms_ = std::max(period_ms_, p);
  }
  const std::uint32_t effective = std::max(period_ms_before_, period_ms_);
  for (auto& [id, voice] : sessions_) {
    if (voice->period_ms == effective) continue;
    voice->period_ms = effective;
    voice->retarget();
  }
}

void VoiceHub::render(std::span<float> mono, std::uint32_t frames, std::uint32_t nominal_hz, std::uint64_t now_us,
                      double used_hz) {
  std::lock_guard lock(mutex_);
  const std::size_t total = std::min<std::size_t>(frames, mono.size());
  std::fill(mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(total), 0.0f);
  track_period_locked(frames, nominal_hz, now_us);

  for (std::size_t done = 0; done < total;) {
    const std::size_t chunk = std::min(total - done, chunk_frames);
    float* into = mono.data() + done;
    for (auto& [id, voice] : sessions_) {
      if (!talkers_.contains(id)) continue;
      SessionVoice& v = *voice;
      adopt_rates(v, nominal_hz, used_hz);
      if (v.state == Playout::playing) steer(v, now_us);
      v.has_render = true;
      v.last_render = now_us;
      produce(v, chunk);
      for (std::size_t i = 0; i < chunk; ++i) into[i] += v.out[i];
    }
    for (std::size_t i = 0; i < chunk; ++i) into[i] = std::clamp(into[i], -1.0f, 1.0f);
    done += chunk;
  }
  if (!heard_.empty()) refresh_heard_locked(now_us);
}

}  // namespace brindlet_voice
