/*
 * Checks the grammar of track names, family[.variant], and the value type that parsed names
 * become. Parsing either yields a name that can be split at its dot, compared and used as a map
 * key, or an error that carries the rejected text. The tests go from what is accepted and refused
 * to agreement with the parser of the control messages, and then to ordering, which has to match
 * the plain text byte for byte because lookups by text rely on it.
 */
#include "brindlet_pipeline/track_name.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "brindlet_msp/track_name.hpp"

namespace brindlet_pipeline {
namespace {

TEST(TrackName, AcceptedNamesSplitIntoFamilyAndVariant) {
  struct Case {
    std::string text;
    std::string family;
    std::optional<std::string> variant;
  };
  // The longest parts allowed are 16 characters for the family and 32 for the variant. A variant
  // may begin with a digit or an underscore, but a family has to begin with a letter.
  const Case cases[] = {
      {"video", "video", std::nullopt},
      {"video.main", "video", "main"},
      {"model.state", "model", "state"},
      {std::string(16, 'f'), std::string(16, 'f'), std::nullopt},
      {"v." + std::string(32, 'x'), "v", std::string(32, 'x')},
      {"video.1x", "video", "1x"},
      {"video._x", "video", "_x"},
      {"a1_", "a1_", std::nullopt},
  };
  for (const Case& c : cases) {
    auto name = TrackName::parse(c.text);
    ASSERT_TRUE(name) << c.text;
    EXPECT_EQ(name->text(), c.text);
    EXPECT_EQ(name->family(), c.family) << c.text;
    EXPECT_EQ(name->variant(), c.variant ? std::optional<std::string_view>(*c.variant) : std::nullopt) << c.text;
    // The dot's position equals the length of the family, so video.main has it at 5; without a
    // variant there is none.
    EXPECT_EQ(name->dot(), c.variant ? std::optional<std::size_t>(c.family.size()) : std::nullopt) << c.text;
  }
}

TEST(TrackName, RejectedNamesCarryTheWholeText) {
  // The sample with a zero byte is built with an explicit length of 6. Without it the string would
  // end at that byte and become the valid name vi.
  const std::string cases[] = {
      "Video", "video.", ".x", "a..b", "a.b.c", "1a", "_a", "", std::string(17, 'f'), "v." + std::string(33, 'x'),
      "video.Main", "video main", "video.ma-in", std::string("vi\0deo", 6), "vidéo", " video", "video\n",
  };
  for (const std::string& text : cases) {
    auto name = TrackName::parse(text);
    ASSERT_FALSE(name) << text;
    EXPECT_EQ(name.error().text, text);
  }
}

TEST(TrackName, AgreesWithTheControlMessageGrammar) {
  // One grammar: the control messages and the table accept exactly the same names.
  const std::string samples[] = {"video", "video.main", "a..b", "1a", "x.y.z", "v." + std::string(32, '9'),
                                 "_", "a.", "A", std::string(16, 'a') + ".b"};
  for (const std::string& text : samples) {
    EXPECT_EQ(TrackName::parse(text).has_value(), brindlet_msp::TrackName::parse(text).has_value()) << text;
  }
}

TEST(TrackName, OrdersByTextBytesAndComparesWithText) {
  // std::less<> lets contains take a string_view directly, without parsing a TrackName first. That
  // works only while names and texts sort alike.
  std::map<TrackName, int, std::less<>> names;
  for (const char* text : {"video_x", "video.main", "video", "audio", "video.a"}) {
    names.emplace(*TrackName::parse(text), 0);
  }
  std::vector<std::string> order;
  for (const auto& [name, _] : names) order.emplace_back(name.text());
  // The dot sorts before the underscore in ASCII, so all variants of video come before the family
  // video_x.
  EXPECT_EQ(order, (std::vector<std::string>{"audio", "video", "video.a", "video.main", "video_x"}));
  EXPECT_TRUE(names.contains(std::string_view("video.main")));
  EXPECT_FALSE(names.contains(std::string_view("video.mai")));
}

TEST(TrackName, ComparisonsAndFamilyKeysAgreeWithTheTexts) {
  // Names kept inline compare a word at a time: lengths around the word edges, names
  // that differ only in their last byte and the longest names must still order as
  // their texts do, and family keys must match exactly when the families do.
  const std::string texts[] = {
      "a",
      "a.a",
      "abcdefg",
      "abcdefgh",
      "abcdefgh.i",
      "abcdefghi",
      "abcdefghijklmnop",
      "abcdefghijklmnop.x",
      "abcdefghijklmnoq",
      "abcdefghijklmnop." + std::string(32, 'z'),
      "abcdefghijklmnop." + std::string(31, 'z') + "y",
      "abcdefghijklmnop." + std::string(31, 'z'),
      "b." + std::string(32, '0'),
      "abcdefgh.abcdefghijklmnop",
      "abcdefgh_abcdefg.abcdefghijklmnop",
  };
  // Each text is checked first because the loops below dereference the parse result without
  // testing it.
  for (const std::string& text : texts) ASSERT_TRUE(TrackName::parse(text)) << text;
  for (const std::string& x : texts) {
    for (const std::string& y : texts) {
      const TrackName a = *TrackName::parse(x), b = *TrackName::parse(y);
      EXPECT_EQ(a <=> b, x <=> y) << x << " vs " << y;
      EXPECT_EQ(a == b, x == y) << x << " vs " << y;
      EXPECT_EQ(a.family_key() == b.family_key(), a.family() == b.family()) << x << " vs " << y;
    }
  }
}

TEST(TrackName, DiagnosticForms) {
  EXPECT_EQ(TrackName::parse("video.main")->debug_text(), R"(TrackName { text: "video.main", dot: Some(5) })");
  EXPECT_EQ(TrackName::parse("audio")->debug_text(), R"(TrackName { text: "audio", dot: None })");
  EXPECT_EQ(debug_text(SessionId{7}), "SessionId(7)");
}

}  // namespace
}  // namespace brindlet_pipeline
