// `ClientIdentity`: this install's client identity, three files in the
// identity folder (`--identity-dir`):
// - `client.pem`: a self-signed X.509 certificate (common name "Ferrowind
//   Player", RSA 2048, sha256WithRSAEncryption, no extensions);
// - `client.key`: its private key, PKCS#8 in PEM, permission bits 0600;
// - `uniqueid.txt`: 16 upper-case hexadecimal digits, no line end.
// The identity is made the first time it is needed and then kept for good: a
// folder holding both key files is never rewritten.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "brindlet_msp_quic/identity.hpp"

namespace brindlet_player {

/// Why the identity could not be made or read; `message()` is the text people
/// see (the key's bytes never appear in it).
struct ClientIdentityError {
  /// The folder or one of its files could not be made or written:
  /// "identity directory {path}: {error}".
  struct Io {
    std::filesystem::path path;
    std::error_code error;
  };
  /// `client.pem` or `client.key` cannot be read or holds no usable item:
  /// "identity {path} is unreadable: {reason}".
  struct Unreadable {
    std::filesystem::path path;
    std::string reason;
  };
  /// Key or certificate generation failed: "could not create an identity: {text}".
  struct Create {
    std::string text;
  };
  std::variant<Io, Unreadable, Create> kind;

  std::string message() const;
};

struct ClientIdentity {
  brindlet_msp_quic::PrivateKeyDer key;  ///< the first private key of `client.key`
  std::filesystem::path cert_path;       ///< the path of `client.pem`
  std::string unique_id;                 ///< `uniqueid.txt` trimmed; empty when unreadable
  std::vector<std::uint8_t> cert;        ///< the first certificate of `client.pem`, DER

  ClientIdentity() = default;
  ClientIdentity(const ClientIdentity&) = delete;
  ClientIdentity& operator=(const ClientIdentity&) = delete;
  ClientIdentity(ClientIdentity&&) = default;
  ClientIdentity& operator=(ClientIdentity&&) = default;
  /// Clears the key's bytes.
  ~ClientIdentity();

  /// Makes sure the folder holds a usable identity and returns the path of
  /// `client.pem`. Creates the folder and its parents; when `client.pem` or
  /// `client.key` is missing, makes a new key and certificate and writes both
  /// (the key first, through a 0600 temporary file moved into place, so a key
  /// never lands in a file with wider permissions); when both exist, reads them
  /// and returns their fault as it is, replacing nothing; writes `uniqueid.txt`
  /// when it is missing. Random bytes the system cannot supply end the process.
  static std::expected<std::filesystem::path, ClientIdentityError> ensure(const std::filesystem::path& folder);

  /// Reads the three files. Only `Unreadable` faults: the PEM reader's text, "no
  /// items found" when a file holds no certificate (`client.pem`) or no private
  /// key in PKCS#1, SEC1 or PKCS#8 form (`client.key`), "I/O error: {error}"
  /// when it cannot be read. An unreadable `uniqueid.txt` gives an empty id.
  static std::expected<ClientIdentity, ClientIdentityError> load(const std::filesystem::path& folder);
};

/// The DER of the first certificate of the PEM file `path`; an `Unreadable`
/// fault with the PEM reader's texts as `ClientIdentity::load` gives them.
std::expected<std::vector<std::uint8_t>, ClientIdentityError> read_first_certificate(const std::filesystem::path& path);

}  // namespace brindlet_player
