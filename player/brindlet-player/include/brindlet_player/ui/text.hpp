// The interface's text: one typeface in three faces, shaped with HarfBuzz, filled
// from the faces' outlines, and cached as glyph-run sprites.
//
// The faces are Inter Regular (400), Medium (500) and SemiBold (600), built into
// the program so that text looks the same on every computer. The `TextRenderer`
// is owned by the painter and used on the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "brindlet_player/ui/pixmap.hpp"

namespace brindlet_player::ui {

/// How a run of text is set.
struct TextStyle {
  float size = 14;            ///< pixels per em, logical
  Rgba colour{};              ///< straight alpha
  float letter_spacing = 0;   ///< logical pixels added after every glyph
  std::uint8_t face = 0;      ///< 0 regular (400), 1 medium (500), 2 semibold (600)
  bool tabular = false;       ///< the faces' tabular figures
};

/// A face's ascent and descent at a size, logical pixels, both positive.
struct LineMetrics {
  float ascent = 0;
  float descent = 0;
};

/// A glyph run drawn at a scale factor: 2 device pixels of margin on every side,
/// and where the pen origin (bx) and the baseline (by) lie in the pixmap, both on
/// whole pixels (the baseline is 2 + the ascent rounded up).
struct Sprite {
  Pixmap pixmap;
  float bx = 0;
  float by = 0;
};

class TextRenderer {
 public:
  /// Sprites kept at most; a new one when full empties the cache whole first.
  static constexpr std::size_t capacity = 256;
  /// Sprites are cut at this many device pixels wide: texts partly come from the
  /// host, and a long one must not take the Player down.
  static constexpr std::uint32_t max_sprite_width = 16384;

  /// Parses the built-in faces; a face that does not parse stops the program with
  /// "interface faces parse" (they are part of the program).
  TextRenderer();
  ~TextRenderer();
  TextRenderer(const TextRenderer&) = delete;
  TextRenderer& operator=(const TextRenderer&) = delete;

  /// The shaped run's advance in logical pixels, letter spacing included.
  [[nodiscard]] float measure(std::string_view text, const TextStyle& style);
  /// Ascent and descent of the style's face at its size, logical pixels.
  [[nodiscard]] LineMetrics line_metrics(const TextStyle& style) const;
  /// The run drawn at scale factor `s` in the style's colour, from the cache
  /// when it was drawn before.
  [[nodiscard]] std::shared_ptr<const Sprite> sprite(std::string_view text, const TextStyle& style, float s);

  /// Sprites drawn since the renderer was made, and sprites cached now.
  [[nodiscard]] std::size_t rasterised() const noexcept;
  [[nodiscard]] std::size_t cached() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlet_player::ui
