/*
 * Checks hex decoding and encoding, one difference from the host's own decoder, and the TrackCap
 * made for a family's current version.
 */
#include "brindlet_msp/hex.hpp"

#include <gtest/gtest.h>

#include "brindlet_msp/caps.hpp"
#include "brindlet_msp/key_exchange.hpp"

namespace brindlet_msp {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Hex, DecodeIsLenientAboutASignAndStrictAboutTheRest) {
  // Digits are taken in pairs, and a plus may stand in place of a pair's first digit: "+a01" is
  // 0x0a, 0x01. A plus in second place, a minus or an odd length is refused.
  const std::pair<std::string, std::optional<Bytes>> cases[] = {
      {"", Bytes{}},
      {"00ff7F", Bytes{0x00, 0xff, 0x7f}},
      {"+f", Bytes{0x0f}},
      {"+a01", Bytes{0x0a, 0x01}},
      {"0g", std::nullopt},
      {"abc", std::nullopt},
      {"f+", std::nullopt},
      {"++", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"\xc3\xa9", std::nullopt},  // a byte above 127
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(hex::decode(text), bytes) << text;
  // The host's reader takes no sign.
  EXPECT_FALSE(relay::decode_hex("+f"));
}

TEST(Hex, EncodeIsLowercaseAndRoundTrips) {
  const Bytes all = [] {
    Bytes b;
    // The counter is wider than a byte because a std::uint8_t would wrap from 255 to 0 and the
    // loop would not end.
    for (unsigned i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  const std::string text = hex::encode(all);
  EXPECT_EQ(text.substr(0, 6), "000102");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(hex::decode(text), all);
}

TEST(TrackCapCurrent, VersionOneAndNoOldest) {
  EXPECT_EQ(TrackCap::current("model"), (TrackCap{"model", 1, std::nullopt}));
  EXPECT_EQ(TrackCap::current("facts").family, "facts");
}

}  // namespace
}  // namespace brindlet_msp
