// The voice backend on PulseAudio (also what PipeWire's pulse server speaks).
//
// Outputs are sinks (id: the sink's name, name: its description, rate: its sample
// rate), inputs are sources. A sink's recording side is the source that monitors it,
// so a null sink described "brindlet virtual microphone" is a cable whose monitor
// apps record from. `open` plays on a connection and main loop of its own, on a
// thread "voice-mac-devic"; its playback stream never follows the sink elsewhere, so
// a vanished cable ends the voices rather than moving them to the speakers.
#pragma once

#include <memory>

#include "brindlet_voice/device.hpp"

namespace brindlet_voice {

/// Every sink as an output (with its monitor as `recorded_by`) and every source as an
/// input, in the server's order. An error text when the server cannot be reached.
std::expected<DeviceLists, std::string> pulse_list_devices();

class PulseVoice final : public VoiceBackend {
 public:
  /// The outputs that are cables with a recording side, and every input.
  std::expected<DeviceLists, std::string> devices() override;
  std::expected<std::unique_ptr<VoiceStream>, std::string> open(const OutputChoice& choice, RenderFn render,
                                                               std::function<void()> wake) override;
  /// Subscribes to sink and source events on a connection of its own; the guard ends
  /// it. An empty guard when the server cannot be reached.
  std::shared_ptr<void> watch(std::function<void()> changed) override;
};

/// The backend when the server lists at least one cable with a recording side, else
/// null. Asked once, when the program starts.
std::shared_ptr<VoiceBackend> pulse_voice_output();

}  // namespace brindlet_voice
