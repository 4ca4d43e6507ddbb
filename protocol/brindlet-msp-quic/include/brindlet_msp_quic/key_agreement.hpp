// The door's half of the key agreement in a join: a client whose first control
// frame is a key offer (kind 0x72) gets a plain key answer (kind 0x73), and
// from then on the control stream is sealed in both directions. The checks,
// the ephemeral X25519 pair, the signed transcript and the session secret are
// `brindlet_msp::answer_key_offer`; this step puts them on the control stream.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "brindlet_msp/key_exchange.hpp"
#include "brindlet_msp_quic/control.hpp"
#include "brindlet_msp_quic/identity.hpp"

namespace brindlet_msp_quic::server {

/// How a join that cannot go on ends: the connection's close code and reason,
/// and the text the join fails with (for the host's log).
struct JoinClose {
  std::uint64_t code = 4;
  std::string reason;
  std::string text;
  /// False when the join ends without closing (the connection goes with its
  /// last handle): a key answer that cannot be framed or written.
  bool close = true;
  bool operator==(const JoinClose&) const = default;
};

/// The door identity as the key agreement signs with it, or a text saying why
/// the key or certificate cannot be used.
std::expected<brindlet_msp::SigningIdentity, std::string> signing_identity(const Identity& identity);

/// Answers the key offer `offer_body` (the body of the first frame, kind 0x72,
/// whatever it holds): checks it (8,192 bytes at most, then its fields), writes
/// the key answer plain on `reader`'s channel and attaches the session's seal.
/// Gives the transcript, kept for the client's identity proof. Failures, for the
/// caller to close with: code 4 "key offer too large" ("KeyOffer above the
/// limit"), 4 "bad key offer" ("bad KeyOffer: {}"), 4 "key offer refused"
/// ("KeyOffer refused: {}"); a host that cannot sign or agree, 4 "key offer
/// refused" with that error's text; a key answer that cannot be framed or
/// written ends the join without a close, with the error's text.
brindlet_reach::wire::Task<std::expected<std::vector<std::uint8_t>, JoinClose>> answer_offer(
    ControlReader& reader, std::span<const std::uint8_t> offer_body, const brindlet_msp::SigningIdentity& host,
    std::span<const std::uint8_t> binding);

}  // namespace brindlet_msp_quic::server
