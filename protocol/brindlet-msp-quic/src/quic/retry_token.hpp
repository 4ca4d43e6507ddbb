// Retry tokens: what a server puts in a Retry packet so that a client can
// prove, with its next Initial, that it receives packets at its source
// address. A token is sealed with the endpoint's secret (nobody else can make
// one), names the client's address and port and the connection ids of the
// exchange, and expires `retry_token_lifetime` after it was made. Reading one
// keeps no state: a token replayed from another address, forged or expired is
// simply not valid, and the endpoint answers INVALID_TOKEN.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "quic/internal.hpp"

namespace brindlet_msp_quic::quic {

/// How long a Retry token is good for: enough for one round trip on a slow
/// path, short enough that a token seen on the way is soon worthless.
inline constexpr std::chrono::seconds retry_token_lifetime{10};

/// The wall clock in nanoseconds, which tokens carry (endpoints may restart).
std::uint64_t wall_ns();

/// A token for a client at `to` whose first Initial went to `original_dcid`,
/// asked to come back to `retry_scid`. Empty when sealing failed.
std::vector<std::uint8_t> make_retry_token(std::span<const std::uint8_t> secret, std::uint32_t version,
                                           const SockAddr& to, const ngtcp2_cid& retry_scid,
                                           const ngtcp2_cid& original_dcid, std::uint64_t now_wall_ns);

/// The original destination connection id that `token` names, when it was
/// made with `secret` for `from` (address and port) and `dcid` (the id the
/// client's new Initial is sent to) and has not expired at `now_wall_ns`.
std::optional<ngtcp2_cid> read_retry_token(std::span<const std::uint8_t> token, std::span<const std::uint8_t> secret,
                                           std::uint32_t version, const SockAddr& from, const ngtcp2_cid& dcid,
                                           std::uint64_t now_wall_ns);

}  // namespace brindlet_msp_quic::quic
