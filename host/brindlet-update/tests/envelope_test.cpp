/*
 * Checks how the bytes of a signed envelope turn into an offer, into "nothing newer" or into a
 * refusal with an exact message. The tests start from one valid manifest, change a member, and
 * have the text signed, wrapped and opened against a build that runs version 0.3.8. The signature
 * covers the manifest text byte for byte, so a change made before signing tests the reader and one
 * made afterwards tests the signature. Together they pin the order of the checks: key and
 * signature, then the manifest's form, product and channel, then the version, and the package
 * entry last. The final test takes its key and signature from the openssl tool instead of the test
 * signer.
 */
#include "brindlet_update/manifest.hpp"

#include "support/signer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

using brindlet_update::EnvelopeCheck;
using brindlet_update::ManifestError;
using brindlet_update::Offer;
using brindlet_update::Version;
using update_test::envelope;
using update_test::Signer;

// 64 lowercase hex digits, the form the package check accepts; the refused digests further down
// are small changes to it.
const std::string good_sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A valid manifest, newer than the running 0.3.8. The ordered type keeps members in the order they
// are inserted here, and tests depend on that: speaks is at position 6, packages at position 7,
// and "format" opens the text.
nlohmann::ordered_json good_manifest() {
  nlohmann::ordered_json m;
  m["format"] = 1;
  m["product"] = "brindlet";
  m["channel"] = "release";
  m["version"] = "0.4.0";
  m["published_ms"] = 1765843200000;
  m["notes"] = "Faster start.\nFewer stalls.";
  m["speaks"] = {{"msp", 2}, {"model", 1}, {"model_oldest", 1}};
  m["packages"]["linux-x86_64"] = {{"file", "0.4.0/brindlet-0.4.0.zip"}, {"size", 1234}, {"sha256", good_sha}};
  m["packages"]["macos-arm64"] = {{"file", "0.4.0/brindlet-0.4.0-mac.zip"}, {"size", 99}, {"sha256", good_sha}};
  return m;
}

// Fixture with a release key for each test. check() trusts that key alone, under the id
// "release-1", so a body signed by another Signer is refused unless the test changes the trusted
// keys.
class Envelope : public ::testing::Test {
 protected:
  EnvelopeCheck check() const {
    return EnvelopeCheck{.keys = {release_.trusted("release-1")},
                         .channel = "release",
                         .running_version = *Version::parse("0.3.8"),
                         .platform = "linux-x86_64",
                         .manifest_address = "https://updates.example/u/release/manifest.json"};
  }

  // The manifest text as signed and carried, signed by the release key.
  std::string signed_body(const std::string& manifest) const {
    // The same string is signed and carried. Dumping the manifest twice with different spacing
    // would break the signature.
    return envelope("release-1", manifest, release_.sign_hex(manifest));
  }

  // There are three results: an error for a refusal, an empty optional when the manifest is fine
  // but not newer, and an offer.
  std::expected<std::optional<Offer>, ManifestError> open(std::string_view body) const {
    return brindlet_update::open_envelope(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), check());
  }

  // The refusal text for a body, or "offer" / "nothing newer".
  std::string outcome(std::string_view body) const {
    const auto result = open(body);
    if (!result) return result.error().text();
    return result->has_value() ? "offer" : "nothing newer";
  }

  std::string outcome_of(const nlohmann::ordered_json& manifest) const { return outcome(signed_body(manifest.dump())); }

  Signer release_;
};

TEST_F(Envelope, AGoodOneIsAnOfferWhosePackageLiesBesideTheManifest) {
  // Signed with indentation, while most tests use the compact form: the reader takes the text as
  // it was signed and does not normalise it first.
  const auto result = open(signed_body(good_manifest().dump(2)));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_TRUE(result->has_value());
  const Offer& offer = **result;
  EXPECT_EQ(offer.version.text(), "0.4.0");
  // The package address is the manifest's address with its last component, manifest.json, replaced
  // by the entry's file.
  EXPECT_EQ(offer.url, "https://updates.example/u/release/0.4.0/brindlet-0.4.0.zip");
  EXPECT_EQ(offer.package, (brindlet_update::Package{"0.4.0/brindlet-0.4.0.zip", 1234, good_sha}));
  // The line break in the notes is removed, not turned into a space, so the two sentences touch.
  EXPECT_EQ(offer.notes, "Faster start.Fewer stalls.");
  EXPECT_EQ(offer.speaks, (brindlet_update::Speaks{2, 1, 1}));
}

TEST_F(Envelope, ArrayFormsReadLikeObjects) {
  const auto m = good_manifest();
  nlohmann::ordered_json positional = nlohmann::ordered_json::array();
  // An array carries the values without names, so their order alone says which member is which.
  for (const auto& [name, value] : m.items()) positional.push_back(value);
  // Positions 6 and 7 are speaks and packages. packages stays an object because its keys are
  // platform names; only the entry inside it becomes an array.
  positional[6] = nlohmann::ordered_json::array({2, 1, 1});
  positional[7]["linux-x86_64"] = nlohmann::ordered_json::array({"0.4.0/brindlet-0.4.0.zip", 1234, good_sha});
  const std::string text = positional.dump();
  const std::string body = nlohmann::ordered_json::array({"release-1", text, release_.sign_hex(text)}).dump();
  // White space around the envelope is allowed, as it lies outside the signed text.
  const auto result = open(" \n" + body + "\r\n\t");
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->url, "https://updates.example/u/release/0.4.0/brindlet-0.4.0.zip");
  EXPECT_EQ((*result)->speaks, (brindlet_update::Speaks{2, 1, 1}));
}

TEST_F(Envelope, OneChangedByteOfTheManifestBreaksTheSignature) {
  const std::string text = good_manifest().dump();
  const std::string signature = release_.sign_hex(text);
  auto reordered = nlohmann::ordered_json::object();
  reordered["product"] = "brindlet";
  const auto good = good_manifest();
  // "product" was inserted first, and assigning to it again keeps its place. The result has the
  // same members and values as the original but begins with another one.
  for (const auto& [name, value] : good.items()) reordered[name] = value;
  // The third variant changes the version, which is the first place where "0.4.0" occurs, and
  // keeps the length of the text.
  const std::string variants[] = {
      text + " ",                                  // white space the JSON does not care about
      reordered.dump(),                            // the same members in another order
      std::string(text).replace(text.find("0.4.0"), 5, "0.4.1"),
  };
  for (const auto& changed : variants) {
    EXPECT_EQ(outcome(envelope("release-1", changed, signature)), "the signature does not verify") << changed;
  }
  // The control case: the unchanged text with the same signature is accepted, so the refusals
  // above come from the changes alone.
  EXPECT_EQ(outcome(envelope("release-1", text, signature)), "offer");
  // A signature that is not 64 bytes, or not hex, does not verify either.
  EXPECT_EQ(outcome(envelope("release-1", text, signature.substr(0, 126))), "the signature does not verify");
  // This is 65 bytes, of which the first 64 are the valid signature. A check that looked only at
  // the first 64 would accept it.
  EXPECT_EQ(outcome(envelope("release-1", text, signature + "00")), "the signature does not verify");
  // The length is still 128 characters, so here it is the hex decoding that must refuse.
  EXPECT_EQ(outcome(envelope("release-1", text, "zz" + signature.substr(2))), "the signature does not verify");
  // Another key's signature under the release key's id.
  EXPECT_EQ(outcome(envelope("release-1", text, Signer().sign_hex(text))), "the signature does not verify");
}

TEST_F(Envelope, AKeyOfTheOtherChannelIsNotTrusted) {
  const Signer preview;
  const std::string keys = "preview-1 " + preview.public_hex() + " preview\nrelease-1 " + release_.public_hex() +
                           " release\n";
  auto c = check();
  // The text lists both keys, but parsing it for "release" leaves the preview key out. The body
  // below is correctly signed by that key, so the refusal names the key id and not the signature.
  c.keys = *brindlet_update::parse_trusted_keys(keys, "release");
  const std::string text = good_manifest().dump();
  const std::string body = envelope("preview-1", text, preview.sign_hex(text));
  const auto result =
      brindlet_update::open_envelope(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), c);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "signed by a key this build does not trust: preview-1");
}

TEST_F(Envelope, TheManifestMustBeFormatOneForThisProductAndChannel) {
  auto format2 = good_manifest();
  format2["format"] = 2;
  EXPECT_EQ(outcome_of(format2), "not a manifest: format 2");
  auto preview = good_manifest();
  preview["channel"] = "preview";
  EXPECT_EQ(outcome_of(preview), "the manifest is for brindlet preview");
  // The product name is compared with regard to case.
  auto other = good_manifest();
  other["product"] = "Brindlet";
  EXPECT_EQ(outcome_of(other), "the manifest is for Brindlet release");
  auto bad_version = good_manifest();
  bad_version["version"] = "0.4";
  // Only the beginning is compared, because the rest is the version parser's own explanation.
  // "0.4" lacks the third number.
  EXPECT_TRUE(outcome_of(bad_version).starts_with("not a manifest: version: ")) << outcome_of(bad_version);
}

TEST_F(Envelope, NothingNewerIsNotCheckedFurtherEvenWithABrokenPackage) {
  // These are the running version itself, older ones, a release candidate that ranks below its
  // release, and a version that differs only in build metadata, which does not make it newer.
  for (const char* version : {"0.3.8", "0.3.7", "0.3.8-rc.1", "0.1.99", "0.3.8+rebuilt.0"}) {
    auto m = good_manifest();
    m["version"] = version;
    // First the platform's entry is missing, then all three of its members are bad. Neither is
    // reported, because the version is compared before the package is looked at.
    m["packages"].erase("linux-x86_64");
    EXPECT_EQ(outcome_of(m), "nothing newer") << version;
    m["packages"]["linux-x86_64"] = {{"file", "../x"}, {"size", 0}, {"sha256", "X"}};
    EXPECT_EQ(outcome_of(m), "nothing newer") << version;
  }
  auto newer = good_manifest();
  // A release candidate of a later version ranks above the running 0.3.8 and is offered.
  newer["version"] = "0.3.9-rc.1";
  EXPECT_EQ(outcome_of(newer), "offer");
}

TEST_F(Envelope, PackageEntriesAreCheckedInOrder) {
  struct Case {
    nlohmann::ordered_json file;
    nlohmann::ordered_json size;
    std::string sha256;
    std::string outcome;
  };
  // 196 letters and ".zip" make 200 characters, the longest file name accepted; one more is
  // refused.
  const std::string at_limit = std::string(196, 'a') + ".zip";
  // The accepted sizes run from 1 to 1073741824 bytes, which is 1 GiB, and both neighbours of that
  // range are refused. In the last case all three members are bad and the message names the file,
  // so the file is checked first.
  const Case cases[] = {
      {"0.3.9/brindlet-0.3.9.zip", 1, good_sha, "offer"},
      {"0.3.9/../brindlet.zip", 1, good_sha, "a package entry is not usable: file 0.3.9/../brindlet.zip"},
      {".hidden/brindlet.zip", 1, good_sha, "a package entry is not usable: file .hidden/brindlet.zip"},
      {"0.3.9//brindlet.zip", 1, good_sha, "a package entry is not usable: file 0.3.9//brindlet.zip"},
      {"/brindlet.zip", 1, good_sha, "a package entry is not usable: file /brindlet.zip"},
      {"0.3.9/", 1, good_sha, "a package entry is not usable: file 0.3.9/"},
      {"", 1, good_sha, "a package entry is not usable: file "},
      {"brindlet 0.3.9.zip", 1, good_sha, "a package entry is not usable: file brindlet 0.3.9.zip"},
      {"a\\b.zip", 1, good_sha, "a package entry is not usable: file a\\b.zip"},
      {at_limit, 1, good_sha, "offer"},
      {at_limit + "x", 1, good_sha, "a package entry is not usable: file " + at_limit + "x"},
      {"p.zip", 0, good_sha, "a package entry is not usable: size 0"},
      {"p.zip", 1073741825, good_sha, "a package entry is not usable: size 1073741825"},
      {"p.zip", 1073741824, good_sha, "offer"},
      {"p.zip", 5, "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",
       "a package entry is not usable: sha256"},
      {"p.zip", 5, good_sha.substr(1), "a package entry is not usable: sha256"},
      {"p.zip", 5, good_sha + "0", "a package entry is not usable: sha256"},
      {"../p.zip", 0, "X", "a package entry is not usable: file ../p.zip"},
  };
  for (const auto& c : cases) {
    auto m = good_manifest();
    // Newer than the running 0.3.8; otherwise the answer would be "nothing newer" and the entry
    // would not be checked.
    m["version"] = "0.3.9";
    m["packages"]["linux-x86_64"] = {{"file", c.file}, {"size", c.size}, {"sha256", c.sha256}};
    EXPECT_EQ(outcome_of(m), c.outcome) << c.file;
  }
  auto missing = good_manifest();
  // The entry for macos-arm64 is still there, but a package for another platform does not help.
  missing["packages"].erase("linux-x86_64");
  EXPECT_EQ(outcome_of(missing), "a package entry is not usable: no package for linux-x86_64");
}

TEST_F(Envelope, NotesLoseControlCharactersAndStopAt240) {
  struct Case {
    std::string notes;
    std::string cleaned;
  };
  // The limit counts characters, not bytes, and only those left after cleaning: 239 x, two dropped
  // line breaks and one é make 240 characters in 241 bytes. U+0085 is a control character and
  // goes, while the no-break space U+00A0 stays. The literals are split because a following c, d
  // or e would be read as part of the hex escape.
  const Case cases[] = {
      {std::string(300, 'n'), std::string(240, 'n')},
      {"\n\r\n\n\r", ""},
      {"a\tb\x7f" "c\xc2\x85" "d\xc2\xa0" "e", "abcd\xc2\xa0" "e"},
      {std::string(239, 'x') + "\n\n\xc3\xa9\xc3\xa9", std::string(239, 'x') + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto m = good_manifest();
    m["notes"] = c.notes;
    const auto result = open(signed_body(m.dump()));
    ASSERT_TRUE(result.has_value() && result->has_value()) << c.notes;
    EXPECT_EQ((*result)->notes, c.cleaned);
  }
}

TEST_F(Envelope, JsonRefusalsSayWhereTheReaderStood) {
  const std::string text = good_manifest().dump();
  const std::string sig = release_.sign_hex(text);
  struct Case {
    std::string body;
    std::string message;
  };
  // Lines and columns count from 1. A wrong value is reported where it starts, a duplicate at the
  // second name, a missing field at the closing brace, and an early end one past the last
  // character: {"key":"release-1" has 18 characters, so column 19. The text with a zero byte is
  // given its length of 12, as a plain literal would end at that byte.
  const Case cases[] = {
      {"{\n  \"key\": 1, \"manifest\": \"m\", \"signature\": \"\"}",
       "not a manifest: invalid type: number, expected a string at line 2 column 10"},
      {"{\"key\":\"release-1\"", "not a manifest: EOF while parsing an object at line 1 column 19"},
      {"{\"key\":\"a\",\"manifest\":\"m\"}", "not a manifest: missing field `signature` at line 1 column 26"},
      {"{\"key\":\"a\",\"key\":\"b\",\"manifest\":\"m\",\"signature\":\"\"}",
       "not a manifest: duplicate field `key` at line 1 column 12"},
      {envelope("release-1", text, sig) + " x", "not a manifest: trailing characters at line 1 column " +
                                                    std::to_string(envelope("release-1", text, sig).size() + 2)},
      {"[\"release-1\",\"m\"]", "not a manifest: invalid length 2, expected struct Envelope with 3 members at line 1 column 17"},
      {"\xEF\xBB\xBF{}", "not a manifest: expected value at line 1 column 1"},
      {std::string("{\"key\":\"a\0\"}", 12), "not a manifest: control character in a string at line 1 column 10"},
      {"{\"key\":\"\xff\"}", "not a manifest: invalid UTF-8 in a string at line 1 column 9"},
      {"{\"key\":\"\\ud800\"}", "not a manifest: lone surrogate at line 1 column 9"},
      {"", "not a manifest: EOF while parsing a value at line 1 column 1"},
      {"\"envelope\"", "not a manifest: invalid type: string, expected struct Envelope at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.message) << c.body;

  // Inside the manifest, the position is the manifest text's own.
  const std::string bad_manifest = "{\"format\":1,\n\"product\":\"brindlet\"}";
  // The second line, "product":"brindlet"}, has 21 characters, so column 21 is the closing brace
  // where the missing field is noticed.
  EXPECT_EQ(outcome(signed_body(bad_manifest)), "not a manifest: missing field `channel` at line 2 column 21");
  std::string negative = good_manifest().dump();
  // The first 11 characters are {"format":1 and are swapped for the same with -1. This happens
  // before signing, so the signature holds and the number itself is refused, at the minus sign in
  // column 11.
  negative.replace(0, 11, "{\"format\":-1");
  EXPECT_EQ(outcome(signed_body(negative)), "not a manifest: invalid value: -1, expected u32 at line 1 column 11");
}

TEST_F(Envelope, ManifestsAreReadOnlyAfterTheirSignatureVerified) {
  const std::string text = good_manifest().dump();
  // Other tests in the same process raise this counter too, so only the difference from here on
  // says anything.
  const auto before = brindlet_update::manifest_parse_count();
  EXPECT_EQ(outcome(envelope("release-1", text, Signer().sign_hex(text))), "the signature does not verify");
  EXPECT_EQ(outcome(envelope("release-2", text, release_.sign_hex(text))),
            "signed by a key this build does not trust: release-2");
  // Neither a wrong signature nor an unknown key id, even with a signature that is correct for the
  // text, lets the manifest reach the parser.
  EXPECT_EQ(brindlet_update::manifest_parse_count(), before);
  EXPECT_EQ(outcome(signed_body(text)), "offer");
  EXPECT_EQ(brindlet_update::manifest_parse_count(), before + 1);
}

// The release signing step uses the openssl tool: its signature over the
// context line and the manifest verifies here.
TEST(EnvelopeSignedByOpenssl, VerifiesWithTheKeyTheToolMade) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "update-openssl-sign";
  std::filesystem::create_directories(dir);
  const auto key = dir / "release.pem", pub = dir / "release.pub.der", message = dir / "message",
             sig = dir / "message.sig";
  const std::string manifest = good_manifest().dump(1);
  // The context goes directly in front of the manifest, with nothing added between them. The
  // temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(message, std::ios::binary) << brindlet_update::signed_context << manifest;
  // The steps are joined with && so that a failed one stops the rest and gives a nonzero status.
  // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin.
  const std::string commands =
      "openssl genpkey -algorithm ed25519 -out " + key.string() +
      " && openssl pkey -in " + key.string() + " -pubout -outform DER -out " + pub.string() +
      " && openssl pkeyutl -sign -rawin -inkey " + key.string() + " -in " + message.string() + " -out " + sig.string();
  ASSERT_EQ(std::system(commands.c_str()), 0) << commands;

  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const auto der = read(pub);  // SubjectPublicKeyInfo: the raw key is its last 32 bytes
  // 12 bytes of fixed header and the 32 byte key; another length would mean that the last 32 bytes
  // are not the key.
  ASSERT_EQ(der.size(), 44u);
  const auto signature = read(sig);
  ASSERT_EQ(signature.size(), 64u);
  const std::string keys = "release-1 " + brindlet_update::hex_encode(std::span(der).last(32)) + " release\n";

  EnvelopeCheck c{.keys = *brindlet_update::parse_trusted_keys(keys, "release"),
                  .channel = "release",
                  .running_version = *Version::parse("0.3.8"),
                  .platform = "linux-x86_64",
                  .manifest_address = "https://updates.example/release/manifest.json"};
  // The envelope carries the manifest without the context, so the opening side has to put the
  // context in front again before it verifies.
  const std::string body = envelope("release-1", manifest, brindlet_update::hex_encode(signature));
  const auto result =
      brindlet_update::open_envelope(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), c);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->url, "https://updates.example/release/0.4.0/brindlet-0.4.0.zip");
  std::filesystem::remove_all(dir);
}

}  // namespace
