// The content hash: SipHash-1-3 with zero keys.
#include <gtest/gtest.h>

#include <string_view>

#include "brindlet_player/ui/paint.hpp"

namespace ui = brindlet_player::ui;

namespace {

std::uint64_t hash_of_text(std::string_view s) {
  return ui::siphash13({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

}  // namespace

// The expected values come from tests/data/paint/siphash13.py, written from the
// algorithm's description, and agree with CPython's own SipHash-1-3 run with
// PYTHONHASHSEED=0 (zero keys) for the two non-empty inputs.
TEST(PaintContentHash, SipHashOneThreeWithZeroKeysMatchesAnIndependentImplementation) {
  EXPECT_EQ(hash_of_text(""), 0xD1FBA762150C532CULL);
  EXPECT_EQ(hash_of_text("Leave"), 0x56FE02EF449B2606ULL);
  EXPECT_EQ(hash_of_text("Slow · 120 ms, the connection chip"), 0xC9DBE6D50CFBD8C1ULL);
}

TEST(PaintContentHash, InputsWindowAndScaleAllCount) {
  const auto h = [](std::string_view text, std::uint32_t w, float s) {
    return ui::ContentHash().text(text).finish(w, 600, s);
  };
  const std::uint64_t base = h("Copied", 800, 1);
  EXPECT_EQ(h("Copied", 800, 1), base);
  EXPECT_NE(h("Copied!", 800, 1), base);
  EXPECT_NE(h("Copied", 801, 1), base);
  EXPECT_NE(h("Copied", 800, 2), base);
  // Texts end with 0xFF, so moving a byte from one text to the next changes the hash.
  EXPECT_NE(ui::ContentHash().text("ab").text("c").finish(1, 1, 1), ui::ContentHash().text("a").text("bc").finish(1, 1, 1));
}
