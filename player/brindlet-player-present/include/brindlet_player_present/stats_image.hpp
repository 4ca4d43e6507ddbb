// The statistics band: the connection's statistics text drawn in light grey on
// a translucent black band, 16 pixels a character and a line, from an 8 × 8
// bitmap font of basic Latin and Latin-1. It is drawn as one more interface
// layer over the picture.
#pragma once

#include <brindlet_player_present/overlay.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_player_present {

class StatsImage {
 public:
  static constexpr std::uint32_t kWidth = 1552;
  static constexpr std::uint32_t kHeight = 112;
  static constexpr std::size_t kLines = 6;
  static constexpr std::size_t kColumns = 96;
  /// The band's alpha: black at 160/255.
  static constexpr std::uint8_t kBandAlpha = 160;
  /// The text's colour, opaque.
  static constexpr std::uint8_t kInk = 235;

  StatsImage();

  /// Draws `text` unless it is the text shown and the image has been drawn
  /// before; returns whether it drew. The text is split at line feeds (a
  /// carriage return before one is dropped); the first 6 lines and the first
  /// 96 characters of each are drawn. Characters are read as UTF-8; a byte that
  /// starts no valid sequence is one empty cell, and a character outside the
  /// font's two ranges leaves its cell empty.
  bool show(std::string_view text);

  /// The pixels as a layer (premultiplied RGBA, 1552 × 112); its generation
  /// is 0 until the first `show` and grows by one with every redraw.
  const OverlayLayer& layer() const { return layer_; }
  std::uint64_t generation() const { return layer_.generation(); }
  const std::string& text() const { return text_; }

 private:
  std::vector<std::uint8_t> pixels_;
  OverlayLayer layer_;
  std::string text_;
};

}  // namespace brindlet_player_present
