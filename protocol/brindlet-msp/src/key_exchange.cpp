/*
 * Runs an authenticated X25519 key agreement between a client and a host, carried as hex fields in
 * JSON messages. ClientKeyExchange::start makes a key pair, a nonce and the offer;
 * answer_key_offer checks that offer, signs a transcript and returns the answer with the host's
 * secret; ClientKeyExchange::finish rebuilds the transcript, checks pin and signature, and derives
 * the client's secret. The transcript feeds both the signature and the secret, so both sides must
 * pass the same binding bytes. SigningIdentity holds a certificate with its private key, and
 * verify_identity checks what such an identity signed.
 */
#include "brindlet_msp/key_exchange.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>

#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp/json_record.hpp"
#include "brindlet_msp/json_writer.hpp"

namespace brindlet_msp {
namespace {

// The free function is a template argument, so the deleter has no state and a default-constructed
// pointer already knows how to release its object.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// A name from the peer, quoted, with anything outside printable ASCII escaped so
// that it cannot forge lines in a log.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (unsigned char ch : name) {
    // Backslashes are escaped too, so an escaped byte stays distinct from text that looks like
    // one: a newline byte becomes \x0a, while the four typed characters \x0a become \\x0a.
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(ch));
    } else if (ch < 0x20 || ch >= 0x7f) {
      out += fmt::format("\\x{:02x}", ch);
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  out.push_back('"');
  return out;
}

// Only the BadVersion message reads `version`, and only some kinds read `text`, so callers fill in
// just what their kind prints.
KeyExchangeError kx_error(KeyExchangeError::Kind kind, std::string text = {}, std::uint32_t version = 0) {
  KeyExchangeError e;
  e.kind = kind;
  e.text = std::move(text);
  e.version = version;
  return e;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr);
  return out;
}

// Hex text of exactly `bytes` bytes.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_hex(std::string_view text) {
  // The length check comes first because the copy below has no bound of its own: for N = 32 the
  // text must have 64 characters, which decode to exactly the 32 bytes that `out` holds.
  if (text.size() != 2 * N) return std::nullopt;
  auto bytes = relay::decode_hex(text);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

PKey make_x25519() { return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")); }

// `len` goes in as the room available and comes back as the bytes written, so a key whose raw form
// is not 32 bytes long gives nothing.
std::optional<std::array<std::uint8_t, 32>> public_of(EVP_PKEY* key) {
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

// X25519 between our private key and the peer's public key, then the session
// secret over the transcript.
std::expected<SessionSecret, KeyExchangeError> agree(EVP_PKEY* own, std::span<const std::uint8_t, 32> peer_public,
                                                     std::span<const std::uint8_t> transcript) {
  using Kind = KeyExchangeError::Kind;
  PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) return std::unexpected(kx_error(Kind::AgreementFailed, "the peer's public key is not an X25519 key"));
  PKeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
  std::array<std::uint8_t, 32> shared{};
  std::size_t len = shared.size();
  // OpenSSL refuses an all-zero result, which a peer key of small order gives.
  const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
                  EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1 && len == shared.size();
  if (!ok) {
    // The raw shared value is wiped on the failing path as well as after the derivation, since a
    // derive call that failed may already have written to it.
    OPENSSL_cleanse(shared.data(), shared.size());
    return std::unexpected(kx_error(Kind::AgreementFailed, "X25519 refused the peer's public key"));
  }
  auto secret = e2e::derive_session_secret(shared, transcript);
  OPENSSL_cleanse(shared.data(), shared.size());
  if (!secret) return std::unexpected(kx_error(Kind::AgreementFailed, "the session secret could not be derived"));
  return std::move(*secret);
}

// OpenSSL reports P-256 under the name prime256v1. A key whose group cannot be named counts as not
// P-256.
bool is_p256(EVP_PKEY* key) {
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
  return std::string_view(group, len) == "prime256v1";
}

// Sets up a sign or verify context for `scheme` with the RSA-PSS parameters
// where they apply.
bool init_digest(EVP_MD_CTX* md, EVP_PKEY* key, std::string_view scheme, bool sign) {
  // Ed25519 does its own hashing, and OpenSSL wants a null digest for it; the other two schemes
  // sign a SHA-256 digest.
  const EVP_MD* digest = scheme == scheme_ed25519 ? nullptr : EVP_sha256();
  EVP_PKEY_CTX* pctx = nullptr;
  const int ok = sign ? EVP_DigestSignInit(md, &pctx, digest, nullptr, key)
                      : EVP_DigestVerifyInit(md, &pctx, digest, nullptr, key);
  if (ok != 1) return false;
  // `pctx` belongs to `md` and must not be freed here. The salt length of 32 equals the SHA-256
  // output size; since signer and verifier both come through this function, a change to any of
  // these parameters changes both sides and breaks peers that keep the old ones.
  if (scheme == scheme_rsa_pss) {
    return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1;
  }
  return true;
}

// KeyOffer::deserialize selects the member by position in this list, so the order here and the
// cases of its switch must change together. The mask has one bit for each name. The same holds for
// the answer's five fields below.
constexpr std::string_view offer_fields[] = {"v", "alg", "pubkey", "nonce"};
constexpr RecordShape offer_shape{"KeyOffer", offer_fields, 0b1111};
constexpr std::string_view answer_fields[] = {"v", "pubkey", "cert", "sig_alg", "sig"};
constexpr RecordShape answer_shape{"KeyAnswer", answer_fields, 0b11111};

}  // namespace

// ---- hex ----------------------------------------------------------------------

namespace relay {

// Accepts both letter cases and refuses an odd length or any other character. Empty text decodes
// to an empty vector, not to nothing, so callers that need at least one byte test for that
// themselves.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](unsigned char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (unsigned char c : text) {
    if (c >= 0x80) return std::nullopt;
  }
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(static_cast<unsigned char>(text[2 * i]));
    const int lo = digit(static_cast<unsigned char>(text[2 * i + 1]));
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits give at most 15 * 16 + 15 = 255, so the cast loses nothing; "a3" gives 10 * 16 +
    // 3 = 163.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace relay

// Writes lower-case digits, high half of the byte first, so 163 becomes "a3" and decode_hex gives
// the same bytes back.
std::string encode_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

// ---- errors -----------------------------------------------------------------

std::string KeyExchangeError::message() const {
  // The agreement and scheme names come from the peer and go through quoted(); the other texts are
  // set on this side and are printed as they are.
  switch (kind) {
    case Kind::BadVersion:
      return fmt::format("key message version {} is not {}", version, key_message_version);
    case Kind::NotX25519:
      return fmt::format("key agreement {} is not x25519", quoted(text));
    case Kind::BadHexField:
      return fmt::format("a key field is not {} hex bytes", text);
    case Kind::UnknownScheme:
      return fmt::format("signature scheme {} is not one this client checks", quoted(text));
    case Kind::BadHostSignature:
      return "the host signature does not verify";
    case Kind::PinMismatch:
      return "the host certificate does not match the pin";
    case Kind::CannotSign:
      return fmt::format("the host identity key cannot sign: {}", text);
    case Kind::AgreementFailed:
      return fmt::format("key agreement failed: {}", text);
  }
  // Reached only when `kind` holds a value that is none of the enumerators, as every case above
  // returns.
  return "key agreement failed";
}

std::ostream& operator<<(std::ostream& os, const KeyExchangeError& e) { return os << e.message(); }

// HostFailed returns its detail alone because answer_key_offer has already put a full
// KeyExchangeError message there. AboveLimit carries no detail.
std::string OfferRefusal::message() const {
  switch (kind) {
    case Kind::AboveLimit:
      return "KeyOffer above the limit";
    case Kind::BadOffer:
      return fmt::format("bad KeyOffer: {}", detail);
    case Kind::Refused:
      return fmt::format("KeyOffer refused: {}", detail);
    case Kind::HostFailed:
      return detail;
  }
  return detail;
}

// ---- messages -----------------------------------------------------------------

JsonResult<KeyOffer> KeyOffer::deserialize(std::string_view text) {
  JsonReader r(text);
  KeyOffer o;
  auto res = read_record(r, offer_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_json(r, o.v);
      case 1: return read_json(r, o.alg);
      case 2: return read_json(r, o.pubkey);
      // With four names in offer_fields, the default case stands for index 3, the nonce.
      default: return read_json(r, o.nonce);
    }
  });
  if (!res) return std::unexpected(std::move(res.error()));
  // A well-read record is not enough: the reader's finish() must succeed too before the offer is
  // handed out.
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  return o;
}

std::string KeyOffer::to_json() const {
  std::string out;
  ObjectWriter w(out);
  w.field("v", v);
  w.field("alg", alg);
  w.field("pubkey", pubkey);
  w.field("nonce", nonce);
  w.close();
  return out;
}

std::expected<std::vector<std::uint8_t>, WireError> KeyOffer::frame() const {
  // The cap is the one answer_key_offer applies to the body it receives, so an offer too long for
  // the host already fails at the sender.
  return frame_control(ControlKind::key_offer, to_json(), max_key_offer);
}

JsonResult<KeyAnswer> KeyAnswer::deserialize(std::string_view text) {
  JsonReader r(text);
  KeyAnswer a;
  auto res = read_record(r, answer_shape, [&](JsonReader& r, std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_json(r, a.v);
      case 1: return read_json(r, a.pubkey);
      case 2: return read_json(r, a.cert);
      case 3: return read_json(r, a.sig_alg);
      default: return read_json(r, a.sig);
    }
  });
  if (!res) return std::unexpected(std::move(res.error()));
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  return a;
}

std::string KeyAnswer::to_json() const {
  std::string out;
  // The certificate and signature, both hex text, make up most of the answer; 256 is room for the
  // names and short fields. It only saves reallocation and limits nothing.
  out.reserve(256 + cert.size() + sig.size());
  ObjectWriter w(out);
  w.field("v", v);
  w.field("pubkey", pubkey);
  w.field("cert", cert);
  w.field("sig_alg", sig_alg);
  w.field("sig", sig);
  w.close();
  return out;
}

std::expected<std::vector<std::uint8_t>, WireError> KeyAnswer::serialize() const {
  return frame_control(ControlKind::key_answer, to_json());
}

// ---- identities ---------------------------------------------------------------

struct SigningIdentity::Key {
  PKey pkey;
};

// Gives nothing when either text cannot be read or the private key does not belong to the
// certificate. The key's type and size are not judged here but by scheme(), so an identity can
// load and still be unable to sign.
std::optional<SigningIdentity> SigningIdentity::from_pem(std::string_view cert_pem, std::string_view key_pem) {
  Bio cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  Bio key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!cert_bio || !key_bio) return std::nullopt;
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  PKey key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) return std::nullopt;
  // A null pointer makes i2d_X509 allocate the buffer itself, which is why the bytes are copied
  // out and the buffer is then released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return std::nullopt;
  SigningIdentity id;
  id.cert_der_.assign(der, der + len);
  OPENSSL_free(der);
  // The key sits behind a shared pointer, and signing only reads it.
  auto k = std::make_shared<Key>();
  k->pkey = std::move(key);
  id.key_ = std::move(k);
  return id;
}

// The key alone decides the scheme. The limits match those in verify_identity, so a key that the
// checking side would refuse fails here first: RSA of 2047 bits is refused, 2048 accepted.
std::expected<std::string_view, KeyExchangeError> SigningIdentity::scheme() const {
  using Kind = KeyExchangeError::Kind;
  EVP_PKEY* key = key_->pkey.get();
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      if (EVP_PKEY_get_bits(key) < 2048) {
        return std::unexpected(kx_error(Kind::CannotSign, fmt::format("RSA key of {} bits", EVP_PKEY_get_bits(key))));
      }
      return scheme_rsa_pss;
    case EVP_PKEY_EC:
      if (!is_p256(key)) return std::unexpected(kx_error(Kind::CannotSign, "EC key on a curve other than P-256"));
      return scheme_ecdsa_p256;
    case EVP_PKEY_ED25519:
      return scheme_ed25519;
    default: {
      const char* name = EVP_PKEY_get0_type_name(key);
      return std::unexpected(kx_error(Kind::CannotSign, name ? name : "unknown key type"));
    }
  }
}

std::expected<std::vector<std::uint8_t>, KeyExchangeError> SigningIdentity::sign(
    std::span<const std::uint8_t> message) const {
  auto scheme = this->scheme();
  if (!scheme) return std::unexpected(scheme.error());
  MdCtx md(EVP_MD_CTX_new());
  std::size_t len = 0;
  // The first EVP_DigestSign call, with a null buffer, only asks for the largest size; the second
  // one signs. The one-shot call is needed because Ed25519 cannot take its message in pieces.
  if (!md || !init_digest(md.get(), key_->pkey.get(), *scheme, true) ||
      EVP_DigestSign(md.get(), nullptr, &len, message.data(), message.size()) != 1) {
    return std::unexpected(kx_error(KeyExchangeError::Kind::CannotSign, "the signature could not be made"));
  }
  std::vector<std::uint8_t> sig(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    return std::unexpected(kx_error(KeyExchangeError::Kind::CannotSign, "the signature could not be made"));
  }
  // The first call gave an upper bound. A DER-encoded ECDSA signature varies in length: for P-256
  // the bound is 72 bytes and the result is often 70 or 71, so the unused tail must be cut.
  sig.resize(len);
  return sig;
}

// Success means that the message was signed by the key in this certificate. Issuer, dates and
// names are not examined, so whether the certificate is the expected one is for the caller to
// decide, as ClientKeyExchange::finish does with its pin check. An unknown scheme has its own
// failure kind; the rest share VerifyFailed.
std::expected<void, IdentityFailure> verify_identity(std::span<const std::uint8_t> cert_der,
                                                     std::string_view sig_alg,
                                                     std::span<const std::uint8_t> message,
                                                     std::span<const std::uint8_t> signature) {
  if (sig_alg != scheme_rsa_pss && sig_alg != scheme_ecdsa_p256 && sig_alg != scheme_ed25519) {
    return std::unexpected(IdentityFailure{IdentityFailure::Kind::UnknownAlgorithm, std::string(sig_alg)});
  }
  const auto failed = std::unexpected(IdentityFailure{IdentityFailure::Kind::VerifyFailed, {}});
  const unsigned char* p = cert_der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  // d2i_X509 moves `p` past what it parsed. Requiring it to land on the end refuses bytes after
  // the certificate, which would otherwise change its hash without changing its content.
  if (!cert || p != cert_der.data() + cert_der.size()) return failed;
  // The key is borrowed from `cert`, so `cert` must stay alive until the verification is done.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr) return failed;
  const int type = EVP_PKEY_get_base_id(key);
  // The named scheme must suit the certificate's key: an RSA certificate sent with the Ed25519
  // name fails here, before any signature work.
  const bool fits = sig_alg == scheme_rsa_pss      ? type == EVP_PKEY_RSA && EVP_PKEY_get_bits(key) >= 2048
                    : sig_alg == scheme_ecdsa_p256 ? type == EVP_PKEY_EC && is_p256(key)
                                                   : type == EVP_PKEY_ED25519;
  if (!fits) return failed;
  MdCtx md(EVP_MD_CTX_new());
  if (!md || !init_digest(md.get(), key, sig_alg, false) ||
      EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    return failed;
  }
  return {};
}

std::optional<ProvenIdentity> check_identity(const IdentityProof& proof, std::span<const std::uint8_t> transcript) {
  auto cert = relay::decode_hex(proof.cert);
  auto sig = relay::decode_hex(proof.sig);
  if (!cert || !sig || cert->empty() || sig->empty()) return std::nullopt;
  if (!verify_identity(*cert, proof.sig_alg, transcript, *sig)) return std::nullopt;
  ProvenIdentity id;
  // The hash must be taken before the next line moves the certificate bytes away.
  id.cert_sha256_ = sha256(*cert);
  id.cert_der_ = std::move(*cert);
  return id;
}

// Counterpart of check_identity, which succeeds only when it is given the same transcript bytes
// that were signed here.
std::expected<IdentityProof, KeyExchangeError> make_identity_proof(const SigningIdentity& identity,
                                                                   std::span<const std::uint8_t> transcript) {
  auto scheme = identity.scheme();
  if (!scheme) return std::unexpected(scheme.error());
  auto sig = identity.sign(transcript);
  if (!sig) return std::unexpected(sig.error());
  return IdentityProof{encode_hex(identity.cert_der()), std::string(*scheme), encode_hex(*sig)};
}

std::vector<std::uint8_t> make_transcript(std::span<const std::uint8_t, 32> client_public,
                                          std::span<const std::uint8_t, 16> client_nonce,
                                          std::span<const std::uint8_t, 32> host_public,
                                          std::span<const std::uint8_t> binding) {
  // The length is written as 16 bits, so at most the first 65535 bytes of the binding take part.
  const std::size_t b = std::min<std::size_t>(binding.size(), 0xffff);
  std::vector<std::uint8_t> t;
  t.reserve(90 + b);
  t.insert(t.end(), session_label.begin(), session_label.end());
  t.insert(t.end(), client_public.begin(), client_public.end());
  t.insert(t.end(), client_nonce.begin(), client_nonce.end());
  t.insert(t.end(), host_public.begin(), host_public.end());
  // Low byte first: a binding of 300 bytes (0x012c) is written as 0x2c, 0x01. Any change to this
  // layout alters the signed bytes and the secret, so both sides must change at once.
  t.push_back(static_cast<std::uint8_t>(b));
  t.push_back(static_cast<std::uint8_t>(b >> 8));
  t.insert(t.end(), binding.begin(), binding.begin() + static_cast<std::ptrdiff_t>(b));
  return t;
}

// ---- the host's side ----------------------------------------------------------

std::expected<HostExchange, OfferRefusal> answer_key_offer(std::span<const std::uint8_t> offer_body,
                                                           const SigningIdentity& host,
                                                           std::span<const std::uint8_t> binding) {
  using Kind = KeyExchangeError::Kind;
  auto refuse = [](OfferRefusal::Kind kind, std::string detail) {
    return std::unexpected(OfferRefusal{kind, std::move(detail)});
  };
  // Size is checked before any parsing, so an oversized body costs no work.
  if (offer_body.size() > max_key_offer) return refuse(OfferRefusal::Kind::AboveLimit, {});
  const std::string_view text(reinterpret_cast<const char*>(offer_body.data()), offer_body.size());
  auto offer = KeyOffer::deserialize(text);
  if (!offer) return refuse(OfferRefusal::Kind::BadOffer, offer.error().text());

  // Refused is for an offer that parsed but holds values this host does not accept; BadOffer is
  // for one that did not parse, and HostFailed for errors after these checks.
  auto refused = [&](KeyExchangeError e) { return refuse(OfferRefusal::Kind::Refused, e.message()); };
  if (offer->v != key_message_version) return refused(kx_error(Kind::BadVersion, {}, offer->v));
  if (offer->alg != "x25519") return refused(kx_error(Kind::NotX25519, offer->alg));
  auto client_public = fixed_hex<32>(offer->pubkey);
  if (!client_public) return refused(kx_error(Kind::BadHexField, "32"));
  auto nonce = fixed_hex<16>(offer->nonce);
  if (!nonce) return refused(kx_error(Kind::BadHexField, "16"));

  auto failed = [&](const KeyExchangeError& e) { return refuse(OfferRefusal::Kind::HostFailed, e.message()); };
  // Asked for before a key pair is made, so that an identity that cannot sign fails early; the
  // name is also sent as sig_alg.
  auto scheme = host.scheme();
  if (!scheme) return failed(scheme.error());
  PKey own = make_x25519();
  std::optional<std::array<std::uint8_t, 32>> own_public;
  // If key generation failed, `own_public` stays empty, so the one test below covers both
  // failures.
  if (own) own_public = public_of(own.get());
  if (!own_public) return failed(kx_error(Kind::AgreementFailed, "no X25519 key pair could be made"));

  HostExchange ex;
  ex.transcript = make_transcript(*client_public, *nonce, *own_public, binding);
  // The signed bytes include the client's key and nonce and the host's fresh key, which ties the
  // answer to this one offer.
  auto sig = host.sign(ex.transcript);
  if (!sig) return failed(sig.error());
  auto secret = agree(own.get(), *client_public, ex.transcript);
  own.reset();  // the ephemeral private key lives only until the agreement
  if (!secret) return failed(secret.error());
  ex.secret = std::move(*secret);
  ex.answer.v = key_message_version;
  ex.answer.pubkey = encode_hex(*own_public);
  ex.answer.cert = encode_hex(host.cert_der());
  ex.answer.sig_alg = std::string(*scheme);
  ex.answer.sig = encode_hex(*sig);
  return ex;
}

// ---- the client's side --------------------------------------------------------

struct ClientKeyExchange::Key {
  PKey pkey;
};

// Defaulted here, after Key is defined, because destroying the owned Key needs its complete type.
// A moved-from exchange has no key, and finish() then reports it as finished.
ClientKeyExchange::ClientKeyExchange(ClientKeyExchange&&) noexcept = default;
ClientKeyExchange& ClientKeyExchange::operator=(ClientKeyExchange&&) noexcept = default;
ClientKeyExchange::~ClientKeyExchange() = default;

// Gives nothing if the key pair or the random nonce cannot be made, so an exchange that is
// returned has a complete offer.
std::optional<ClientKeyExchange> ClientKeyExchange::start() {
  ClientKeyExchange ex;
  ex.key_ = std::make_unique<Key>();
  ex.key_->pkey = make_x25519();
  if (!ex.key_->pkey) return std::nullopt;
  auto pub = public_of(ex.key_->pkey.get());
  if (!pub || RAND_bytes(ex.nonce_.data(), static_cast<int>(ex.nonce_.size())) != 1) return std::nullopt;
  ex.public_ = *pub;
  ex.offer_ = KeyOffer{key_message_version, "x25519", encode_hex(ex.public_), encode_hex(ex.nonce_)};
  return ex;
}

std::expected<ClientExchange, KeyExchangeError> ClientKeyExchange::finish(const KeyAnswer& answer,
                                                                          std::span<const std::uint8_t, 32> pin,
                                                                          std::span<const std::uint8_t> binding) {
  return finish(
      answer,
      [pin](std::span<const std::uint8_t> der) {
        // The pin is the SHA-256 of the DER certificate, compared in constant time. The lambda
        // holds only a view of the pin, which is enough because it is used within this call.
        const auto hash = sha256(der);
        return CRYPTO_memcmp(hash.data(), pin.data(), hash.size()) == 0;
      },
      binding);
}

// Errors before the agreement leave the key in place, so finish() can be called again with another
// answer; once the agreement has been tried, even without success, later calls fail.
std::expected<ClientExchange, KeyExchangeError> ClientKeyExchange::finish(const KeyAnswer& answer,
                                                                          const PinCheck& pin_check,
                                                                          std::span<const std::uint8_t> binding) {
  using Kind = KeyExchangeError::Kind;
  if (!key_ || !key_->pkey) return std::unexpected(kx_error(Kind::AgreementFailed, "the exchange has finished"));
  if (answer.v != key_message_version) return std::unexpected(kx_error(Kind::BadVersion, {}, answer.v));
  auto host_public = fixed_hex<32>(answer.pubkey);
  if (!host_public) return std::unexpected(kx_error(Kind::BadHexField, "32"));
  auto cert = relay::decode_hex(answer.cert);
  if (!cert || cert->empty()) return std::unexpected(kx_error(Kind::BadHexField, "certificate"));
  // An empty check counts as a mismatch, not as permission. The pin comes before the signature, so
  // a certificate that is not the expected one is turned away before it is parsed.
  if (!pin_check || !pin_check(*cert)) return std::unexpected(kx_error(Kind::PinMismatch));
  // verify_identity refuses unknown names too, but its failure is reported below as
  // BadHostSignature; testing here keeps the scheme's name in the error.
  if (answer.sig_alg != scheme_rsa_pss && answer.sig_alg != scheme_ecdsa_p256 && answer.sig_alg != scheme_ed25519) {
    return std::unexpected(kx_error(Kind::UnknownScheme, answer.sig_alg));
  }
  auto sig = relay::decode_hex(answer.sig);
  if (!sig || sig->empty()) return std::unexpected(kx_error(Kind::BadHexField, "signature"));

  ClientExchange ex;
  // Uses this side's own public key and nonce, so a host that signed over other values fails the
  // verification.
  ex.transcript = make_transcript(public_, nonce_, *host_public, binding);
  // Must come before agree(), as the key is given up there and an answer with a bad signature
  // should not use it up.
  if (!verify_identity(*cert, answer.sig_alg, ex.transcript, *sig)) {
    return std::unexpected(kx_error(Kind::BadHostSignature));
  }
  auto secret = agree(key_->pkey.get(), *host_public, ex.transcript);
  key_.reset();  // the ephemeral private key lives only until the agreement
  if (!secret) return std::unexpected(secret.error());
  ex.secret = std::move(*secret);
  ex.host_cert_der = std::move(*cert);
  return ex;
}

}  // namespace brindlet_msp
