/*
 * Paints a few lines of UTF-8 text into a four-byte-per-pixel picture, with 8x8 glyphs doubled to
 * 16x16 over a black band. A call to show() with new text repaints the whole picture, decoding and
 * drawing one character cell at a time, and then stores the result in the layer. Repeating the
 * same text does no work and returns false.
 */
#include <brindlet_player_present/stats_image.hpp>

#include "font8x8.hpp"

#include <algorithm>

namespace brindlet_player_present {

namespace {

constexpr std::size_t kRowBytes = std::size_t{StatsImage::kWidth} * 4;

/// The code point starting at `text[at]` and its length in bytes; a byte that
/// starts no well-formed sequence (stray continuation, truncated, overlong,
/// surrogate, beyond U+10FFFF) is one invalid unit of length 1.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = false;
};

// Needs `at` to be inside the text. The lead byte sets the length and top bits, then each
// continuation byte adds six: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
Decoded stats_decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t least = 0;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return {};
  }
  // Checked before the loop so that a truncated sequence is never read past the end.
  if (at + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(at + i);
    if ((next & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (next & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below 0x800, and F4 90 80 80
  // to 0x110000.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length, true};
}

// Bit 0 is the leftmost pixel of a glyph row. Nothing is clipped here, so the caller must keep the
// 16x16 cell inside the picture.
void stats_draw_glyph(std::vector<std::uint8_t>& pixels, const font8x8::Glyph& glyph, std::size_t cell_x,
                      std::size_t cell_y) {
  for (std::size_t row = 0; row < 8; ++row) {
    for (std::size_t bit = 0; bit < 8; ++bit) {
      if (((glyph[row] >> bit) & 1u) == 0) continue;
      for (std::size_t dy = 0; dy < 2; ++dy) {
        std::uint8_t* p = pixels.data() + (cell_y + 2 * row + dy) * kRowBytes + (cell_x + 2 * bit) * 4;
        for (std::size_t dx = 0; dx < 2; ++dx, p += 4) {
          p[0] = p[1] = p[2] = StatsImage::kInk;
          p[3] = 255;
        }
      }
    }
  }
}

}  // namespace

StatsImage::StatsImage() : pixels_(kRowBytes * kHeight, 0) {}

bool StatsImage::show(std::string_view text) {
  // The generation test lets the first call paint even when its text is empty and so equals the
  // initial text_.
  if (layer_.generation() != 0 && text == text_) return false;
  text_.assign(text);
  for (std::size_t i = 0; i < pixels_.size(); i += 4) {
    pixels_[i] = pixels_[i + 1] = pixels_[i + 2] = 0;
    pixels_[i + 3] = kBandAlpha;
  }
  std::size_t line = 0;
  std::size_t start = 0;
  // A final line feed ends the last line rather than opening an empty one.
  while (start < text.size() && line < kLines) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view row = text.substr(start, end - start);
    // Only a carriage return directly before a line feed is dropped; one at the end of an
    // unterminated last line stays.
    if (end < text.size() && !row.empty() && row.back() == '\r') row.remove_suffix(1);
    std::size_t column = 0;
    // The column advances once per decoded unit, so an invalid byte or a character without a glyph
    // leaves a blank cell. Text beyond kColumns is cut off.
    for (std::size_t at = 0; at < row.size() && column < kColumns; ++column) {
      const Decoded d = stats_decode(row, at);
      at += d.length;
      if (!d.valid) continue;
      if (const font8x8::Glyph* glyph = font8x8::glyph(d.code_point))
        stats_draw_glyph(pixels_, *glyph, 8 + 16 * column, 8 + 16 * line);
    }
    ++line;
    start = next;
  }
  layer_.store(kWidth, kHeight, pixels_);
  return true;
}

}  // namespace brindlet_player_present
