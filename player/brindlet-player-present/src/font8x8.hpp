// The statistics band's bitmap font (font8x8.cpp).
#pragma once

#include <array>
#include <cstdint>

namespace brindlet_player_present::font8x8 {

/// One glyph: 8 rows from the top, bit 0 the leftmost pixel.
using Glyph = std::array<std::uint8_t, 8>;

/// U+0000 to U+007F.
extern const std::array<Glyph, 128> kBasic;
/// U+00A0 to U+00FF.
extern const std::array<Glyph, 96> kLatin1;

/// The glyph of `code_point`, or none outside both tables.
inline const Glyph* glyph(char32_t code_point) {
  if (code_point < 0x80) return &kBasic[code_point];
  if (code_point >= 0xA0 && code_point <= 0xFF) return &kLatin1[code_point - 0xA0];
  return nullptr;
}

}  // namespace brindlet_player_present::font8x8
