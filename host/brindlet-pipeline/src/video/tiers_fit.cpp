// Fitting tier names to settings and walking the tiers below a tier.
#include "video/tiers_detail.hpp"

#include <fmt/format.h>

namespace brindlet_pipeline {

using namespace tiers_detail;

// Works out a tier at full size, so a name with a height is refused here and left to fit. Codec
// settings come first, then the picture or guest limits, then the colour factor; the order affects
// the bitrate.
std::optional<VideoTierConfig> VideoTiers::base_settings(std::string_view name) const {
  const auto parsed = parse_name(name);
  if (!parsed || parsed->height) return std::nullopt;
  if (parsed->hdr || parsed->yuv444) {
    if (parsed->base == "picture") return std::nullopt;
    const auto modes = modes_of(parsed->codec);
    if (std::find(modes.begin(), modes.end(), ColourMode{parsed->hdr, parsed->yuv444}) == modes.end())
      return std::nullopt;
  }

  VideoTierConfig cfg;
  if (parsed->base == "picture") {
    // The parsed base may also come from a longer name, but this tier exists only under its bare
    // name.
    if (name != "picture") return std::nullopt;
    if (default_codec != TierCodec::h264 &&
        std::find(codecs.begin(), codecs.end(), TierCodec::h264) == codecs.end()) {
      return std::nullopt;
    }
    cfg = codec_settings(TierCodec::h264);
    if (cfg.width > 1280) {
      // Height is worked out before width is overwritten, as it needs the old width: 1920x1080
      // becomes 1280x720.
      cfg.height = at_least_2_even(std::uint64_t{cfg.height} * 1280 / cfg.width);
      cfg.width = 1280;
    }
    cfg.fps = 2;
    cfg.bitrate_kbps = 600;
  } else if (parsed->base == "guests") {
    cfg = codec_settings(parsed->codec);
    if (guest_max_size && (cfg.width > guest_max_size->first || cfg.height > guest_max_size->second)) {
      // The old area has to be taken before the size changes. Going from 3840x2160 to 1920x1080
      // cuts 20000 kbps to 5000, and the codec's floor stops small sizes from falling too low.
      const std::uint64_t old_area = std::uint64_t{cfg.width} * cfg.height;
      const auto size = shrink_into(cfg.width, cfg.height, guest_max_size->first, guest_max_size->second);
      if (size != std::pair{cfg.width, cfg.height}) {
        std::tie(cfg.width, cfg.height) = size;
        cfg.bitrate_kbps = std::max(floor_kbps(cfg.codec),
                                    scale_kbps(cfg.bitrate_kbps, std::uint64_t{cfg.width} * cfg.height, old_area));
      }
    }
    if (guest_max_fps) cfg.fps = std::min(cfg.fps, std::max<std::uint32_t>(1, *guest_max_fps));
    // Applied after the floor above, so a guest cap may go below it, but not below 500.
    if (guest_max_kbps) cfg.bitrate_kbps = std::min(cfg.bitrate_kbps, std::max<std::uint32_t>(500, *guest_max_kbps));
  } else {
    cfg = codec_settings(parsed->codec);
  }
  // In thousandths: HDR gets a quarter more and 4:4:4 half more. This follows the guest cap, so a
  // guest capped at 4000 kbps gets 6000 in 4:4:4; 120000 is the ceiling for all.
  const std::uint64_t k = parsed->hdr ? 1250 : parsed->yuv444 ? 1500 : 1000;
  cfg.bitrate_kbps = static_cast<std::uint32_t>(std::min<std::uint64_t>(120000, std::uint64_t{cfg.bitrate_kbps} * k / 1000));
  cfg.hdr = parsed->hdr;
  cfg.yuv444 = parsed->yuv444;
  cfg.hdr_possible = hdr_wanted && hdr_capable;
  return cfg;
}

std::optional<VideoTierConfig> VideoTiers::fit(std::string_view name) const {
  const auto [stem, height] = parse_height(name);
  auto cfg = base_settings(stem);
  if (!cfg || !height) return cfg;
  if (stem == "picture") return std::nullopt;
  const std::uint32_t p = *height;
  // Tiers are only scaled down: a height at or above the smaller side returns the full-size
  // settings unchanged.
  if (p >= std::min(cfg->width, cfg->height)) return cfg;
  const std::uint64_t old_area = std::uint64_t{cfg->width} * cfg->height;
  std::tie(cfg->width, cfg->height) = scale_to_height(cfg->width, cfg->height, p);
  const std::uint32_t scaled = scale_kbps(cfg->bitrate_kbps, std::uint64_t{cfg->width} * cfg->height, old_area);
  // The outer minimum keeps the floor from raising the rate: an HEVC tier of 800 kbps going from
  // 1920x1080 to 1280x720 scales to 355, the floor lifts that to 1000, and the result stays 800.
  cfg->bitrate_kbps = std::min(cfg->bitrate_kbps, std::max(floor_kbps(cfg->codec), scaled));
  return cfg;
}

std::vector<std::string> VideoTiers::lower_tiers(std::string_view name) const {
  std::vector<std::string> out;
  const auto cfg = base_settings(name);
  if (!cfg || name == "picture") return out;
  const std::uint32_t smaller = std::min(cfg->width, cfg->height);
  // tier_down and fit_limit take the first match, and fit_limit falls back on the last entry, so
  // both rely on this list running from large to small.
  for (auto p = std::rbegin(kStandardHeights); p != std::rend(kStandardHeights); ++p) {
    if (*p < smaller) out.push_back(fmt::format("{}_{}", name, *p));
  }
  return out;
}

// The candidates come from the full-size name, so they include steps above or equal to the current
// one; the strict height test skips those. From _1080, a list of _1440, _1080, _720 yields _720.
std::optional<std::string> VideoTiers::tier_down(std::string_view name) const {
  const auto cfg = fit(name);
  if (!cfg) return std::nullopt;
  for (const auto& lower : lower_tiers(parse_height(name).first)) {
    const auto f = fit(lower);
    if (f && f->height < cfg->height) return lower;
  }
  return std::nullopt;
}

// Takes a name without a height; callers strip it first, as base_settings refuses it otherwise.
std::optional<std::string> VideoTiers::fit_limit(
    std::string_view name, std::optional<std::pair<std::uint32_t, std::uint32_t>> limit) const {
  const auto cfg = base_settings(name);
  if (!cfg) return std::nullopt;
  auto inside = [&](const VideoTierConfig& c) { return c.width <= limit->first && c.height <= limit->second; };
  // The missing limit must be tested first, because inside dereferences it.
  if (!limit || inside(*cfg)) return std::string(name);
  const auto lower = lower_tiers(name);
  for (const auto& n : lower) {
    const auto f = fit(n);
    if (f && inside(*f)) return n;
  }
  // When nothing is small enough, the smallest tier is returned, or the name itself if it has no
  // lower steps, so a known tier always gets an answer.
  if (lower.empty()) return std::string(name);
  return lower.back();
}

std::vector<std::pair<std::string, VideoTierConfig>> VideoTiers::main_tiers(TierCodec codec) const {
  std::vector<std::pair<std::string, VideoTierConfig>> out;
  const auto offered = order();
  if (std::find(offered.begin(), offered.end(), codec) == offered.end()) return out;
  const std::string main = tier_name("main", codec, false, false);
  const auto cfg = fit(main);
  if (!cfg) return out;
  out.emplace_back(main, *cfg);
  // A list of its own instead of lower_tiers, so no scaled tier below 720 is included.
  for (std::uint32_t p : {2160u, 1440u, 1080u, 720u}) {
    // An equal height is skipped too, as fit would return the full-size settings again under a
    // second name.
    if (p >= std::min(cfg->width, cfg->height)) continue;
    const std::string name = fmt::format("{}_{}", main, p);
    if (auto f = fit(name)) out.emplace_back(name, *f);
  }
  return out;
}

// Both sides must match exactly, with the full size tried before the lower steps; no nearest size
// is chosen.
std::optional<std::string> VideoTiers::h264_tier_for_size(std::string_view base, std::uint32_t width,
                                                          std::uint32_t height) const {
  const auto offered = order();
  if (std::find(offered.begin(), offered.end(), TierCodec::h264) == offered.end()) return std::nullopt;
  const std::string name = tier_name(base, TierCodec::h264, false, false);
  auto matches = [&](const std::string& n) {
    const auto f = fit(n);
    return f && f->width == width && f->height == height;
  };
  if (matches(name)) return name;
  for (const auto& lower : lower_tiers(name)) {
    if (matches(lower)) return lower;
  }
  return std::nullopt;
}

}  // namespace brindlet_pipeline
