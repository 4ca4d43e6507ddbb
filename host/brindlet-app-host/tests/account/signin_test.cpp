// Keys, signed messages, the service error and the answer readers.
#include "brindlet_app_host/account/messages.hpp"
#include "brindlet_app_host/account/session.hpp"
#include "brindlet_app_host/account/signed_words.hpp"
#include "brindlet_app_host/account/vault_stores.hpp"

#include <brindlet_admission/base64url.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace signin = brindlet_app_host::signin;
namespace vault = brindlet_app_host::vault;
using signin::ServerError;
using Bytes = std::vector<std::uint8_t>;

// Builds a context whose keys live in memory. A test that passes its own store keeps a handle to
// it, so it can count entries or make reads fail behind the context's back; the others get a fresh
// store and share no keys.
std::shared_ptr<signin::SignInContext> context_for(std::string server,
                                                   std::shared_ptr<vault::MemoryStore> store = nullptr) {
  if (!store) store = std::make_shared<vault::MemoryStore>();
  return signin::SignInContext::make(server, {}, std::make_shared<vault::Vault>("app.brindlet", store));
}

TEST(ServerName, ReducesTheServiceAddress) {
  // The rows also fix the order of steps. Ending dots are expected to go before the default port
  // does: "api.example..." loses all its dots, while "api.example.:443" ends in the port at that
  // moment and keeps its dot. A port is dropped only when it is the scheme's default, so 8443
  // stays, and "80" without a colon is a host.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"https://Api.Brindlet.APP:443/v1/x", "api.brindlet.app"},
      {"http://Api.Example:80/", "api.example"},
      {"https://api.example:8443/x", "api.example:8443"},
      {"https://api.example.../", "api.example"},
      {"https://api.example.:443", "api.example."},
      {"http://api.example.:80", "api.example."},
      {"api.example:443", "api.example"},
      {"https://x/y://z", "x"},
      {":80", ""},
      {"80", "80"},
      {"", ""},
  };
  for (const auto& [address, name] : cases) EXPECT_EQ(signin::server_name(address), name) << address;
}

TEST(SignInContext, DropsEveryTrailingSlash) {
  // Only the slashes go here; unlike server_name, the scheme stays. The client's base must match,
  // or requests would be built on another address than the context reports.
  EXPECT_EQ(context_for("https://s.example///")->server(), "https://s.example");
  EXPECT_EQ(context_for("https://s.example///")->client().base(), "https://s.example");
}

TEST(KeyDocument, AMadeKeyIs83BytesAndReadsBack) {
  auto store = std::make_shared<vault::MemoryStore>();
  auto context = context_for("https://s", store);
  const auto made = signin::load_or_create_key(*context, "host-key");
  ASSERT_TRUE(made) << made.error();
  const auto stored = context->vault().get("host-key");
  // Two layers: the outer result fails when the vault could not be read, the inner one is empty
  // when no entry has that name. Both must hold before the bytes are used.
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->size(), signin::key_document_size);
  EXPECT_EQ(Bytes((*stored)->begin(), (*stored)->begin() + 16),
            (Bytes{0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20}));
  // With a 16-byte start, a 32-byte seed and these 3 bytes, the public key begins at offset 51 and
  // ends the document: 16 + 32 + 3 + 32 = 83.
  EXPECT_EQ(Bytes((*stored)->begin() + 48, (*stored)->begin() + 51), (Bytes{0x81, 0x21, 0x00}));
  const auto loaded = signin::load_key(context->vault(), "host-key");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, *made);
  // A second call reuses the stored key.
  const auto again = signin::load_or_create_key(*context, "host-key");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
  // One entry after two calls shows that the second wrote no key under another name.
  EXPECT_EQ(store->size(), 1u);
  // The key signs: the signature checks with its public key.
  const Bytes message{1, 2, 0, 3};
  const auto signature = signin::sign(*made, message);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(signin::verify(made->public_key, message, *signature));
  EXPECT_FALSE(signin::verify(made->public_key, Bytes{1, 2, 0, 4}, *signature));
}

TEST(KeyDocument, DocumentsThatAreNotEd25519KeysAreRefused) {
  std::array<std::uint8_t, 32> seed{};
  // Gives 1, 8, 15 and so on up to 218, so all bytes differ and none overflows; a shifted or
  // reordered seed would yield another key.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const auto key = *signin::key_from_seed(seed);
  const Bytes good = signin::key_document(key);
  ASSERT_TRUE(signin::read_key_document(good));

  // Copies the good document and alters one byte, so a refusal can come only from that byte.
  auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes d = good;
    d[at] = value;
    return d;
  };
  // Version 1 (RFC 8410's form): no public key, version 0.
  Bytes v1{0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  v1.insert(v1.end(), seed.begin(), seed.end());
  Bytes with_attributes = good;
  // The inserted field is two bytes long, so the outer length must grow from 0x51 to 0x53 (81 to
  // 83). It goes in at offset 48, between the seed and the public key. This document is well
  // formed and is expected to be read, unlike those in the table below.
  with_attributes[1] = 0x53;
  with_attributes.insert(with_attributes.begin() + 48, {0xA0, 0x00});
  Bytes trailing = good;
  trailing.push_back(0);
  const std::vector<std::pair<std::string, Bytes>> refused{
      {"empty", {}},
      {"version 1 without a public key", v1},
      {"public key of another seed", changed(60, static_cast<std::uint8_t>(good[60] ^ 1))},
      {"version 0 with a public key", changed(4, 0x00)},
      {"X25519 identifier", changed(11, 0x6E)},
      {"unused bits in the public key", changed(50, 0x01)},
      {"a byte after the document", trailing},
      {"cut short", Bytes(good.begin(), good.end() - 1)},
      {"long length form where a short one fits", [&] {
         // The same length, 81, written in two bytes instead of one. The rest is copied from
         // offset 2, so nothing but the encoding of the length differs.
         Bytes d{0x30, 0x81, 0x51};
         d.insert(d.end(), good.begin() + 2, good.end());
         return d;
       }()},
  };
  for (const auto& [what, document] : refused) EXPECT_FALSE(signin::read_key_document(document)) << what;
  const auto attributes = signin::read_key_document(with_attributes);
  ASSERT_TRUE(attributes);
  // The extra field must not change the key that is read.
  EXPECT_EQ(*attributes, key);

  auto store = std::make_shared<vault::MemoryStore>();
  auto context = context_for("https://s", store);
  ASSERT_TRUE(context->vault().set("device-key", v1));
  const auto loaded = signin::load_key(context->vault(), "device-key");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "device-key: not an Ed25519 key");
  // load_or_create_key never rewrites a stored key, not even a broken one.
  EXPECT_EQ(signin::load_or_create_key(*context, "device-key").error(), "device-key: not an Ed25519 key");
  // Reads the entry back: a rewrite here would have destroyed the only copy of whatever the user
  // had stored.
  EXPECT_EQ(**context->vault().get("device-key"), v1);
  // A vault failure is the vault's text.
  store->fail_get("host-key", "locked");
  EXPECT_EQ(signin::load_key(context->vault(), "host-key").error(), "keychain: locked");
  // The injected failure is tied to one name. An entry that was never stored is a success holding
  // nothing, not an error, which is how callers tell "no key yet" from "cannot read".
  EXPECT_FALSE(*signin::load_key(context->vault(), "earlier-devices"));
}

TEST(Messages, LayoutsAndLengths) {
  std::array<std::uint8_t, 32> nonce{};
  nonce.fill(0xAB);
  // A zero inside the nonce proves that the builders go by length and do not stop at the
  // separator's value.
  nonce[5] = 0;
  const std::string label(signin::words::context_label);
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  const std::string n(nonce.begin(), nonce.end());
  // The second server reduces to an empty name, which must still be written as a field of its own.
  for (const std::string server : {"https://Api.Example:443/x", ""}) {
    auto context = context_for(server);
    const std::string name = signin::server_name(server);
    const std::size_t s = name.size();
    const auto session = signin::session_message(*context, nonce);
    // Every field costs its length plus one zero. For "api.example" s is 11, so the session
    // message takes 72 bytes; the confirm message below adds the action and its zero, 10 + 1 more.
    EXPECT_EQ(session.size(), 61 + s);
    // The zeros are added as characters. As string literals they would count as empty text and add
    // nothing.
    EXPECT_EQ(text(session), label + '\0' + "session" + '\0' + n + '\0' + name + '\0');
    const auto confirm = signin::confirm_message(*context, "friend.add", nonce);
    EXPECT_EQ(confirm.size(), 62 + 10 + s);
    EXPECT_EQ(text(confirm), label + '\0' + "confirm" + '\0' + "friend.add" + '\0' + n + '\0' + name + '\0');
    EXPECT_EQ(signin::confirm_message(*context, signin::words::enrolment, nonce).size(), 77 + s);
    const std::string device_key(43, 'K');
    const auto binding = signin::binding_message(*context, nonce, "c-123", device_key);
    EXPECT_EQ(binding.size(), 114 + 5 + s);
    EXPECT_EQ(text(binding), label + '\0' + std::string(signin::words::binding) + '\0' + n + '\0' + "c-123" + '\0' +
                                 device_key + '\0' + name + '\0');
    if (server.empty()) {
      // One zero ends the nonce and one ends the empty name.
      EXPECT_EQ(text(session).substr(session.size() - 2), std::string(2, '\0'));
    }
  }
}

TEST(ProofSigner, SignsOnlyA32ByteNonceWithTheDeviceKey) {
  auto context = context_for("https://s.example");
  const signin::ProofSigner signer(context);
  const std::string nonce = brindlet_admission::base64url_encode(Bytes(32, 9));
  // The signer does not make a key itself. The same signer succeeds once the key exists, so it
  // must look the key up at each call and not when it is built.
  EXPECT_FALSE(signer("squad.leave", nonce)) << "no device key yet";
  const auto key = *signin::load_or_create_key(*context, "device-key");
  const auto proof = signer("squad.leave", nonce);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->first, nonce);
  const auto signature = brindlet_admission::base64url_decode(proof->second);
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 64u);
  // The message is rebuilt from the 32 raw bytes, so this fails if the signer signed the nonce's
  // base64url text instead of decoding it.
  EXPECT_TRUE(signin::verify(key.public_key, signin::confirm_message(*context, "squad.leave", Bytes(32, 9)), *signature));
  // The first two decode well but have the wrong length; the other two are not accepted as
  // unpadded base64url.
  for (const std::string& bad : {brindlet_admission::base64url_encode(Bytes(31, 9)),
                                brindlet_admission::base64url_encode(Bytes(33, 9)), nonce + "=", std::string("*")}) {
    EXPECT_FALSE(signer("squad.leave", bad)) << bad;
  }
}

TEST(ServerError, AnswersMapToCodesAndTexts) {
  struct Case {
    int status;
    nlohmann::json body;
    ServerError error;
    std::string code;
    std::string text;
  };
  const auto max = std::numeric_limits<std::int64_t>::max();
  // Status 429 decides the code whatever the body says, and a missing or non-text "error" reads as
  // "server". "until" comes in seconds and is kept in milliseconds: 1700000000 becomes
  // 1700000000000, and a product past the signed 64-bit range stays at its maximum. A value that
  // is no signed 64-bit integer, or a status other than 403, leaves a plain answer with the code
  // "server".
  const std::vector<Case> cases{
      {429, {{"error", "whatever"}}, ServerError::Answered{"whatever", 429}, "rate_limited", "the server answered 429 whatever"},
      {400, {{"error", "rate_limited"}}, ServerError::Answered{"rate_limited", 400}, "rate_limited", "the server answered 400 rate_limited"},
      {400, {{"error", "bad_name"}}, ServerError::Answered{"bad_name", 400}, "invalid_name", "the server answered 400 bad_name"},
      {400, {{"error", "invalid_name"}}, ServerError::Answered{"invalid_name", 400}, "invalid_name", "the server answered 400 invalid_name"},
      {400, {{"error", "invalid_recovery"}}, ServerError::Answered{"invalid_recovery", 400}, "no_such_id", "the server answered 400 invalid_recovery"},
      {400, {{"error", "invalid_code"}}, ServerError::Answered{"invalid_code", 400}, "no_such_id", "the server answered 400 invalid_code"},
      {500, nullptr, ServerError::Answered{"server", 500}, "server", "the server answered 500 server"},
      {500, {{"error", 7}}, ServerError::Answered{"server", 500}, "server", "the server answered 500 server"},
      {403, {{"error", "device_too_new"}, {"until", 1700000000}}, ServerError::DeviceTooNew{1700000000000}, "device_too_new",
       "the server answered 403 device_too_new (until 1700000000000 ms)"},
      {403, {{"error", "device_too_new"}, {"until", -5}}, ServerError::DeviceTooNew{-5000}, "device_too_new",
       "the server answered 403 device_too_new (until -5000 ms)"},
      {403, {{"error", "device_too_new"}, {"until", max}}, ServerError::DeviceTooNew{max}, "device_too_new",
       fmt::format("the server answered 403 device_too_new (until {} ms)", max)},
      {403, {{"error", "device_too_new"}, {"until", std::numeric_limits<std::uint64_t>::max()}},
       ServerError::Answered{"device_too_new", 403}, "server", "the server answered 403 device_too_new"},
      {403, {{"error", "device_too_new"}, {"until", 1.5}}, ServerError::Answered{"device_too_new", 403}, "server",
       "the server answered 403 device_too_new"},
      {403, {{"error", "device_too_new"}}, ServerError::Answered{"device_too_new", 403}, "server",
       "the server answered 403 device_too_new"},
      {409, {{"error", "device_too_new"}, {"until", 5}}, ServerError::Answered{"device_too_new", 409}, "server",
       "the server answered 409 device_too_new"},
  };
  for (const auto& c : cases) {
    const auto e = ServerError::from_answer(static_cast<std::uint16_t>(c.status), c.body);
    EXPECT_EQ(e, c.error) << c.body.dump();
    EXPECT_EQ(e.code(), c.code) << c.body.dump();
    EXPECT_EQ(e.fmt(), c.text) << c.body.dump();
  }
  // Errors that do not come from an answer's body. The last NoAccount row checks that quotes,
  // backslashes, newlines and control characters are escaped, so the text stays on one line.
  const std::vector<std::tuple<ServerError, std::string, std::string>> others{
      {ServerError::Unreached{"timed out"}, "no_server", "server not reached: timed out"},
      {ServerError::NoAccount{}, "signed_out", "this device is on no account (None)"},
      {ServerError::NoAccount{"gone \"now\"\\\n\x01"}, "signed_out",
       "this device is on no account (Some(\"gone \\\"now\\\"\\\\\\n\\u{1}\"))"},
      {ServerError::Other{"no randomness"}, "server", "no randomness"},
  };
  for (const auto& [e, code, text] : others) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.fmt(), text);
  }
  const auto failed = brindlet_app_host::device::fail_command("making an account", ServerError::Unreached{"x"});
  EXPECT_EQ(failed.code, "no_server");
  EXPECT_TRUE(failed.params.empty());
}

TEST(AnswerReaders, TextsAndRemovedDeviceNames) {
  // Entries that are not text are skipped without failing the list, and the order is kept.
  EXPECT_EQ(signin::answer_texts(nlohmann::json::parse(R"(["a", 1, null, "b", {"c": "d"}])")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(signin::answer_texts(std::nullopt).empty());
  // A lone text is not taken for a list of one.
  EXPECT_TRUE(signin::answer_texts(nlohmann::json("a")).empty());
  const auto list = nlohmann::json::parse(R"([
      "not an object",
      {"public_key": "K1"},
      {"public_key": "K2", "name": "kept"},
      {"public_key": "K3", "name": "Laptop"},
      {"name": "Phone"},
      {"public_key": 5, "name": "Tablet"},
      {"public_key": "K4", "name": 9}])");
  // The second argument lists the keys still present. K2 is among them, so "kept" is left out; K1
  // and K4 have no usable name to report. Phone and Tablet lack a readable key, cannot be matched
  // to a present device, and so count as removed.
  EXPECT_EQ(signin::removed_device_names(list, {"K1", "K2"}), (std::vector<std::string>{"Laptop", "Phone", "Tablet"}));
}

}  // namespace
