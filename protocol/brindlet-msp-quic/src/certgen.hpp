// Self-signed ECDSA P-256 certificates for the doors, made with OpenSSL.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_msp_quic/identity.hpp"

namespace brindlet_msp_quic::certgen {

/// What to put in a certificate. Times are whole seconds since 1970 (UTC).
struct Params {
  std::string dns_name;     ///< the one subject alternative name
  std::string common_name;  ///< the subject's only attribute
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};

/// A made certificate (DER) and its new key (PKCS#8 DER).
struct Made {
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_pkcs8;
};

/// Generates a new P-256 key and a self-signed certificate (ECDSA with SHA-256).
/// Errors carry OpenSSL's reason text.
std::expected<Made, std::string> make_self_signed(const Params& params);

/// Whether `key` belongs to the certificate `cert_der` (compares the public
/// halves). An unparsable key or certificate gives the reason as error.
std::expected<bool, std::string> key_matches(std::span<const std::uint8_t> cert_der, const PrivateKeyDer& key);

/// The DNS names of the certificate's subject alternative names, in order.
std::vector<std::string> dns_names(std::span<const std::uint8_t> cert_der);

/// The certificate's validity as seconds since 1970, or nothing when unparsable.
struct Validity {
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};
std::expected<Validity, std::string> validity(std::span<const std::uint8_t> cert_der);

/// The text of OpenSSL's oldest queued error (the queue is cleared), or `fallback`.
std::string openssl_reason(std::string_view fallback);

}  // namespace brindlet_msp_quic::certgen
