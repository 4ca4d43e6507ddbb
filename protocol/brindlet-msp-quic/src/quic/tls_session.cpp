// GnuTLS sessions of the QUIC connections.
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include "brindlet_reach/tls.hpp"
#include "brindlet_msp_quic/pem.hpp"
#include "quic/internal.hpp"

namespace brindlet_msp_quic::quic {

// TLS 1.3 only; QUIC carries no TLS 1.2 and no middlebox compatibility records.
const char* const tls_priority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";
// A client offers the same suites and groups as every other TLS client of ours,
// in the same order: AES-256-GCM, AES-128-GCM (QUIC's Initial packets need it),
// ChaCha20-Poly1305; X25519, P-256, P-384.
const char* const client_tls_priority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

namespace {

std::string gnutls_reason(int rv) { return gnutls_strerror(rv); }

// Works only once a setup function has stored &ref as the session pointer. ref is a member of the
// Impl and points back to it, so the Impl must stay alive and in place as long as the session may
// call back.
Connection::Impl* impl_of(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<Connection::Impl*>(ref->user_data);
}

// The crypto helpers reach the connection through this function, by way of ref.get_conn. It reads
// conn at each call, so nothing goes stale if conn is set later.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection::Impl*>(ref->user_data)->conn; }

// After the ClientHello: a client that did not pick one of our protocols gets
// no handshake (the no_application_protocol alert).
int check_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

// The client's check of the server certificate: the pin when there is one.
int verify_server(gnutls_session_t session) {
  Connection::Impl* impl = impl_of(session);
  // Without a pin, the chain is checked against the trust loaded in setup_client_tls, along with
  // the name when verify_name is not empty. A zero rv only says that the check ran; the verdict is
  // in status, so both must be zero.
  if (!impl->pin) {
    unsigned status = 0;
    const int rv = gnutls_certificate_verify_peers3(
        session, impl->verify_name.empty() ? nullptr : impl->verify_name.c_str(), &status);
    return rv == 0 && status == 0 ? 0 : -1;
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return -1;
  // The first certificate is the server's own, and the pin is compared with that one alone:
  // neither the issuers nor the name count here. pin_refused is set only by a real comparison, so
  // a server that sent no certificate fails without it.
  const std::span<const std::uint8_t> der(certs[0].data, certs[0].size);
  impl->pin_refused = !brindlet_reach::tls::pin_matches(*impl->pin, der);
  return impl->pin_refused ? -1 : 0;
}

// The PEM label tells the reader which structure the DER bytes hold, so it must follow the key's
// encoding.
std::string key_label(KeyEncoding e) {
  switch (e) {
    case KeyEncoding::Pkcs1:
      return "RSA PRIVATE KEY";
    case KeyEncoding::Sec1:
      return "EC PRIVATE KEY";
    case KeyEncoding::Pkcs8:
      return "PRIVATE KEY";
  }
  return "PRIVATE KEY";
}

// Loads a chain and its key into cred, for either role. The DER certificates become one PEM text
// in the order given, so a single call takes the whole chain; the server's or client's own
// certificate has to come first.
int set_key(gnutls_certificate_credentials_t cred, const std::vector<std::vector<std::uint8_t>>& chain,
            const PrivateKeyDer& key) {
  std::string cert_pem;
  for (const auto& der : chain) cert_pem += pem::write_block("CERTIFICATE", der);
  std::string key_pem = pem::write_block(key_label(key.encoding), key.der);
  const gnutls_datum_t c{reinterpret_cast<unsigned char*>(cert_pem.data()), static_cast<unsigned>(cert_pem.size())};
  const gnutls_datum_t k{reinterpret_cast<unsigned char*>(key_pem.data()), static_cast<unsigned>(key_pem.size())};
  const int rv = gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN);
  // The key is secret: wipe the text copy.
  gnutls_memset(key_pem.data(), 0, key_pem.size());
  // A result of zero or more is success for GnuTLS. It is folded to 0 because the callers treat
  // any nonzero value as an error.
  return rv < 0 ? rv : 0;
}

}  // namespace

// credentials is still null when make_server_tls stopped before or at the allocation. GnuTLS
// sessions refer to the credentials without copying them, so this must not run while a session
// uses them.
ServerTls::~ServerTls() {
  if (credentials) gnutls_certificate_free_credentials(credentials);
}

// Each early return drops the only reference to tls, whose destructor frees whatever was allocated
// by then.
std::expected<std::shared_ptr<ServerTls>, std::string> make_server_tls(const ServerOptions& options) {
  auto tls = std::make_shared<ServerTls>();
  tls->alpn = options.alpn;
  tls->client_certificates = options.client_certificates;
  if (options.chain.empty()) return std::unexpected(std::string("no certificate"));
  if (int rv = gnutls_certificate_allocate_credentials(&tls->credentials); rv != 0) {
    return std::unexpected(gnutls_reason(rv));
  }
  if (int rv = set_key(tls->credentials, options.chain, options.key); rv != 0) {
    return std::unexpected(gnutls_reason(rv));
  }
  return tls;
}

// Needs conn to exist already, since the finished session is attached to it at the end. An error
// leaves tls as far as it got, still owned by the Impl.
std::expected<void, std::string> Connection::Impl::setup_server_tls(const ServerTls& server_tls) {
  ref.get_conn = get_conn;
  ref.user_data = this;
  // QUIC has no EndOfEarlyData message, hence the last flag. The ticket flag keeps GnuTLS from
  // sending session tickets by itself after the handshake.
  if (int rv = gnutls_init(&tls, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    return std::unexpected(gnutls_reason(rv));
  }
  if (int rv = gnutls_priority_set_direct(tls, tls_priority, nullptr); rv != 0) {
    return std::unexpected(gnutls_reason(rv));
  }
  if (ngtcp2_crypto_gnutls_configure_server_session(tls) != 0) {
    return std::unexpected(std::string("the QUIC crypto layer refused the session"));
  }
  gnutls_handshake_set_hook_function(tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, check_alpn);
  gnutls_session_set_ptr(tls, &ref);
  if (int rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, server_tls.credentials); rv != 0) {
    return std::unexpected(gnutls_reason(rv));
  }
  std::vector<gnutls_datum_t> protocols;
  for (const auto& p : server_tls.alpn) {
    // gnutls_datum_t has no const form, so the cast only satisfies its type. The entries point
    // into server_tls.alpn, which has to stay unchanged until the call below.
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }
  // The server's order decides: with "a", "b" here and a client offering "b", "a", the choice is
  // "a".
  gnutls_alpn_set_protocols(tls, protocols.data(), static_cast<unsigned>(protocols.size()),
                            GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  if (server_tls.client_certificates == ClientCertificates::Any) {
    // Asked for, never required, no list of accepted authorities; the chain is
    // taken as it is (GnuTLS checks a presented certificate's signature over the
    // handshake, which is what proves the key).
    gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUEST);
    gnutls_certificate_send_x509_rdn_sequence(tls, 1);
  }
  // From here ngtcp2 drives the handshake through this session.
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  return {};
}

// The client's counterpart of setup_server_tls, with the same need for an existing conn. Its
// credentials belong to this one connection, because the identity and the trust come from its own
// options.
std::expected<void, std::string> Connection::Impl::setup_client_tls(const ClientOptions& options) {
  ref.get_conn = get_conn;
  ref.user_data = this;
  // Kept in the Impl because verify_server runs later, during the handshake, and has only the
  // session to start from.
  pin = options.pin;
  // verify_name replaces server_name for the certificate check only; the name sent to the server
  // below is still server_name.
  verify_name = options.verify_name ? *options.verify_name : options.server_name;
  if (int rv = gnutls_certificate_allocate_credentials(&own_credentials); rv != 0) {
    return std::unexpected(gnutls_reason(rv));
  }
  if (!pin) {
    // The call returns how many certificates it loaded, so only a negative value is an error. With
    // a pin the system's authorities are never consulted, and loading them is skipped.
    if (int rv = gnutls_certificate_set_x509_system_trust(own_credentials); rv < 0) {
      return std::unexpected(gnutls_reason(rv));
    }
  }
  if (options.client_identity) {
    if (options.unchecked_key_pair) {
      // Must come before set_key, since GnuTLS compares key and certificate while loading them.
      gnutls_certificate_set_flags(own_credentials, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
    }
    if (int rv = set_key(own_credentials, options.client_identity->chain, options.client_identity->key); rv != 0) {
      return std::unexpected(gnutls_reason(rv));
    }
  }
  // A nonzero result from verify_server ends the handshake.
  gnutls_certificate_set_verify_function(own_credentials, verify_server);
  if (int rv = gnutls_init(&tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    return std::unexpected(gnutls_reason(rv));
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(tls) != 0) {
    return std::unexpected(std::string("the QUIC crypto layer refused the session"));
  }
  if (int rv = gnutls_priority_set_direct(tls, client_tls_priority, nullptr); rv != 0) {
    return std::unexpected(gnutls_reason(rv));
  }
  gnutls_session_set_ptr(tls, &ref);
  if (int rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, own_credentials); rv != 0) {
    return std::unexpected(gnutls_reason(rv));
  }
  if (!options.alpn.empty()) {
    const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(options.alpn.data())),
                              static_cast<unsigned>(options.alpn.size())};
    gnutls_alpn_set_protocols(tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  }
  if (!options.server_name.empty()) {
    gnutls_server_name_set(tls, GNUTLS_NAME_DNS, options.server_name.data(), options.server_name.size());
  }
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  return {};
}

void random_bytes(std::uint8_t* out, std::size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, out, n); }

}  // namespace brindlet_msp_quic::quic
