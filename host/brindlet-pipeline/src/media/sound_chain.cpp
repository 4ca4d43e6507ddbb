// The sound chain's build and its tick.
#include "brindlet_pipeline/sound_chain.hpp"

#include <algorithm>

#include <brindlet_media/clock.hpp>

namespace brindlet_pipeline {
namespace {

// Gives a reference to the stage's entry, so timers and assignments change the tick's own record.
StageTiming& timing_of(TickTimings& timings, PipelineStage stage) { return timings[static_cast<std::size_t>(stage)]; }

// The default for parts that bring no source of their own. Tone is the one choice that makes a
// sound here; the rest end in silence.
std::unique_ptr<AudioSource> real_source(SourceChoice choice, const std::shared_ptr<RunnerClock>& clock) {
  switch (choice) {
    case SourceChoice::Tone:
      return std::make_unique<ToneSource>(clock);
    case SourceChoice::Silence:
    case SourceChoice::System:  // without the program's system capture, its sound is silence
      break;
  }
  return std::make_unique<SilenceSource>(clock);
}

// Exists to turn the concrete encoder pointer into the interface that SoundParts expects, passing
// a failure on unchanged.
std::expected<std::unique_ptr<SoundEncoder>, AudioError> real_encoder(const OpusLayout& layout, std::uint32_t bps) {
  auto made = OpusSoundEncoder::create(layout, bps);
  if (!made) return std::unexpected(std::move(made.error()));
  return std::unique_ptr<SoundEncoder>(std::move(*made));
}

// Builds sound chains from replaceable parts. Source and encoder fall back to the defaults above;
// the system capture may stay empty, and build then takes the ordinary source path.
class SoundKind final : public ChainKind {
 public:
  explicit SoundKind(SoundParts parts) : parts_(std::move(parts)) {
    if (!parts_.source) parts_.source = real_source;
    if (!parts_.encoder) parts_.encoder = real_encoder;
  }

  std::expected<std::unique_ptr<Chain>, StageError> build(const std::any& settings, BuildContext& ctx) override {
    // The pointer form of any_cast gives null for a wrong type instead of throwing, so the
    // mismatch becomes a build error.
    const auto* config = std::any_cast<ChainConfig>(&settings);
    if (config == nullptr) {
      return std::unexpected(StageError{StageError::Build{Severity::Fatal, "the sound chain got no sound plan"}});
    }
    const auto choice = choose_source(*config);
    if (!choice) return std::unexpected(choice.error());
    std::unique_ptr<AudioSource> source;
    // Without a system capture the choice goes to parts_.source, where the default answers System
    // with silence.
    if (*choice == SourceChoice::System && parts_.system) {
      auto made = parts_.system(ctx.runner.config().clock);
      if (!made) return std::unexpected(StageError{StageError::AudioCapture{std::move(made.error())}});
      source = std::move(*made);
    } else {
      source = parts_.source(*choice, ctx.runner.config().clock);
    }
    ctx.still_building();
    auto encoder = parts_.encoder(kSoundTrackLayout, config->bitrate_bps);
    if (!encoder) return std::unexpected(StageError{StageError::AudioEncode{std::move(encoder.error())}});
    return std::make_unique<SoundChain>(ctx.runner, ctx.token, ctx.generation, std::move(source),
                                        std::move(*encoder), config->bitrate_bps);
  }
  std::string_view settings_reason() const override { return "another capture"; }

 private:
  SoundParts parts_;
};

}  // namespace

// The question mark covers a value outside the enum; every named kind returns in the switch.
std::string_view sound_plan_name(SoundPlan::Kind kind) {
  switch (kind) {
    case SoundPlan::Kind::Silence: return "silence";
    case SoundPlan::Kind::Tone: return "tone";
    case SoundPlan::Kind::System: return "system";
    case SoundPlan::Kind::Application: return "application";
    case SoundPlan::Kind::Applications: return "applications";
  }
  return "?";
}

// The order of the tests decides. Silence wins even with fixture_audio set, while fixture_audio
// turns every other plan into the tone, including the application plans that would otherwise be
// refused.
std::expected<SourceChoice, StageError> choose_source(const ChainConfig& config) {
  using K = SoundPlan::Kind;
  if (config.plan.kind == K::Silence) return SourceChoice::Silence;
  if (config.fixture_audio || config.plan.kind == K::Tone) return SourceChoice::Tone;
  if (config.plan.kind == K::System) return SourceChoice::System;
  return std::unexpected(
      StageError{StageError::Build{Severity::Fatal, "one app's sound is captured on Windows only in this version"}});
}

// Sizes the pool from the slots and the ring's effective depth, the smaller of its two limits.
// With 4 slots, 8 ring pictures and a capacity of 16 that is 4 * (8 + 1) + 2 = 38 buffers. spare_
// stands outside the pool for ticks that find it empty.
SoundChain::SoundChain(Runner& runner, WorkerToken& token, std::uint32_t generation,
                       std::unique_ptr<AudioSource> source, std::unique_ptr<SoundEncoder> encoder,
                       std::uint32_t bitrate_bps)
    : runner_(runner),
      token_(token),
      fan_(runner, token, generation),
      source_(std::move(source)),
      encoder_(std::move(encoder)),
      bitrate_bps_(bitrate_bps),
      pool_(brindlet_media::Pool<UnitBuffer>::create(std::vector<UnitBuffer>(
          kSubscriberSlots * (std::min<std::uint64_t>(runner.config().ring_pictures, runner.config().ring_capacity) + 1) + 2,
          UnitBuffer(kSoundPacketBytes, 0)))),
      spare_(kSoundPacketBytes, 0) {}

// Applies changed encoder settings first, so they already hold for the block this tick reads, then
// reads one block, encodes it and publishes it. Every encoder or capture failure ends the tick
// with its own StageError.
TickResult SoundChain::tick(const TickRequest& request, TickTimings& timings) {
  fan_.begin_tick();
  {
    StageTimer t(runner_, token_, PipelineStage::AudioEncode, timing_of(timings, PipelineStage::AudioEncode));
    // Multiplied in 64 bits and then capped: 5,000,000 kbps would be 5,000,000,000 bps, beyond 32
    // bits, and becomes 4,294,967,295. A target of 0 leaves the bitrate alone.
    const auto wanted = std::min<std::uint64_t>(std::uint64_t{request.target_kbps} * 1000, UINT32_MAX);
    if (wanted != 0 && wanted != bitrate_bps_) {
      if (auto set = encoder_->set_bitrate(static_cast<std::uint32_t>(wanted)); !set) {
        return StageError{StageError::AudioEncode{std::move(set.error())}};
      }
      // Remembered only after the encoder accepted it, so bitrate_bps_ never names a refused rate.
      bitrate_bps_ = static_cast<std::uint32_t>(wanted);
    }
    if (request.fec_share != encoder_->settings().packet_loss) {
      if (auto set = encoder_->set_packet_loss(request.fec_share); !set) {
        return StageError{StageError::AudioEncode{std::move(set.error())}};
      }
    }
  }

  std::expected<std::optional<AudioBlock>, AudioError> read = std::nullopt;
  {
    StageTimer t(runner_, token_, PipelineStage::AudioCapture, timing_of(timings, PipelineStage::AudioCapture));
    read = source_->read(kSoundReadTimeout);
  }
  if (!read) return StageError{StageError::AudioCapture{std::move(read.error())}};
  // No block fell due within the timeout. This is ordinary, not an error.
  if (!*read) return NoFrame{};
  // The samples may lie in the source's own buffer, as the tone's do, and the next read overwrites
  // them. They must be encoded within this tick.
  const AudioBlock& block = **read;

  RingItem item;
  std::size_t length = 0;
  {
    StageTimer t(runner_, token_, PipelineStage::AudioEncode, timing_of(timings, PipelineStage::AudioEncode));
    auto lease = pool_->take();
    // With no free buffer the block is still encoded, into spare_, so the encoder's state follows
    // the sound without a gap. That packet is not sent.
    UnitBuffer& buffer = lease ? *lease->get_mut() : spare_;
    auto encoded = encoder_->encode(block, std::span<std::uint8_t>(buffer.data(), kSoundPacketBytes));
    if (!encoded) return StageError{StageError::AudioEncode{std::move(encoded.error())}};
    // The buffer keeps its full size, so the packet's real length has to travel beside it.
    length = *encoded;
    if (lease) item.unit = std::move(*lease);
  }
  // Set only when a pool buffer was available. The item then owns the lease, and the buffer stays
  // in use for as long as the ring or a subscriber holds it.
  if (item.unit) {
    item.capture_us = block.timestamp_us;
    item.publish_us = brindlet_media::now_us();
    item.frame = request.frame;
    item.key = 1;
    // Each packet is one complete unit. The refresh flag is added only when this tick was asked
    // for a key.
    fan_.publish(item, kFirstUnit | completion_bits(1) | (request.key ? kRefresh : 0), length);
    fan_.end_published_tick();
  }
  timing_of(timings, PipelineStage::Packetize) = fan_.packetize();
  return Published{false, true, length, block.timestamp_us};
}

std::shared_ptr<ChainKind> sound_chain_kind(SoundParts parts) { return std::make_shared<SoundKind>(std::move(parts)); }

}  // namespace brindlet_pipeline
