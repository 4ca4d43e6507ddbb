// The audio family and its silent sound chain.
#include "brindlet_pipeline/audio_family.hpp"

#include <cstring>

#include <brindlet_media/clock.hpp>
#include <fmt/format.h>

#include "brindlet_pipeline/fan_out.hpp"
#include "brindlet_pipeline/frame_clock.hpp"

namespace brindlet_pipeline {
namespace {

using PacketPool = brindlet_media::Pool<UnitBuffer>;

// 10 ms blocks of silence, paced by a frame clock at 100 blocks a second.
class SilentSoundChain final : public Chain {
 public:
  SilentSoundChain(Runner& runner, WorkerToken& token, std::uint32_t generation)
      : runner_(runner),
        token_(token),
        fan_(runner, token, generation),
        pool_(PacketPool::create(std::vector<UnitBuffer>(16, UnitBuffer(kSoundPacketArea, 0)))),
        clock_(100) {}

  TickResult tick(const TickRequest& request, TickTimings& timings) override {
    fan_.begin_tick();
    {
      StageTimer t(runner_, token_, PipelineStage::AudioCapture,
                   timings[static_cast<std::size_t>(PipelineStage::AudioCapture)]);
      clock_.wait();
    }
    const auto capture_us = brindlet_media::now_us();
    RingItem item;
    {
      StageTimer t(runner_, token_, PipelineStage::AudioEncode,
                   timings[static_cast<std::size_t>(PipelineStage::AudioEncode)]);
      auto lease = pool_->take();
      UnitBuffer* buffer = lease ? lease->get_mut() : nullptr;
      if (buffer == nullptr) {
        return StageError{StageError::AudioEncode{{AudioStageError::Other{"sound packet pool empty"}}}};
      }
      std::memcpy(buffer->data(), kSilentPacket, sizeof kSilentPacket);
      item.unit = std::move(*lease);
    }
    item.capture_us = capture_us;
    item.publish_us = brindlet_media::now_us();
    item.frame = request.frame;
    item.key = 1;
    fan_.publish(item, kFirstUnit | completion_bits(1) | (request.key ? kRefresh : 0), sizeof kSilentPacket);
    fan_.end_published_tick();
    timings[static_cast<std::size_t>(PipelineStage::Packetize)] = fan_.packetize();
    return Published{false, true, fan_.bytes()};
  }

 private:
  Runner& runner_;
  WorkerToken& token_;
  FanOut fan_;
  std::shared_ptr<PacketPool> pool_;
  FrameClock clock_;
};

class SoundKind final : public ChainKind {
 public:
  std::expected<std::unique_ptr<Chain>, StageError> build(const std::any& settings, BuildContext& ctx) override {
    const auto* s = std::any_cast<AudioChainSettings>(&settings);
    if (s == nullptr || s->source != "silence") {
      return std::unexpected(StageError{StageError::Build{
          Severity::Fatal, fmt::format("sound source {} is not available on this host", s ? s->source : "?")}});
    }
    return std::make_unique<SilentSoundChain>(ctx.runner, ctx.token, ctx.generation);
  }
  std::string_view settings_reason() const override { return "audio settings"; }
};

}  // namespace

std::shared_ptr<ChainKind> sound_chain_kind() { return std::make_shared<SoundKind>(); }

TrackMedia audio_media(const AudioChainSettings& settings) {
  return TrackMedia{AudioMedia{AudioFormat{48000, 2, 480}, settings.bitrate_bps}};
}

AudioFamily::AudioFamily(std::shared_ptr<SharedAudioSettings> config, MediaFamilyParts parts)
    : MediaFamilyBase(
          [&] {
            if (!parts.launcher) parts.launcher = thread_launcher(sound_chain_kind());
            parts.holds_back = nullptr;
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
  return audio_media(std::any_cast<const AudioChainSettings&>(settings));
}

void AudioFamily::maintain(std::vector<MediaChange>& changes) {
  for (auto& [track, entry] : pipelines()) {
    auto fresh = config_->snapshot();
    const auto& old = std::any_cast<const AudioChainSettings&>(entry.settings);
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
