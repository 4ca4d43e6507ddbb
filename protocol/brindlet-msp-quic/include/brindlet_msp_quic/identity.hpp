// `Identity`: the host's long-lived TLS identity, a certificate chain and its
// private key, as stored in `host/identity/{cert,key}.pem`.
//
// Immutable once loaded; share it read-only (it holds plain bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brindlet_msp_quic {

/// How a private key's DER bytes are encoded.
enum class KeyEncoding {
  Pkcs1,  ///< "RSA PRIVATE KEY"
  Sec1,   ///< "EC PRIVATE KEY"
  Pkcs8,  ///< "PRIVATE KEY" (what the host writes)
};

/// One private key: its DER bytes and their encoding.
struct PrivateKeyDer {
  std::vector<std::uint8_t> der;
  KeyEncoding encoding = KeyEncoding::Pkcs8;
  bool operator==(const PrivateKeyDer&) const = default;
};

/// A certificate chain (DER, the host's own certificate first; never empty once
/// loaded) and its private key.
struct Identity {
  std::vector<std::vector<std::uint8_t>> chain;
  PrivateKeyDer key;

  /// SHA-256 of the first certificate's DER as 64 lowercase hexadecimal digits
  /// (the value clients pin). An empty chain gives the empty text.
  std::string fingerprint() const;
  bool operator==(const Identity&) const = default;
};

}  // namespace brindlet_msp_quic
