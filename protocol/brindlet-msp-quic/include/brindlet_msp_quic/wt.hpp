// Short-lived certificates of the WebTransport door.
//
// Browsers are handed the door's certificate fingerprint instead of trusting a
// certificate authority, and accept such certificates only when they are valid
// for a short time: each one runs from one day before its making to three days
// after it, and the door replaces it every day.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_msp_quic/errors.hpp"

namespace brindlet_msp_quic {

/// One certificate of the WebTransport door.
struct WtIdentity {
  std::vector<std::vector<std::uint8_t>> chain;  ///< exactly one certificate (DER)
  std::vector<std::uint8_t> key;                 ///< its ECDSA P-256 key, PKCS#8 DER
  std::string fingerprint;                       ///< SHA-256 of the certificate, 64 lowercase hex digits
  std::int64_t not_after = 0;                    ///< end of validity, seconds since 1970 (UTC)
};

namespace wt {

/// The one DNS name and the common name of the door's certificates.
inline constexpr std::string_view dns_name = "brindlet.local";
inline constexpr std::string_view common_name = "brindlet webtransport";

/// A new key and self-signed certificate for the wall-clock time `now` (whole
/// seconds, `floor<seconds>(system_clock::now())`):
/// not_before = now − 1 day, but never before 1970; not_after =
/// not_before + 4 days. A clock before 1970 or a validity reaching the year
/// 10000 fails with the generation case, as does a failure of the generator.
std::expected<WtIdentity, DoorError> make_identity(std::chrono::sys_seconds now);

}  // namespace wt
}  // namespace brindlet_msp_quic
