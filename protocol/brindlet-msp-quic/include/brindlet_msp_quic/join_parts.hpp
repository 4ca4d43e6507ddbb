// Small pieces of the join handshake that stand on their own: the close frame,
// session identifiers, the pending wait's limits and the identity proof check.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "brindlet_msp/hello.hpp"
#include "brindlet_msp/refuse.hpp"

namespace brindlet_msp_quic::server {

/// The close control frame: exactly 03 00 7F 00 and the code byte.
std::array<std::uint8_t, 5> close_frame(std::uint8_t code);

/// A session identifier from the process-wide counter's value and the media
/// clock (microseconds, never 0): `counter ^ (now_us << 20)`. Two counters give
/// two identifiers within one microsecond.
std::uint64_t session_id_from(std::uint64_t counter, std::uint64_t now_us);

/// The next session identifier: takes the process-wide counter (from 1, one
/// step per `Welcome` built, any thread) and the media clock now.
std::uint64_t next_session_id();

/// A session identifier's text: exactly 16 lowercase hexadecimal digits.
std::string session_id_text(std::uint64_t id);

/// How long the join waits for a pending admission: the asked limit, at most
/// 30 s.
std::chrono::nanoseconds pending_wait(std::chrono::nanoseconds asked);

/// The `timeout_s` of the pending `Notice`: the whole seconds of `pending_wait`.
std::uint32_t pending_notice_seconds(std::chrono::nanoseconds asked);

/// The client identity a `Hello`'s identity proof yields over this session's
/// `transcript`: the SHA-256 of the proving certificate, 64 lowercase hex
/// digits. Any failure (hex that does not decode or is empty, an unknown scheme,
/// a certificate that does not parse, a signature that does not verify) is the
/// refusal 401 "bad_identity".
std::expected<std::string, brindlet_msp::Refuse> verify_identity(const brindlet_msp::IdentityProof& identity,
                                                                 std::span<const std::uint8_t> transcript);

}  // namespace brindlet_msp_quic::server
