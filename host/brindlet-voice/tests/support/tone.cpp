/*
 * Encodes a sine into Opus packets and measures how much of a frequency is present in sound. The
 * encoder and the sample counter carry on from one next call to the following one, so the wave has
 * no jump between packets and they must be used in the order made. The measuring functions keep no
 * state.
 */
#include "support/tone.hpp"

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace brindlet_voice::testing {

ToneEncoder::ToneEncoder(double hz, float amplitude, int channels)
    : hz_(hz), amplitude_(amplitude), channels_(channels) {
  int error = OPUS_OK;
  encoder_ = opus_encoder_create(48000, channels, OPUS_APPLICATION_VOIP, &error);
  if (encoder_ == nullptr || error != OPUS_OK) throw std::runtime_error("opus_encoder_create failed");
  opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(32000 * channels));
  opus_encoder_ctl(encoder_, OPUS_SET_INBAND_FEC(1));
  // libopus adds redundancy only when it expects loss, so the FEC switch alone would not be
  // enough.
  opus_encoder_ctl(encoder_, OPUS_SET_PACKET_LOSS_PERC(10));
}

ToneEncoder::~ToneEncoder() { opus_encoder_destroy(encoder_); }

std::vector<std::uint8_t> ToneEncoder::next() {
  const auto channels = static_cast<std::size_t>(channels_);
  std::vector<float> pcm(480 * channels);
  for (std::size_t i = 0; i < 480; ++i) {
    const float s =
        amplitude_ * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz_ * static_cast<double>(sample_++) / 48000.0));
    for (std::size_t c = 0; c < channels; ++c) pcm[i * channels + c] = s;
  }
  // 1275 bytes is the largest Opus frame, so one 10 ms packet fits.
  std::vector<std::uint8_t> packet(1275);
  const int n = opus_encode_float(encoder_, pcm.data(), 480, packet.data(), static_cast<opus_int32>(packet.size()));
  if (n < 0) throw std::runtime_error("opus_encode_float failed");
  packet.resize(static_cast<std::size_t>(n));
  return packet;
}

double tone_share(std::span<const float> samples, double hz, double rate) {
  // The correlation with a sine and a cosine of the frequency, against the power.
  double re = 0, im = 0, power = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    re += samples[i] * std::cos(phase);
    im += samples[i] * std::sin(phase);
    power += static_cast<double>(samples[i]) * samples[i];
  }
  // Silent or empty input ends here, before either division by zero.
  if (power <= 0) return 0;
  // For a sine of amplitude 0.5 over 4800 samples, re² + im² is 1200² = 1440000, which gives 600;
  // the power is also 600, so the share is 1.
  const double magnitude = 2.0 * (re * re + im * im) / static_cast<double>(samples.size());
  return magnitude / power;
}

double best_1khz_share(std::span<const float> samples) {
  constexpr std::size_t window = 4800;
  double best = 0.0;
  // Windows overlap, starting every 25 ms. A recording shorter than 100 ms has none and gives 0.
  for (std::size_t at = 0; at + window <= samples.size(); at += 1200) {
    const std::span<const float> part = samples.subspan(at, window);
    double energy = 0.0;
    for (float s : part) energy += s * s;
    // The share ignores loudness, so a faint trace of the tone could score 1.0. A sine of
    // amplitude 0.5 has a mean square of 0.125, well above this limit.
    if (energy / window < 0.01) continue;  // quieter than the voice's tone
    best = std::max(best, tone_share(part, 1000.0, 48000.0));
  }
  return best;
}

float peak(std::span<const float> samples) {
  float most = 0.0f;
  for (float s : samples) most = std::max(most, std::abs(s));
  return most;
}

}  // namespace brindlet_voice::testing
