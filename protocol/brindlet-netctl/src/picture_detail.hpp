#pragma once
// Internals of the picture fit shared with the budget's reach search.

#include <cstdint>

#include "brindlet_netctl/picture.hpp"

namespace brindlet_netctl::detail {

/// The candidate heights and frame rates of a fit, largest first.
struct PictureLadders {
  std::int32_t lines[7]{};
  std::int32_t line_count = 0;
  std::int32_t fps[3]{};
  std::int32_t fps_count = 0;
  std::int32_t lowest_lines() const { return lines[line_count - 1]; }
  std::int32_t lowest_fps() const { return fps[fps_count - 1]; }
};

PictureLadders picture_ladders(const PictureAsk& ask);

/// The bitrate a candidate must reach under `ask`'s mode: the rounded minimum of
/// its range, taken × 0.85 in mode 2 at the lowest candidate frame rate.
double pair_minimum(const PictureAsk& ask, const PictureLadders& ladders, std::int32_t lines, std::int32_t fps);

}  // namespace brindlet_netctl::detail
