// The evidence check against the fixture pattern, on pictures made here: the
// pattern drawn as the host draws it, shown as the Player writes it (full
// range, scaled to its evidence size), then damaged.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "support/viewer_evidence.hpp"

namespace brindlet_system_test {
namespace {

struct Gray {
  int width = 0, height = 0;
  std::vector<std::uint8_t> luma;
};

// Pattern picture `code` drawn at `sw` x `sh`, as full-range gray at `w` x `h`.
Gray shown_pattern(std::uint32_t code, std::uint32_t sw, std::uint32_t sh, int w, int h) {
  const brindlet_pipeline::Nv12Picture pattern = fixture_pattern(code, sw, sh);
  Gray g{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h))};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto py = static_cast<std::size_t>((y + 0.5) * sh / h);
      const auto px = static_cast<std::size_t>((x + 0.5) * sw / w);
      const double full = std::clamp((pattern.luma[py * sw + px] - 16.0) * 255.0 / 219.0, 0.0, 255.0);
      g.luma[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
          static_cast<std::uint8_t>(full + 0.5);
    }
  }
  return g;
}

fs::path write_png(const Gray& g, const std::string& name) {
  const fs::path path = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".png");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(g.width);
  image.height = static_cast<png_uint_32>(g.height);
  image.format = PNG_FORMAT_GRAY;
  EXPECT_NE(png_image_write_to_file(&image, path.c_str(), 0, g.luma.data(), 0, nullptr), 0);
  return path;
}

TEST(EvidencePattern, ACleanPictureMatchesItsPatternAndADamagedOneDoesNot) {
  struct Case {
    const char* name;
    std::uint32_t source_width, source_height;
    void (*damage)(Gray&);
    bool damaged;
  };
  const Case cases[] = {
      {"clean, from 1920x1080", 1920, 1080, [](Gray&) {}, false},
      {"clean, from 1280x720", 1280, 720, [](Gray&) {}, false},
      {"grey below its middle", 1920, 1080,
       [](Gray& g) {
         std::fill(g.luma.begin() + static_cast<std::ptrdiff_t>(g.luma.size() / 2), g.luma.end(), std::uint8_t{128});
       },
       true},
      {"a band of wrong rows", 1920, 1080,
       [](Gray& g) {
         // A quarter of the rows, under the top fifth, shifted by half a stripe.
         const auto w = static_cast<std::size_t>(g.width);
         const auto row = [&](int y) { return g.luma.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * w); };
         std::vector<std::uint8_t> copy(g.luma);
         for (int y = g.height / 4; y < g.height / 2; ++y) {
           std::copy_n(copy.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y + 27) * w), w, row(y));
         }
       },
       true},
  };
  for (const auto& c : cases) {
    Gray g = shown_pattern(4321, c.source_width, c.source_height, 1024, 576);
    c.damage(g);
    const auto png = write_png(g, "evidence-pattern");
    const auto off = pattern_departure(png, {1920, 1280});
    fs::remove(png);
    ASSERT_TRUE(off) << c.name;
    EXPECT_EQ(*off > kDamagedShare, c.damaged) << c.name << ": " << *off;
  }
}

// The stripes scroll with the code: at some codes the one beneath the code row
// starts dark, and the dark band at the top-left corner looks taller than the
// code row, as if drawn at a smaller width. Such a picture, clean, was taken
// for a damaged one of 1280 pixels.
TEST(EvidencePattern, ACleanPictureWhoseStripeStartsDarkUnderTheCodeRowIsReadAtItsOwnWidth) {
  const std::vector<int> widths{1920, 1280, 960};
  std::optional<std::uint32_t> dark_under;
  for (std::uint32_t code = 0; code < 4000 && !dark_under; ++code) {
    const Gray g = shown_pattern(code, 1920, 1080, 1024, 576);
    const auto at = [&](int y) { return int{g.luma[static_cast<std::size_t>(y) * 1024 + 1]}; };
    int band = 0;
    while (band < g.height && std::abs(at(band) - at(0)) <= 6) ++band;
    // 11 rows or more: a 1280-pixel code row (12.8 rows) is nearer than a
    // 1920-pixel one (8.5).
    if (band >= 11) dark_under = code;
  }
  ASSERT_TRUE(dark_under) << "no code of the pattern puts a dark stripe under the code row";
  const auto png = write_png(shown_pattern(*dark_under, 1920, 1080, 1024, 576), "evidence-dark-under");
  const auto off = pattern_departure(png, widths);
  const auto code = presented_code(png, widths);
  fs::remove(png);
  ASSERT_TRUE(off);
  EXPECT_LT(*off, 0.01) << "code " << *dark_under;
  EXPECT_EQ(code, dark_under);
}

TEST(EvidencePattern, APictureWithoutAReadableCodeHasNoDeparture) {
  Gray g{1024, 576, std::vector<std::uint8_t>(1024 * 576, 128)};
  const auto png = write_png(g, "evidence-grey");
  EXPECT_FALSE(pattern_departure(png, {1920}));
  fs::remove(png);
}

}  // namespace
}  // namespace brindlet_system_test
