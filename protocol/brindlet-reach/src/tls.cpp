/*
 * Builds OpenSSL client contexts that judge a server either by a pinned SHA-256 hash of its
 * certificate or by the usual chain and name check. client_config sets up one context with its
 * protocol limits, algorithms, ALPN name, trust and optional client identity, and gives up at the
 * first setting OpenSSL refuses. prepare then fits each connection made from it with the host
 * name, before the handshake. With a pin, OpenSSL calls back into pinned_verify during the
 * handshake, which reads the pin held beside the context.
 */
#include "brindlet_reach/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>

#include <fmt/format.h>

namespace brindlet_reach::tls {

namespace {

// One list serves three uses: sigalgs_list joins it with colons for OpenSSL, which takes the order
// as preference, and schemes and debug_text show it.
constexpr std::string_view scheme_names[] = {
    "ecdsa_secp384r1_sha384", "ecdsa_secp256r1_sha256", "ed25519",
    "rsa_pss_rsae_sha512",    "rsa_pss_rsae_sha384",    "rsa_pss_rsae_sha256",
    "rsa_pkcs1_sha512",       "rsa_pkcs1_sha384",       "rsa_pkcs1_sha256",
};

constexpr const char* tls13_suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* tls12_suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* groups = "X25519:P-256:P-384";

// OpenSSL's latest error as text, clearing its queue.
std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

std::string sigalgs_list() {
  std::string out;
  for (auto name : scheme_names) {
    if (!out.empty()) out.push_back(':');
    out.append(name);
  }
  return out;
}

bool is_ip_literal(std::string_view host) {
  // inet_pton needs a terminated string, which a view does not promise. Sixteen bytes hold either
  // address family. Brackets are not accepted, so "[::1]" counts as a name.
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Replaces OpenSSL's whole chain check when a pin is given: only the end-entity
// certificate's hash counts. The handshake signature is still checked by OpenSSL
// against this certificate's key.
int pinned_verify(X509_STORE_CTX* store, void* arg) {
  const auto* pinned = static_cast<const PinnedServer*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it goes back
    // through OPENSSL_free. A failed encoding gives a length of zero or less and falls through to
    // the refusal.
    const int len = i2d_X509(leaf, &der);
    if (len > 0) {
      const bool ok = pinned->check_certificate({der, static_cast<std::size_t>(len)});
      OPENSSL_free(der);
      if (ok) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
      }
    }
  }
  // A missing certificate, a failed encoding and a wrong hash all end here, and returning 0 makes
  // OpenSSL abort the handshake.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> der) {
  unsigned char hash[32];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), hash, &len, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned i = 0; i < len; ++i) {
    // High half first, so the byte 0xa7 becomes "a7" and the 32 bytes become 64 digits.
    out.push_back(digits[hash[i] >> 4]);
    out.push_back(digits[hash[i] & 15]);
  }
  return out;
}

// A pin is either the whole hash, 64 hex digits, or its first 16, which cover the first 8 bytes.
// Any other length matches nothing.
bool pin_matches(std::string_view pin, std::span<const std::uint8_t> der) {
  if (pin.size() != 64 && pin.size() != 16) return false;
  const std::string hex = sha256_hex(der);
  for (std::size_t i = 0; i < pin.size(); ++i) {
    char c = pin[i];
    // The computed digits are lower case, so capitals in the pin are folded before comparing.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != hex[i]) return false;
  }
  return true;
}

PinnedServer::PinnedServer(std::string_view pin) : pin_(pin) {
  for (char& c : pin_) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::span<const std::string_view> PinnedServer::schemes() { return scheme_names; }

std::string PinnedServer::debug_text() const {
  std::string algorithms;
  for (auto name : scheme_names) {
    if (!algorithms.empty()) algorithms.append(", ");
    algorithms.append(name);
  }
  return fmt::format("PinnedServer {{ pin: \"{}\", algorithms: [{}] }}", pin_, algorithms);
}

// Kept on the heap behind a shared pointer so that pinned stays at one address when a ClientConfig
// is moved: OpenSSL holds that address as the callback's argument. Connections keep the context
// alive but not this struct, so the configuration must outlast their handshakes, and pinned must
// not be replaced once set.
struct ClientConfig::Impl {
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::optional<PinnedServer> pinned;
  std::string alpn;
};

ClientConfig::ClientConfig(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ssl_ctx_st* ClientConfig::native() const { return impl_->ctx.get(); }
const std::optional<PinnedServer>& ClientConfig::pinned() const { return impl_->pinned; }
const std::string& ClientConfig::alpn() const { return impl_->alpn; }

bool ClientConfig::prepare(ssl_st* ssl, std::string_view host) const {
  const std::string name(host);
  const bool ip = is_ip_literal(host);
  // Server name indication carries DNS names only, so it is left out for an address literal.
  if (!ip && !name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return false;
  // pinned_verify replaces the whole chain check, the name comparison included, so a name set here
  // would have no effect.
  if (impl_->pinned) return true;
  // An address is compared with the certificate's IP entries, not its DNS names.
  if (ip) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  return SSL_set1_host(ssl, name.c_str()) == 1;
}

std::expected<ClientConfig, std::string> client_config(const std::optional<std::string>& pin,
                                                       std::string_view alpn,
                                                       const ClientOptions& options) {
  // Errors left on this thread by earlier calls would otherwise turn up in the messages below.
  ERR_clear_error();
  auto impl = std::make_shared<ClientConfig::Impl>();
  impl->ctx.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = impl->ctx.get();
  if (ctx == nullptr) return std::unexpected(openssl_error("no TLS context"));

  if (SSL_CTX_set_min_proto_version(ctx, options.tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(openssl_error("protocol versions refused"));
  }
  if (SSL_CTX_set_ciphersuites(ctx, tls13_suites) != 1) {
    return std::unexpected(openssl_error("no usable cipher suites configured"));
  }
  // TLS 1.3 suites are set by the separate call above; this list matters only while TLS 1.2 is
  // allowed.
  if (!options.tls13_only && SSL_CTX_set_cipher_list(ctx, tls12_suites) != 1) {
    return std::unexpected(openssl_error("no usable cipher suites configured"));
  }
  if (SSL_CTX_set1_groups_list(ctx, groups) != 1) {
    return std::unexpected(openssl_error("no kx groups configured"));
  }
  if (SSL_CTX_set1_sigalgs_list(ctx, sigalgs_list().c_str()) != 1) {
    return std::unexpected(openssl_error("signature schemes refused"));
  }

  // The length has to fit the single byte in front of the name, and an empty name is not valid in
  // ALPN.
  if (alpn.empty() || alpn.size() > 255) return std::unexpected(std::string("invalid ALPN protocol"));
  std::string wire_alpn;
  // OpenSSL expects the wire form, a length byte and then the name: "h2" becomes the three bytes
  // 2, 'h', '2'.
  wire_alpn.push_back(static_cast<char>(alpn.size()));
  wire_alpn.append(alpn);
  // Unlike the other setters here, this one returns 0 on success.
  if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire_alpn.data()),
                              static_cast<unsigned>(wire_alpn.size())) != 0) {
    return std::unexpected(openssl_error("ALPN refused"));
  }
  impl->alpn = std::string(alpn);

  if (pin) {
    // Must be in its final place before its address is registered below.
    impl->pinned.emplace(*pin);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The verifier lives in the configuration, which outlives the context.
    SSL_CTX_set_cert_verify_callback(ctx, pinned_verify, &*impl->pinned);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    // Either variable, if not empty, takes the place of the default locations instead of adding to
    // them; one set to an empty string counts as unset.
    if ((file != nullptr && *file != 0) || (dir != nullptr && *dir != 0)) {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      if (file != nullptr && *file != 0) (void)X509_STORE_load_file(store, file);
      if (dir != nullptr && *dir != 0) (void)X509_STORE_load_path(store, dir);
    } else {
      (void)SSL_CTX_set_default_verify_paths(ctx);
    }
    // Roots that fail to load are simply absent; nothing is reported.
    ERR_clear_error();
  }

  if (options.identity) {
    const auto& id = *options.identity;
    if (id.chain.empty()) return std::unexpected(std::string("client identity without a certificate"));
    for (std::size_t i = 0; i < id.chain.size(); ++i) {
      // d2i_X509 moves the pointer it is given past what it read, so it gets a local copy.
      const unsigned char* p = id.chain[i].data();
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(id.chain[i].size()));
      if (cert == nullptr) return std::unexpected(openssl_error("client certificate does not parse"));
      // The first entry is the client's own certificate and the rest are its chain. Both calls
      // take a reference of their own, so the local one is freed whether or not they succeed.
      const int ok = i == 0 ? SSL_CTX_use_certificate(ctx, cert) : SSL_CTX_add1_chain_cert(ctx, cert);
      X509_free(cert);
      if (ok != 1) return std::unexpected(openssl_error("client certificate refused"));
    }
    const unsigned char* p = id.key.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(id.key.size()));
    if (key == nullptr) return std::unexpected(openssl_error("client key does not parse"));
    const int ok = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    // The certificate is loaded before the key so that this check has something to compare the key
    // with.
    if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      return std::unexpected(openssl_error("client key does not belong to the certificate"));
    }
  }
  return ClientConfig(std::move(impl));
}

}  // namespace brindlet_reach::tls
