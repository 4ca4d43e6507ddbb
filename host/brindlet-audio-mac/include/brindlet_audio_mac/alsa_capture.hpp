#pragma once
// The second system capture of this computer, for when no PulseAudio server
// answers: an ALSA capture device, by default ALSA's "default" (which a user
// points at a loopback device, or at what the sound settings name, in their
// ALSA configuration). It records at the device's own rate and channel count,
// as close to 48 kHz stereo as the device goes, and converts 16- and 32-bit
// samples to float itself.
//
// Threading: `start` and the drop run on the sound chain's thread. A thread of
// the capture's own opens the device (an open can wait forever on a sound
// server that never answers, so `start` waits for it only so long) and then
// reads it: that loop only waits on the device, converts into buffers made
// before it began and writes into the capture ring; it never allocates and
// never takes a lock but the ring's reader wake-up, which it only tries.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "brindlet_audio_mac/system_choice.hpp"

namespace brindlet_audio_mac {

struct AlsaCaptureOptions {
  /// The ALSA device name.
  std::string device = "default";
  /// How long `start` waits for the device to open and take its format.
  std::chrono::milliseconds open_limit{5000};
};

class AlsaCapture final : public CaptureHandle {
 public:
  /// Opens the device for capture (without blocking on a busy device), makes the
  /// ring for the format it took and starts reading; ALSA's reason when a step
  /// fails, or "ALSA: {device} did not open within {limit}" when the open does
  /// not finish in time (the late open is then closed by the thread itself).
  static std::expected<std::unique_ptr<CaptureHandle>, std::string> start(const RingMaker& make_ring,
                                                                          const AlsaCaptureOptions& options = {});
  /// Stops the reading thread and closes the device.
  ~AlsaCapture() override;

  AlsaCapture(const AlsaCapture&) = delete;
  AlsaCapture& operator=(const AlsaCapture&) = delete;

  /// What the capture's thread and the handle share.
  struct Shared;

 private:
  AlsaCapture(std::shared_ptr<Shared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace brindlet_audio_mac
