/*
 * Feeds short JSON texts to the reader and short strings to the writer, and compares the results
 * with fixed expectations. Most cases sit in tables that pair an input with either a value or the
 * expected error kind, so a wrong kind fails as surely as a wrong verdict. Syntax and depth cases
 * go through one helper that skips a value and then requires the end of the text. The writer's
 * output is read back by the reader, and a last test builds an error path from the inside out.
 */
#include "brindlet_msp/json_reader.hpp"

#include <gtest/gtest.h>

#include "brindlet_msp/json_record.hpp"
#include "brindlet_msp/json_writer.hpp"

namespace brindlet_msp {
namespace {

using Kind = JsonError::Kind;

// Reads any JSON text whole, dropping the value.
JsonResult<void> skim(std::string_view text) {
  // Both calls are needed. skip_value stops after the first complete value, and finish refuses
  // what is left: in "01" the value is 0 and the remaining 1 gives TrailingCharacters.
  JsonReader r(text);
  if (auto v = r.skip_value(); !v) return std::unexpected(v.error());
  return r.finish();
}

TEST(JsonReader, Syntax) {
  struct Case {
    std::string text;
    std::optional<Kind> error;  // nothing: accepted
  };
  // Eof means that the text stopped where more was required, Syntax that a wrong byte stood there.
  // So "tru" is Eof but "trux" is Syntax, and "1." is Eof but "1.e5" is Syntax.
  const std::vector<Case> cases = {
      {R"( {"a":[1,-2,3.5e+2,0,-0,true,false,null,"x\u0041"]} )", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
      {"01", Kind::TrailingCharacters},
      {"-", Kind::Eof},
      {"-x", Kind::Syntax},
      {"1.", Kind::Eof},
      {"1.e5", Kind::Syntax},
      {"1e", Kind::Eof},
      {"+1", Kind::Syntax},
      {".5", Kind::Syntax},
      {"tru", Kind::Eof},
      {"trux", Kind::Syntax},
      {"nul", Kind::Eof},
      {"[1,]", Kind::Syntax},
      {"{\"a\":1,}", Kind::Syntax},
      {"[1 2]", Kind::Syntax},
      {"{\"a\" 1}", Kind::Syntax},
      {"{a:1}", Kind::Syntax},
      {"{\"a\":1", Kind::Eof},
      {"[", Kind::Eof},
      {"\"abc", Kind::Eof},
      {"\"\\u12\"", Kind::Syntax},
      {"\"\\udc00\"", Kind::Syntax},
      {"\"\\ud800\\u0041\"", Kind::Syntax},
      {"\"\xf4\x90\x80\x80\"", Kind::Syntax},
      {"'a'", Kind::Syntax},
      {"[1]]", Kind::TrailingCharacters},
      {std::string("[1]\0", 4), Kind::TrailingCharacters},
  };
  for (const Case& c : cases) {
    auto r = skim(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    } else {
      // ASSERT leaves the test here, because error() may not be read from a result that holds a
      // value.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().kind, *c.error) << c.text << ": " << r.error().text();
    }
  }
}

TEST(JsonReader, DepthLimitCountsEveryLevel) {
  // Levels alternate between array and object, starting with an array. An odd depth closes on an
  // empty array and is valid JSON; an even depth closes on a member without a value, so
  // nested(128) must be refused while its levels are being opened.
  const auto nested = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
    for (std::size_t i = depth; i-- > 0;) s += i % 2 ? "}" : "]";
    return s;
  };
  EXPECT_TRUE(skim(nested(127)).has_value());
  auto deep = skim(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, Kind::TooDeep);
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_EQ(skim(std::string(100000, '[')).error().kind, Kind::TooDeep);
}

TEST(JsonReader, IntegerWidths) {
  struct Case {
    std::string text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    Kind kind = Kind::Syntax;
  };
  // The form of the number is judged as well as its size: 1e2 would fit below 255 but is
  // WrongType, while -0 is accepted as 0. The values around UINT64_MAX show that overflow is
  // reported and does not wrap.
  const std::vector<Case> cases = {
      {"255", 255, 255},
      {"256", 255, std::nullopt, Kind::OutOfRange},
      {"-0", 255, 0},
      {"-1", 255, std::nullopt, Kind::OutOfRange},
      {"1.0", 255, std::nullopt, Kind::WrongType},
      {"1e2", 255, std::nullopt, Kind::WrongType},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt, Kind::OutOfRange},
      {"99999999999999999999999", UINT64_MAX, std::nullopt, Kind::OutOfRange},
      {"\"5\"", 255, std::nullopt, Kind::WrongType},
      {"null", 255, std::nullopt, Kind::WrongType},
  };
  for (const Case& c : cases) {
    JsonReader r(c.text);
    auto v = r.read_uint(c.max, "u");
    if (c.value) {
      ASSERT_TRUE(v.has_value()) << c.text;
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v.has_value()) << c.text;
      EXPECT_EQ(v.error().kind, c.kind) << c.text << ": " << v.error().text();
    }
  }
}

TEST(JsonWriter, StringsAreEscapedAndAlwaysUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Bytes that are not valid UTF-8 become U+FFFD one by one, so the three bytes of an encoded
  // surrogate give three replacements. Valid multibyte text and the slash pass through unescaped.
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string("\x01\x1f\n\t\r\b\f", 7), R"("\u0001\u001f\n\t\r\b\f")"},
      {"\xc3\xa9\xf0\x9f\x98\x80/", "\"\xc3\xa9\xf0\x9f\x98\x80/\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    std::string out;
    write_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
    // Only acceptance is checked; where bytes were replaced, the text read back differs from the
    // input.
    std::string back;
    JsonReader r(out);
    ASSERT_TRUE(read_json(r, back).has_value()) << out;
  }
}

}  // namespace
}  // namespace brindlet_msp

namespace brindlet_msp {
namespace {

TEST(JsonError, PathAndProtocolText) {
  // The calls run from the innermost field outwards, each putting its part in front of the path.
  // An index joins the name before it without a dot, as in codecs[2].
  JsonError e = JsonError{JsonError::Kind::OutOfRange, {}, "invalid value"}.within("max_fps").within_index(2).within("codecs").within("caps");
  EXPECT_EQ(e.path, "caps.codecs[2].max_fps");
  EXPECT_EQ(e.to_wire().message(), "json: caps.codecs[2].max_fps: invalid value");
  EXPECT_EQ(e.to_wire().kind, WireError::Kind::Json);
}

}  // namespace
}  // namespace brindlet_msp
