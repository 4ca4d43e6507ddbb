// The shell's proof: the menu-bar shell on this computer joins its own host as
// the owner by showing that it could read the launch file. It presents an
// HMAC-SHA-256, keyed by the gate's key, over a fresh nonce, the instance
// identifier and the host's certificate hash. Each nonce is accepted once.
#pragma once

#include "brindlet_admission/peer.hpp"
#include "brindlet_admission/refusal.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace brindlet_admission::shell {

/// The label that opens the signed message; the shell uses the same 17 bytes.
inline constexpr std::string_view kProofLabel = "brindlet-shell-v1";

/// The shell's web views' origins: their own scheme on localhost, and its https form.
inline constexpr std::string_view kViewOrigin = "brindlet-ui://localhost";
inline constexpr std::string_view kViewOriginHttps = "https://brindlet-ui.localhost";

/// The signed message: label, NUL, instance text, NUL, nonce text (as sent, not
/// decoded), NUL, certificate hash text.
std::string message(std::string_view instance, std::string_view nonce, std::string_view cert_sha256);

/// HMAC-SHA-256 of `message(...)` under `key`.
std::array<std::uint8_t, 32> tag(const std::array<std::uint8_t, 32>& key, std::string_view instance,
                                 std::string_view nonce, std::string_view cert_sha256);

/// Whether the join may be the shell's at all: not relayed, from this computer,
/// and with no origin, the page's origin or one of the view origins (byte for
/// byte). Otherwise "not_our_shell" with "origin" (empty text when none).
std::optional<GateRefusal> check_place(const PeerFacts& peer, std::string_view page_origin);

/// What the check needs of the gate.
struct ProofKeys {
  const std::array<std::uint8_t, 32>& key;
  std::string_view instance;
  std::string_view cert_sha256;  ///< lower-case
  std::string_view page_origin;
};

/// The whole check, in order: place; proof decodes to 32 bytes; tag, instance and
/// a 16-byte nonce ("not_admitted" for any of them); a nonce already in `nonces`
/// ("not_admitted"); `nonces` at `limit` ("full"). Nothing when the proof passes;
/// the caller records the nonce once the join is admitted, so no refusal
/// records one.
std::optional<GateRefusal> check(std::string_view instance, std::string_view nonce, std::string_view proof,
                                 const PeerFacts& peer, const ProofKeys& keys, const std::set<std::string>& nonces,
                                 std::size_t limit);

}  // namespace brindlet_admission::shell
