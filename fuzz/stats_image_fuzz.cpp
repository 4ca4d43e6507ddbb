// The statistics band takes any bytes as its text: every input must draw
// without reading or writing outside the band, paint only the band's two
// colours, and leave the right margin (past 96 cells) and the rows past 6
// lines without ink.
#include <brindlet_player_present/stats_image.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Image = brindlet_player_present::StatsImage;
  Image image;
  image.show(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto pixels = image.layer().pixels();
  if (pixels.size() != std::size_t{Image::kWidth} * Image::kHeight * 4) std::abort();
  for (std::size_t y = 0; y < Image::kHeight; ++y) {
    for (std::size_t x = 0; x < Image::kWidth; ++x) {
      const std::uint8_t* p = pixels.data() + (y * Image::kWidth + x) * 4;
      const bool band = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == Image::kBandAlpha;
      const bool ink = p[0] == Image::kInk && p[1] == Image::kInk && p[2] == Image::kInk && p[3] == 255;
      if (!band && !ink) std::abort();
      if (ink && (x < 8 || x >= 8 + 16 * Image::kColumns || y < 8 || y >= 8 + 16 * Image::kLines)) std::abort();
    }
  }
  return 0;
}
