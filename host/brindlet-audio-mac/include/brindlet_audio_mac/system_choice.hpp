#pragma once
// The choice of the system capture for the plan `System`. This computer has two
// captures of the whole system's sound: the monitor of PulseAudio's default sink,
// which stands where a process tap would, and, when no PulseAudio server lets
// that start, an ALSA capture device. Nothing gates sound capture here, so the
// permission reads as "unavailable", which lets the captures be tried.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "brindlet_audio_mac/system_source.hpp"

namespace brindlet_audio_mac {

/// The system-audio permission: 0 granted, 1 denied, 2 not asked yet, 3 no
/// privacy database to ask.
enum class TccState : std::uint8_t { Granted = 0, Denied = 1, NotAsked = 2, Unavailable = 3 };

namespace tcc {
/// This computer keeps no privacy database: always `Unavailable`.
TccState audio_capture_preflight();
}  // namespace tcc

/// Whether the system capture exists in this build (libpulse is linked).
bool taps_available();

/// Makes the ring once the capture knows its channel count and rate.
using RingMaker = std::function<std::shared_ptr<CaptureRing>(std::uint32_t channels, std::uint32_t rate)>;
/// Starts the system capture, making its ring through the maker; the capture's
/// own text when it cannot start.
using CaptureStarter = std::function<std::expected<std::unique_ptr<CaptureHandle>, std::string>(const RingMaker&)>;

/// Seams of the choice; empty members take the real ones.
struct SystemChoiceParts {
  std::function<TccState()> preflight;
  std::function<bool()> taps;
  /// The PulseAudio capture.
  CaptureStarter start;
  /// The capture tried when `start` fails: ALSA's "default" device.
  CaptureStarter fallback;
};

/// The system source: refuses with `FormatNotSupported` when the capture is not
/// there or not allowed; tries the PulseAudio capture, then the ALSA one; fails
/// with `EndpointChanged` when neither starts (both texts logged once at warn
/// level, target "audio", as "{PulseAudio's}; {ALSA's}"), otherwise the source
/// over the capture's ring, resampled to 48 000 Hz when the capture runs at
/// another rate.
std::expected<std::unique_ptr<SystemAudioSource>, brindlet_pipeline::AudioError> choose_system_source(
    const SystemChoiceParts& parts = {});

}  // namespace brindlet_audio_mac
