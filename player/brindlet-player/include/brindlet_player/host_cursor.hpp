// `HostCursor`: how the interface draws the host's cursor over the picture:
// its position and shape as the `cursor` and `shapes` tracks last told, and
// the shape images received so far. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "brindlet_player/loop_message.hpp"

namespace brindlet_player {

/// One cursor shape image: RGBA bytes, row by row, and its hot spot.
struct CursorImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hot_x = 0;
  std::uint32_t hot_y = 0;
  std::vector<std::uint8_t> rgba;  ///< width × height × 4 bytes
};

struct HostCursor {
  float x = 0;  ///< in the picture, 0..1
  float y = 0;
  std::uint8_t flags = 0;
  std::uint32_t shape_id = 0;
  /// The image drawn now; shared with the renderer's upload.
  std::shared_ptr<const CursorImage> image;
  /// The shapes received so far, by shape number, in arrival order.
  std::vector<std::pair<std::uint32_t, std::shared_ptr<const CursorImage>>> shapes;

  /// The start state: nothing received, and a 1 × 1 image whose four bytes
  /// are zero (fully transparent), kept until the host sends a shape.
  static HostCursor started();
};

/// Whether the host's pointer stands visibly over the picture, from the state
/// the `cursor` track last gave: never while flag bit 2 (hidden) is set or
/// outside 0 <= x, y < 1 (a position that is not a number is outside); with
/// flag bit 0 the host says itself, in bit 1; otherwise it is shown.
[[nodiscard]] bool host_pointer_shown(const loop::Cursor& state) noexcept;

}  // namespace brindlet_player
