/*
 * Feeds texts to the strict JSON parser and checks which it accepts, then that an accepted value
 * keeps its number and string exactly.
 */
#include "brindlet_netctl/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using brindlet_netctl::parse_strict_json;

struct Case {
  const char* name;
  // A std::string, not a C string, so a text can hold a NUL: the 12-byte case is 7 bytes of
  // object, the NUL and "junk".
  std::string text;
  bool accepted;
};

TEST(StrictJson, AcceptsOnlyWhatTheHostWouldHaveWritten) {
  const Case cases[] = {
      {"object", R"({"a":1,"b":[{"a":2},{"a":3}]})", true},
      {"blanks around", " \n{\"a\":1}\r\n\t", true},
      {"same key in sibling objects", R"([{"k":1},{"k":2}])", true},
      {"byte order mark", "\xEF\xBB\xBF{\"a\":1}", false},
      {"key twice", R"({"a":1,"a":2})", false},
      {"key twice deeper", R"({"x":{"a":1,"b":{},"a":2}})", false},
      {"junk after the value", R"({"a":1}x)", false},
      {"second value", R"({"a":1}{"a":1})", false},
      {"junk after a NUL", std::string("{\"a\":1}\0junk", 12), false},
      {"NUL alone after the value", std::string("{\"a\":1}\0", 8), false},
      {"not JSON", "{a:1}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_strict_json(c.text).has_value(), c.accepted) << c.name;
  }
}

TEST(StrictJson, KeepsTheValue) {
  auto v = parse_strict_json(R"({"n":18446744073709551615,"s":"\u00e9"})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["n"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ((*v)["s"].get<std::string>(), "\xC3\xA9");
}

}  // namespace
