/*
 * Makes a short-lived self-signed certificate for a given time and returns its key, chain, expiry
 * and SHA-256 fingerprint, or an error.
 */
#include "brindlet_msp_quic/wt.hpp"
#include "brindlet_reach/tls.hpp"
#include "certgen.hpp"

namespace brindlet_msp_quic::wt {

std::expected<WtIdentity, DoorError> make_identity(std::chrono::sys_seconds now) {
  using namespace std::chrono;
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < seconds::zero()) {
    return std::unexpected(DoorError::generation("the clock reads a time before 1970-01-01"));
  }
  const std::int64_t now_s = since_epoch.count();
  // Starts a day early, to allow for clocks that run behind, and lasts four days: 1,000,000 gives
  // 913,600 to 1,259,200. Within the first day the start is held at 0.
  const std::int64_t not_before = now_s > 86'400 ? now_s - 86'400 : 0;
  const std::int64_t not_after = not_before + 345'600;
  constexpr std::int64_t year_10000 = 253'402'300'800;
  if (not_before >= year_10000 || not_after >= year_10000) {
    return std::unexpected(DoorError::generation("the validity does not fit a certificate time (year 10000 or later)"));
  }
  auto made = certgen::make_self_signed({std::string(dns_name), std::string(common_name), not_before, not_after});
  if (!made) return std::unexpected(DoorError::generation(made.error()));
  WtIdentity out;
  // The hash must be taken before the next line moves the DER bytes away.
  out.fingerprint = brindlet_reach::tls::sha256_hex(made->cert_der);
  out.chain.push_back(std::move(made->cert_der));
  out.key = std::move(made->key_pkcs8);
  out.not_after = not_after;
  return out;
}

}  // namespace brindlet_msp_quic::wt
