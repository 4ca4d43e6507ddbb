/*
 * Checks the path from key text to usable keys: where the text is taken from, how its lines are
 * parsed and filtered by channel, and how hex is turned into bytes and back. It also pins the
 * version, channel and platform words of the build. Only the test of the key text's source touches
 * shared state, the BRINDLET_UPDATE_KEYS environment variable, which it clears at its start and
 * end.
 */
#include "brindlet_update/manifest.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using brindlet_update::hex_decode;
using brindlet_update::parse_trusted_keys;

// 64 digits are exactly the 32 bytes a key needs; the bad-key cases below add or spoil one digit.
const std::string hex_key_a(64, 'a');
// Decodes to 16 bytes of 0xbb and then 16 of 0x00, so the first and last byte show that order is
// kept and that capitals are read.
const std::string hex_key_b = std::string(32, 'B') + std::string(32, '0');

TEST(TrustedKeys, EachBadLineIsNamedByItsNumberCountingCommentsAndBlankLines) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"# keys\n\nlonely\n", "line 3: <id> <hex key> [channel]"},
      {"  # only a comment\nk " + hex_key_a + " beta\n", "line 2: <id> <hex key> [preview|release]"},
      {"k " + hex_key_a + " release extra\n", "line 1: <id> <hex key> [preview|release]"},
      {"k abcd\n", "line 1: the key is 32 bytes of hex"},
      {"k " + hex_key_a + "0\n", "line 1: the key is 32 bytes of hex"},
      {"k " + std::string(63, 'a') + "g\n", "line 1: the key is 32 bytes of hex"},
      {"k/1 " + hex_key_a + "\n", "line 1: an id is letters, digits, '-', '_', '.'"},
      {"\n\n\n\nk\xc3\xa9 " + hex_key_a + "\n", "line 5: an id is letters, digits, '-', '_', '.'"},
  };
  for (const auto& c : cases) {
    const auto keys = parse_trusted_keys(c.text, "release");
    ASSERT_FALSE(keys.has_value()) << c.text;
    EXPECT_EQ(keys.error(), c.message) << c.text;
  }
}

TEST(TrustedKeys, KeysOfTheOtherChannelAreLeftOutAndTheOrderKept) {
  // A line without a channel counts for both, so "any_key.2" is in either list. Words may be
  // parted by a tab, and a comment may follow them.
  const std::string text = "# signing keys\n"
                           "preview-1 " + hex_key_a + " preview   # for previews only\n"
                           "release-1\t" + hex_key_b + " release\n"
                           "\n"
                           "any_key.2 " + hex_key_a + "\n";
  const auto release = parse_trusted_keys(text, "release");
  ASSERT_TRUE(release.has_value()) << release.error();
  ASSERT_EQ(release->size(), 2u);
  EXPECT_EQ((*release)[0].id, "release-1");
  EXPECT_EQ((*release)[0].key[0], 0xbb);
  EXPECT_EQ((*release)[0].key[31], 0x00);
  EXPECT_EQ((*release)[1].id, "any_key.2");

  const auto preview = parse_trusted_keys(text, "preview");
  ASSERT_TRUE(preview.has_value());
  ASSERT_EQ(preview->size(), 2u);
  EXPECT_EQ((*preview)[0].id, "preview-1");
  EXPECT_EQ((*preview)[1].id, "any_key.2");
}

TEST(TrustedKeys, TheBuiltInTextParsesAndHoldsNoKey) {
  // A text without keys is a valid, empty list and not an error.
  const auto keys = parse_trusted_keys(brindlet_update::builtin_key_text(), brindlet_update::build_channel());
  ASSERT_TRUE(keys.has_value()) << keys.error();
  EXPECT_TRUE(keys->empty());
}

TEST(TrustedKeys, TheKeyTextComesFromTheFileTheSettingNames) {
  ::unsetenv("BRINDLET_UPDATE_KEYS");
  EXPECT_EQ(brindlet_update::trusted_key_text(), std::string(brindlet_update::builtin_key_text()));

  const auto path = std::filesystem::path(::testing::TempDir()) / "update-keys.txt";
  // The unnamed stream is closed at the end of this statement, so the text is on disk before it is
  // read back.
  std::ofstream(path) << "release-1 " << hex_key_a << " release\n";
  ::setenv("BRINDLET_UPDATE_KEYS", path.c_str(), 1);
  EXPECT_EQ(brindlet_update::trusted_key_text(), "release-1 " + hex_key_a + " release\n");

  // The variable still names the removed file: that must give an error, not a quiet return to the
  // built-in text.
  std::filesystem::remove(path);
  const auto missing = brindlet_update::trusted_key_text();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "BRINDLET_UPDATE_KEYS: " + path.string() + ": No such file or directory");
  ::unsetenv("BRINDLET_UPDATE_KEYS");
}

TEST(HexDecode, PairsOfDigitsOrAPlusAndOneDigit) {
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_EQ(hex_decode(""), Bytes{});
  EXPECT_EQ(hex_decode("00fF7a"), (Bytes{0x00, 0xff, 0x7a}));
  // A plus may stand in for the first digit of a pair, so "+f" is 0x0f; as the second character,
  // as in "f+", it is refused.
  EXPECT_EQ(hex_decode("+f+0"), (Bytes{0x0f, 0x00}));
  EXPECT_EQ(hex_decode("+A10"), (Bytes{0x0a, 0x10}));
  for (const char* bad : {"a", "abc", "f+", "++", "+g", "0x", "g0", " 0", "-1", "\xc3\xa9"}) {
    EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
  }
}

TEST(HexEncode, LowercaseTwoDigitsPerByte) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(brindlet_update::hex_encode(bytes), "000fa0ff");
  EXPECT_EQ(hex_decode(brindlet_update::hex_encode(bytes)), bytes);
}

TEST(BuildWords, VersionChannelAndPlatform) {
  EXPECT_EQ(brindlet_update::program_version(), "0.3.8");
  EXPECT_EQ(brindlet_update::build_channel(), "release");
  EXPECT_EQ(brindlet_update::platform_word(), "linux-x86_64");
}

}  // namespace
