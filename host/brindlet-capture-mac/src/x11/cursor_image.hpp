#pragma once
// The mouse cursor beside the picture: where it falls in picture pixels, and its
// image scaled as the picture is, at most 128 pixels a side, straight alpha.

#include <cstdint>
#include <optional>

#include "brindlet_capture_mac/capture_source.hpp"

namespace brindlet_capture_mac::x11 {

/// The captured area in root pixels.
struct Area {
  double x = 0, y = 0, width = 0, height = 0;
};

/// The cursor in picture pixels.
struct MappedCursor {
  std::int32_t x = 0, y = 0;
  bool outside = false;
  bool mapped = false;
};

/// Maps a root position into a width × height picture showing `area` scaled to
/// fit, centred (bars on the long side): s = min(width ÷ area width, height ÷ area
/// height); x = round((width − area width × s) ÷ 2 + s × (px − area x)), y likewise,
/// halves away from zero. Outside when the position is not inside
/// [x, x + width) × [y, y + height) of the area. Not mapped when the area is empty.
MappedCursor map_cursor(const Area& area, std::uint32_t width, std::uint32_t height, double px, double py);

/// A cursor image as the server holds it: w × h premultiplied ARGB values (one
/// 32-bit value a pixel), hot spot in its pixels.
struct ServerCursor {
  const std::uint32_t* argb = nullptr;
  std::uint32_t width = 0, height = 0;
  std::int32_t hot_x = 0, hot_y = 0;
};

/// The image for a picture that shows `area` at width × height: scaled by the
/// picture's scale, then reduced so the larger side is at most 128 (each side at
/// least 1), colours un-premultiplied (c = min((a ÷ 2 + c × 255) ÷ a, 255) for
/// alpha 1..254), hot spot = floor(pw ÷ w × hot) on both axes with the horizontal
/// ratio. None for an empty image or an empty area.
std::optional<CursorImage> scale_cursor(const ServerCursor& cursor, const Area& area, std::uint32_t width,
                                        std::uint32_t height);

/// Rounds half away from zero.
double round_half_away(double v);

}  // namespace brindlet_capture_mac::x11
