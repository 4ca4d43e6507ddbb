// The system capture's choice.
#include "brindlet_audio_mac/system_choice.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "audio_log.hpp"
#include "brindlet_audio_mac/alsa_capture.hpp"
#include "brindlet_audio_mac/pulse_capture.hpp"

namespace brindlet_audio_mac {

namespace bp = brindlet_pipeline;

namespace tcc {
TccState audio_capture_preflight() { return TccState::Unavailable; }
}  // namespace tcc

bool taps_available() { return true; }

namespace {

bp::AudioError refused(std::string sentence) {
  return bp::AudioError{bp::AudioError::FormatNotSupported{std::move(sentence)}};
}

}  // namespace

std::expected<std::unique_ptr<SystemAudioSource>, bp::AudioError> choose_system_source(const SystemChoiceParts& parts) {
  const bool taps = parts.taps ? parts.taps() : taps_available();
  if (!taps) {
    // Without the first capture the choice refuses, as where neither exists.
    return std::unexpected(refused(
        "no system audio capture: the process tap needs macOS 14.2, ScreenCaptureKit audio needs Screen Recording "
        "(this Mac has neither: older than 14.2 and no Screen Recording permission)"));
  }
  switch (parts.preflight ? parts.preflight() : tcc::audio_capture_preflight()) {
    case TccState::Denied:
      return std::unexpected(refused(
          "System Audio Recording is not allowed; enable it in System Settings → Privacy & Security → Screen & "
          "System Audio Recording"));
    case TccState::NotAsked:
      return std::unexpected(
          refused("System Audio Recording has not been asked for yet (the host asks when system audio is configured)"));
    case TccState::Granted:
    case TccState::Unavailable:
      break;
  }
  // The capture's format callback may run on its own thread: the ring it makes
  // is kept in a slot under a lock, a later one replacing an earlier one.
  std::mutex ring_lock;
  std::shared_ptr<CaptureRing> ring;
  const RingMaker make_ring = [&](std::uint32_t channels, std::uint32_t rate) {
    auto made = CaptureRing::create(channels, rate);
    std::lock_guard lock(ring_lock);
    ring = made;
    return made;
  };
  // The ring the last start made, or the reason there is none; a ring left by a
  // failed start is dropped.
  const auto take_ring = [&](std::expected<std::unique_ptr<CaptureHandle>, std::string>& started) {
    std::shared_ptr<CaptureRing> kept;
    {
      std::lock_guard lock(ring_lock);
      kept = std::exchange(ring, nullptr);
    }
    if (started && !kept) {
      started = std::unexpected(std::string("the system capture started without a format"));
    }
    if (!started) kept.reset();
    return kept;
  };
  auto started = parts.start ? parts.start(make_ring) : PulseMonitorCapture::start(make_ring);
  auto kept = take_ring(started);
  if (!kept) {
    // Only a failed first capture's text is kept: it holds nothing the second needs.
    const std::string first = std::move(started.error());
    started = parts.fallback ? parts.fallback(make_ring) : AlsaCapture::start(make_ring);
    kept = take_ring(started);
    if (!kept) {
      warn_audio(fmt::format("{}; {}", first, started.error()));
      return std::unexpected(bp::AudioError{bp::AudioError::EndpointChanged{}});
    }
  }
  std::optional<Resampler> resampler;
  if (kept->sample_rate() != Resampler::kOutputRate) {
    auto made = Resampler::create(kept->sample_rate(), 2);
    if (!made) {
      warn_audio(made.error());
      return std::unexpected(bp::AudioError{bp::AudioError::EndpointChanged{}});
    }
    resampler.emplace(std::move(*made));
  }
  return std::make_unique<SystemAudioSource>(std::move(kept), std::move(*started), std::move(resampler));
}

}  // namespace brindlet_audio_mac
