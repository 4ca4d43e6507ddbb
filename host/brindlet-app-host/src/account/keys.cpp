// Ed25519 keys: the PKCS#8 document, reading, making and signing.
#include "brindlet_app_host/account/keys.hpp"

#include "brindlet_app_host/account/context.hpp"

#include <brindlet_admission/base64url.hpp>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <memory>

namespace brindlet_app_host::signin {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Null when OpenSSL does not make the key, so callers test it before use.
Pkey private_key(const KeyPair& key) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()));
}

// The fixed opening of the document up to the seed, and the tag of the public key.
constexpr std::array<std::uint8_t, 16> document_head{0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                                     0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::array<std::uint8_t, 3> public_key_head{0x81, 0x21, 0x00};
constexpr std::array<std::uint8_t, 5> ed25519_identifier{0x06, 0x03, 0x2B, 0x65, 0x70};

/// One DER element: its tag and contents; the span moves past it. Only
/// single-byte tags and definite lengths in their shortest form (at most two
/// length bytes) are read.
struct Element {
  std::uint8_t tag = 0;
  // Points into the buffer being read and is valid only as long as that buffer.
  std::span<const std::uint8_t> contents;
};

// On failure the caller's span stays where it was. A length below 0x80 stands for itself, the
// bytes 0x81 0x90 give 144, and 0x82 0x01 0x00 give 256.
std::optional<Element> next_element(std::span<const std::uint8_t>& in) {
  if (in.size() < 2) return std::nullopt;
  const std::uint8_t tag = in[0];
  // Five low bits all set announce a tag that goes on into further bytes.
  if ((tag & 0x1F) == 0x1F) return std::nullopt;
  std::size_t length = in[1];
  std::size_t head = 2;
  if (length == 0x81) {
    // A length below 0x80 fits in the single byte, so this longer form is not the shortest.
    if (in.size() < 3 || in[2] < 0x80) return std::nullopt;
    length = in[2];
    head = 3;
  } else if (length == 0x82) {
    // A zero high byte would likewise fit a shorter form.
    if (in.size() < 4 || in[2] == 0) return std::nullopt;
    length = (std::size_t{in[2]} << 8) | in[3];
    if (length < 0x100) return std::nullopt;
    head = 4;
  } else if (length > 0x80) {
    return std::nullopt;
  } else if (length == 0x80) {
    return std::nullopt;  // indefinite length: not DER
  }
  // Cannot wrap, since the header bytes were checked to be there; it makes the subspans below
  // valid.
  if (in.size() - head < length) return std::nullopt;
  Element element{tag, in.subspan(head, length)};
  in = in.subspan(head + length);
  return element;
}

bool equals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

// The public half is worked out from the seed and not taken from the caller, so the two halves of
// a pair match.
std::optional<KeyPair> key_from_seed(std::span<const std::uint8_t, 32> seed) {
  KeyPair pair;
  std::copy(seed.begin(), seed.end(), pair.seed.begin());
  auto key = private_key(pair);
  if (!key) return std::nullopt;
  std::size_t length = pair.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &length) != 1 || length != 32) {
    return std::nullopt;
  }
  return pair;
}

// The layout is fixed, so the document is joined from constant parts and the two keys: 16 + 32 + 3
// + 32 = 83 bytes. read_key_document has to accept whatever this writes.
std::vector<std::uint8_t> key_document(const KeyPair& key) {
  std::vector<std::uint8_t> doc;
  doc.reserve(key_document_size);
  doc.insert(doc.end(), document_head.begin(), document_head.end());
  doc.insert(doc.end(), key.seed.begin(), key.seed.end());
  doc.insert(doc.end(), public_key_head.begin(), public_key_head.end());
  doc.insert(doc.end(), key.public_key.begin(), key.public_key.end());
  return doc;
}

// Walks the elements in their one allowed order: version, algorithm, seed, optional attributes,
// public key. A document without the public key is refused, as is one with bytes left over at the
// end.
std::optional<KeyPair> read_key_document(std::span<const std::uint8_t> bytes) {
  auto outer = next_element(bytes);
  // `bytes` has moved past the outer element, so anything still in it is trailing data.
  if (!outer || outer->tag != 0x30 || !bytes.empty()) return std::nullopt;
  auto in = outer->contents;
  const auto version = next_element(in);
  const std::array<std::uint8_t, 1> v2{0x01};
  if (!version || version->tag != 0x02 || !equals(version->contents, v2)) return std::nullopt;
  const auto algorithm = next_element(in);
  if (!algorithm || algorithm->tag != 0x30 || !equals(algorithm->contents, ed25519_identifier)) return std::nullopt;
  const auto wrapped = next_element(in);
  if (!wrapped || wrapped->tag != 0x04) return std::nullopt;
  auto seed_in = wrapped->contents;
  // The seed is wrapped twice, one octet string inside another, so the contents are read as an
  // element again.
  const auto seed = next_element(seed_in);
  if (!seed || seed->tag != 0x04 || seed->contents.size() != 32 || !seed_in.empty()) return std::nullopt;
  auto element = next_element(in);
  if (element && element->tag == 0xA0) element = next_element(in);  // attributes: not used
  // The 33 bytes are a zero byte and the 32 of the key, which is why the comparison below starts
  // at offset 1.
  if (!element || element->tag != 0x81 || element->contents.size() != 33 || element->contents[0] != 0 ||
      !in.empty()) {
    return std::nullopt;
  }
  auto pair = key_from_seed(seed->contents.first<32>());
  // The stored public key must be the one the seed gives; a document whose halves disagree is
  // refused.
  if (!pair || CRYPTO_memcmp(pair->public_key.data(), element->contents.data() + 1, 32) != 0) return std::nullopt;
  return pair;
}

// The digest is left null because Ed25519 does its own hashing, and the message goes in as a whole
// in one call. `length` enters as the room available and leaves as the size written.
std::expected<Signature, std::string> sign(const KeyPair& key, std::span<const std::uint8_t> message) {
  auto pkey = private_key(key);
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  Signature signature{};
  std::size_t length = signature.size();
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    return std::unexpected(std::string("signing failed"));
  }
  return signature;
}

// Any failure counts as not verified, including one in setting up OpenSSL. The comparison with 1
// matters, because the verify call can also return a negative number, which would read as true.
bool verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  return pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::string public_key_text(const KeyPair& key) { return brindlet_admission::base64url_encode(key.public_key); }

// Keeps three outcomes apart: an error when the item cannot be read or is not a key, nothing when
// there is no item, and otherwise the pair. load_or_create_key relies on this, making a new key
// only when there is none, so a damaged one is not overwritten.
std::expected<std::optional<KeyPair>, std::string> load_key(const vault::Vault& vault, std::string_view name) {
  auto item = vault.get(name);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::optional<KeyPair>();
  auto pair = read_key_document(**item);
  // The pair holds its own copy of the seed, so the document can be wiped before the outcome is
  // checked.
  OPENSSL_cleanse((*item)->data(), (*item)->size());
  if (!pair) return std::unexpected(fmt::format("{}: not an Ed25519 key", name));
  return std::optional<KeyPair>(*pair);
}

// Returns a new key only after the vault has stored it, so a caller does not use one that would be
// lost.
std::expected<KeyPair, std::string> load_or_create_key(const SignInContext& context, std::string_view name) {
  auto loaded = load_key(context.vault(), name);
  if (!loaded) return std::unexpected(loaded.error());
  if (*loaded) return **loaded;
  std::array<std::uint8_t, 32> seed{};
  if (::getentropy(seed.data(), seed.size()) != 0) return std::unexpected(std::string("no randomness"));
  auto pair = key_from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!pair) return std::unexpected(std::string("a new key does not read back"));
  auto document = key_document(*pair);
  auto stored = context.vault().set(name, document);
  // The returned pair comes from the document below, so this copy of the seed is no longer needed.
  OPENSSL_cleanse(pair->seed.data(), pair->seed.size());
  if (!stored) {
    OPENSSL_cleanse(document.data(), document.size());
    return std::unexpected(stored.error());
  }
  // Parses the same bytes that were handed to the vault, which shows that load_key can decode such
  // a document later; the vault itself is not read again.
  auto again = read_key_document(document);
  OPENSSL_cleanse(document.data(), document.size());
  if (!again) return std::unexpected(std::string("a new key does not read back"));
  return *again;
}

}  // namespace brindlet_app_host::signin
