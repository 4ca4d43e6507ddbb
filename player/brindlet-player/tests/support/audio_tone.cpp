/*
 * Supplies encoded audio packets and measures the pitch of plain samples. The source puts each
 * payload from its encoder into a packet with the caller's sequence number and times. On the
 * measuring side, one channel can be picked out of interleaved samples and its strongest frequency
 * found.
 */
#include "support/audio_tone.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace brindlet_player::testing {

audio::AudioPacket AudioToneSource::next(std::uint16_t seq, std::int64_t ts_us, std::int64_t arrived_us) {
  const std::vector<std::uint8_t> payload = encoder_.next();
  audio::AudioPacket packet;
  // The payload must fit into packet.data; the copy does not check.
  std::copy(payload.begin(), payload.end(), packet.data.begin());
  packet.len = static_cast<std::uint16_t>(payload.size());
  packet.seq = seq;
  packet.ts_us = ts_us;
  packet.arrived_us = arrived_us;
  return packet;
}

double audio_peak_hz(std::span<const float> samples, double rate) {
  // The largest power of two within the input, at most 16384: 5000 samples give 4096, and the rest
  // is ignored. Below 1024 the result is 0.
  std::size_t n = 1;
  while (n * 2 <= std::min<std::size_t>(samples.size(), 16384)) n *= 2;
  if (n < 1024) return 0;
  // An iterative radix-2 transform of the Hann-windowed stretch.
  std::vector<std::complex<double>> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
    x[i] = samples[i] * w;
  }
  // Puts the samples into bit-reversed order, which the in-place passes below need; i < j swaps
  // each pair once.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> wl(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = x[i + k];
        const std::complex<double> v = x[i + k + len / 2] * w;
        x[i + k] = u + v;
        x[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
  // Starting at 1 skips the constant part and keeps both neighbours of the best bin within range.
  std::size_t best = 1;
  for (std::size_t k = 1; k < n / 2; ++k) {
    if (std::abs(x[k]) > std::abs(x[best])) best = k;
  }
  // Parabolic interpolation between the neighbouring bins.
  const double a = std::abs(x[best - 1]), b = std::abs(x[best]), c = std::abs(x[best + 1]);
  const double denom = a - 2 * b + c;
  // With a = 1, b = 2 and c = 1.5, denom is -1.5 and the shift about +0.17 bins, towards the
  // stronger neighbour.
  const double shift = denom != 0 ? 0.5 * (a - c) / denom : 0.0;
  return (static_cast<double>(best) + shift) * rate / static_cast<double>(n);
}

std::vector<float> audio_channel(std::span<const float> interleaved, std::size_t channels, std::size_t channel) {
  std::vector<float> out;
  // Channel 1 of 2 takes samples 1, 3, 5 and so on; channels must not be 0, or i would never
  // advance.
  for (std::size_t i = channel; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

}  // namespace brindlet_player::testing
