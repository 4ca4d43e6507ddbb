// The device's and the host's Ed25519 keys: how they are kept in the vault (a
// PKCS#8 version 2 document, RFC 5958 with the Ed25519 form of RFC 8410), read,
// made, and used to sign.
#pragma once

#include "brindlet_app_host/account/vault.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::signin {

class SignInContext;

/// An Ed25519 key pair: the 32-byte seed (the secret) and its public key.
struct KeyPair {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};
  bool operator==(const KeyPair&) const = default;
};

/// A pure Ed25519 signature (RFC 8032).
using Signature = std::array<std::uint8_t, 64>;

/// The size of a key document this host writes.
inline constexpr std::size_t key_document_size = 83;

/// The key pair of a 32-byte seed; nothing when OpenSSL cannot derive it.
std::optional<KeyPair> key_from_seed(std::span<const std::uint8_t, 32> seed);

/// The 83-byte PKCS#8 version 2 document of a key pair: version 1 (meaning
/// "v2", a public key present), the Ed25519 identifier, the seed, the public key.
std::vector<std::uint8_t> key_document(const KeyPair& key);

/// Reads a PKCS#8 document: version 2, the Ed25519 identifier without
/// parameters, a 32-byte seed, optional attributes, and a 32-byte public key
/// that is the one the seed gives; DER only (definite, shortest lengths), and
/// nothing may follow. Nothing for anything else.
std::optional<KeyPair> read_key_document(std::span<const std::uint8_t> bytes);

/// Signs `message` with the key; an error text when OpenSSL fails.
std::expected<Signature, std::string> sign(const KeyPair& key, std::span<const std::uint8_t> message);

/// Whether `signature` is the key's signature of `message`.
bool verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature);

/// The public key as base64url (43 characters).
std::string public_key_text(const KeyPair& key);

/// The key stored under `name`: nothing when the vault has no such item; the
/// vault's text when it fails; "{name}: not an Ed25519 key" when the bytes are
/// not a usable document.
std::expected<std::optional<KeyPair>, std::string> load_key(const vault::Vault& vault, std::string_view name);

/// The key stored under `name` in the context's vault; when there is none, a
/// new one from the system's random source ("no randomness" when it fails),
/// stored as its 83-byte document (the vault's text when that fails) and read
/// back ("a new key does not read back" when that fails). A stored key is never
/// rewritten.
std::expected<KeyPair, std::string> load_or_create_key(const SignInContext& context, std::string_view name);

}  // namespace brindlet_app_host::signin
