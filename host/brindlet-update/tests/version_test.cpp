/*
 * Pins down how version text is parsed, printed back and ordered. The cases build their values
 * through one helper that parses text, then compare fields, the `<` and `==` operators, or
 * `precedence`, which ignores build metadata.
 */
#include "brindlet_update/version.hpp"

#include <gtest/gtest.h>

namespace {

using brindlet_update::Version;

// A failed parse is reported without stopping the test, which carries on with a default `Version`,
// so later mismatches may only be follow-ups.
Version v(const char* text) {
  auto parsed = Version::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error());
  return parsed.value_or(Version{});
}

TEST(Version, ReadsTheThreeNumbersPreReleaseAndBuild) {
  const Version x = v("1.22.333-rc.1.x-y+build.007");
  EXPECT_EQ(x.major, 1u);
  EXPECT_EQ(x.minor, 22u);
  EXPECT_EQ(x.patch, 333u);
  EXPECT_EQ(x.pre, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(x.build, (std::vector<std::string>{"build", "007"}));
  EXPECT_EQ(x.text(), "1.22.333-rc.1.x-y+build.007");
  // The largest 64-bit value must still parse; one more, ending in 616, is refused in the next
  // test.
  EXPECT_EQ(v("18446744073709551615.0.0").major, UINT64_MAX);
}

TEST(Version, RefusesWhatIsNotASemanticVersion) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", " 1.2.3", "1.2.3 ",
                          "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a..b", "1.2.-3",
                          "18446744073709551616.0.0", "1..3", "a.b.c"}) {
    EXPECT_FALSE(Version::parse(bad).has_value()) << bad;
  }
  EXPECT_TRUE(Version::parse("1.2.3-0a").has_value());  // not numeric, so a leading zero is allowed
  EXPECT_TRUE(Version::parse("1.2.3+001").has_value());  // build metadata may have leading zeros
}

TEST(Version, PrecedenceFollowsTheSemanticVersioningOrder) {
  // Neighbours differ by one rule each: numeric identifiers compare as numbers, so beta.2 precedes
  // beta.11, and rank below words, so alpha.1 precedes alpha.beta.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "1.10.0", "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(v(ordered[i]), v(ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_EQ(brindlet_update::precedence(v(ordered[i + 1]), v(ordered[i])), std::strong_ordering::greater);
  }
}

TEST(Version, BuildMetadataOnlyBreaksTies) {
  EXPECT_EQ(brindlet_update::precedence(v("1.0.0+a"), v("1.0.0+b")), std::strong_ordering::equal);
  EXPECT_LT(v("1.0.0+a"), v("1.0.0"));
  EXPECT_LT(v("1.0.0+a"), v("1.0.0+b"));
  // Compared as text, "9" would sort after "10".
  EXPECT_LT(v("1.0.0+9"), v("1.0.0+10"));
  EXPECT_LT(v("1.0.0+zzz"), v("1.0.1"));
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+a"));
}

}  // namespace
