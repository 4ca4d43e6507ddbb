// The sound output of a stream run: the host's sound track played on the
// default output device (`audio::start_output`), with the evidence files
// (`audio.wav`, `audio-packets.csv`) in the evidence folder when one is given.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "brindlet_player/audio_device.hpp"
#include "brindlet_player/audio_output.hpp"
#include "brindlet_player/sound_output.hpp"
#include "brindlet_player/stats_counters.hpp"

namespace brindlet_player {

class DeviceSoundOutput final : public SoundOutput {
 public:
  DeviceSoundOutput(std::shared_ptr<StatsCounters> stats, std::optional<std::filesystem::path> evidence,
                    std::unique_ptr<audio::AudioDevices> devices);
  ~DeviceSoundOutput() override;

  /// Without the track's packets there is nothing to play: always refused.
  std::expected<void, std::string> start(const SoundConfig& config) override;
  /// Stops any running output and plays the configured track; the failures
  /// of `audio::start_output`, or "no sound packets" without packets.
  std::expected<void, std::string> start_track(loop::SoundConfigured& configured) override;
  void stop() override;

 private:
  std::shared_ptr<StatsCounters> stats_;
  std::optional<std::filesystem::path> evidence_;
  std::unique_ptr<audio::AudioDevices> devices_;
  std::optional<audio::AudioOutput> output_;
};

}  // namespace brindlet_player
