/*
 * Decides whether a peer is the shell on this computer, first by where it connects from and then
 * by its proof, an HMAC-SHA-256 over instance, nonce and certificate digest. check calls
 * check_place before it looks at the proof, then compares the proof with the result of tag, which
 * signs the text built by message. check only reads the set of used nonces, so the caller has to
 * record a nonce once it is accepted.
 */
#include "brindlet_admission/shell.hpp"

#include "brindlet_admission/base64url.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

namespace brindlet_admission::shell {
namespace {

bool origin_accepted(const std::optional<std::string>& origin, std::string_view page_origin) {
  // A peer that sends no origin passes; one that sends an origin, even an empty one, must match
  // one of the three exactly.
  if (!origin) return true;
  return *origin == page_origin || *origin == kViewOrigin || *origin == kViewOriginHttps;
}

GateRefusal not_our_shell(const PeerFacts& peer) {
  return GateRefusal::make("not_our_shell").with_text("origin", peer.origin.value_or(""));
}

// For failures of the gate's own computation, which are no fault of the peer and so are not turned
// into a refusal.
[[noreturn]] void internal_fault(const char* what) {
  std::fprintf(stderr, "admission: %s\n", what);
  std::abort();
}

}  // namespace

std::string message(std::string_view instance, std::string_view nonce, std::string_view cert_sha256) {
  std::string out;
  out.reserve(kProofLabel.size() + instance.size() + nonce.size() + cert_sha256.size() + 3);
  out += kProofLabel;
  // The zero byte marks where a field ends: without it "ab" + "c" and "a" + "bc" would give the
  // same text and so the same tag.
  out += '\0';
  out += instance;
  out += '\0';
  out += nonce;
  out += '\0';
  out += cert_sha256;
  return out;
}

std::array<std::uint8_t, 32> tag(const std::array<std::uint8_t, 32>& key, std::string_view instance,
                                 std::string_view nonce, std::string_view cert_sha256) {
  const std::string text = message(instance, nonce, cert_sha256);
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
           text.size(), out.data(), &len) == nullptr ||
      len != out.size()) {
    internal_fault("HMAC-SHA-256 failed");
  }
  return out;
}

std::optional<GateRefusal> check_place(const PeerFacts& peer, std::string_view page_origin) {
  if (peer.relayed || peer.address_class != AddressClass::this_computer) return not_our_shell(peer);
  if (!origin_accepted(peer.origin, page_origin)) return not_our_shell(peer);
  return std::nullopt;
}

std::optional<GateRefusal> check(std::string_view instance, std::string_view nonce, std::string_view proof,
                                 const PeerFacts& peer, const ProofKeys& keys, const std::set<std::string>& nonces,
                                 std::size_t limit) {
  if (auto refused = check_place(peer, keys.page_origin)) return refused;
  const auto nonce_bytes = base64url_decode(nonce);
  // Kept as a flag and judged together with the tag below, so a malformed nonce gets the same
  // answer as a wrong proof.
  const bool nonce_ok = nonce_bytes && nonce_bytes->size() == 16;
  const auto presented = base64url_decode(proof);
  // The length must be settled here because the loop below reads 32 bytes of it.
  if (!presented || presented->size() != 32) return GateRefusal::make("not_admitted");

  // Our tag goes through its text form and back, as the shell's does.
  const auto ours = tag(keys.key, instance, nonce, keys.cert_sha256);
  const auto again = base64url_decode(base64url_encode(ours));
  if (!again || again->size() != ours.size()) internal_fault("our own encoding");
  // Every byte pair is compared before anything is decided.
  std::uint8_t diff = 0;
  // A differing byte leaves a bit set in diff and no later byte can clear it, so the loop needs no
  // early exit and its length does not tell where the first difference is.
  for (std::size_t i = 0; i < ours.size(); ++i) diff |= static_cast<std::uint8_t>((*again)[i] ^ (*presented)[i]);
  const bool tag_ok = diff == 0;

  if (!tag_ok || instance != keys.instance || !nonce_ok) return GateRefusal::make("not_admitted");
  // The nonce set is consulted after the proof holds, so "full" is told only to a peer that knows
  // the key.
  if (nonces.contains(std::string(nonce))) return GateRefusal::make("not_admitted");
  if (nonces.size() >= limit) return GateRefusal::make("full");
  return std::nullopt;
}

}  // namespace brindlet_admission::shell
