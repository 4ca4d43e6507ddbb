#pragma once
// The `audio` family: this computer's sound, captured and encoded once by one sound
// pipeline and sent to every session that subscribes. Built on the media families'
// shared machinery (video_family.hpp); audio has no tiers and no holds-back decision.
//
// Until the host captures its sound, the sound chain is a silent source: one packet of
// encoded silence every 10 ms (a 480-frame block at 48000 Hz, 2 channels), each an
// Opus packet whose only frame is empty, which Opus decoders play as silence.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "brindlet_pipeline/video_family.hpp"

namespace brindlet_pipeline {

/// What the sound chain is built from: the sound source choice and the bitrate.
struct AudioChainSettings {
  std::string source = "silence";   ///< the sound source's kind (and values) in its text form
  std::uint32_t bitrate_bps = 128000;
  bool operator==(const AudioChainSettings&) const = default;
};

/// The host's shared sound settings as the audio family reads them.
class SharedAudioSettings {
 public:
  explicit SharedAudioSettings(AudioChainSettings settings = {}) : settings_(std::move(settings)) {}
  AudioChainSettings snapshot() const {
    std::lock_guard lock(lock_);
    return settings_;
  }
  void replace(AudioChainSettings settings) {
    std::lock_guard lock(lock_);
    settings_ = std::move(settings);
  }

 private:
  mutable std::mutex lock_;
  AudioChainSettings settings_;
};

/// The audio track's media: 48000 Hz, 2 channels, 480-frame blocks, the bitrate.
TrackMedia audio_media(const AudioChainSettings& settings);

/// The silent packet: an Opus packet of one empty 10 ms fullband stereo frame.
inline constexpr std::uint8_t kSilentPacket[1] = {0xF4};

/// Bytes reserved for one sound packet in the chain's pool.
inline constexpr std::size_t kSoundPacketArea = 1536;

/// The chain kind of the sound pipeline (settings: `AudioChainSettings`; reason
/// "audio settings"). Each tick waits for the next 10 ms block and publishes one packet.
std::shared_ptr<ChainKind> sound_chain_kind();

/// The `audio` family.
class AudioFamily final : public MediaFamilyBase {
 public:
  /// `parts.launcher` unset: the sound chain's own threads.
  AudioFamily(std::shared_ptr<SharedAudioSettings> config, MediaFamilyParts parts);

  TrackInfo info() const override { return infos::audio; }
  void maintain(std::vector<MediaChange>& changes) override;

 protected:
  std::expected<StartPlan, Refusal> plan(const TrackName& track) override;
  TrackMedia media_of(const std::any& settings) const override;

 private:
  std::shared_ptr<SharedAudioSettings> config_;
};

}  // namespace brindlet_pipeline
