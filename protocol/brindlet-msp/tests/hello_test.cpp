/*
 * Checks how a Hello is read from JSON text and written back to it. The reading tests take the
 * fixture's list of fields, where a value is raw JSON text, change or add an entry, and join the
 * list into one object, so a test controls exactly what the reader meets. Accepted texts are
 * judged by the Hello they give, refused ones by the kind, text and path of the error. The writing
 * tests start from a Hello built in code and read its text back.
 */
#include "brindlet_msp/hello.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "control_fixture.hpp"

namespace brindlet_msp {
namespace {

using namespace control_test;
using Kind = JsonError::Kind;

// A failed read is recorded with EXPECT_TRUE because ASSERT_TRUE returns without a value and would
// not compile here. The caller then gets a default Hello and goes on, so one unreadable text can
// cause further mismatches after the first message.
Hello read_ok(const std::string& text) {
  auto h = Hello::deserialize(text);
  EXPECT_TRUE(h.has_value()) << text << "\n" << (h ? "" : h.error().text());
  return h.value_or(Hello{});
}

TEST(Hello, KeysInAnyOrderReadTheSameHello) {
  Fields all = hello_fields();
  all.emplace_back("app", R"("console")");
  all.emplace_back("subscribe", R"([{"track":"video"}])");
  all.emplace_back("identity", R"({"cert":"ab","sig_alg":"ed25519","sig":"cd"})");
  const Hello first = read_ok(object(all));
  EXPECT_EQ(first.app, "console");
  ASSERT_EQ(first.subscribe.size(), 1u);
  ASSERT_TRUE(first.identity.has_value());

  // next_permutation steps upwards and returns false after the last order, so the loop must start
  // from the sorted list to meet the whole set. Five fixture fields and the three added above give
  // 8! orders.
  std::sort(all.begin(), all.end());
  int orders = 0;
  do {
    if (orders++ % 997 != 0) continue;  // a spread of the 40320 orders
    EXPECT_EQ(read_ok(object(all)), first);
  } while (std::next_permutation(all.begin(), all.end()));
  // On returning false, next_permutation has put the list back in sorted order. Reversing it gives
  // the last order, number 40319, which the stride of 997 does not reach.
  std::reverse(all.begin(), all.end());
  EXPECT_EQ(read_ok(object(all)), first);
}

TEST(Hello, OptionalFieldsAbsentOrNullReadAsNone) {
  const Hello absent = read_ok(object(hello_fields()));
  EXPECT_EQ(absent.app, std::nullopt);
  EXPECT_TRUE(absent.subscribe.empty());
  EXPECT_EQ(absent.identity, std::nullopt);
  EXPECT_EQ(absent.client.kind, std::nullopt);
  EXPECT_FALSE(absent.display.hdr);

  // A null for app or identity means the same as leaving the key out. For subscribe the empty list
  // equals absence, but null is refused, as RefusedTexts shows.
  Fields nulls = with(with(hello_fields(), "app", "null"), "identity", "null");
  EXPECT_EQ(read_ok(object(nulls)), absent);
  EXPECT_EQ(read_ok(object(with(hello_fields(), "subscribe", "[]"))), absent);
}

TEST(Hello, RefusedTexts) {
  struct Case {
    std::string name;
    std::string text;
    Kind kind;
    std::string names;  // what the error text must name
  };
  const Fields base = hello_fields();
  // The cases fix which kind a fault belongs to. A whole number outside the range is OutOfRange,
  // while 2.0 and 2e0 are WrongType for v although their value is 2. A repeated key is refused
  // even when both values agree. The array form takes neither four values, which lacks a required
  // one, nor nine, one more than the eight fields. Byte positions count from 0.
  const std::vector<Case> cases = {
      {"subscribe null", object(with(base, "subscribe", "null")), Kind::WrongType, "subscribe"},
      {"v 256", object(with(base, "v", "256")), Kind::OutOfRange, "v"},
      {"v -1", object(with(base, "v", "-1")), Kind::OutOfRange, "v"},
      {"v 2.0", object(with(base, "v", "2.0")), Kind::WrongType, "v"},
      {"v 2e0", object(with(base, "v", "2e0")), Kind::WrongType, "v"},
      {"v null", object(with(base, "v", "null")), Kind::WrongType, "v"},
      {"width 2^32", object(with(base, "display", R"({"width":4294967296,"height":1,"refresh_hz":60})")),
       Kind::OutOfRange, "display.width"},
      {"refresh_hz null", object(with(base, "display", R"({"width":1,"height":1,"refresh_hz":null})")),
       Kind::WrongType, "display.refresh_hz"},
      {"v twice, same value", object(with(base, "v", "2")).insert(1, "\"v\":2,"), Kind::DuplicateField, "`v`"},
      {"client twice", "{\"client\":" + kClient + "," + object(base).substr(1), Kind::DuplicateField, "`client`"},
      {"trailing text", object(base) + "x", Kind::TrailingCharacters, "trailing"},
      {"second value", object(base) + " {}", Kind::TrailingCharacters, "trailing"},
      {"missing display", object(without(base, "display")), Kind::MissingField, "`display`"},
      {"client without platform",
       object(with(base, "client", R"({"name":"a","app":"b","version":"c"})")), Kind::MissingField,
       "client: missing field `platform`"},
      {"array of four", "[2," + kClient + "," + kAuth + "," + kCaps + "]", Kind::InvalidLength,
       "invalid length 4"},
      {"array of nine",
       "[2," + kClient + "," + kAuth + "," + kCaps + "," + kDisplay + ",null,[],null,1]",
       Kind::InvalidLength, "invalid length 9"},
      {"empty text", "", Kind::Eof, "EOF"},
      {"white space only", " \n\t", Kind::Eof, "EOF"},
      {"a string", R"("hello")", Kind::WrongType, "struct Hello"},
      {"not JSON", "{v:2}", Kind::Syntax, "byte 1"},
      {"cut short", object(base).substr(0, 40), Kind::Eof, "EOF"},
      {"form feed is no white space", object(base) + "\f", Kind::TrailingCharacters, "trailing"},
  };
  for (const Case& c : cases) {
    auto h = Hello::deserialize(c.text);
    ASSERT_FALSE(h.has_value()) << c.name;
    EXPECT_EQ(h.error().kind, c.kind) << c.name << ": " << h.error().text();
    EXPECT_NE(h.error().text().find(c.names), std::string::npos) << c.name << ": " << h.error().text();
  }
}

TEST(Hello, AcceptedEdges) {
  const Fields base = hello_fields();
  EXPECT_EQ(read_ok(object(with(base, "v", "0"))).v, 0);
  EXPECT_EQ(read_ok(object(with(base, "v", "255"))).v, 255);
  EXPECT_EQ(read_ok(object(base) + " \r\n\t ").v, 2);
  // An extra key is skipped with its value, however deep, at the top and inside.
  EXPECT_EQ(read_ok(object(with(base, "extra", R"({"a":[{"b":[1,2,{"c":null}]}],"d":"e"})"))),
            read_ok(object(base)));
  // This client repeats the fixture's values and adds the key x, so it has to follow when the
  // fixture changes, or the comparison fails.
  EXPECT_EQ(read_ok(object(with(base, "client",
                                R"({"name":"Ann's laptop","x":[[{}]],"app":"brindlet-player","version":"0.3.8","platform":"linux"})"))),
            read_ok(object(base)));
  // refresh_hz takes any JSON number.
  for (const char* hz : {"60", "60.0", "6e1", "600E-1"}) {
    auto h = read_ok(object(with(base, "display", std::string(R"({"width":1,"height":2,"refresh_hz":)") + hz + "}")));
    EXPECT_EQ(h.display.refresh_hz, 60.0f) << hz;
  }
  // The array form of the five required values takes the defaults.
  const Hello positional = read_ok("[2," + kClient + "," + kAuth + "," + kCaps + "," + kDisplay + "]");
  EXPECT_EQ(positional, read_ok(object(base)));
  // An identity with an unknown scheme is read; the identity check refuses it.
  EXPECT_EQ(read_ok(object(with(base, "identity", R"({"cert":"00","sig_alg":"md5","sig":"11"})")))
                .identity->sig_alg,
            "md5");
}

TEST(Hello, NestingLimitIs127Levels) {
  // The Hello itself is level 1: an unknown key may hold 126 more levels.
  const Fields base = hello_fields();
  // One level for the Hello plus 126 arrays makes 127, the deepest text accepted. One array more
  // makes 128.
  EXPECT_TRUE(Hello::deserialize(object(with(base, "x", nested_arrays(126)))).has_value());
  auto deep = Hello::deserialize(object(with(base, "x", nested_arrays(127))));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, Kind::TooDeep);
  // A deep value met before `kind` in an auth object counts too.
  auto auth = Hello::deserialize(
      object(with(base, "auth", R"({"x":)" + nested_arrays(126) + R"(,"kind":"cert"})")));
  // The Hello is level 1 and the auth object level 2, so 126 arrays reach level 128 here, although
  // they fit directly under the Hello.
  ASSERT_FALSE(auth.has_value());
  EXPECT_EQ(auth.error().kind, Kind::TooDeep);
  EXPECT_FALSE(Hello::deserialize(nested_arrays(128)).has_value());
}

TEST(Hello, StringsAreDecodedAndMustBeUtf8) {
  const Fields base = hello_fields();
  auto client = [&](const std::string& name) {
    return object(with(base, "client", R"({"name":")" + name + R"(","app":"a","version":"v","platform":"p"})"));
  };
  // A character above U+FFFF is escaped as a surrogate pair: d83d and de00 give 0x10000 + 0x3d *
  // 0x400 + 0x200 = 0x1f600, four bytes in UTF-8.
  EXPECT_EQ(read_ok(client(R"(A\u00e9\n\"\\\/\ud83d\ude00)")).client.name, "A\xc3\xa9\n\"\\/\xf0\x9f\x98\x80");
  EXPECT_EQ(read_ok(client("caf\xc3\xa9")).client.name, "caf\xc3\xa9");
  // In order: a byte UTF-8 never uses, a slash in an overlong two-byte form, a high surrogate
  // without its partner, an escape JSON does not have, a raw tab, which a JSON string must escape,
  // and a surrogate encoded as UTF-8.
  for (const std::string& bad : {std::string("\xff"), std::string("\xc0\xaf"), std::string(R"(\ud800)"),
                                std::string(R"(\x)"), std::string("tab\there"), std::string("\xed\xa0\x80")}) {
    auto h = Hello::deserialize(client(bad));
    ASSERT_FALSE(h.has_value()) << bad;
    EXPECT_EQ(h.error().kind, Kind::Syntax) << bad;
  }
}

// Fills optional parts and moves many fields off their defaults, because the round trip can miss a
// lost field whose value equals what the reader fills in. A new field of Hello needs such a value
// here.
Hello full_hello() {
  Hello h;
  h.client = {"Ann \"A\" Example", "brindlet-player", "0.3.8", "linux", "desktop"};
  h.auth = Auth{AuthShell{"inst-1", "bm9uY2Vub25jZW5vbmNl", "cHJvb2Y"}};
  h.caps.codecs.push_back({"hevc", {"main", "main10"}, 3840, 2160, 120});
  h.caps.media = {MediaMode::datagram, MediaMode::tcp};
  h.caps.fec = true;
  h.caps.audio = {{1, 2, 6}, 2};
  h.caps.input = {4, 0x0103, true, false};
  h.caps.tracks = {{"input", 3, 2}, {"model", 1, std::nullopt}};
  h.caps.ext = {"x-one"};
  h.display = {2560, 1440, 59.94f, true};
  h.app = "console";
  Subscribe video{"video", VideoParams{}, std::nullopt, std::nullopt, 12345};
  video.video->width = 1280;
  video.video->view = View::fill;
  video.video->region = Region{1, 2, 3, 4};
  video.video->hdr = true;
  h.subscribe = {video, Subscribe{"audio", std::nullopt, AudioParams{}, std::nullopt, std::nullopt},
                 Subscribe{"model", std::nullopt, std::nullopt, RecordsParams{65536}, std::nullopt}};
  h.identity = IdentityProof{"3082", "ecdsa-p256-sha256", "3045"};
  return h;
}

TEST(Hello, WriterRoundTripsAndWritesTheFixedForms) {
  const Hello h = full_hello();
  const std::string text = h.serialize();
  auto back = Hello::deserialize(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, h);

  // Keys in declaration order, optional ones left out when absent.
  Hello minimal;
  // v, max_datagram and temporal_layers are not set here, so the expected text also fixes their
  // defaults of 2, 1200 and 1. Empty lists and false flags are still written.
  minimal.client = {"n", "a", "v", "p", std::nullopt};
  minimal.auth = Auth{AuthCert{}};
  minimal.caps.media = {MediaMode::stream};
  minimal.display = {1920, 1080, 60.0f, false};
  EXPECT_EQ(minimal.serialize(),
            R"({"v":2,"client":{"name":"n","app":"a","version":"v","platform":"p"},"auth":{"kind":"cert"},)"
            R"("caps":{"codecs":[],"media":["stream"],"max_datagram":1200,"fec":false,"subframe":false,)"
            R"("temporal_layers":1,"audio":{"channels":[],"redundancy":0},"mic":false,)"
            R"("input":{"gamepad_slots":0,"gamepad_features":0,"touch":false,"pen":false},)"
            R"("frame_timing":false,"frame_acks":false,"hdr":false,"tracks":[],"ext":[]},)"
            R"("display":{"width":1920,"height":1080,"refresh_hz":60.0,"hdr":false},"subscribe":[]})");
}

TEST(Hello, RefreshRateForms) {
  struct Case {
    float hz;
    std::string written;
  };
  // Finite rates are written so that they read back to the same float, with .0 kept on whole
  // values. JSON has no infinity or NaN, so both become null, which the reader refuses for
  // refresh_hz.
  const std::vector<Case> cases = {{60.0f, "60.0"}, {59.94f, "59.94"}, {0.0f, "0.0"},
                                   {144.0f, "144.0"}, {1e20f, "1e+20"},
                                   {std::numeric_limits<float>::infinity(), "null"},
                                   {std::nanf(""), "null"}};
  for (const Case& c : cases) {
    Hello h = full_hello();
    h.display.refresh_hz = c.hz;
    const std::string text = h.serialize();
    // The closing comma stops a number from matching the start of a longer one, such as 59.94 in
    // 59.940001. It relies on another key following refresh_hz.
    EXPECT_NE(text.find("\"refresh_hz\":" + c.written + ","), std::string::npos) << c.written;
    auto back = Hello::deserialize(text);
    EXPECT_EQ(back.has_value(), std::isfinite(c.hz)) << c.written;
    if (back) {
      EXPECT_EQ(back->display.refresh_hz, c.hz);
    }
  }
}

TEST(Hello, ErrorsNameTheFieldNeverASecret) {
  const Fields base = hello_fields();
  // The secret stands where an error could pick it up: in a token that is repeated later, with
  // kind before or after it, in text behind the object, and in a neighbour of the faulty field.
  const std::vector<std::string> texts = {
      object(with(base, "auth", R"({"kind":"link","token":"tk-SECRET-4711","extra":5,"token":"x"})")),
      object(with(base, "auth", R"({"token":"tk-SECRET-4711","kind":"pass","token":"y"})")),
      object(with(base, "v", "300")) + R"( "tk-SECRET-4711")",
      object(with(base, "identity", R"({"cert":"tk-SECRET-4711","sig_alg":"ed25519","sig":5})")),
  };
  for (const std::string& text : texts) {
    auto h = Hello::deserialize(text);
    ASSERT_FALSE(h.has_value()) << text;
    EXPECT_EQ(h.error().text().find("SECRET"), std::string::npos) << h.error().text();
  }
  auto sig = Hello::deserialize(texts.back());
  EXPECT_EQ(sig.error().path, "identity.sig");
}

}  // namespace
}  // namespace brindlet_msp
