// The control command word operations and the bad-line message.
#include <gtest/gtest.h>

#include <array>

#include "brindlet_player/control_stdin.hpp"

namespace brindlet_player {
namespace {

using Words = ControlStdin::Words;
using SV = std::vector<std::string_view>;

// A missing word means the left button, but an empty word is an error, so the two must not be
// merged. Matching is case-sensitive.
TEST(ControlWords, ButtonWords) {
  EXPECT_EQ(ControlStdin::parse_button(std::nullopt), 1);
  EXPECT_EQ(ControlStdin::parse_button("left"), 1);
  EXPECT_EQ(ControlStdin::parse_button("middle"), 2);
  EXPECT_EQ(ControlStdin::parse_button("right"), 3);
  EXPECT_FALSE(ControlStdin::parse_button("Left").has_value());
  EXPECT_FALSE(ControlStdin::parse_button("").has_value());
}

// x and y must both parse as finite numbers or the whole point is refused. The third word is
// optional in a softer way: if it can't be used, the point still stands, only without a pressure.
TEST(ControlWords, PointsAndTheirOptionalValue) {
  const std::array<std::string_view, 2> two{"0.5", "0.25"};
  const auto plain = ControlStdin::parse_point(two);
  ASSERT_TRUE(plain);
  EXPECT_FLOAT_EQ(plain->x, 0.5F);
  EXPECT_FLOAT_EQ(plain->y, 0.25F);
  EXPECT_FALSE(plain->pressure.has_value());
  const std::array<std::string_view, 3> word_third{"0.5", "0.25", "x"};
  const auto with_x = ControlStdin::parse_point(word_third);
  ASSERT_TRUE(with_x);
  EXPECT_FALSE(with_x->pressure.has_value());
  const std::array<std::string_view, 3> nan_third{"0.5", "0.25", "nan"};
  EXPECT_FALSE(ControlStdin::parse_point(nan_third)->pressure.has_value());
  const std::array<std::string_view, 3> valued{"0.5", "0.25", "-2e-1"};
  EXPECT_FLOAT_EQ(*ControlStdin::parse_point(valued)->pressure, -0.2F);
  // Each pair has one bad coordinate. 1e39 is a well-formed number but lies above the largest
  // float, about 3.4e38, so it must be refused rather than become infinity. 1x has a valid start,
  // so the parser has to use up the whole word.
  for (const auto& bad : {std::array<std::string_view, 2>{"0.5", "inf"}, std::array<std::string_view, 2>{"NaN", "1"},
                          std::array<std::string_view, 2>{"1e39", "1"}, std::array<std::string_view, 2>{"0.5", "1x"}}) {
    EXPECT_FALSE(ControlStdin::parse_point(bad).has_value()) << bad[0] << " " << bad[1];
  }
}

TEST(ControlWords, ABadLineIsReportedTrimmed) {
  const auto answer = ControlStdin::answer("  hello there  \n");
  EXPECT_FALSE(answer.command.has_value());
  EXPECT_EQ(answer.error, "unknown stdin command: hello there");
  // U+3000 and the tab are trimmed as white space at the ends, while the two spaces inside stay as
  // typed.
  EXPECT_EQ(ControlStdin::fmt_bad_line(ControlStdin::raw_line("\u3000mark  down 1\t")),
            "unknown stdin command: mark  down 1");
  // A blank line gives neither a command nor an error, and a no-break space counts as blank.
  const auto blank = ControlStdin::answer(" \t\u00a0\r\n");
  EXPECT_FALSE(blank.command || blank.error);
}

TEST(ControlWords, WordsSplitAtUnicodeWhiteSpace) {
  EXPECT_EQ(ControlStdin::words(Words("  input\u2003key \t 4  ")), (SV{"input", "key", "4"}));
  // The no-break space separates the command from its argument, so fill arrives as a word of its
  // own.
  const auto view = ControlStdin::answer("view\u00a0fill");
  ASSERT_TRUE(view.command);
  EXPECT_TRUE(std::get<ControlCommand::ViewCmd>(view.command->what).fill);
}

TEST(ControlWords, NthWordSkipsAndWordsTakesTheRest) {
  struct Case {
    std::size_t n;
    std::optional<std::string_view> word;
    SV rest;
  };
  // n counts from zero, and nth_word uses up n + 1 words. With n = 2 it passes mark and down,
  // returns 0.5 and leaves 0.25 for words. Past the end it returns nothing, and nothing is left.
  for (const Case& c : {Case{0, "mark", {"down", "0.5", "0.25"}}, Case{2, "0.5", {"0.25"}}, Case{3, "0.25", {}},
                        Case{4, std::nullopt, {}}, Case{9, std::nullopt, {}}}) {
    Words it("mark down 0.5 0.25");
    EXPECT_EQ(ControlStdin::nth_word(it, c.n), c.word) << c.n;
    EXPECT_EQ(ControlStdin::words(it), c.rest) << c.n;
  }
  // The same object serves both calls below: words leaves its text untouched, whereas nth_word
  // above moves its iterator on.
  Words owing("a b c");
  owing.owed = 3;  // every word still to be skipped
  EXPECT_TRUE(ControlStdin::words(owing).empty());
  owing.owed = 2;
  EXPECT_EQ(ControlStdin::words(owing), SV{"c"});
}

}  // namespace
}  // namespace brindlet_player
