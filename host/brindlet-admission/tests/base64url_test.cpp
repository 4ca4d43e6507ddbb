/*
 * Pins down the base64url codec: decoding takes only the one canonical unpadded spelling of a byte
 * string, and encoding gives that spelling for lengths from 0 to 70.
 */
#include "brindlet_admission/base64url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brindlet_admission {
namespace {

struct DecodeCase {
  std::string text;
  // No value means the text must be refused, which differs from the empty vector expected for
  // empty text.
  std::optional<std::vector<std::uint8_t>> bytes;
};

TEST(Base64url, DecodesOnlyCanonicalUnpaddedText) {
  const std::vector<DecodeCase> cases = {
      {"", std::vector<std::uint8_t>{}},
      {"AA", std::vector<std::uint8_t>{0}},
      {"_w", std::vector<std::uint8_t>{0xff}},
      {"AB", std::nullopt},      // unused low bits set
      {"AAB", std::nullopt},     // unused low bits of a group of three set
      {"AAE", std::vector<std::uint8_t>{0, 1}},
      {"AAA", std::vector<std::uint8_t>{0, 0}},
      {"AA==", std::nullopt},    // padding
      {"AAAAA", std::nullopt},   // length leaves 1
      {"A+8", std::nullopt},
      {"A/8", std::nullopt},
      {"AA A", std::nullopt},
      {"-_-_", std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}},
  };
  // "_w" is 63 then 48, the bits 111111 110000: the first eight give 0xff and the four left over
  // are zero, as they must be.
  for (const auto& c : cases) EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
}

TEST(Base64url, EncodesWithoutPaddingAndRoundTrips) {
  std::vector<std::uint8_t> bytes;
  for (int n = 0; n <= 70; ++n) {
    const std::string text = base64url_encode(bytes);
    // Five bytes give 4 for the full group and 3 for the two left over, 7 in all.
    EXPECT_EQ(text.size(), 4 * (bytes.size() / 3) + (bytes.size() % 3 == 0 ? 0 : bytes.size() % 3 + 1));
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(base64url_decode(text), bytes) << n;
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>(32, 0xff)).size(), 43u);
}

}  // namespace
}  // namespace brindlet_admission
