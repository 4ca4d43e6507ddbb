// The audio family: one sound pipeline shared by every session.
#include "brindlet_pipeline/audio_family.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace brindlet_pipeline {

namespace {

// Lowers the calling thread's nice value to the sound threads' (never raises
// it), then runs the hook the family was given.
class SoundThreadHook final : public ThreadHook {
 public:
  explicit SoundThreadHook(std::shared_ptr<ThreadHook> then) : then_(std::move(then)) {}
  void thread_started(ThreadRole role) override {
    // On Linux a thread's nice value is its own: PRIO_PROCESS with the
    // thread's id changes this thread alone.
    const auto tid = static_cast<id_t>(::gettid());
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && now > kSoundThreadNice) (void)::setpriority(PRIO_PROCESS, tid, kSoundThreadNice);
    if (then_) then_->thread_started(role);
  }

 private:
  std::shared_ptr<ThreadHook> then_;
};

}  // namespace

TrackMedia audio_media(const ChainConfig& settings) {
  return TrackMedia{AudioMedia{kChainFormat, settings.bitrate_bps}};
}

AudioFamily::AudioFamily(std::shared_ptr<SharedAudioSettings> config, MediaFamilyParts parts)
    : MediaFamilyBase(
          [&] {
            if (!parts.launcher) parts.launcher = thread_launcher(sound_chain_kind());
            parts.holds_back = nullptr;
            // The video template's two pictures are 20 ms of sound.
            parts.runner_template.ring_pictures = kSoundQueuedPackets;
            parts.runner_template.ring_capacity =
                std::max<std::uint64_t>(parts.runner_template.ring_capacity, kSoundQueuedPackets);
            parts.runner_template.thread_hook =
                std::make_shared<SoundThreadHook>(std::move(parts.runner_template.thread_hook));
            return std::move(parts);
          }(),
          OutletClass::audio, RingKind::Sound),
      config_(std::move(config)) {}

std::expected<MediaFamilyBase::StartPlan, Refusal> AudioFamily::plan(const TrackName& track) {
  if (const auto variant = track.variant()) {
    return std::unexpected(
        Refusal{"unknown_track", fmt::format("audio.{}: this host sends one sound", *variant), {}});
  }
  return StartPlan{config_->snapshot(), Arbitration{0, 0, 0, 1000}};
}

TrackMedia AudioFamily::media_of(const std::any& settings) const {
  return audio_media(std::any_cast<const ChainConfig&>(settings));
}

void AudioFamily::maintain(std::vector<MediaChange>& changes) {
  for (auto& [track, entry] : pipelines()) {
    auto fresh = config_->snapshot();
    const auto& old = std::any_cast<const ChainConfig&>(entry.settings);
    if (fresh == old) continue;
    const auto old_media = audio_media(old);
    const auto new_media = audio_media(fresh);
    replace_settings(entry, std::move(fresh));
    const bool changed = !(old_media == new_media);
    if (changed && entry.keeper_attached && keeper()) keeper()->media_changed(track, new_media);
    if (changed) changes.push_back(MediaChange{track, new_media});
  }
  maintain_keeper();
}

}  // namespace brindlet_pipeline
