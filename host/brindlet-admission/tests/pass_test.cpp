// Pass::parse on passes signed by the openssl tool: shape, encoding, the claims
// reader's rules, the signature and the claims' own checks.
#include "brindlet_admission/base64url.hpp"
#include "brindlet_admission/pass.hpp"
#include "support/pass_signer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlet_admission {
namespace {

using testing::PassSigner;
using Json = nlohmann::json;

// In milliseconds. A fixed time in the past works because Pass::parse takes no clock: it can only
// compare the signed times with each other.
constexpr std::int64_t kIat = 1'700'000'000'000;

// Returns a view, not a copy, so the characters must outlive its use. Passing a temporary string
// is fine within a single expression, as KeyAndSignature does.
std::span<const std::uint8_t> pass_bytes(std::string_view s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// GoogleTest builds a new fixture for each test, so each has its own signer. `signer` must stay
// declared before `keys`, because members are initialised in declaration order and the key table
// is filled from the signer.
class PassParse : public ::testing::Test {
 protected:
  PassSigner signer;
  std::vector<PassKey> keys{signer.key()};

  std::expected<Pass, PassError> parse(std::string_view text) const { return Pass::parse(keys, text); }
  // Returns a new object on each call, so a test can change its claims without touching another
  // case.
  Json good() const { return testing::friend_claims("p1", "alice", "comp", kIat); }
};

TEST_F(PassParse, AGoodPassGivesItsClaims) {
  const auto out = parse(signer.pass(good()));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->claims.id, "p1");
  EXPECT_EQ(out->claims.person, (PassPerson{"alice", "Name of alice", std::nullopt}));
  EXPECT_EQ(out->claims.came_by, PassCameBy::friend_);
  // Half of the 120'000 ms that ClaimChecksAreBadClaims shows to be the longest allowed span.
  EXPECT_EQ(out->claims.exp - out->claims.iat, 60'000);
}

TEST_F(PassParse, ShapeAndEncodingFaultsAreMalformed) {
  const std::string pass = signer.pass(good());
  // The signature follows the last dot. The payload starts after the four characters of "pp1.",
  // hence substr(4, last - 4).
  const auto last = pass.rfind('.');
  const std::string payload = pass.substr(4, last - 4);
  const std::string sig = pass.substr(last + 1);
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty payload", "pp1.." + sig},
      {"other prefix", "pp2." + payload + "." + sig},
      {"dot inside the payload", "pp1." + payload.substr(0, 4) + "." + payload.substr(4) + "." + sig},
      {"nothing after the last dot", "pp1." + payload + "."},
      {"= in a part", "pp1." + payload + "=." + sig},
      {"+ in the signature", "pp1." + payload + "." + sig.substr(0, 10) + "+" + sig.substr(11)},
      {"a signature of 63 bytes", "pp1." + payload + "." + base64url_encode(std::vector<std::uint8_t>(63, 1))},
      {"a byte above 0x7f", "pp1." + payload + "\x80." + sig},
      {"no dots at all", "pp1"},
  };
  // Each case spoils one thing and keeps the real payload or signature around it. The error must
  // be Malformed and not BadSignature, so shape is judged before the signature. The 63 bytes, for
  // example, encode to 84 valid characters; only their length is wrong.
  for (const auto& c : cases) {
    const auto out = parse(c.text);
    ASSERT_FALSE(out.has_value()) << c.what;
    EXPECT_EQ(out.error(), PassError::Malformed) << c.what;
  }
}

TEST_F(PassParse, ALongestPassIsReadAndOneOf4097BytesIsNot) {
  // Padding the claims with an unlisted key brings the text to exactly the limit.
  const auto sized = [&](std::size_t total) {
    Json c = good();
    // Every 3 bytes of JSON are 4 characters; find the pad that lands on `total`.
    for (std::size_t pad = 0; pad < 4000; ++pad) {
      // Each pad character adds one byte of JSON, so the search moves in the smallest possible
      // steps.
      c["pad"] = std::string(pad, 'x');
      const std::size_t json = c.dump().size();
      // Four characters of prefix, the unpadded payload rounded up, one dot, and 86 characters for
      // a 64-byte signature. For 4095 the payload has 4004 characters, from 3003 bytes of JSON;
      // one byte more gives 4006 characters and a text of 4097.
      const std::size_t text = 4 + (json * 4 + 2) / 3 + 1 + 86;
      if (text == total) return signer.pass(c);
    }
    return std::string();
  };
  // With a 64-byte signature no valid pass is exactly 4096 bytes long (its
  // payload would be 4005 characters, which no byte string encodes to): 4095
  // is the longest that can be read.
  const std::string at_limit = sized(4095);
  const std::string over = sized(4097);
  // These sizes check the setup. They fail if no pad fitted, or if the signer wrote the JSON
  // differently from the dump() measured above.
  ASSERT_EQ(at_limit.size(), 4095u);
  ASSERT_EQ(over.size(), 4097u);
  EXPECT_TRUE(parse(at_limit).has_value());
  EXPECT_EQ(parse(over).error(), PassError::Malformed);
}

TEST_F(PassParse, TheClaimsReaderRules) {
  // Returns text rather than a Json value, so these cases can sit beside hand-written ones. A Json
  // object holds each key once, so a repeated key has to be written by hand, and so does a number
  // spelled 2e3.
  const auto with = [&](auto change) {
    Json c = good();
    change(c);
    return c.dump();
  };
  // The numbers sit just outside their ranges: 4294967296 is 2^32, and 9223372036854775808 is one
  // more than the largest signed 64-bit value. The array form goes by position, twelve places with
  // null for an absent option, so leaving out even a trailing null is an error.
  const struct {
    const char* what;
    std::string json;
    std::optional<PassError> error;  // none: reads and verifies
  } cases[] = {
      {"an unlisted key is skipped", with([](Json& c) { c["extra"] = {{"deep", {1, 2, 3}}}; }), std::nullopt},
      {"v twice", R"({"v":1,"v":1,"kind":"pass","id":"p1","key":"k1","computer":"comp","person":{"id":"a","name":"A"},"came_by":"friend","iat":1,"exp":2})",
       PassError::Malformed},
      {"a missing required key", with([](Json& c) { c.erase("computer"); }), PassError::Malformed},
      {"optional keys null", with([](Json& c) { c["device"] = nullptr; c["squad"] = nullptr; c["cert_sha256"] = nullptr; }),
       std::nullopt},
      {"iat with a fraction", with([](Json& c) { c["iat"] = 1.5; }), PassError::Malformed},
      {"exp with an exponent", R"({"v":1,"kind":"pass","id":"p1","key":"k1","computer":"comp","person":{"id":"a","name":"A"},"came_by":"friend","iat":1,"exp":2e3})",
       PassError::Malformed},
      {"v above 32 bits", with([](Json& c) { c["v"] = 4294967296ll; }), PassError::Malformed},
      {"v negative", with([](Json& c) { c["v"] = -1; }), PassError::Malformed},
      {"iat past 64 bits", R"({"v":1,"kind":"pass","id":"p1","key":"k1","computer":"comp","person":{"id":"a","name":"A"},"came_by":"friend","iat":9223372036854775808,"exp":2})",
       PassError::Malformed},
      {"came_by another word", with([](Json& c) { c["came_by"] = "link"; }), PassError::Malformed},
      {"came_by as a one-key object", with([](Json& c) { c["came_by"] = {{"friend", nullptr}}; }), std::nullopt},
      {"came_by object with two keys", with([](Json& c) { c["came_by"] = {{"friend", nullptr}, {"squad", nullptr}}; }),
       PassError::Malformed},
      {"came_by object with a value", with([](Json& c) { c["came_by"] = {{"friend", 1}}; }), PassError::Malformed},
      {"a person key twice", R"({"v":1,"kind":"pass","id":"p1","key":"k1","computer":"comp","person":{"id":"a","id":"b","name":"A"},"came_by":"friend","iat":1,"exp":2})",
       PassError::Malformed},
      {"the array form", R"([1,"pass","p1","k1","comp",["a","A",null],"friend",null,null,1,2,null])", std::nullopt},
      {"the array form one short", R"([1,"pass","p1","k1","comp",["a","A",null],"friend",null,null,1,2])",
       PassError::Malformed},
      {"a nested array one short", R"([1,"pass","p1","k1","comp",["a","A"],"friend",null,null,1,2,null])",
       PassError::Malformed},
      {"trailing text", good().dump() + " x", PassError::Malformed},
      {"trailing white space", good().dump() + " \n", std::nullopt},
  };
  for (const auto& c : cases) {
    // pass_text signs the text exactly as given, so the signature fits even for broken JSON and
    // the refusal has to come from the claims reader.
    const auto out = parse(signer.pass_text(c.json));
    if (c.error) {
      ASSERT_FALSE(out.has_value()) << c.what;
      EXPECT_EQ(out.error(), *c.error) << c.what;
    } else {
      // The error may be read only when there is no value, so 0 is printed in the other case.
      EXPECT_TRUE(out.has_value()) << c.what << " " << (out ? 0 : static_cast<int>(out.error()));
    }
  }
}

TEST_F(PassParse, KeyAndSignature) {
  // A key name not in the table is UnknownKey before the signature is looked at.
  Json other = good();
  // The signer still signs with its own key; only the name in the claims changes.
  other["key"] = "k2";
  EXPECT_EQ(parse(signer.pass(other)).error(), PassError::UnknownKey);

  // A flipped signature byte, and a payload re-encoded with the same meaning.
  std::string pass = signer.pass(good());
  // Flipping a bit in the decoded bytes keeps the signature at 64 bytes, so its shape still passes
  // and only verification can fail.
  auto sig = *base64url_decode(pass.substr(pass.rfind('.') + 1));
  sig[10] ^= 1;
  EXPECT_EQ(parse(pass.substr(0, pass.rfind('.') + 1) + base64url_encode(sig)).error(), PassError::BadSignature);
  // dump(2) adds line breaks and indents: the same claims in other bytes. The old signature no
  // longer fits, because it covers the encoded text and not its meaning.
  const std::string reencoded = "pp1." + base64url_encode(pass_bytes(good().dump(2))) + pass.substr(pass.rfind('.'));
  EXPECT_EQ(parse(reencoded).error(), PassError::BadSignature);

  // Another key under the same name does not verify.
  PassSigner stranger("k1");
  EXPECT_EQ(parse(stranger.pass(good())).error(), PassError::BadSignature);
  // The first entry of a name decides.
  const std::vector<PassKey> two{stranger.key(), signer.key()};
  // The signer's own key is in the table, but second. The stranger's k1 comes first and no later
  // entry of that name is tried, so order in the table matters.
  EXPECT_EQ(Pass::parse(two, signer.pass(good())).error(), PassError::BadSignature);
}

TEST_F(PassParse, ClaimChecksAreBadClaims) {
  // Unlike the helper in TheClaimsReaderRules this returns the Json itself, since signer.pass does
  // the encoding.
  const auto with = [&](auto change) {
    Json c = good();
    change(c);
    return c;
  };
  // All of these are readable JSON of the right types, so v 2 is BadClaims here while v -1 is
  // Malformed above. The span exp - iat must be above 0 and at most 120'000, both edges being
  // tested. For INT64_MIN and INT64_MAX the difference does not fit in 64 signed bits, yet the
  // pass must still be refused.
  const struct {
    const char* what;
    Json claims;
    bool ok;
  } cases[] = {
      {"v 2", with([](Json& c) { c["v"] = 2; }), false},
      {"kind other", with([](Json& c) { c["kind"] = "ticket"; }), false},
      {"empty id", with([](Json& c) { c["id"] = ""; }), false},
      {"empty computer", with([](Json& c) { c["computer"] = ""; }), false},
      {"empty person id", with([](Json& c) { c["person"]["id"] = ""; }), false},
      {"friend with a device", with([](Json& c) { c["device"] = {{"id", "d"}, {"name", "n"}}; }), false},
      {"own_device without device", with([](Json& c) { c["came_by"] = "own_device"; }), false},
      {"own_device with an empty device id",
       testing::own_device_claims("p1", "", "comp", kIat), false},
      {"own_device", testing::own_device_claims("p1", "dev", "comp", kIat, kIat + 5), true},
      {"squad with an empty share", testing::squad_claims("p1", "bob", "sq", "", "comp", kIat), false},
      {"squad", testing::squad_claims("p1", "bob", "sq", "owner", "comp", kIat), true},
      {"exp - iat 120000", with([](Json& c) { c["exp"] = kIat + 120'000; }), true},
      {"exp - iat 120001", with([](Json& c) { c["exp"] = kIat + 120'001; }), false},
      {"exp = iat", with([](Json& c) { c["exp"] = kIat; }), false},
      {"far apart signed times", with([](Json& c) { c["iat"] = INT64_MIN; c["exp"] = INT64_MAX; }), false},
      {"cert_sha256 lower hex", with([](Json& c) { c["cert_sha256"] = std::string(64, 'a'); }), true},
      {"cert_sha256 upper hex", with([](Json& c) { c["cert_sha256"] = std::string(64, 'A'); }), false},
      {"cert_sha256 of 63", with([](Json& c) { c["cert_sha256"] = std::string(63, 'a'); }), false},
  };
  for (const auto& c : cases) {
    const auto out = parse(signer.pass(c.claims));
    if (c.ok) {
      EXPECT_TRUE(out.has_value()) << c.what;
    } else {
      ASSERT_FALSE(out.has_value()) << c.what;
      // BadClaims, not BadSignature or Malformed, shows that the refusal is about what the claims
      // say.
      EXPECT_EQ(out.error(), PassError::BadClaims) << c.what;
    }
  }
}

}  // namespace
}  // namespace brindlet_admission
