// Tier sizes: the source within the codec's limit and the encoder's measured
// speed, the picture rate, and a codec's plain settings.
#include "video/tiers_detail.hpp"

#include <cmath>

namespace brindlet_pipeline {
namespace tiers_detail {

// Works out the picture size, rate and bitrate of a tier. A size is first shrunk into the codec's
// limit and then, if that codec has timings, lowered until a measured encode time fits the time
// budget for the rate. apply_rate settles fps, the reference size and base_kbps from the default
// codec; codec_settings reads all of them, so it needs apply_rate to have run first.
std::pair<std::uint32_t, std::uint32_t> shrink_into(std::uint32_t w, std::uint32_t h, std::uint32_t max_w,
                                                    std::uint32_t max_h) {
  std::uint64_t out_w = w, out_h = h;
  if (w > max_w || h > max_h) {
    const std::uint64_t W = std::max<std::uint32_t>(w, 1), H = std::max<std::uint32_t>(h, 1);
    // Cross-multiplying compares the two shapes without rounding, in 64 bits so the products
    // cannot overflow. For 3840x2160 into 1920x1200, 4608000 is not below 4147200, so width is the
    // tighter side and the result is 1920x1080.
    if (std::uint64_t{max_h} * W < std::uint64_t{max_w} * H) {
      out_h = max_h;
      out_w = std::uint64_t{max_h} * W / H;
    } else {
      out_w = max_w;
      out_h = std::uint64_t{max_w} * H / W;
    }
  }
  // A very thin source can divide down to 0 or 1; such a side becomes 2 before it is made even.
  if (out_w < 3) out_w = 2;
  if (out_h < 3) out_h = 2;
  return {even(out_w), even(out_h)};
}

std::pair<std::uint32_t, std::uint32_t> scale_to_height(std::uint32_t w, std::uint32_t h, std::uint32_t p) {
  // p sets the shorter side: with p at 720, 1920x1080 gives 1280x720 and 1080x1920 gives 720x1280.
  if (w >= h) return {at_least_2_even(std::uint64_t{p} * w / std::max<std::uint32_t>(1, h)), at_least_2_even(p)};
  return {at_least_2_even(p), at_least_2_even(std::uint64_t{p} * h / std::max<std::uint32_t>(1, w))};
}

}  // namespace tiers_detail

using namespace tiers_detail;

std::pair<std::uint32_t, std::uint32_t> VideoTiers::tier_size(TierCodec codec, std::uint32_t rate) const {
  std::uint32_t w = source_width, h = source_height;
  std::uint32_t max_w = UINT32_MAX, max_h = UINT32_MAX;
  for (const auto& limit : codec_limits) {
    if (limit.codec == codec) {
      max_w = limit.max_width;
      max_h = limit.max_height;
      break;
    }
  }
  std::tie(w, h) = shrink_into(w, h, max_w, max_h);

  const bool measured_codec =
      std::any_of(timings.begin(), timings.end(), [&](const EncodeTiming& t) { return t.codec == codec; });
  // Without timings for this codec there is nothing to judge speed by, so only the codec limit
  // applies.
  if (!measured_codec) return {w, h};
  // The budget is 10000 at rate 60 and 5000 at 120, in the unit of p95_us.
  const std::uint64_t budget = 600000 / std::max<std::uint32_t>(1, rate);
  // The timing of the smallest measured size that covers `area`.
  auto fits = [&](std::uint64_t area) {
    const EncodeTiming* best = nullptr;
    for (const auto& t : timings) {
      const std::uint64_t a = std::uint64_t{t.width} * t.height;
      // A smaller measured size says too little about a larger picture, so it is passed over. With
      // 1280x720 and 1920x1080 measured, 1600x900 is judged by the 1920x1080 timing.
      if (t.codec != codec || a < area) continue;
      if (best == nullptr || a < std::uint64_t{best->width} * best->height) best = &t;
    }
    // An area larger than every measured one has no timing and counts as not fitting.
    return best != nullptr && best->p95_us <= budget;
  };
  if (fits(std::uint64_t{w} * h)) return {w, h};
  const std::uint32_t smaller = std::min(w, h);
  // The first height that fits is taken, so kStandardHeights must be in rising order for this
  // backward walk to find the largest. Heights not below the shorter side are skipped, so nothing
  // is scaled up.
  for (auto p = std::rbegin(kStandardHeights); p != std::rend(kStandardHeights); ++p) {
    if (*p >= smaller) continue;
    const auto candidate = scale_to_height(w, h, *p);
    if (fits(std::uint64_t{candidate.first} * candidate.second)) return candidate;
  }
  // The last resort is used even though no timing allows it: 1920x1080 becomes 640x360.
  const std::uint32_t m = std::min<std::uint32_t>(smaller, 360);
  if (w >= h) return {at_least_2_even(std::uint64_t{w} * m / std::max<std::uint32_t>(1, h)), std::max<std::uint32_t>(2, m)};
  return {std::max<std::uint32_t>(2, m), at_least_2_even(std::uint64_t{h} * m / std::max<std::uint32_t>(1, w))};
}

VideoTierConfig VideoTiers::codec_settings(TierCodec codec) const {
  VideoTierConfig cfg;
  std::tie(cfg.width, cfg.height) = tier_size(codec, fps);
  cfg.fps = fps;
  // The bitrate follows the area relative to the reference size, but does not drop below the
  // codec's floor.
  cfg.bitrate_kbps = std::max(floor_kbps(codec), scale_kbps(base_kbps, std::uint64_t{cfg.width} * cfg.height,
                                                            std::uint64_t{ref_width} * ref_height));
  for (const auto& entry : encoder_entries) {
    if (entry.codec == codec) {
      if (!entry.backends.empty()) {
        // The first backend is the one to use and the rest keep their order as alternates. An
        // empty list leaves the defaults of cfg.
        cfg.backend = entry.backends.front();
        cfg.alternates.assign(entry.backends.begin() + 1, entry.backends.end());
      }
      break;
    }
  }
  cfg.settings = settings;
  cfg.source = source;
  cfg.codec = codec;
  return cfg;
}

namespace {

// 0 means 60; one below a multiple of 30 (29, 59, 119) is raised to it; at most 120.
std::uint32_t normal_rate(std::uint32_t rate) {
  if (rate == 0) rate = 60;
  // The sum is 64 bits wide because UINT32_MAX plus one would wrap to 0, pass as a multiple of 30
  // and turn the rate into 0.
  if ((std::uint64_t{rate} + 1) % 30 == 0) rate += 1;
  return std::min<std::uint32_t>(rate, 120);
}

}  // namespace

void VideoTiers::apply_rate(std::uint32_t asked_fps, std::uint32_t display_fps, bool high_rate_barred) {
  std::uint32_t rate = normal_rate(asked_fps);
  if (rate > 60) {
    std::uint8_t backend = kNoBackend;
    for (const auto& entry : encoder_entries) {
      if (entry.codec == default_codec) {
        if (!entry.backends.empty()) backend = entry.backends.front();
        break;
      }
    }
    // A rate above 60 is kept only if it costs no picture size: when the default codec would have
    // to shrink further than at 60, the rate gives way instead.
    if (backend == kBackendSoftware || high_rate_barred ||
        tier_size(default_codec, rate) != tier_size(default_codec, 60)) {
      rate = 60;
    }
  }
  // The display caps the rate after the same rounding: 119 asked on a 59 display gives 60.
  fps = std::min(rate, normal_rate(display_fps));
  std::tie(ref_width, ref_height) = tier_size(default_codec, fps);
  // 1920x1080 gives 20000 at 60 and about 30000 at 120, since 2 to this power is 1.5. Doubling the
  // rate thus adds half, not double.
  const double kbps = std::pow(std::max<std::uint32_t>(1, fps) / 60.0, 0.5849625007211562) * ref_width * ref_height *
                      20000.0 / 2073600.0;
  // The upper bound is applied while the value is still a double, before the conversion to 32
  // bits.
  base_kbps = std::max<std::uint32_t>(2000, static_cast<std::uint32_t>(std::llround(std::min(120000.0, kbps))));
}

}  // namespace brindlet_pipeline
