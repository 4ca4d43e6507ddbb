/*
 * Plays a run's sound track on the audio devices, holding at most one output at a time.
 * start_track replaces the running output with one fed by the configured packets, while plain
 * start always refuses because it is given none. Stopping or destroying the object drops the
 * output.
 */
#include "brindlet_player/device_sound.hpp"

namespace brindlet_player {

DeviceSoundOutput::DeviceSoundOutput(std::shared_ptr<StatsCounters> stats,
                                     std::optional<std::filesystem::path> evidence,
                                     std::unique_ptr<audio::AudioDevices> devices)
    : stats_(std::move(stats)), evidence_(std::move(evidence)), devices_(std::move(devices)) {}

DeviceSoundOutput::~DeviceSoundOutput() { stop(); }

std::expected<void, std::string> DeviceSoundOutput::start(const SoundConfig&) {
  return std::unexpected(std::string("no sound packets"));
}

std::expected<void, std::string> DeviceSoundOutput::start_track(loop::SoundConfigured& configured) {
  // The old output stops first, so it is gone even if the new track is refused.
  stop();
  if (!configured.packets) return std::unexpected(std::string("no sound packets"));
  // The playout's figures live in the run's counters; they outlive the output.
  std::shared_ptr<audio::AudioShared> shared(stats_, &stats_->audio);
  auto output = audio::start_output(configured.audio, std::move(*configured.packets), std::move(shared), evidence_,
                                    *devices_);
  // A moved-from optional still counts as filled; emptying it makes a second start with the same
  // configuration fail cleanly.
  configured.packets.reset();
  if (!output) return std::unexpected(output.error());
  output_.emplace(std::move(*output));
  return {};
}

void DeviceSoundOutput::stop() { output_.reset(); }

}  // namespace brindlet_player
