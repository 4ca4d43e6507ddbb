// Sound for the playout's tests: the voice tests' Opus tone (10 ms packets,
// in-band redundancy on) as the packets the net thread hands to the playout,
// and the strongest frequency of a stretch of samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "brindlet_player/audio.hpp"
#include "support/tone.hpp"

namespace brindlet_player::testing {

class AudioToneSource {
 public:
  /// A sine of `hz` at `amplitude` on `channels` (1 or 2) identical channels.
  AudioToneSource(int channels, double hz, float amplitude) : encoder_(hz, amplitude, channels) {}

  /// The next 10 ms packet as sequence number `seq`.
  audio::AudioPacket next(std::uint16_t seq, std::int64_t ts_us = 0, std::int64_t arrived_us = 0);
  /// The amplitude of the packets to come (0: silence).
  void set_amplitude(float amplitude) { encoder_.set_amplitude(amplitude); }

 private:
  brindlet_voice::testing::ToneEncoder encoder_;
};

/// The frequency with the largest magnitude in the first power-of-two stretch
/// of `samples` (at most 16384), taken at `rate`; 0 for fewer than 1024 samples.
double audio_peak_hz(std::span<const float> samples, double rate);

/// The samples of channel `channel` of `interleaved` frames of `channels`.
std::vector<float> audio_channel(std::span<const float> interleaved, std::size_t channels, std::size_t channel);

}  // namespace brindlet_player::testing
