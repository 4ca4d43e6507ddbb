/*
 * Decides what the host can say about its picture: whether HDR and full colour are possible, and
 * which size rewind keeps. The functions work only on their arguments and change no shared state,
 * so they can be called on a copy of the plan. picture_facts gathers the abilities, and
 * choose_kept asks a RewindMemory which sizes fit.
 */
#include "brindlet_app_host/program/picture_refresh.hpp"

#include <algorithm>
#include <charconv>

namespace brindlet_app_host {

namespace bp = brindlet_pipeline;

namespace {

// Both flags must match, so a ten-bit 4:4:4 mode does not count as plain HDR.
bool candidate_has(const PicturePlan& plan, bp::ColourMode wanted) {
  for (const auto codec : plan.candidates()) {
    for (const auto& entry : plan.tiers.colour_modes) {
      if (entry.codec != codec) continue;
      for (const auto& m : entry.modes) {
        if (m.ten_bit == wanted.ten_bit && m.yuv444 == wanted.yuv444) return true;
      }
    }
  }
  return false;
}

}  // namespace

// Reads the major number of a version text: "15.4.1" followed by a newline gives 15. Anything but
// digits before the first dot gives no value, as do an empty text and a number too large for 32
// bits.
std::optional<std::uint32_t> product_major(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  text = text.substr(0, text.find('.'));
  // from_chars accepts no plus sign, so one is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

PictureAbility hdr_ability(const PicturePlan& plan, std::optional<std::uint32_t> capture_major) {
  // Capture is checked before the encoder, and an unknown version counts as too old.
  if (!capture_major || *capture_major < 15) return PictureAbility::no_capture;
  return candidate_has(plan, bp::kHdr) ? PictureAbility::possible : PictureAbility::no_encoder;
}

PictureAbility full_colour_ability(const PicturePlan& plan) {
  return candidate_has(plan, bp::kYuv444) ? PictureAbility::possible : PictureAbility::no_encoder;
}

// Expects the estimates largest first. The search starts at the first size within the owner's
// choice, or at the front without one, and takes the first that fits in memory. With 2160, 1440
// and 1080 lines, a choice of 1440 that is too big keeps 1080 and is marked as lowered.
KeptRewind choose_kept(const std::vector<RewindEstimate>& estimates, std::optional<PictureSize> chosen,
                       const RewindMemory& memory) {
  KeptRewind out;
  if (estimates.empty()) return out;
  std::size_t start = 0;
  if (chosen) {
    // If no size is within the choice, the last one stands in for it.
    start = estimates.size() - 1;
    for (std::size_t i = 0; i < estimates.size(); ++i) {
      if (estimates[i].width <= chosen->first && estimates[i].height <= chosen->second) {
        start = i;
        break;
      }
    }
  }
  std::optional<std::size_t> kept;
  for (std::size_t i = start; i < estimates.size(); ++i) {
    if (!memory.estimate_rewind(estimates[i].width, estimates[i].height).too_big) {
      kept = i;
      break;
    }
  }
  // When nothing fits, the last size is kept all the same, and the list marks it as unavailable.
  const std::size_t index = kept.value_or(estimates.size() - 1);
  out.kept = PictureSize{estimates[index].width, estimates[index].height};
  out.lowered = chosen.has_value() && index != start;
  for (const auto& e : estimates) {
    out.sizes.push_back(RewindSize{e.width, e.height, e.mb_per_minute, !memory.estimate_rewind(e.width, e.height).too_big,
                                   e.fps});
  }
  out.memory_mb = memory.estimate_rewind(out.kept->first, out.kept->second).megabytes;
  return out;
}

bool kept_size_changed(const std::optional<PictureSize>& before, const std::optional<PictureSize>& now) {
  return before != now;
}

PictureFacts picture_facts(const PicturePlan& plan, std::optional<std::uint32_t> capture_major, bool user_hdr,
                           bool user_full_colour) {
  PictureFacts f;
  f.hdr = hdr_ability(plan, capture_major);
  f.full_colour = full_colour_ability(plan);
  f.screen_hdr = plan.tiers.hdr_capable;
  f.hdr_on = user_hdr && f.hdr == PictureAbility::possible;
  f.full_colour_on = user_full_colour && f.full_colour == PictureAbility::possible;
  // The limit follows the source's rate, not the displays watching, so it can be above the plan's
  // current rate.
  f.limit_fps = plan.allowed_rate(plan.source_hz);
  f.reduced = plan.is_reduced();
  return f;
}

}  // namespace brindlet_app_host
