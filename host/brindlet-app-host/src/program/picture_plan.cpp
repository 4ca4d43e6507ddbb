/*
 * Works out the picture sizes, rates, bitrates and tracks the host can offer from the source size,
 * the codecs and what is known of the encoders. compute_fps is the centre: it settles the rate,
 * the reference size and the base bitrate that later questions build on, so it has to run again
 * after a change to those inputs. The plan is a plain value and takes no lock, so a caller that
 * shares one guards it and works on a copy.
 */
#include "brindlet_app_host/program/picture_plan.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace brindlet_app_host {

namespace bp = brindlet_pipeline;

namespace {

// The pipeline reads codec suffixes of tier names from `codecs`: every codec the
// plan may name must be there.
void sync_codec_names(PicturePlan& plan) {
  auto& names = plan.tiers.codecs;
  names = plan.alternates;
  for (const auto c : plan.tiers.codec_order) {
    // The default codec is left out because its tier names carry no codec suffix.
    if (c != plan.tiers.default_codec && std::find(names.begin(), names.end(), c) == names.end()) names.push_back(c);
  }
}

// Clearing the lowest bit rounds down to an even number: 1081 becomes 1080, while 0 and 1 become
// 2.
std::pair<std::uint32_t, std::uint32_t> even_at_least_2(std::uint32_t w, std::uint32_t h) {
  return {std::max<std::uint32_t>(2, w) & ~1u, std::max<std::uint32_t>(2, h) & ~1u};
}

bool has_mode(const bp::VideoTiers& tiers, bp::TierCodec codec, bool hdr) {
  for (const auto& entry : tiers.colour_modes) {
    if (entry.codec != codec) continue;
    // The first entry for the codec decides. HDR here means ten bits without 4:4:4 and full colour
    // means 4:4:4 without ten bits, so a mode with both answers neither question.
    return std::any_of(entry.modes.begin(), entry.modes.end(), [&](const bp::ColourMode& m) {
      return hdr ? (m.ten_bit && !m.yuv444) : (!m.ten_bit && m.yuv444);
    });
  }
  return false;
}

bool same_limits(const std::vector<bp::CodecLimit>& a, const std::vector<bp::CodecLimit>& b) {
  // With both ends given, std::equal compares the lengths too, so a list that is only the
  // beginning of the other counts as different. The next three helpers rely on the same.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.codec == y.codec && x.max_width == y.max_width && x.max_height == y.max_height;
  });
}
bool same_timings(const std::vector<bp::EncodeTiming>& a, const std::vector<bp::EncodeTiming>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.width == y.width && x.height == y.height && x.p95_us == y.p95_us && x.codec == y.codec;
  });
}
bool same_entries(const std::vector<bp::EncoderEntry>& a, const std::vector<bp::EncoderEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.codec == y.codec && x.backends == y.backends; });
}
bool same_modes(const std::vector<bp::CodecColourModes>& a, const std::vector<bp::CodecColourModes>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.codec == y.codec && x.modes == y.modes; });
}

}  // namespace

// Brings a display rate to one the plan uses. An unknown rate of 0 counts as 60, a rate one short
// of a multiple of 30 is rounded up (59 gives 60, 119 gives 120), and the result is capped at 120,
// so 144 gives 120. The sum is done in 64 bits so that adding one cannot overflow. The result is
// never 0.
std::uint32_t normalise_rate(std::uint32_t rate) {
  if (rate == 0) return 60;
  std::uint64_t r = rate;
  if ((r + 1) % 30 == 0) r += 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(r, 120));
}

// The plan used before an encoder probe has reported: H.264 alone, within 4096 by 2160. The
// pending mark must be set before compute_fps, since it is what holds the rate to 60 or less.
PicturePlan PicturePlan::fallback(std::uint32_t width, std::uint32_t height) {
  PicturePlan plan;
  plan.tiers.default_codec = bp::TierCodec::h264;
  plan.tiers.codec_limits = {bp::CodecLimit{bp::TierCodec::h264, 4096, 2160}};
  plan.tiers.source_width = std::max<std::uint32_t>(2, width);
  plan.tiers.source_height = std::max<std::uint32_t>(2, height);
  plan.probe_pending = true;
  plan.compute_fps();
  return plan;
}

// An explicit codec order wins; otherwise it is the default codec, then the alternates. The list
// is never empty, and its first entry is the preferred codec.
std::vector<bp::TierCodec> PicturePlan::candidates() const {
  if (!tiers.codec_order.empty()) return tiers.codec_order;
  std::vector<bp::TierCodec> out{tiers.default_codec};
  out.insert(out.end(), alternates.begin(), alternates.end());
  return out;
}

// Rates up to 60 pass unchanged. A higher one is kept only if the default codec's first backend is
// not software, no probe is pending and the picture would be as large as at 60; otherwise the
// answer is 60, which puts size before smoothness.
std::uint32_t PicturePlan::allowed_rate(std::uint32_t rate) const {
  const std::uint32_t r = normalise_rate(rate);
  if (r <= 60) return r;
  bool software = false;
  for (const auto& entry : tiers.encoder_entries) {
    if (entry.codec == tiers.default_codec) {
      software = !entry.backends.empty() && entry.backends.front() == bp::kBackendSoftware;
      break;
    }
  }
  if (software || probe_pending || tiers.tier_size(tiers.default_codec, r) != tiers.tier_size(tiers.default_codec, 60)) {
    return 60;
  }
  return r;
}

void PicturePlan::compute_fps() {
  sync_codec_names(*this);
  // The slower side wins: a 120 Hz source watched on a 60 Hz display runs at 60.
  tiers.fps = std::min(allowed_rate(source_hz), normalise_rate(watching_hz));
  std::tie(tiers.ref_width, tiers.ref_height) = tiers.tier_size(tiers.default_codec, tiers.fps);
  const double base = static_cast<double>(tiers.ref_width) * tiers.ref_height * 20000.0 / 2073600.0;
  // The bitrate grows with the area, from 20000 kbps for 1920 by 1080 at 60 fps. The exponent is
  // the base-2 logarithm of 1.5, so doubling the rate costs half as much again: the same size at
  // 120 fps gets 30000. The result is held between 2000 and 120000.
  const double factor = std::pow(std::max<std::uint32_t>(tiers.fps, 1) / 60.0, 0.5849625007211562);
  const double kbps = std::round(std::min(120000.0, base * factor));  // halves away from zero
  tiers.base_kbps = std::max<std::uint32_t>(2000, static_cast<std::uint32_t>(kbps));
}

std::pair<std::uint32_t, std::uint32_t> PicturePlan::largest_size() const {
  const auto codecs = candidates();
  if (codecs.empty()) return even_at_least_2(tiers.source_width, tiers.source_height);
  std::pair<std::uint32_t, std::uint32_t> best{0, 0};
  std::uint64_t best_area = 0;
  for (const auto c : codecs) {
    const auto size = tiers.tier_size(c, tiers.fps);
    const std::uint64_t area = std::uint64_t{size.first} * size.second;
    // On equal areas the later candidate wins.
    if (area >= best_area) {
      best = size;
      best_area = area;
    }
  }
  return best;
}

// Tells whether the preferred codec's picture differs from the source fitted to that codec's size
// limit. The limit alone therefore does not count as a reduction; a size lowered further at the
// current rate does.
bool PicturePlan::is_reduced() const {
  const auto codecs = candidates();
  if (codecs.empty()) return false;
  const auto c = codecs.front();
  std::uint64_t w = tiers.source_width, h = tiers.source_height;
  for (const auto& limit : tiers.codec_limits) {
    if (limit.codec != c) continue;
    if (w > limit.max_width || h > limit.max_height) {
      const std::uint64_t w1 = std::max<std::uint64_t>(1, w), h1 = std::max<std::uint64_t>(1, h);
      // Cross-multiplying compares the aspect ratios without division. For 5120x2880 in 4096x2160,
      // 4096*2880 exceeds 2160*5120, so the height binds and the size becomes 3840x2160.
      if (std::uint64_t{limit.max_width} * h1 <= std::uint64_t{limit.max_height} * w1) {
        w = limit.max_width;
        h = limit.max_width * h1 / w1;
      } else {
        h = limit.max_height;
        w = limit.max_height * w1 / h1;
      }
    }
    break;
  }
  const auto full = even_at_least_2(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  return tiers.tier_size(c, tiers.fps) != full;
}

// A guests tier is preferred to a main one for the same size. Sides are clamped to 2 to 8192
// before the lookup, which also keeps the narrowing to 32 bits from wrapping.
std::optional<std::string> PicturePlan::track_for_size(std::uint64_t width, std::uint64_t height) const {
  const auto w = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(width, 2, 8192));
  const auto h = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(height, 2, 8192));
  for (const char* family : {"guests", "main"}) {
    if (auto name = tiers.h264_tier_for_size(family, w, h)) return "video." + *name;
  }
  return std::nullopt;
}

// Names the same tier in each candidate codec, in order of preference. Codecs that have no such
// tier are skipped, and a name that comes up twice is kept once.
std::vector<std::string> PicturePlan::codec_variants(std::string_view track) const {
  std::vector<std::string> out;
  if (!track.starts_with("video.")) return out;
  for (const auto c : candidates()) {
    const auto name = tiers.in_codec(track.substr(6), c);
    if (!name) continue;
    std::string full = "video." + *name;
    if (std::find(out.begin(), out.end(), full) == out.end()) out.push_back(std::move(full));
  }
  return out;
}

PicturePlan::RewindTracks PicturePlan::rewind_tracks(std::uint64_t width, std::uint64_t height) const {
  RewindTracks out;
  out.track = track_for_size(width, height);
  if (!out.track) return out;
  out.variants = codec_variants(*out.track);
  const auto w = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(width, 2, 8192));
  const auto h = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(height, 2, 8192));
  // If a guests tier has this size, track_for_size has already chosen it. Otherwise the track is a
  // main one, and the best guests tier within the size is added as a further variant.
  if (tiers.h264_tier_for_size("guests", w, h)) return out;
  const auto guests = tiers.fit_limit(tiers.tier_name("guests", bp::TierCodec::h264, false, false), std::pair{w, h});
  if (!guests) return out;
  const auto fitted = tiers.fit(*guests);
  if (!fitted || fitted->width > w || fitted->height > h) return out;
  const std::string own = "video." + *guests;
  // The H.264 name is put in by hand because codec_variants covers only the candidates, and H.264
  // need not be one of them.
  std::vector<std::string> theirs{own};
  for (auto& v : codec_variants(own)) theirs.push_back(std::move(v));
  for (auto& v : theirs) {
    if (v != *out.track && std::find(out.variants.begin(), out.variants.end(), v) == out.variants.end()) {
      out.variants.push_back(std::move(v));
    }
  }
  return out;
}

// Estimates the memory for a rewind of the given length, with 0 seconds counted as 1. Each kbps
// costs 125 bytes a second plus a fifth as slack, and each index entry 32 bytes. For 20000 kbps,
// 60 fps and 30 s that is 90000000 for video, 576000 for sound, 5760 entries at 184320 and the
// fixed part, 95024256 in all.
std::uint64_t PicturePlan::rewind_bytes(std::uint64_t kbps, std::uint64_t fps, std::uint64_t seconds) {
  const std::uint64_t u = std::max<std::uint64_t>(1, seconds);
  const auto sound_index = static_cast<std::uint64_t>(std::ceil(100.0 * static_cast<double>(u) * 12.0 / 10.0));
  const auto video_index =
      static_cast<std::uint64_t>(std::ceil(static_cast<double>(fps) * static_cast<double>(u) * 12.0 / 10.0));
  return kbps * u * 1500 / 10 + u * 192000 / 10 + (sound_index + video_index) * 32 + 4263936;
}

std::vector<RewindEstimate> PicturePlan::rewind_plan(std::uint64_t memory_limit, std::uint64_t seconds) const {
  std::vector<RewindEstimate> out;
  for (const auto& [name, config] : tiers.main_tiers(bp::TierCodec::h264)) {
    // The size is the main tier's, but the bitrate and rate come from the track rewind would
    // record at that size, which may be a guests one.
    const auto track = track_for_size(config.width, config.height);
    if (!track || !track->starts_with("video.")) continue;
    const auto fitted = tiers.fit(track->substr(6));
    if (!fitted) continue;
    const std::uint64_t kbps = fitted->bitrate_kbps;
    // Megabytes a minute are rounded up and leave out the slack: 20000 kbps gives 150, 20001 gives
    // 151. The last value tells whether the whole length fits the memory limit.
    out.push_back(RewindEstimate{config.width, config.height, fitted->fps, (kbps * 7500 + 999'999) / 1'000'000,
                                 rewind_bytes(kbps, fitted->fps, seconds) <= memory_limit});
  }
  return out;
}

// Builds the names as family, codec, colour suffix, with each one's lower tiers right behind it.
// The default codec comes first and adds no codec part.
std::vector<OfferedTrack> PicturePlan::offered_tracks(bool input, bool marks, bool voice) const {
  std::vector<std::string> names;
  std::vector<bp::TierCodec> codecs{tiers.default_codec};
  for (const auto c : alternates) {
    if (std::find(codecs.begin(), codecs.end(), c) == codecs.end()) codecs.push_back(c);
  }
  for (const auto c : codecs) {
    std::vector<std::string> suffixes{""};
    // HDR needs a capable screen as well as the wish and an encoder mode; full colour needs only
    // the last two.
    if (tiers.hdr_wanted && tiers.hdr_capable && has_mode(tiers, c, true)) suffixes.push_back("_hdr");
    if (tiers.yuv444_wanted && has_mode(tiers, c, false)) suffixes.push_back("_444");
    for (const auto& suffix : suffixes) {
      for (const char* base : {"main", "guests"}) {
        std::string name = base;
        if (c != tiers.default_codec) {
          name += '_';
          name += bp::codec_text(c);
        }
        name += suffix;
        names.push_back(name);
        for (auto& lower : tiers.lower_tiers(name)) names.push_back(std::move(lower));
      }
    }
  }
  // The "picture" track is offered only when H.264 is among the codecs.
  if (tiers.default_codec == bp::TierCodec::h264 ||
      std::find(alternates.begin(), alternates.end(), bp::TierCodec::h264) != alternates.end()) {
    names.push_back("picture");
  }

  using bp::Direction;
  using bp::Reliability;
  using bp::TrackClass;
  std::vector<OfferedTrack> out;
  for (const auto& name : names) out.push_back({"video." + name, bp::infos::video});
  out.push_back({"audio", bp::infos::audio});
  if (input) out.push_back({"input", bp::infos::input});
  // Offered at priority 0, though the family itself sends at 5.
  out.push_back({"clipboard", bp::TrackInfo{"clipboard", 0, 1, TrackClass::records, Direction::both,
                                            Reliability::reliable_ordered}});
  out.push_back({"model.state", bp::infos::model});
  out.push_back({"model.commands", bp::infos::model});
  out.push_back({"facts", bp::infos::facts});
  out.push_back({"cursor", bp::infos::cursor});
  out.push_back({"shapes", bp::infos::shapes});
  if (marks) {
    out.push_back({"marks", bp::infos::marks});
    out.push_back({"pointers", bp::infos::pointers});
  }
  if (voice) out.push_back({"voice", bp::infos::voice});
  return out;
}

// The fields are compared by hand, so a field added to the plan counts as a change only once it is
// named here.
bool PicturePlan::operator==(const PicturePlan& o) const {
  const auto& a = tiers;
  const auto& b = o.tiers;
  return a.codecs == b.codecs && a.codec_order == b.codec_order && same_limits(a.codec_limits, b.codec_limits) &&
         same_timings(a.timings, b.timings) && a.settings == b.settings &&
         same_entries(a.encoder_entries, b.encoder_entries) && same_modes(a.colour_modes, b.colour_modes) &&
         a.source == b.source && a.source_width == b.source_width && a.source_height == b.source_height &&
         a.guest_max_size == b.guest_max_size && a.guest_max_fps == b.guest_max_fps &&
         a.guest_max_kbps == b.guest_max_kbps && a.fps == b.fps && a.ref_width == b.ref_width &&
         a.ref_height == b.ref_height && a.base_kbps == b.base_kbps && a.hdr_wanted == b.hdr_wanted &&
         a.yuv444_wanted == b.yuv444_wanted && a.hdr_capable == b.hdr_capable && a.default_codec == b.default_codec &&
         alternates == o.alternates && gpu_name == o.gpu_name && choice_note == o.choice_note &&
         probe_pending == o.probe_pending && source_hz == o.source_hz && watching_hz == o.watching_hz;
}

}  // namespace brindlet_app_host
