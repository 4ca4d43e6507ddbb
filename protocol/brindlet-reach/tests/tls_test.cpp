// The pin rule, the TLS configuration and the carrier's URL reader.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "brindlet_reach/tls.hpp"
#include "support/cert.hpp"
#include "url.hpp"

namespace tls = brindlet_reach::tls;

namespace {

TEST(Pin, MatchesTheWholeHashOrItsFirst16Digits) {
  const auto cert = reach_test::make_cert();
  const std::string hex = cert.sha256_hex;
  std::string upper = hex;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string pin;
    bool match;
  };
  // Only two lengths count, 64 and 16 digits, in either case. The cuts at 15, 17, 32 and 63 digits
  // are true prefixes and are still refused. The last case has a valid length but starts at the
  // second digit, so a search anywhere in the hash would wrongly accept it.
  const Case cases[] = {
      {hex, true},
      {upper, true},
      {hex.substr(0, 16), true},
      {upper.substr(0, 16), true},
      {hex.substr(0, 17), false},
      {hex.substr(0, 63), false},
      {hex.substr(0, 32), false},
      {hex.substr(0, 15), false},
      {hex + "0", false},
      {"", false},
      {std::string(64, 'g'), false},
      {hex.substr(1, 16), false},
  };
  for (const auto& c : cases) EXPECT_EQ(tls::pin_matches(c.pin, cert.der), c.match) << c.pin;
  EXPECT_EQ(tls::sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Pin, TheVerifierKeepsThePinInLowerCase) {
  const tls::PinnedServer p("ABCDEF0123456789");
  EXPECT_EQ(p.pin(), "abcdef0123456789");
  // Only the start of the text is compared, which fixes the lower-case pin and the first algorithm
  // in the list.
  EXPECT_TRUE(p.debug_text().starts_with("PinnedServer { pin: \"abcdef0123456789\", algorithms: [ecdsa_secp384r1_sha384"));
  EXPECT_EQ(tls::PinnedServer::schemes().size(), 9u);
}

TEST(ClientConfig, OneAlpnProtocolAndTheVersions) {
  for (const bool tls13_only : {false, true}) {
    tls::ClientOptions options;
    options.tls13_only = tls13_only;
    // Sixteen digits are the short pin form, so this pin is well formed although it belongs to no
    // certificate of the test.
    auto config = tls::client_config(std::string(16, 'a'), "msp-relay/1", options);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->alpn(), "msp-relay/1");
    ASSERT_TRUE(config->pinned());
    EXPECT_EQ(SSL_CTX_get_min_proto_version(config->native()), tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION);
  }
  // An empty protocol name is refused; the next line shows that a missing pin alone is not.
  EXPECT_FALSE(tls::client_config(std::nullopt, ""));
  auto unpinned = tls::client_config(std::nullopt, "http/1.1");
  ASSERT_TRUE(unpinned);
  EXPECT_FALSE(unpinned->pinned());
}

TEST(ClientConfig, AClientIdentityMustMatchItsKey) {
  tls::ClientOptions options;
  // Neither byte string can be read as a certificate or a key, so the result must be an error and
  // not a configuration.
  options.identity = tls::ClientIdentity{{{1, 2, 3}}, {4, 5, 6}};
  EXPECT_FALSE(tls::client_config(std::nullopt, "msp/2", options));
}

TEST(WsUrl, Reading) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    std::uint16_t port;
    const char* target;
  };
  // A missing port becomes 443 for wss and 80 for ws, a missing path becomes "/", also in front of
  // a bare query, and the brackets of an IPv6 host are removed. The scheme must be in lower case.
  // Port 0, port 65536, an empty host, a user name and an unclosed bracket are refused.
  const Case cases[] = {
      {"wss://relay.example/api/v2/relay/abc", true, "relay.example", 443, "/api/v2/relay/abc"},
      {"ws://127.0.0.1/x?y=1", true, "127.0.0.1", 80, "/x?y=1"},
      {"wss://relay.example:8443", true, "relay.example", 8443, "/"},
      {"ws://[::1]:9000/r", true, "::1", 9000, "/r"},
      {"ws://host?q", true, "host", 80, "/?q"},
      {"WSS://relay.example/", false, "", 0, ""},
      {"https://relay.example/", false, "", 0, ""},
      {"ws://:80/", false, "", 0, ""},
      {"ws://host:0/", false, "", 0, ""},
      {"ws://host:65536/", false, "", 0, ""},
      {"ws://user@host/", false, "", 0, ""},
      {"ws://[::1/", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto got = brindlet_reach::detail::parse_ws_url(c.url);
    ASSERT_EQ(got.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
    EXPECT_EQ(got->target, c.target) << c.url;
  }
}

}  // namespace
