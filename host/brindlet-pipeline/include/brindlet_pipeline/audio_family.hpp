#pragma once
// The `audio` family: this computer's sound, captured and encoded once by one sound
// pipeline and sent to every session that subscribes. Built on the media families'
// shared machinery (video_family.hpp); audio has no tiers and no holds-back decision.
//
// The family's one pipeline runs the sound chain (sound_chain.hpp): one Opus packet
// every 10 ms (a 480-frame block at 48000 Hz, 2 channels) of the sound its
// configuration names.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "brindlet_pipeline/sound_chain.hpp"
#include "brindlet_pipeline/video_family.hpp"

namespace brindlet_pipeline {

/// The host's shared sound settings as the audio family reads them.
class SharedAudioSettings {
 public:
  explicit SharedAudioSettings(ChainConfig settings = {}) : settings_(std::move(settings)) {}
  ChainConfig snapshot() const {
    std::lock_guard lock(lock_);
    return settings_;
  }
  void replace(ChainConfig settings) {
    std::lock_guard lock(lock_);
    settings_ = std::move(settings);
  }

 private:
  mutable std::mutex lock_;
  ChainConfig settings_;
};

/// How many sound packets (10 ms each) a session's queue holds before the
/// newest is dropped: 160 ms, so a delivery thread held up by a busy machine
/// sends late rather than losing sound. A late packet is played; a dropped one
/// is a hole the viewer hears.
inline constexpr std::uint32_t kSoundQueuedPackets = 16;

/// The nice value the sound pipeline's threads ask for. They take a few
/// per cent of one core, and a sound thread that waits for a core is a hole
/// the viewer hears: on a machine whose cores are all busy (a game, a build)
/// the pipeline's watchdog found the sound worker waiting past its stall limit
/// and restarted it until it gave up. Where the system does not allow a
/// lower value (an unprivileged user without CAP_SYS_NICE or RLIMIT_NICE),
/// the threads keep the value they were started with.
inline constexpr int kSoundThreadNice = -10;

/// The audio track's media: 48000 Hz, 2 channels, 480-frame blocks, the bitrate.
TrackMedia audio_media(const ChainConfig& settings);

/// The `audio` family.
class AudioFamily final : public MediaFamilyBase {
 public:
  /// `parts.launcher` unset: the sound chain's own threads. Each session's
  /// queue holds `kSoundQueuedPackets`, whatever the template says, and every
  /// thread of the family's pipelines asks for `kSoundThreadNice` first thing,
  /// before the template's own hook runs. The family's chain
  /// configuration is read from `config` when a pipeline starts and when the
  /// family is maintained; a changed one rebuilds the chain.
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
