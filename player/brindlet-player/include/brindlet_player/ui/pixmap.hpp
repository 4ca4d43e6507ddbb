// The pixel and colour types the interface painter, its text and its icons share.
#pragma once

#include <cstdint>

#include "brindlet_marks/paint.hpp"

namespace brindlet_player::ui {

/// A premultiplied picture in Cairo's native ARGB32 order (bytes B, G, R, A on
/// this little-endian build): the marks painter's pixmap, so that the interface's
/// pieces and the marks are drawn and blitted the same way. Layers turn it into
/// R, G, B, A once, when they are stored.
using Pixmap = brindlet_marks::Pixmap;

/// A colour: four bytes R, G, B, A with straight (not premultiplied) alpha.
struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;

  /// #RRGGBB with an alpha byte.
  [[nodiscard]] static constexpr Rgba hex(std::uint32_t rgb, std::uint8_t alpha = 255) noexcept {
    return Rgba{static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                static_cast<std::uint8_t>(rgb), alpha};
  }
  friend constexpr bool operator==(const Rgba&, const Rgba&) = default;
};

}  // namespace brindlet_player::ui
