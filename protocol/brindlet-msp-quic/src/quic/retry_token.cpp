/*
 * Seals and checks Retry tokens through ngtcp2's crypto helpers, keeping no state between the two
 * calls. The id passed as retry_scid when a token is made must come back as dcid when it is read,
 * with the same secret, version and client address. Both times must come from the same wall clock.
 */
#include "quic/retry_token.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

namespace brindlet_msp_quic::quic {

std::uint64_t wall_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::vector<std::uint8_t> make_retry_token(std::span<const std::uint8_t> secret, std::uint32_t version,
                                           const SockAddr& to, const ngtcp2_cid& retry_scid,
                                           const ngtcp2_cid& original_dcid, std::uint64_t now_wall_ns) {
  // Sized for the longest token ngtcp2 can write, then cut to the length it reports.
  std::vector<std::uint8_t> token(NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN);
  const ngtcp2_ssize n = ngtcp2_crypto_generate_retry_token(token.data(), secret.data(), secret.size(), version,
                                                            to.get(), to.length, &retry_scid, &original_dcid,
                                                            now_wall_ns);
  if (n < 0) return {};
  token.resize(static_cast<std::size_t>(n));
  return token;
}

std::optional<ngtcp2_cid> read_retry_token(std::span<const std::uint8_t> token, std::span<const std::uint8_t> secret,
                                           std::uint32_t version, const SockAddr& from, const ngtcp2_cid& dcid,
                                           std::uint64_t now_wall_ns) {
  // The first byte tells a Retry token from other kinds an Initial may carry. Emptiness is tested
  // first because token[0] needs a byte.
  if (token.empty() || token[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return std::nullopt;
  ngtcp2_cid original{};
  // ngtcp2 counts durations in nanoseconds: 10 s becomes 10,000,000,000.
  const auto lifetime = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(retry_token_lifetime).count());
  if (ngtcp2_crypto_verify_retry_token(&original, token.data(), token.size(), secret.data(), secret.size(), version,
                                       from.get(), from.length, &dcid, lifetime, now_wall_ns) != 0) {
    return std::nullopt;
  }
  return original;
}

}  // namespace brindlet_msp_quic::quic
