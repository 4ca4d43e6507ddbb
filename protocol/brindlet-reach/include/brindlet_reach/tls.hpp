// The TLS client configuration for connections to the relay service and to host
// doors, built on OpenSSL.
//
// A server is trusted either through the platform's root certificates (the web
// PKI check: chain to a trusted root, server name, validity dates, no revocation
// lists) or, when a pin is given, by the SHA-256 hash of its end-entity
// certificate alone (`PinnedServer`): no chain, name or date check, but the
// server's handshake signature is still verified against the certificate's key,
// so the server must hold the pinned certificate's private key.
//
// A pin is 64 hex digits (the whole hash) or 16 (its first 8 bytes); letter case
// does not matter. Any other pin, the empty pin included, never matches.
// `pin_matches` is the one rule, also for transports that use another TLS stack.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX
struct ssl_st;      // OpenSSL's SSL

namespace brindlet_reach::tls {

// The SHA-256 of `der` as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> der);

// Whether `pin` (any letter case) names the certificate `der`: 64 digits equal
// to its hash's hex text, or 16 equal to the first 16 digits of it.
bool pin_matches(std::string_view pin, std::span<const std::uint8_t> der);

// The verifier used when a pin is given.
class PinnedServer {
 public:
  // `pin` is kept in lower case (ASCII letters only are changed).
  explicit PinnedServer(std::string_view pin);

  // Checks the end-entity certificate's DER bytes; the intermediates, the server
  // name, the stapled status and the current time are not looked at.
  bool check_certificate(std::span<const std::uint8_t> der) const { return pin_matches(pin_, der); }

  // The signature schemes accepted for the server's handshake signature, in order.
  static std::span<const std::string_view> schemes();

  const std::string& pin() const { return pin_; }
  // "PinnedServer { pin: \"…\", algorithms: … }" for diagnostics.
  std::string debug_text() const;

 private:
  std::string pin_;
};

// A client certificate chain (end-entity first, DER) and its private key (DER).
struct ClientIdentity {
  std::vector<std::vector<std::uint8_t>> chain;
  std::vector<std::uint8_t> key;
};

struct ClientOptions {
  // Offer TLS 1.3 only (the Player's connections); otherwise TLS 1.2 and 1.3.
  bool tls13_only = false;
  // A client certificate to present when the server asks for one.
  std::optional<ClientIdentity> identity;
};

// One built configuration: an OpenSSL client context with its verifier. Shared
// by every connection made with it; keep it alive while they run.
class ClientConfig {
 public:
  struct Impl;
  explicit ClientConfig(std::shared_ptr<Impl> impl);

  // The OpenSSL context (owned by the configuration).
  ssl_ctx_st* native() const;
  // Prepares one connection to `host` (a DNS name or an IP literal without
  // brackets): sends the name as SNI unless it is an IP literal and, without a
  // pin, makes the web PKI check match the certificate against it. False only
  // when OpenSSL refuses the name.
  bool prepare(ssl_st* ssl, std::string_view host) const;

  const std::optional<PinnedServer>& pinned() const;
  const std::string& alpn() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Builds the configuration: TLS 1.3 suites AES-256-GCM, AES-128-GCM,
// ChaCha20-Poly1305, then (unless TLS 1.3 only) the ECDHE ECDSA and RSA AES-GCM
// and ChaCha20 TLS 1.2 suites; groups X25519, P-256, P-384; exactly one ALPN
// protocol, `alpn`; with `pin` a `PinnedServer`, else the web PKI check over the
// roots named by SSL_CERT_FILE / SSL_CERT_DIR when either is set, else the
// system's roots (loaded anew on every call). A failure is OpenSSL's text.
std::expected<ClientConfig, std::string> client_config(const std::optional<std::string>& pin,
                                                       std::string_view alpn,
                                                       const ClientOptions& options = {});

}  // namespace brindlet_reach::tls
