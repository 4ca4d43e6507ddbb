/*
 * Chooses the picture height and frame rate that fit a bitrate budget. bitrate_range gives the
 * lowest and highest useful bitrate for a picture, picture_ladders lists the candidate heights and
 * rates, and fit scores the pairs whose minimum the budget covers. The two public fit functions
 * differ in the budget: one is a fixed figure, the other is worked out from the wire rate for each
 * frame rate.
 */
#include "brindlet_netctl/picture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "picture_detail.hpp"

namespace brindlet_netctl {
namespace {

struct Row {
  double lines, min, max;
};
// Bitrates in kbps for 16:9 at 60 fps, before the codec factor. Rows must stay in ascending order
// for the search in bitrate_range.
constexpr Row table[] = {
    {360, 1000, 3000},   {540, 2500, 6000},   {720, 4000, 10000},
    {1080, 8000, 20000}, {1440, 16000, 35000}, {2160, 30000, 60000},
};
constexpr std::int32_t table_heights_desc[] = {2160, 1440, 1080, 720, 540, 360};
// Doubling the frame rate multiplies the bitrate by 1.5, so 120 fps needs 1.5 times the 60 fps
// figure.
constexpr double fps_exponent = 0.5849625007211562;  // log2(1.5)

std::int32_t to_kbps(double v) {
  const double r = std::round(v);
  // The negated comparison also catches NaN, which would make the cast undefined.
  if (!(r > std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

std::int32_t truncate_kbps(double v) {
  if (!(v > std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

template <class BudgetFor>
PictureFit fit(const PictureAsk& ask, BudgetFor budget_for, std::int32_t fallback_kbps) {
  const detail::PictureLadders ladders = detail::picture_ladders(ask);
  // A higher weight favours frame rate over height; mode 0 also insists on the full frame rate in
  // the first pass.
  double weight = 0.35;
  std::int32_t lowest = 30;
  if (ask.mode == 0) {
    weight = 3.0;
    lowest = ask.fps;
  } else if (ask.mode == 1) {
    weight = 1.0;
    lowest = ask.mode_relaxed ? 30 : std::min(ask.fps, 60);
  }

  auto pass = [&](std::int32_t m) -> std::optional<PictureFit> {
    std::optional<PictureFit> best;
    double best_score = 0;
    for (std::int32_t i = 0; i < ladders.line_count; ++i) {
      const std::int32_t h = ladders.lines[i];
      for (std::int32_t j = 0; j < ladders.fps_count; ++j) {
        const std::int32_t r = ladders.fps[j];
        if (r < m) continue;
        if (ask.mode == 1 && !ask.mode_relaxed && r > 60 && h < 540 && h < ask.lines) continue;
        const std::int32_t budget = budget_for(r);
        if (detail::pair_minimum(ask, ladders, h, r) > budget) continue;
        // Equal to the logarithm of height squared times rate to the power of weight, so height
        // counts by picture area.
        const double score = 2.0 * std::log(static_cast<double>(h)) + weight * std::log(static_cast<double>(r));
        // Scores within 1e-9 count as a tie, which goes to the higher frame rate instead of to
        // rounding noise.
        const bool better = !best || score > best_score + 1e-9 ||
                            (std::abs(score - best_score) <= 1e-9 && r > best->fps);
        if (better) {
          best = PictureFit{h, r, std::min(bitrate_range(h, r, ask.codec, ask.aspect).second, budget), true};
          best_score = score;
        }
      }
    }
    return best;
  };

  if (auto found = pass(lowest)) return *found;
  // The second pass gives up the mode's frame rate and accepts 30 fps, or less if less was asked
  // for.
  if (auto found = pass(std::min(ask.fps, 30))) return *found;
  // Nothing fits, so the smallest picture is returned with the flag false to tell the caller.
  return PictureFit{ladders.lowest_lines(), ladders.lowest_fps(), fallback_kbps, false};
}

}  // namespace

namespace detail {

PictureLadders picture_ladders(const PictureAsk& ask) {
  PictureLadders l;
  const std::int32_t top = std::max(ask.lines, 1);
  l.lines[l.line_count++] = top;
  for (std::int32_t h : table_heights_desc) {
    // The strict comparison keeps the ladder descending without duplicates: asking for 1080 gives
    // 1080, 720, 540, 360.
    if (h < top) l.lines[l.line_count++] = h;
  }
  const std::int32_t rate = std::max(ask.fps, 1);
  l.fps[l.fps_count++] = rate;
  if (60 < rate) l.fps[l.fps_count++] = 60;
  if (30 < rate) l.fps[l.fps_count++] = 30;
  return l;
}

double pair_minimum(const PictureAsk& ask, const PictureLadders& ladders, std::int32_t lines, std::int32_t fps) {
  const double min = bitrate_range(lines, fps, ask.codec, ask.aspect).first;
  if (ask.mode >= 2 && fps == ladders.lowest_fps()) return min * 0.85;
  return min;
}

}  // namespace detail

std::string_view word(LimitReason reason) {
  switch (reason) {
    case LimitReason::none: return "none";
    case LimitReason::pc_upload: return "pc_upload";
    case LimitReason::connection: return "connection";
    case LimitReason::screen: return "screen";
    case LimitReason::ceiling: return "ceiling";
    case LimitReason::client_cap: return "client_cap";
    case LimitReason::network: return "network";
    case LimitReason::host: return "host";
    case LimitReason::encoder: return "encoder";
    case LimitReason::auto_internet: return "auto_internet";
  }
  return "none";
}

std::pair<std::int32_t, std::int32_t> bitrate_range(std::int32_t lines, std::int32_t fps, std::int32_t codec,
                                                    double aspect) {
  double d = std::max(lines, 1);
  // Scales the height so that its square follows the picture area: twice the width at the same
  // height doubles d2.
  if (aspect > 0) d *= std::sqrt(aspect / (16.0 / 9.0));
  const double d2 = d * d;
  double lo = 0;
  double hi = 0;
  if (d <= 360) {
    lo = 1000 * d2 / 129600;
    hi = 3000 * d2 / 129600;
  } else if (d >= 2160) {
    lo = 30000 * d2 / 4665600;
    hi = 60000 * d2 / 4665600;
  } else {
    // The range checks above leave d strictly between the first and last rows, so the search stops
    // inside the table.
    std::size_t f = 1;
    while (table[f].lines < d) ++f;
    const Row& g = table[f - 1];
    const Row& r = table[f];
    // Interpolates by area, not height: 900 lines gives k = 0.45 between 720 and 1080, hence a
    // minimum of 5800 kbps.
    const double k = (d2 - g.lines * g.lines) / (r.lines * r.lines - g.lines * g.lines);
    lo = g.min + (r.min - g.min) * k;
    hi = g.max + (r.max - g.max) * k;
  }
  const double codec_factor = codec <= 0 ? 1.0 : codec == 1 ? 0.7 : 0.6;
  const double fps_factor = std::pow(std::max(fps, 1) / 60.0, fps_exponent);
  return {to_kbps(lo * codec_factor * fps_factor), to_kbps(hi * codec_factor * fps_factor)};
}

std::int32_t video_for_wire(std::int32_t wire_kbps, std::int32_t fps, const WireCost& cost) {
  const double w = wire_kbps;
  // Removes the per-frame cost first and then the proportional one: 12000 on the wire at a factor
  // of 1.2 leaves 10000. The result is then held between a third of the wire rate and all of it.
  double v = (w - cost.per_frame_bits * std::max(fps, 1) / 1000.0) / std::max(cost.per_kbps, 1.0);
  v = std::max(v, w / 3.0);
  v = std::min(v, w);
  return truncate_kbps(v);
}

PictureFit fit_picture(const PictureAsk& ask, std::int32_t budget_kbps) {
  return fit(ask, [&](std::int32_t) { return budget_kbps; }, std::max(budget_kbps, 0));
}

PictureFit fit_picture_on_wire(const PictureAsk& ask, std::int32_t wire_kbps, const WireCost& cost,
                               std::int32_t cap_kbps) {
  // The budget depends on the frame rate because per-frame cost grows with it, so each candidate
  // rate gets its own.
  auto budget_for = [&](std::int32_t r) { return std::min(video_for_wire(wire_kbps, r, cost), cap_kbps); };
  const detail::PictureLadders ladders = detail::picture_ladders(ask);
  return fit(ask, budget_for, std::max(budget_for(ladders.lowest_fps()), 0));
}

}  // namespace brindlet_netctl
