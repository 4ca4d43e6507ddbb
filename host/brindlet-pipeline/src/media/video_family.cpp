// The video family: one pipeline per tier, fitted from the shared tier configuration.
#include "brindlet_pipeline/video_family.hpp"

#include "media/even_size.hpp"

#include <algorithm>

#include <brindlet_enc_vt/annexb.hpp>
#include <fmt/format.h>

namespace brindlet_pipeline {
namespace {

// Converts by number alone, so TierCodec and Codec must list their codecs with the same values;
// nothing here checks that.
Codec tier_codec(TierCodec c) { return static_cast<Codec>(static_cast<std::uint8_t>(c)); }

}  // namespace

// Derives the tier's height class and a bitrate scaled from the reference height. With ref_height
// 1440, base_kbps 20000 and h 720, the main class 1440 is capped to 720 and the rate becomes 20000
// * 1166400 / 2073600 = 11250.
Arbitration tier_arbitration(std::uint32_t ref_height, std::uint32_t base_kbps, std::uint32_t h) {
  const std::uint32_t H = ref_height;
  // Rounds the reference height down to a class, with 540 as the floor: 1079 gives 720 and 719
  // gives 540.
  const std::uint32_t class_of_main = H > 2159 ? 2160 : H > 1439 ? 1440 : H > 1079 ? 1080 : H < 720 ? 540 : 720;
  // Stays empty for heights above 2160, where the main class applies uncapped.
  std::optional<std::uint32_t> cap;
  if (h <= 540) {
    cap = 540;
  } else if (h <= 720) {
    cap = 720;
  } else if (h <= 1080) {
    cap = 1080;
  } else if (h <= 1440) {
    cap = 1440;
  } else if (h <= 2160) {
    cap = 2160;
  }
  // At least 1, so a reference height of 0 cannot divide by zero. The 64-bit type keeps the square
  // from overflowing.
  const std::uint64_t h1 = std::max<std::uint32_t>(H, 1);
  const std::uint64_t scaled = std::uint64_t{base_kbps} * 1166400u / (h1 * h1);
  return Arbitration{1, cap ? std::min(class_of_main, *cap) : class_of_main,
                     static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled, 2147483647u)), 1000};
}

TrackMedia tier_media(const VideoTierConfig& tier) {
  VideoMedia m;
  m.size = {even_at_least_2(tier.width), even_at_least_2(tier.height)};
  m.fps = {tier.fps, 1};
  m.bitrate_kbps = tier.bitrate_kbps;
  m.format.codec = tier_codec(tier.codec);
  if (tier.source.starts_with("annexb:")) {
    // The codec told by the file's path wins over the configured one, which stays if the path
    // tells nothing.
    if (auto c = brindlet_enc_vt::codec_of_path(tier.source.substr(7))) {
      m.format.codec = *c == brindlet_enc_vt::Codec::hevc ? Codec::Hevc : Codec::H264;
    }
  } else if (tier.source == "synthetic") {
    // The synthetic stream writes H.264 NAL headers, so it is described as H.264.
    m.format.codec = Codec::H264;
  }
  m.format.chroma = tier.yuv444 ? Chroma::Yuv444 : Chroma::Yuv420;
  if (tier.hdr) {
    m.format.bit_depth = BitDepth::Ten;
    m.format.color = {Range::Limited, 9, 16, 9};
    m.format.hdr = HdrMetadata{};
  } else {
    m.format.bit_depth = BitDepth::Eight;
    m.format.color = {Range::Limited, 1, 1, 1};
  }
  return TrackMedia{std::move(m)};
}

VideoFamily::VideoFamily(std::shared_ptr<SharedTiers> tiers, MediaFamilyParts parts)
    : MediaFamilyBase(std::move(parts), OutletClass::video, RingKind::Video), tiers_(std::move(tiers)) {}

std::expected<MediaFamilyBase::StartPlan, Refusal> VideoFamily::plan(const TrackName& track) {
  const auto variant = track.variant();
  if (!variant) return std::unexpected(Refusal{"unknown_track", "video needs a tier: video.<tier>", {}});
  const auto snapshot = tiers_->snapshot();
  auto fitted = snapshot.fit(*variant);
  if (!fitted) return std::unexpected(Refusal{"unknown_track", fmt::format("video.{}: no such tier here", *variant), {}});
  // Uses the same snapshot as the fit, so the tier and its arbitration rest on the same reference
  // values.
  const auto arbitration = tier_arbitration(snapshot.ref_height, snapshot.base_kbps, fitted->height);
  return StartPlan{std::move(*fitted), arbitration};
}

TrackMedia VideoFamily::media_of(const std::any& settings) const {
  return tier_media(std::any_cast<const VideoTierConfig&>(settings));
}

// Refits the running pipelines to the current tiers and reports those whose settings changed.
void VideoFamily::maintain(std::vector<MediaChange>& changes) {
  for (auto& [track, entry] : pipelines()) {
    const auto variant = track.variant();
    if (!variant) continue;
    const auto snapshot = tiers_->snapshot();
    auto fitted = snapshot.fit(*variant);
    // A pipeline whose tier no longer fits keeps its present settings.
    if (!fitted) continue;
    const auto& old = std::any_cast<const VideoTierConfig&>(entry.settings);
    if (*fitted == old) continue;
    // old refers into entry.settings, so its media must be worked out before replace_settings
    // overwrites them. Likewise, the arbitration reads fitted->height before the move.
    const auto old_media = tier_media(old);
    const auto new_media = tier_media(*fitted);
    entry.arbitration = tier_arbitration(snapshot.ref_height, snapshot.base_kbps, fitted->height);
    replace_settings(entry, std::move(*fitted));
    const bool changed = !(old_media == new_media);
    if (changed && entry.keeper_attached && keeper()) keeper()->media_changed(track, new_media);
    // A change that leaves the described media equal is still listed, but without media.
    changes.push_back(MediaChange{track, changed ? std::optional<TrackMedia>(new_media) : std::nullopt});
  }
  maintain_keeper();
}

}  // namespace brindlet_pipeline
