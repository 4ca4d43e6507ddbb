// The key exchange that opens a sealed session, and the client's identity proof.
//
// 1. The client sends a key offer (control frame 0x72): an ephemeral X25519
//    public key and 16 random nonce bytes.
// 2. The host answers (frame 0x73, plain) with its own ephemeral public key, its
//    certificate and a signature by the certificate's key over the transcript.
// 3. Both derive the session secret from the X25519 agreement and the
//    transcript; everything afterwards is sealed.
// 4. The client proves who it is inside its sealed Hello: a signature by its own
//    certificate's key over the same transcript.
//
// Transcript (90 + b bytes): the 8-byte session label, the client's public key
// (32), the client's nonce (16), the host's public key (32), b as u16 LE, then
// the carriage's binding (b bytes: none on a direct door, the leg's bytes on a
// relay leg; at most 65535 are taken).
//
// No key, secret, signature or transcript ever appears in an error text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_msp/hello.hpp"
#include "brindlet_msp/json_reader.hpp"
#include "brindlet_msp/seal.hpp"
#include "brindlet_msp/wire.hpp"

namespace brindlet_msp {

namespace relay {
// Hex text to bytes: two digits per byte, either case. Nothing for an odd
// length, any byte of 0x80 or above, or a pair that is not two hex digits. The
// empty text gives no bytes.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);
}  // namespace relay

// Bytes to hex text, two lowercase digits per byte.
std::string encode_hex(std::span<const std::uint8_t> bytes);

// Why a step of the key exchange failed. Names from the peer are shown quoted
// with anything unprintable escaped.
struct KeyExchangeError {
  enum class Kind : std::uint8_t {
    BadVersion,        // "key message version {} is not {}"     (version, 1)
    NotX25519,         // "key agreement {} is not x25519"        (name)
    BadHexField,       // "a key field is not {} hex bytes"       ("32", "16", "certificate", "signature")
    UnknownScheme,     // "signature scheme {} is not one this client checks" (name)
    BadHostSignature,  // "the host signature does not verify"
    PinMismatch,       // "the host certificate does not match the pin"
    CannotSign,        // "the host identity key cannot sign: {}" (the key type)
    AgreementFailed,   // "key agreement failed: {}"              (the primitive's error)
  };

  Kind kind = Kind::AgreementFailed;
  std::uint32_t version = 0;  // BadVersion
  std::string text;           // NotX25519, UnknownScheme: the name; BadHexField: the field;
                              // CannotSign: the key type; AgreementFailed: the error

  std::string message() const;
  bool operator==(const KeyExchangeError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const KeyExchangeError& e);

// The version of both key messages.
inline constexpr std::uint8_t key_message_version = 1;
// The largest key offer body the host reads.
inline constexpr std::size_t max_key_offer = 8192;

// The client's key offer, as read (fields are checked by the host afterwards,
// in the order v, alg, pubkey, nonce).
struct KeyOffer {
  std::uint8_t v = key_message_version;
  std::string alg;     // must be "x25519"
  std::string pubkey;  // 64 hex digits
  std::string nonce;   // 32 hex digits

  // Reads an offer from the whole text of one message: an object (unknown keys
  // skipped, a key twice refused) or the array of the four values.
  static JsonResult<KeyOffer> deserialize(std::string_view text);
  // Compact JSON, fields in order.
  std::string to_json() const;
  // The control frame of kind 0x72.
  std::expected<std::vector<std::uint8_t>, WireError> frame() const;

  bool operator==(const KeyOffer&) const = default;
};

// The host's key answer.
struct KeyAnswer {
  std::uint8_t v = key_message_version;
  std::string pubkey;   // the host's ephemeral X25519 key, 64 lowercase hex digits
  std::string cert;     // the host certificate, DER, lowercase hex
  std::string sig_alg;  // "rsa-pss-sha256", "ecdsa-p256-sha256" or "ed25519"
  std::string sig;      // the signature over the transcript, lowercase hex

  static JsonResult<KeyAnswer> deserialize(std::string_view text);
  // Compact JSON, fields in order.
  std::string to_json() const;
  // The control frame of kind 0x73 ready to send; a body over 16382 bytes is
  // `TooLarge` ("message too large: {} bytes") and nothing is framed.
  std::expected<std::vector<std::uint8_t>, WireError> serialize() const;

  bool operator==(const KeyAnswer&) const = default;
};

// Signature scheme names.
inline constexpr std::string_view scheme_rsa_pss = "rsa-pss-sha256";
inline constexpr std::string_view scheme_ecdsa_p256 = "ecdsa-p256-sha256";
inline constexpr std::string_view scheme_ed25519 = "ed25519";

// A certificate with its private key: the host's identity that signs key
// answers, or a client's that signs identity proofs. Read-only once made; may be
// shared between joins.
class SigningIdentity {
 public:
  // From PEM texts of the certificate (the first of its chain is used) and its
  // private key. Nothing when either does not parse or they do not belong
  // together.
  static std::optional<SigningIdentity> from_pem(std::string_view cert_pem, std::string_view key_pem);

  // The certificate, DER.
  const std::vector<std::uint8_t>& cert_der() const { return cert_der_; }
  // The scheme this key signs with, or `CannotSign` with the key type (a key
  // other than RSA, EC on P-256 or Ed25519).
  std::expected<std::string_view, KeyExchangeError> scheme() const;
  // Signs `message` under `scheme()`.
  std::expected<std::vector<std::uint8_t>, KeyExchangeError> sign(std::span<const std::uint8_t> message) const;

 private:
  struct Key;
  std::shared_ptr<const Key> key_;
  std::vector<std::uint8_t> cert_der_;
};

// The verdict of `verify_identity`.
struct IdentityFailure {
  enum class Kind : std::uint8_t { UnknownAlgorithm, VerifyFailed };
  Kind kind = Kind::VerifyFailed;
  std::string algorithm;  // UnknownAlgorithm: the name as given
  bool operator==(const IdentityFailure&) const = default;
};

// `IdentityProof::verify`: checks `signature` over `message` with the subject
// key of the DER certificate under the named scheme. `sig_alg` must be exactly
// one of the three names (else `UnknownAlgorithm`); a certificate that does not
// parse, a key that does not fit the scheme (RSA under rsaEncryption of at least
// 2048 bits; EC on prime256v1; Ed25519) or a signature that does not verify is
// `VerifyFailed`. Nothing else of the certificate (dates, issuer, names) is
// looked at.
std::expected<void, IdentityFailure> verify_identity(std::span<const std::uint8_t> cert_der,
                                                     std::string_view sig_alg,
                                                     std::span<const std::uint8_t> message,
                                                     std::span<const std::uint8_t> signature);

// A client identity that was proven over a session's transcript. Only
// `check_identity` makes one: a session holds an identity if and only if the
// client proved it, so a client that joined without the key exchange is never
// known by the certificate it claims.
class ProvenIdentity {
 public:
  const std::vector<std::uint8_t>& cert_der() const { return cert_der_; }
  // SHA-256 of the certificate's DER.
  const std::array<std::uint8_t, 32>& cert_sha256() const { return cert_sha256_; }

 private:
  friend std::optional<ProvenIdentity> check_identity(const IdentityProof&, std::span<const std::uint8_t>);
  ProvenIdentity() = default;
  std::vector<std::uint8_t> cert_der_;
  std::array<std::uint8_t, 32> cert_sha256_{};
};

// The host's check of a sealed Hello's identity: decodes `cert` and `sig`
// (failure or an empty result refuses) and verifies over `transcript`. Nothing
// means the join is refused with 401 "bad_identity".
std::optional<ProvenIdentity> check_identity(const IdentityProof& proof, std::span<const std::uint8_t> transcript);

// The client's identity proof over `transcript`.
std::expected<IdentityProof, KeyExchangeError> make_identity_proof(const SigningIdentity& identity,
                                                                   std::span<const std::uint8_t> transcript);

// Builds the transcript.
std::vector<std::uint8_t> make_transcript(std::span<const std::uint8_t, 32> client_public,
                                          std::span<const std::uint8_t, 16> client_nonce,
                                          std::span<const std::uint8_t, 32> host_public,
                                          std::span<const std::uint8_t> binding);

// Why the host ended a join at the key offer. `message()` gives the text the
// join ends with.
struct OfferRefusal {
  enum class Kind : std::uint8_t {
    AboveLimit,  // "KeyOffer above the limit"
    BadOffer,    // "bad KeyOffer: {}" with the JSON reader's text
    Refused,     // "KeyOffer refused: {}" with the key exchange error's text
    HostFailed,  // the host could not answer (CannotSign, AgreementFailed): that error's text
  };
  Kind kind = Kind::BadOffer;
  std::string detail;
  std::string message() const;
};

// What a host keeps from an answered offer.
struct HostExchange {
  KeyAnswer answer;                    // to send, plain, as frame 0x73
  std::vector<std::uint8_t> transcript;  // kept until the Hello's identity is checked
  SessionSecret secret;                // for `SessionSeal::create`
};

// The host's side of the exchange for one offer body (the frame's body, kind
// 0x72): the size limit, reading, the field checks, a fresh key pair, the signed
// transcript with `binding`, the agreement and the session secret.
std::expected<HostExchange, OfferRefusal> answer_key_offer(std::span<const std::uint8_t> offer_body,
                                                           const SigningIdentity& host,
                                                           std::span<const std::uint8_t> binding);

// What a client keeps once the host's answer checked out.
struct ClientExchange {
  std::vector<std::uint8_t> transcript;  // to sign for the identity proof
  SessionSecret secret;                  // for `SessionSeal::create_client`
  std::vector<std::uint8_t> host_cert_der;
};

// The client's side: an ephemeral key pair and a nonce, the offer, then the
// checks of the answer. The private key lives only until `finish`.
class ClientKeyExchange {
 public:
  // Nothing only when the crypto library fails.
  static std::optional<ClientKeyExchange> start();

  ClientKeyExchange(ClientKeyExchange&&) noexcept;
  ClientKeyExchange& operator=(ClientKeyExchange&&) noexcept;
  ~ClientKeyExchange();

  const KeyOffer& offer() const { return offer_; }

  // Checks the answer (a parsed `KeyAnswer`) in order: version, public key,
  // certificate hex and its SHA-256 against `pin`, the scheme, the host's
  // signature over this client's transcript with `binding`; then agrees and
  // derives the session secret. Usable once.
  std::expected<ClientExchange, KeyExchangeError> finish(const KeyAnswer& answer,
                                                         std::span<const std::uint8_t, 32> pin,
                                                         std::span<const std::uint8_t> binding);

  // The same with the pin check left to the caller: `pin_check` is given the
  // host certificate's DER and says whether it matches the pin the caller
  // holds (a pin text of 64 or 16 hex digits, say); false is `PinMismatch`.
  using PinCheck = std::function<bool(std::span<const std::uint8_t> cert_der)>;
  std::expected<ClientExchange, KeyExchangeError> finish(const KeyAnswer& answer, const PinCheck& pin_check,
                                                         std::span<const std::uint8_t> binding);

 private:
  struct Key;
  ClientKeyExchange() = default;
  std::unique_ptr<Key> key_;
  KeyOffer offer_;
  std::array<std::uint8_t, 32> public_{};
  std::array<std::uint8_t, 16> nonce_{};
};

}  // namespace brindlet_msp
