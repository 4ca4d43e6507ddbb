// Voice packets for tests: a libopus encoder of a 48 kHz sine in 10 ms packets (mono,
// or the same wave on both channels), with in-band redundancy as a Player's voice
// sender makes them, and a way to measure a tone in rendered sound.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct OpusEncoder;

namespace brindlet_voice::testing {

class ToneEncoder {
 public:
  /// A sine of `hz` at `amplitude` (full scale 1.0) on `channels` (1 or 2), 32 kbit/s
  /// per channel, redundancy on.
  explicit ToneEncoder(double hz = 440.0, float amplitude = 0.5f, int channels = 1);
  ~ToneEncoder();
  ToneEncoder(const ToneEncoder&) = delete;
  ToneEncoder& operator=(const ToneEncoder&) = delete;

  /// The next 10 ms packet.
  std::vector<std::uint8_t> next();
  /// The amplitude of the packets to come (0: silence).
  void set_amplitude(float amplitude) { amplitude_ = amplitude; }

 private:
  OpusEncoder* encoder_ = nullptr;
  double hz_;
  float amplitude_;
  int channels_;
  std::uint64_t sample_ = 0;
};

/// The magnitude of the frequency `hz` in `samples` taken at `rate`, relative to the
/// samples' power (1.0 for a pure tone of that frequency).
double tone_share(std::span<const float> samples, double hz, double rate);

/// The best 1 kHz share (`tone_share` at 48 kHz) among the 100 ms windows of a
/// recording loud enough to be a voice: a recorder starts late on a busy machine,
/// and the voice ends before the recording does.
double best_1khz_share(std::span<const float> samples);

/// The largest magnitude among `samples`.
float peak(std::span<const float> samples);

}  // namespace brindlet_voice::testing
